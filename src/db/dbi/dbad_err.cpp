// SQL failures of the object store: the table from the status record's
// codes to catalogue messages, the lost-connection handler, the duplicate
// key test, the lock-retry rule and the trace, deadlock and nil-pointer
// lines that every store shares.
#define VRX_MODULE_PATH "src/dbi/db_admin"
#include <array>
#include <cstdlib>
#include <string>

#include "db/dbi/db_admin.h"
#include "db/dbi/dbad.h"
#include "db/dbutil/db_codes.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/value/interp_seam.h"
#include "foundation/value/script_calls.h"

namespace {

// Says which of the status record's two codes a row is compared with: Isam the second code, Sql
// the SQL code.
enum class Test : uint8_t { Isam, Sql };
// Chooses how dbad_sqlerr fills in the message. A new value needs its own case in that switch,
// since there is no default.
enum class Args : uint8_t {
    None,      // the message alone
    LostLink,  // 14517 (codes) then 14510, and the script handler
    SqlCode,   // the SQL code
    Function,  // the function name
    Codes,     // 14517's four arguments
};

struct SqlErrRow {
    Test test;
    std::array<int32_t, 5> codes;
    // Bounds the comparison to the codes really given. The rest of the array is filled with zeros,
    // so without this bound a second code of 0 would match the first row and turn unrelated
    // failures into message 14519.
    int ncodes;
    int32_t msgno;
    int sev;
    Args args;
};

// First matching row wins; no match: 14517 with the codes at severity 2.
constexpr SqlErrRow kSqlErrRows[] = {
    {Test::Isam, {db_code::IsamTooManyUsers}, 1, 14519, 2, Args::None},
    {Test::Sql,
     {db_code::LostConnection[0], db_code::LostConnection[1], db_code::LostConnection[2],
      db_code::LostConnection[3], db_code::LostConnection[4]},
     5,
     14510,
     2,
     Args::LostLink},
    {Test::Sql, {stv::code::Duplicate}, 1, 14506, 2, Args::None},
    {Test::Sql, {stv::code::OffLine}, 1, 14516, 2, Args::SqlCode},
    {Test::Sql, {stv::code::ServerUnusable}, 1, 14517, 1, Args::Codes},
    {Test::Isam, {stv::code::IsamDeadlock}, 1, 14505, 2, Args::Function},
    {Test::Isam, {stv::code::IsamDiskFull}, 1, 14514, 2, Args::None},
    {Test::Isam, {stv::code::IsamLocked}, 1, 14515, 2, Args::None},
    {Test::Isam, {stv::code::IsamDuplicate}, 1, 14506, 2, Args::None},
};

// Counts the repeats after the first run, so an operation runs at most 6 times. The line printed
// by dbad_retry_locked has the 5 written out in its text and must change along with it.
constexpr int kMaxRetries = 5;

// Table order settles a status that fits two rows. A duplicate SQL code together with the
// too-many-users ISAM code gives 14519 and not 14506, and dbad_dup_key follows the same priority.
const SqlErrRow* match(int32_t sqlcode, int32_t isam) {
    for (const SqlErrRow& r : kSqlErrRows) {
        const int32_t v = r.test == Test::Isam ? isam : sqlcode;
        for (int i = 0; i < r.ncodes; ++i) {
            if (r.codes[static_cast<size_t>(i)] == v) return &r;
        }
    }
    return nullptr;
}

}  // namespace

void dbad_sqlerr(const char* function) {
    // Takes a copy, so the codes stay those of the failed statement while messages are pushed and
    // the script handler runs.
    const stv::Status st = stv::status();
    const std::string sql = std::to_string(st.sqlcode);
    const std::string isam = std::to_string(st.second);
    const char* fn = function ? function : "";
    const SqlErrRow* r = match(st.sqlcode, st.second);
    if (r == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14517, {"", fn, sql, isam});
        return;
    }
    switch (r->args) {
        case Args::None:
            emi_push(r->sev, VRX_MODULE_PATH, __LINE__, 0, r->msgno);
            break;
        case Args::SqlCode:
            emi_push(r->sev, VRX_MODULE_PATH, __LINE__, 0, r->msgno, {sql});
            break;
        case Args::Function:
            emi_push(r->sev, VRX_MODULE_PATH, __LINE__, 0, r->msgno, {fn});
            break;
        case Args::Codes:
            emi_push(r->sev, VRX_MODULE_PATH, __LINE__, 0, r->msgno, {"", fn, sql, isam});
            break;
        case Args::LostLink:
            // Two messages are pushed here, the one with the codes before the plain 14510. The
            // handler comes last, so both are already on the stack when its script runs.
            emi_push(r->sev, VRX_MODULE_PATH, __LINE__, 0, 14517, {"", fn, sql, isam});
            emi_push(r->sev, VRX_MODULE_PATH, __LINE__, 0, r->msgno);
            if (dbi_state().db_is_open) dbad_lost_connection();
            break;
    }
}

int dbad_lost_connection() {
    // The script call gets a short-lived context of its own, closed after the call, so only the
    // return code outlives it.
    MTXID m = mtx_open(VRX_MODULE_PATH, __LINE__);
    VRX_ASSERT(m != MTXID_BAD);
    const int rc = script_call_va(SC_EISERR_HANDLER_FATAL, m, interp_result::none());
    mtx_close(m);
    return rc;
}

int dbad_dup_key() {
    const stv::Status& st = stv::status();
    // Tested first because a status can carry the duplicate SQL code along with too many users,
    // and that counts as the latter.
    if (st.second == db_code::IsamTooManyUsers) return 0;
    return st.sqlcode == stv::code::Duplicate || st.second == stv::code::IsamDuplicate;
}

bool dbad_retry_locked(const char* what, const std::function<bool()>& exec) {
    // A lock wait that ran out; a refusal under "not wait" (IsamLocked) is
    // final and not retried.
    auto locked = [] {
        const stv::Status& st = stv::status();
        return st.sqlcode == stv::code::LockDenied && st.second == stv::code::IsamNoRecord;
    };
    bool ok = exec();
    // Each pass reads the status left by the latest run, so another kind of failure ends the loop
    // at once. With n from 0 to 4 there are at most five repeats.
    for (int n = 0; !ok && locked() && n < kMaxRetries; ++n) ok = exec();
    // Checked again because the loop may have ended on a different error, for which the retry line
    // would be untrue. Pushing a message is left to the caller, as cursor_ids does with
    // dbad_sqlerr.
    if (!ok && locked()) {
        std::fprintf(stderr, "%s exceeded 5 retry count\n", what ? what : "");
        std::fflush(stderr);
    }
    return ok;
}

int dbad_is_deadlock() { return stv::status().second == stv::code::IsamDeadlock; }

void dbad_deadlock_line(const char* function, int32_t cvid) {
    std::fprintf(stderr, "DEADLOCK %s: cvid=%d\n", function ? function : "", cvid);
    std::fflush(stderr);
}

void dbad_deadlock_line(const char* function, const char* statement) {
    std::fprintf(stderr, "DEADLOCK %s: %s\n", function ? function : "", statement ? statement : "");
    std::fflush(stderr);
}

void dbad_trace(const char* function, const char* statement) {
    if (!dbi_state().trace) return;
    std::fprintf(stdout, "%s %s\n", function ? function : "", statement ? statement : "");
    std::fflush(stdout);
}

void dbad_nil_pointer(const char* file, int line) {
    std::fprintf(stderr, "Illegal nil pointer: file %s, line %d\n", file, line);
    // Flushed by hand because abort is not required to write out buffered output.
    std::fflush(stderr);
    std::abort();
}
