// The calls from C into scripts through a real engine: `vrx_eng` serves
// session:main with the shipped session library and this folder's calls
// listing, on a database `vrxdb create` made. Each step is a served call
// that makes the C side call a script function; the stubs keep what
// arrived and the test reads it back and holds it against what C sent.
// Rebinding runs asynchronously (the site type's pre_rebind answers a job
// the test ends later), synchronously, and over two jobs of one wait; the
// bindings are read from the database file after the engine has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixtures/pel_asm.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/served_home.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/bnry.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dval.h"
#include "foundation/value/script_calls.h"
#include "rfc/crfc/crfc.h"
#include "rfc/rfc/rfc.h"

namespace {

// This folder, where the calls listing lives.
std::string here() { return VRX_SOURCE_DIR "/tests/pel/script_calls"; }

// A value as the test compares it: "7", "true", "text", "cv 600",
// "[1, 2]", "binary 12", "void".
std::string show(const dval* c) {
    if (c == nullptr || !(c->header & dval::INIT)) return "void";
    switch (dval_get_rawtype(c)) {
        case BT_INTEGER:
        case BT_TIME:
            return std::to_string(c->ptrval.ival);
        case BT_BOOLEAN:
            return c->ptrval.ival ? "true" : "false";
        case BT_CV:
            return "cv " + std::to_string(c->ptrval.ival);
        case BT_STRING:
            return dstr_getstr(c);
        case BT_BINARY:
            return "binary " + std::to_string(bnry_len(static_cast<const bnry*>(c->ptrval.pval)));
        case BT_ARRAY: {
            std::string out = "[";
            DARY* rec = dary_record(c);
            for (int32_t i = 0; i < dary_size(c); ++i) {
                if (i > 0) out += ", ";
                out += show(dary_slot(rec, i + 1));
            }
            return out + "]";
        }
        case BT_VOID:
            return "void";
        default:
            return "type " + std::to_string(dval_get_rawtype(c));
    }
}

// Every binding in P as "<site tag> <child name>", by tag.
std::vector<std::string> bindings_in_p(const std::string& file) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return {"<cannot open " + file + ">"};
    }
    const char* sql =
        "select s.tag, c.name from bind b join bsite s on s.id = b.has_bound_bs "
        "join compver c on c.id = b.has_child join compver p on p.id = b.has_asm "
        "where p.subsystem = 'X' and p.name = 'P' and s.tag in ('s1', 's2', 's3', 'd1', 'd2') "
        "order by s.tag";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        out.push_back(std::string("<bad sql: ") + sqlite3_errmsg(db) + ">");
    } else {
        while (sqlite3_step(st) == SQLITE_ROW)
            out.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) +
                          " " + reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

class ServedCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ready()) << home_.why();
        lib_ = home_.home().home() + "/lib/calls.a";
        const vrxtest::ProdRun r =
            vrxtest::prod_run({vrxtest::prod_build_path("bin/vrx_pel"), "--archive", "-o", lib_,
                               here() + "/calls.pasm"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Open to others: the engine's start-up makes it the owner's alone
        // and reports its progress to the start-up script.
        ASSERT_EQ(chmod(home_.dbdir().c_str(), 0755), 0);
        engine_ = home_.start({"session", "main", "-l", lib_});
        ASSERT_TRUE(engine_.ok) << engine_.failure << "\n" << engine_.stderr_text();
    }
    void TearDown() override {
        if (engine_.pid > 0 && !stopped_) {
            kill(engine_.pid, SIGKILL);
            engine_.wait();
        }
        Rfc_free_all_conns();
    }

    // The served function's result in its text form; "<failed ...>" else.
    std::string reply(const char* function, const std::string& args_text = "") {
        std::string payload = Rfc_make_call_header(0, BT_GENERIC, "calls", function);
        payload += args_text;
        vrx::ScopedMtx m;
        char* out = nullptr;
        size_t len = 0;
        if (!Rfc_call(m.id(), engine_.address.c_str(), 30, payload.data(), payload.size(), &out,
                      &len) ||
            out == nullptr)
            return std::string("<failed ") + function + ": " + (emi_empty(0) ? "" : emi_gettop(0)) +
                   ">";
        return std::string(out, len);
    }
    // The served function's result as show() writes it.
    std::string value(const char* function, const std::string& args_text = "") {
        const std::string text = reply(function, args_text);
        vrx::ScopedMtx m;
        dval c{};
        if (dutl_asc2dval_raw(m.id(), text.c_str(), text.c_str() + text.size(), &c) == nullptr)
            return "<not a value: " + text + (emi_empty(0) ? "" : emi_gettop(0)) + ">";
        return show(&c);
    }
    // The elements of a got_ function's array.
    std::vector<std::string> got(const char* function) {
        std::string v = value(function);
        std::vector<std::string> out;
        if (v.size() < 2 || v.front() != '[') return {v};
        v = v.substr(1, v.size() - 2);
        // Elements hold no ", " of their own but an array's, kept whole.
        int depth = 0;
        std::string cur;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '[') ++depth;
            if (v[i] == ']') --depth;
            if (depth == 0 && v.compare(i, 2, ", ") == 0) {
                out.push_back(cur);
                cur.clear();
                ++i;
                continue;
            }
            cur += v[i];
        }
        out.push_back(cur);
        return out;
    }
    std::string int_arg(int32_t v) {
        vrx::ScopedMtx m;
        dval c{};
        dval_set(&c, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(v));
        const dstr* t = dutl_dval2asc_raw(m.id(), nullptr, &c);
        return std::string(dstr_text(t), static_cast<size_t>(dstr_len(t)));
    }
    std::string str_arg(const char* v) {
        vrx::ScopedMtx m;
        dval c{};
        interp_arg_to_cell(m.id(), interp_arg::string(v), &c);
        const dstr* t = dutl_dval2asc_raw(m.id(), nullptr, &c);
        return std::string(dstr_text(t), static_cast<size_t>(dstr_len(t)));
    }
    int32_t number(const char* function, const std::string& args_text = "") {
        const std::string v = value(function, args_text);
        return v.empty() || v.find_first_not_of("-0123456789") != std::string::npos ? -1
                                                                                    : std::stoi(v);
    }
    // Ends the session and waits for the engine: its exit status.
    int stop() {
        int32_t v = -1;
        EXPECT_TRUE(crfc_call(engine_.address.c_str(), crfc_result::integer(BT_INTEGER, &v),
                              "session", "stop", {}, 30));
        Rfc_free_all_conns();
        stopped_ = true;
        return engine_.wait();
    }
    // The scheduler stub's record, by name.
    struct Sched {
        std::string creates, last_job, monitors, monitor_jobs, monitor_kind, monitor, results,
            result_job, result_value, waits, wait_jobs, handed;
    };
    Sched sched() {
        const std::vector<std::string> g = got("got_scheduler");
        if (g.size() != 12) {
            Sched bad;
            bad.creates = "<bad record: " + value("got_scheduler") + ">";
            return bad;
        }
        return Sched{g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11]};
    }

    vrxtest::ServedHome home_;
    vrxtest::EngineProc engine_;
    std::string lib_;
    bool stopped_ = false;
};

