// The check tests' environment (check_fixture.h).
#include "vrxdb/check/check_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "db/dbutil/dbutil.h"
#include "fixtures/dbutil_fixture.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "rfc/services/prodadm.h"
#include "vrxdb/dbside/stvdb_check.h"
#include "vrxdb/vrxdbcr.h"

namespace check_fixture {
namespace {

// Shared by all Capture objects, since the output hook is a plain function. Creating a second
// Capture empties what the first one recorded.
std::vector<std::string> g_texts;
std::string g_trigger;

// Messages of type MSG_WIDE and above are recorded as empty strings, because their text cannot be
// read as char. The trigger must lie within a single message, and it is cleared before the flag is
// set, so it fires once.
void sink(const void* text, unsigned int type) {
    const std::string t = type < MSG_WIDE ? static_cast<const char*>(text) : "";
    g_texts.push_back(t);
    if (!g_trigger.empty() && t.find(g_trigger) != std::string::npos) {
        g_trigger.clear();
        interrupt_SetFlag();
    }
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

Capture::Capture() {
    g_texts.clear();
    g_trigger.clear();
    Msg_SetOutput(sink);
}
Capture::~Capture() {
    Msg_SetOutput(nullptr);
    g_trigger.clear();
}
void Capture::interrupt_at(const std::string& text) { g_trigger = text; }
std::string Capture::all() const {
    std::string out;
    for (const auto& t : g_texts) out += t;
    return out;
}
// Searches the joined text, so a match may span two messages. The search moves on by one
// character, so overlaps count: "aa" occurs twice in "aaa".
int Capture::count(const std::string& part) const {
    const std::string text = all();
    int n = 0;
    for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}
void Capture::clear() { g_texts.clear(); }

CheckEnv::CheckEnv() : dir_(std::make_unique<dbdir_fixture::DbDirEnv>()) {
    // Without a ready directory nothing is set up, so a test has to check for that before using
    // the tools.
    if (!dir_->ready()) return;
    vrxtest::ProdHome& home = dir_->dbu().prod();
    home.set_env_value("STOLVARDIR", stvdir().c_str());
    vrxtest::prod_make_dirs(stvdir() + "/bin");
    vrxtest::prod_make_dirs(dir_->dbu().home() + "/log");
    // Both names lead to the same program, stvsrv. The bin directory must already exist for the
    // links to be made.
    link("stvsrv", stvdir() + "/bin", "twstat");
    link("stvsrv", stvdir() + "/bin", "twcheck");
    link("vrx", bindir(), "vrx");
    for (const char* tool :
         {"vrxdb_refchk_stv", "vrxdb_index_stv", "vrxdb_table_stv", "vrxdb_clear_binvals"})
        link(tool, dbutil(), tool);
}

// Clears the interrupt flag so that one raised through Capture::interrupt_at does not reach the
// next test.
CheckEnv::~CheckEnv() {
    stvdbch_testing::set_tmp_dir("");
    interrupt_ClearFlag();
    dir_.reset();
}

std::string CheckEnv::stvdir() const { return dir_->dbu().home() + "/stolvar"; }
std::string CheckEnv::dbutil() const { return dir_->dbu().home() + "/bin/dbutil"; }
std::string CheckEnv::bindir() const { return dir_->dbu().home() + "/bin"; }

// Returns the new path, or an empty string on failure. It ends by setting the message output to
// null, which would detach a live Capture, so create the database before the Capture.
std::string CheckEnv::create(const std::string& name) {
    const std::string path = dir_->dbs() + "/" + name;
    Msg_SetOutput([](const void*, unsigned int) {});
    const int rc = vrxdbcr_create(nullptr, path.c_str(), nullptr, nullptr, 0, 0);
    Msg_SetOutput(nullptr);
    if (dbu_is_open()) dbu_close();
    return rc == 1 ? path : "";
}

void CheckEnv::link(const std::string& program, const std::string& dir, const std::string& name) {
    const std::string target = vrxtest::prod_build_path("bin/" + program);
    const std::string at = dir + "/" + name;
    // symlink fails if the name is taken, so an earlier link or fake is removed first.
    unlink(at.c_str());
    if (symlink(target.c_str(), at.c_str()) != 0) ADD_FAILURE() << "cannot link " << at;
}

// Writes a shell script that appends its arguments to a record, one per line and closed by "--",
// then compares them, joined by spaces, with each rule. Rule texts are quoted, so they match
// literally, and the first match decides output and status; otherwise the fallback does.
void CheckEnv::fake(const std::string& dir, const std::string& name, const std::vector<Rule>& rules,
                    const std::string& fallback, int fallback_status) {
    const std::string rec = tmp_ / (name + ".rec");
    std::string body = "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + shell_quote(rec) +
                       "; done\necho -- >> " + shell_quote(rec) +
                       "\necho \"REPORT_ONLY=${VRX_REFCHK_REPORT_ONLY:-}\" >> " +
                       shell_quote(rec + ".env") + "\ncase \"$*\" in\n";
    for (const Rule& r : rules)
        body += "  " + shell_quote(r.args) + ") printf '%s' " + shell_quote(r.out) +
                "; printf '%s' " + shell_quote(r.err) + " >&2; exit " + std::to_string(r.status) +
                ";;\n";
    body += "esac\nprintf '%s' " + shell_quote(fallback) + "\nexit " +
            std::to_string(fallback_status) + "\n";
    const std::string at = dir + "/" + name;
    // The name may be a link made by link(); writing through it would hit the built program.
    unlink(at.c_str());
    dbutil_fixture::write_script(at, body);
}

// Splits the record at the "--" lines, one entry per run: a, b, --, c, -- gives {a, b} and {c}. A
// tool that never ran has no record and gives an empty list.
std::vector<std::vector<std::string>> CheckEnv::runs(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(tmp_ / (name + ".rec"));
    std::string line;
    std::vector<std::string> cur;
    while (std::getline(in, line)) {
        if (line == "--") {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(line);
        }
    }
    return out;
}

std::vector<std::string> CheckEnv::temp_files_left() const {
    std::vector<std::string> out;
    for (const std::string& f : stvdbch_testing::take_made_files())
        if (access(f.c_str(), F_OK) == 0) out.push_back(f);
    return out;
}

// Opens without the create flag, so a missing file fails instead of appearing empty. The callback
// runs per row, so first ends up with the first column of the last row, with NULL as an empty
// string; without rows it is unchanged.
bool sql_on_file(const std::string& file, const std::string& sql, std::string* first) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, so it is closed here too.
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 10000);
    struct Out {
        std::string* first;
    } out{first};
    const auto cb = [](void* p, int n, char** values, char**) {
        auto* o = static_cast<Out*>(p);
        if (o->first != nullptr && n > 0) *o->first = values[0] != nullptr ? values[0] : "";
        return 0;
    };
    const bool ok = sqlite3_exec(db, sql.c_str(), cb, &out, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

vrxtest::ProdRun vrxdb(std::vector<std::string> words, const std::string& input) {
    words.insert(words.begin(), vrxtest::prod_build_path("bin/vrxdb"));
    return vrxtest::prod_run(words, input);
}

}  // namespace check_fixture
