// The second process of the two-process tests (om_child.h). The child side
// runs as a global test environment, so every static object of the program
// is built before it starts. Answers are one line each: "R" and the fields
// of a Reply.
#include "om_child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "db/dbi/dbs.h"
#include "fixtures/admin_record_fixture.h"
#include "fixtures/om_fixture.h"
#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "objmodel/acs/acs.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/bsm/bsm.h"
#include "objmodel/cvm/cvm_life.h"
#include "objmodel/mgrs/mgrs.h"
#include "stvclient/stv.h"

namespace om_child {
namespace {

// Child starts the copy with this variable and ChildEnvironment looks for it, so the two uses must
// agree. Its presence is what counts, not its value.
constexpr const char* kFlag = "OM_TEST_CHILD";

struct ChildState {
    om_fixture::FakeScriptHost host;
    om_fixture::FakeSession session;
    int waits = 0;
};

// The field order must match the reads in Child::read_reply. The text comes last because it may
// hold blanks, and its newlines are escaped to keep the reply on one line. A create giving 301
// with one delivery and no errors is sent as "R 301 0 0 1 0 0 " with an empty text.
std::string reply_line(const Reply& r) {
    std::ostringstream o;
    o << "R " << r.id << " " << r.frames << " " << r.msgno << " " << r.dequeues << " " << r.deletes
      << " " << r.in_tx << " " << vrxtest::escape_newlines(r.text);
    return o.str() + "\n";
}

// The stack's frames, the bottom one's number; the stack is emptied.
void take_stack(Reply& r) {
    // Frames come off from the top, and each pop overwrites msgno, so the number that remains is
    // the bottom frame's.
    while (!emi_empty(0)) {
        r.msgno = emi_pop(0);
        ++r.frames;
    }
}

// Ends a command that answers with a Reply. The counts are read before the host is cleared, and
// the clearing keeps them from leaking into the next answer. Text wanted from the error stack must
// be in r already, because the stack is emptied here. Descriptor 4 carries the answers, 3 the
// commands.
void finish(ChildState& st, Reply& r) {
    take_stack(r);
    r.dequeues = st.host.count("repevent:Dequeue_events");
    r.deletes = st.host.count("repevent:Delete_events");
    r.in_tx = Mgrs_in_tx();
    st.host.clear();
    vrxtest::write_all(4, reply_line(r));
}

// The string lives in the temporary context, so that context stays open until
// Am_attr_create_setval has returned.
int set_attr(CVID cv, const char* name, const char* value, CVID type) {
    const MTXID tmp = mtx_open(__FILE__, __LINE__);
    dval v{};
    dval_set(&v, BT_STRING, (dval::INIT | dval::ABSP) >> 16, tmp, 0);
    v.ptrval.pval = dstr_create(tmp, value, 0);
    dval_set_generic(&v, 1);
    const int rc = Am_attr_create_setval(cv, name, tmp, type, &v);
    mtx_close(tmp);
    return rc;
}

// n rounds; the report counts the rounds that went through whole.
void run_load(ChildState& st, const std::string& arg) {
    int n = 0, model = 0, project = 0, owner = 0, site_type = 0, string_type = 0;
    // The order is that of Child::start_load. A number that is absent stays 0, so an empty
    // argument runs no rounds.
    std::sscanf(arg.c_str(), "%d %d %d %d %d %d", &n, &model, &project, &owner, &site_type,
                &string_type);
    Reply r;
    int good = 0;
    std::string first_error;
    for (int i = 0; i < n; ++i) {
        const std::string name = "b" + std::to_string(i);
        const CVID cv = Cvm_create("sub", "file", name.c_str(), "1", model);
        // No site is tried without a version, and bs is then 0, which fails the round below.
        const BSID bs = cv > 0 ? Bsm_create(name.c_str(), owner, site_type, "sub/file/*/", 0) : 0;
        // The conditions run in this order: the attribute is set before bs is tested, so a round
        // whose site failed still leaves a version with its attribute. Binding comes last, as it
        // needs both ids.
        if (cv > 0 && set_attr(cv, "round", name.c_str(), string_type) && bs > 0 &&
            Bsm_bind(bs, project, cv)) {
            ++good;
        } else if (first_error.empty()) {
            // Keeps the first failure, which is usually the telling one, and must run before
            // finish empties the stack.
            first_error = name + ": " + emi_gettop(0);
        }
    }
    // For a load, id carries the number of whole rounds instead of an object's id.
    r.id = good;
    r.text = first_error;
    finish(st, r);
}

// Installs the host, session and wait hook before the first command is read, then serves until the
// input ends or an unknown command comes. Leaving through _exit means that no test runs in the
// child and no static destructors are called.
[[noreturn]] void serve() {
    // The connection set-up reads the administrator record, as in the parent.
    vrxtest::ScopedAdminRecord admin;
    // Static, so the lambdas below can use it without capturing it.
    static ChildState st;
    st.host.install();
    st.session.set("carol", "developer", -1);
    st.session.install();
    // The hook fires while a command is still blocked, so its WAIT line reaches the parent ahead
    // of that command's reply.
    stv::testing::set_log([](std::string_view line) {
        if (line.rfind("WAIT", 0) != 0) return;
        ++st.waits;
        vrxtest::write_all(4, "WAIT\n");
    });
    vrxtest::serve_lines(3, [](const std::string& cmd, const std::string& arg) {
        if (cmd == "open") {
            // Holds back what dbs_open prints on standard output; the capture ends before the
            // answer is written.
            vrx_test::StdCapture out(1);
            const int r = dbs_open(arg.c_str());
            out.finish();
            om_fixture::load_status_tables(om_fixture::StatusTables::standard());
            vrxtest::write_all(4, "O " + std::to_string(r) + "\n");
        } else if (cmd == "limit") {
            stv::testing::set_lock_wait_limit(std::chrono::milliseconds(std::atoi(arg.c_str())));
            vrxtest::write_all(4, "L\n");
        } else if (cmd == "create") {
            // The argument is the model, a blank and the name. For "12 my part" atoi stops at the
            // blank and gives 12, and the name is "my part", blanks included.
            const size_t sp = arg.find(' ');
            const std::string name = arg.substr(sp + 1);
            Reply r;
            st.host.clear();
            vrx_test::StdCapture err(2);
            r.id = Cvm_create("sub", "file", name.c_str(), "1", std::atoi(arg.c_str()));
            err.finish();
            finish(st, r);
        } else if (cmd == "status") {
            Reply r;
            r.text = Acs_cv_status_name(std::atoi(arg.c_str()));
            finish(st, r);
        } else if (cmd == "uncache") {
            Dbi_uncache();
            vrxtest::write_all(4, "U\n");
        } else if (cmd == "load") {
            vrx_test::StdCapture err(2);
            run_load(st, arg);
            err.finish();
        } else {
            ::_exit(0);
        }
    });
    ::_exit(0);
}

// Global environments are set up before the first test, and in the child serve does not return
// from there. In the parent the variable is unset and this does nothing.
class ChildEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (std::getenv(kFlag) != nullptr) serve();
    }
};

