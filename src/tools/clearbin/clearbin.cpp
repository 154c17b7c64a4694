// Clearing binary values (clearbin.h). Windows are computed in 64 bits:
// with 32-bit identifiers a window end near 2^31 would wrap and the loop
// would never end. A step size must be positive.
#include "tools/clearbin/clearbin.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "db/dbutil/dbutil.h"
#include "foundation/os/msg.h"
#include "stvclient/stv.h"
#include "tools/common/tool_start.h"
#include "tools/upgrades/update_conv.h"

namespace {

// Walks the attrib identifiers in windows that start just above 10000 and reach at least the
// largest identifier, setting binval to NULL in each. clearbin_main checks its arguments before it
// opens the database, so a bad step size touches no data. Once the database is open, a failed
// select or update closes it and returns 1; windows updated before the failure stay cleared.
constexpr int64_t kFirstWindow = 10000;  // identifiers start at 10001
constexpr int32_t kDefaultStep = 10000;

void usage() { Msg_Print(MSG_PLAIN, "usage: %s <dbname> [stepsize]\n", tool_program_name()); }

}  // namespace

int clearbin_parse_step(const char* text, int32_t* step) {
    if (text == nullptr || step == nullptr) return 0;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    int64_t v = 0;
    // Capping at 2147483648 keeps v * 10 well inside 64 bits however many digits follow, yet
    // leaves room for -2147483648 once the sign is applied; "9999999999" ends as 2147483647.
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p)
        v = std::min<int64_t>(v * 10 + (*p - '0'), int64_t{INT32_MAX} + 1);
    if (negative) v = -v;
    *step = static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    return 1;
}

int clearbin_main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        usage();
        return 1;
    }
    int32_t step = kDefaultStep;
    if (argc == 3) {
        if (!clearbin_parse_step(argv[2], &step)) {
            usage();
            Msg_Print(MSG_PLAIN, "stepsize must be an integer, '%s' doesn't qualify.\n", argv[2]);
            return 1;
        }
        if (step <= 0) {
            usage();
            Msg_Print(MSG_PLAIN, "stepsize must be a positive integer, '%s' doesn't qualify.\n",
                      argv[2]);
            return 1;
        }
    }
    const char* db = argv[1];
    if (!dbu_open_db(db, 0)) {
        Msg_Print(MSG_ERROR, "Could not open database %s.\n", db);
        return 1;
    }
    stv::Row row;
    if (!stv::select_one("select max ( id ) from attrib", {}, row)) {
        update_sql_failed("get max id");
        dbu_close();
        return 1;
    }
    // max ( id ) is null on an empty table; 0 then keeps the loop from running and the result is
    // still 0.
    const int32_t max_id = row.is_null(0) ? 0 : row.integer(0);
    Msg_Print(MSG_DEBUG, "Updating...\n");
    // With max_id 25000 and step 10000 the windows are 10001 to 20000 and 20001 to 30000. w stays
    // below max_id, so its cast to 32 bits loses nothing.
    for (int64_t w = kFirstWindow; w < max_id; w += step) {
        Msg_Print(MSG_DEBUG, "%d...\n", static_cast<int32_t>(w));
        const int64_t end = std::min<int64_t>(w + step, INT32_MAX);
        const stv::In in[] = {stv::In::integer(static_cast<int32_t>(w)),
                              stv::In::integer(static_cast<int32_t>(end))};
        if (!stv::execute_static("update attrib set binval = NULL where binval is not null and "
                                 "id > ? and id <= ?",
                                 in)) {
            update_sql_failed("update");
            dbu_close();
            return 1;
        }
    }
    Msg_Print(MSG_DEBUG, "%d.\n", max_id);
    if (!dbu_close()) Msg_Print(MSG_WARNING, "Could not close database %s.\n", db);
    return 0;
}