TEST_F(ServedCalls, RebindsAsynchronouslySynchronouslyAndOverTwoJobs) {
    ASSERT_EQ(value("setup"), "") << engine_.stderr_text();
    EXPECT_EQ(value("bound", str_arg("s1")), "X/mcomp/A/1");

    // Asynchronous: the site type's pre_rebind makes job j0 and the C side
    // watches it through a monitor; nothing moves until j0 ends.
    const int32_t job = number("rebind_async");
    ASSERT_GT(job, 1) << engine_.stderr_text();
    const int32_t j0 = job - 1;
    Sched s = sched();
    EXPECT_EQ(s.creates, "2");
    EXPECT_EQ(s.monitors, "1");
    EXPECT_EQ(s.monitor_jobs, "[" + std::to_string(j0) + "]");
    EXPECT_EQ(s.monitor_kind, "C");
    EXPECT_EQ(s.monitor, "binary 12");
    EXPECT_EQ(s.handed, "0");
    EXPECT_EQ(value("bound", str_arg("s1")), "X/mcomp/A/1");
    // j0 ends: its monitor goes back to C through Pellib_C_job_monitor,
    // the continuation rebinds and sets the job's result.
    EXPECT_EQ(number("finish", int_arg(j0)), 0);
    s = sched();
    EXPECT_EQ(s.handed, "1");
    EXPECT_EQ(s.result_job, std::to_string(job));
    EXPECT_EQ(s.result_value, "true");
    EXPECT_EQ(value("bound", str_arg("s1")), "X/mcomp/B/1");
    // Ending it again runs the continuation no second time.
    EXPECT_EQ(number("finish", int_arg(j0)), 0);
    s = sched();
    EXPECT_EQ(s.handed, "1");
    EXPECT_EQ(s.results, "3");

    // Synchronous: the job ends at once; the wait's monitor copies its
    // result back.
    EXPECT_EQ(value("rebind_sync"), "true") << engine_.stderr_text();
    s = sched();
    const std::string j2 = std::to_string(job + 1);
    EXPECT_EQ(s.last_job, j2);
    EXPECT_EQ(s.monitor_jobs, "[" + j2 + "]");
    EXPECT_EQ(s.wait_jobs, "[" + j2 + "]");
    EXPECT_EQ(s.waits, "1");
    EXPECT_EQ(s.handed, "2");

    // Over two jobs: A2's two bindings have no site on B2, so the rebind
    // unbinds them as two jobs and waits for both in one wait.
    const int32_t j3 = number("rebind_two");
    EXPECT_EQ(j3, job + 2) << engine_.stderr_text();
    s = sched();
    EXPECT_EQ(s.wait_jobs, "[" + std::to_string(job + 3) + ", " + std::to_string(job + 4) + "]");
    EXPECT_EQ(s.waits, "2");
    EXPECT_EQ(s.handed, "4");
    EXPECT_EQ(s.result_job, std::to_string(j3));
    EXPECT_EQ(s.result_value, "true");

    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(bindings_in_p(home_.db_file()), (std::vector<std::string>{"s1 B", "s2 E", "s3 B2"}));
}