// Registered during static initialization, ahead of the test run. GoogleTest owns the object and
// deletes it.
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ChildEnvironment);

}  // namespace

// The child keeps this process's environment: the server, the product home
// and the registry are found through it.
Child::Child() : proc_(kFlag, true) {}

// False covers a dbs_open result other than 1 as well as a child that gave no answer.
bool Child::open(const std::string& dir) {
    proc_.send_line("open " + dir);
    std::string line;
    return proc_.read_line(line) && line == "O 1";
}

bool Child::limit(int ms) {
    proc_.send_line("limit " + std::to_string(ms));
    std::string line;
    return proc_.read_line(line) && line == "L";
}

// Reads up to the reply line, counting WAIT lines and skipping lines it does not know. on_wait
// runs here while the child is still blocked, so it can release the lock the child waits for. If
// the input ends first, done stays false and waits keeps its count.
Reply Child::read_reply(const std::function<void()>& on_wait) {
    Reply r;
    std::string line;
    while (proc_.read_line(line)) {
        if (line == "WAIT") {
            if (++r.waits == 1 && on_wait) on_wait();
            continue;
        }
        if (line.rfind("R ", 0) != 0) continue;
        std::istringstream in(line.substr(2));
        in >> r.id >> r.frames >> r.msgno >> r.dequeues >> r.deletes >> r.in_tx;
        std::string rest;
        std::getline(in, rest);
        // Removes just the separator written by reply_line, so leading blanks of the text itself
        // survive.
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        r.text = vrxtest::unescape_newlines(rest);
        r.done = true;
        break;
    }
    return r;
}

Reply Child::create(const std::string& name, int32_t model, const std::function<void()>& on_wait) {
    proc_.send_line("create " + std::to_string(model) + " " + name);
    return read_reply(on_wait);
}

std::string Child::status(int32_t cv) {
    proc_.send_line("status " + std::to_string(cv));
    return read_reply({}).text;
}

bool Child::uncache() {
    proc_.send_line("uncache");
    std::string line;
    return proc_.read_line(line) && line == "U";
}

// Returns as soon as the command is sent, so both processes can write at the same time. Call
// finish_load before another command, or that command would read the load's lines as its own
// answer.
void Child::start_load(int n, int32_t model, int32_t project, int32_t site_owner, int32_t site_type,
                       int32_t string_type) {
    proc_.send_line("load " + std::to_string(n) + " " + std::to_string(model) + " " +
                    std::to_string(project) + " " + std::to_string(site_owner) + " " +
                    std::to_string(site_type) + " " + std::to_string(string_type));
}

Reply Child::finish_load() { return read_reply({}); }

}  // namespace om_child