TEST_F(ServedCalls, EveryRowArrivesAsTheCSideSentIt) {
    struct Row {
        script_call_id id;
        std::vector<std::string> want;  // what the stub kept, as show() writes it
        std::vector<std::string> have;
    };
    // The engine's start-up: the path of -d, and two progress reports of
    // the ownership repair.
    std::vector<Row> rows;
    rows.push_back({SC_REPEVENT_SET_DATABASE, {"1", home_.db()}, got("got_set_database")});
    const std::vector<std::string> progress = got("got_progress");
    rows.push_back({SC_ENGINE_STARTUP_PROGRESS, {"2", "Initializing database...", "40"}, progress});
    // The listen callback, with this process's address and "connected".
    ASSERT_EQ(value("setup"), "") << engine_.stderr_text();
    const std::string p = value("project");
    // An attribute write in its own level: its event, then the commit's
    // delivery; a cancelled level drops.
    const std::vector<std::string> before = got("got_events");
    ASSERT_EQ(before.size(), 8u);
    EXPECT_EQ(value("note"), "true") << engine_.stderr_text();
    EXPECT_EQ(number("cancel"), 1);
    std::vector<std::string> events = got("got_events");
    ASSERT_EQ(events.size(), 8u);
    // Counts as increments.
    for (size_t i : {0u, 5u, 6u, 7u})
        events[i] = std::to_string(std::stoi(events[i]) - std::stoi(before[i]));
    rows.push_back({SC_REPEVENT_QUEUE_EVENT, {"1", "0", p, "note", "true", "1", "1", "0"}, events});
    EXPECT_EQ(value("edit"), "true") << engine_.stderr_text();
    rows.push_back(
        {SC_EISATTR_START_EDIT, {"1", p, "cvtype", "1", "false", "asm"}, got("got_start_edit")});
    EXPECT_EQ(number("role", str_arg("developer")), 255);
    // The asynchronous rebind compiles the site type's method: the
    // include folders are asked for once.
    const int32_t job = number("rebind_async");
    EXPECT_GT(job, 1) << engine_.stderr_text();
    const std::vector<std::string> others = got("got_others");
    ASSERT_EQ(others.size(), 5u);
    rows.push_back({SC_EISACS_INCL_PATH_ARGS, {"1"}, {others[0]}});
    rows.push_back(
        {SC_SECURITY_MANAGER_ROLE_PRIVILEGES, {"1", "developer"}, {others[1], others[2]}});
    rows.push_back({SC_RFC_CONNECTION_EVENT, {Rfc_self_addr()}, {others[4]}});
    // The scheduler's four, from the rebind: two jobs made (the method's
    // and the rebind's), a C monitor on the method's, no result yet.
    const Sched s = sched();
    rows.push_back(
        {SC_SCHEDULER_CREATE_PSEUDO_JOB, {"2", std::to_string(job)}, {s.creates, s.last_job}});
    rows.push_back({SC_SCHEDULER_SET_MONITOR,
                    {"1", "[" + std::to_string(job - 1) + "]", "C", "binary 12"},
                    {s.monitors, s.monitor_jobs, s.monitor_kind, s.monitor}});
    EXPECT_EQ(number("finish", int_arg(job - 1)), 0);
    const Sched t = sched();
    rows.push_back({SC_SCHEDULER_SET_RESULT,
                    {"2", std::to_string(job), "true"},
                    {t.results, t.result_job, t.result_value}});
    EXPECT_EQ(value("rebind_sync"), "true");
    const Sched w = sched();
    rows.push_back({SC_SCHEDULER_WAIT_ALL,
                    {"1", "[" + std::to_string(job + 1) + "]"},
                    {w.waits, w.wait_jobs}});
    for (const Row& r : rows) {
        const script_call& row = script_call_row(r.id);
        SCOPED_TRACE(row.module ? std::string(row.module) + ":" + row.function : row.where);
        EXPECT_EQ(r.have, r.want) << engine_.stderr_text();
    }
    // Nothing the engine printed is the interpreter's refusal of a call
    // from C: an unknown module (3001) or function (4305), arguments that
    // did not fit (3002 to 3004).
    const std::string err = engine_.stderr_text();
    for (const char* text :
         {"unknown module name", "Unknown function name", "missing function arguments",
          "illegal function argument", "extra function arguments"})
        EXPECT_EQ(err.find(text), std::string::npos) << text << " in:\n" << err;
    // The idle callback, last: its failure (it ends the wait) leaves its
    // messages. One second of idleness, in minutes: "0" and "0".
    EXPECT_EQ(number("idle"), 0);
    const script_call& idle = script_call_row(SC_RFC_IDLE);
    EXPECT_EQ(got("got_idle"), (std::vector<std::string>{"1", "0", "0"})) << idle.where;
    EXPECT_EQ(stop(), 0);
}

}  // namespace
