// vrx_eng through its real command line: switches anywhere, the lone "-",
// start-up failures and their messages, exit statuses, and the database
// folder steps (seen through the trace of repevent:set_database).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/pel_asm.h"
#include "fixtures/prod_fixture.h"
#include "pel/engine/pelintr/pelintr.h"

namespace {

using vrxtest::ProdRun;

// Assembles a fresh eng.a for each test and runs the built vrx_eng as a separate process through
// eng(), so the tests judge it by exit status and standard error. All files live under tmp_, the
// library included.
class EngineProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string f = vrxtest::pel_fixture_dir();
        lib_ = tmp_ / "eng.a";
        // The repevent stub goes into the same archive as eng because a start with -d calls
        // repevent:set_database, the call the folder tests look for in the trace.
        ProdRun r = vrxtest::prod_run({vrxtest::prod_build_path("bin/vrx_pel"), "--archive", "-o",
                                       lib_, f + "/engine.pasm",
                                       vrxtest::pel_support_dir() + "/stubs/repevent.pasm"});
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its library.
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The list is taken by value, so putting the program path in front leaves the caller's list
    // unchanged.
    ProdRun eng(std::vector<std::string> args) {
        args.insert(args.begin(), vrxtest::prod_build_path("bin/vrx_eng"));
        return vrxtest::prod_run(args);
    }
    // A database folder <dir>/x/db whose DBINFO has the given text.
    std::string dbfolder(const std::string& dbinfo) {
        // The db folder sits one level down because the engine makes temp beside it, at x/temp,
        // which must also stay inside tmp_. Calls within one test share this path.
        const std::string db = tmp_ / "x/db";
        vrxtest::prod_write_file(db + "/DBINFO", dbinfo);
        return db;
    }
    vrxtest::ProdTempDir tmp_;
    std::string lib_;
};

// The first element of args is the module and the second the function, which is why failures print
// args[1].
struct StatusCase {
    std::vector<std::string> args;  // after -l LIB
    int status;
};

// An integer result becomes the exit status, and one outside a byte gives 255: cutting 256 to its
// low eight bits would give 0 and look like success. Results that are not plain integers exit with
// 0. That includes generic_seven, whose integer is held as generic.
TEST_F(EngineProgram, ExitStatusFollowsTheResult) {
    const StatusCase cases[] = {
        {{"eng", "seven"}, 7},
        {{"eng", "status", "7"}, 7},
        {{"eng", "status", "256"}, 255},
        {{"eng", "status", "-1"}, 255},
        {{"eng", "yes"}, 0},
        {{"eng", "text"}, 0},
        {{"eng", "nothing"}, 0},
        {{"eng", "generic_seven"}, 0},
    };
    for (const StatusCase& c : cases) {
        std::vector<std::string> a = {"-l", lib_};
        a.insert(a.end(), c.args.begin(), c.args.end());
        ProdRun r = eng(a);
        EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
    }
}

// Switches may stand before the module or between the function and its arguments, and "/l" works
// like "-l".
TEST_F(EngineProgram, SwitchesStandAnywhere) {
    // join returns its two arguments joined; status 0 either way, so the
    // trace shows what arrived.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-l", lib_, "eng", "join", "a", "b"},
                                               {"eng", "join", "-l", lib_, "a", "b"},
                                               {"/l", lib_, "eng", "join", "a", "b"}}) {
        ProdRun r = eng(args);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // The lone "-" ends the switches: "-t" is the second argument.
    ProdRun r = eng({"-l", lib_, "-t", "eng", "join", "-", "a", "-t"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The leading -t turns the trace on, which makes the arguments and the joined result readable.
    // The one after the lone "-" must show up as text.
    EXPECT_NE(r.err.find("calling eng:join(string(a), string(-t))"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("string(a -t)"), std::string::npos) << r.err;
}

TEST_F(EngineProgram, TraceSwitchTracesTheCommandsFunction) {
    ProdRun r = eng({"-t", "-l", lib_, "eng", "seven"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find("calling eng:seven()"), std::string::npos) << r.err;
    // A name the trace does not know is reported and the run goes on.
    r = eng({"-t", "-l", lib_, "eng", "no_such"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unknown module/function name (eng:no_such) in start_trace"),
              std::string::npos)
        << r.err;
    // This second message proves that the call was still tried after the trace had refused the
    // name.
    EXPECT_NE(r.err.find("Unknown function name (no_such) in function call"), std::string::npos)
        << r.err;
}

// An unknown switch is not refused as such: -x is taken for the module name and fails there. The
// other command-line cases are a -l without a value, a missing function, an -esd value that is
// text or negative, and a library that does not exist.
TEST_F(EngineProgram, StartFailuresNameTheirMessage) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> texts;  // in this order on standard error
    };
    std::vector<std::string> twenty_one = {"-l", lib_, "eng", "twenty"};
    for (int k = 0; k < 21; ++k) twenty_one.push_back("v");
    const Case cases[] = {
        {{"-x", "eng", "seven"}, {"PElmar execution failed", "unknown module name: -x"}},
        {{"eng", "seven", "-l"}, {"Illegal command line argument(s)"}},
        {{"-l", lib_, "eng"}, {"Illegal command line argument(s)"}},
        {twenty_one, {"PElmar execution failed"}},
        {{"-esd", "x", "-l", lib_, "eng", "seven"}, {"Illegal command line argument(s)"}},
        {{"-esd", "-3", "-l", lib_, "eng", "seven"}, {"Illegal command line argument(s)"}},
        {{"-l", tmp_ / "missing.a", "eng", "seven"}, {"Illegal command line argument(s)"}},
        {{"-l", lib_, "eng", "no_such"}, {"PElmar execution failed", "no_such"}},
    };
    for (const Case& c : cases) {
        ProdRun r = eng(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << r.err;
        // Each text is searched for from the place where the one before it was found, so the right
        // texts in the wrong order still fail.
        size_t at = 0;
        for (const std::string& t : c.texts) {
            const size_t p = r.err.find(t, at);
            EXPECT_NE(p, std::string::npos) << t << " in " << r.err;
            // The position moves only on a hit, so a missing text does not spoil the search for
            // the next one.
            if (p != std::string::npos) at = p;
        }
    }
    // Twenty arguments are fine.
    twenty_one.pop_back();
    // With one value removed exactly twenty remain, the largest number accepted. The status 20 is
    // the function's own integer result, so the call really ran.
    EXPECT_EQ(eng(twenty_one).status, 20);
}

// Messages are printed from the outermost layer inward: the command-line message first, then the
// library layer's reason with the path.
TEST_F(EngineProgram, MissingLibraryReportsTheLibraryLayer) {
    ProdRun r = eng({"-l", tmp_ / "missing.a", "eng", "seven"});
    EXPECT_EQ(r.status, 1);
    const size_t top = r.err.find("Illegal command line argument(s)");
    const size_t below = r.err.find("Unable to open file " + (tmp_ / "missing.a"));
    EXPECT_NE(top, std::string::npos) << r.err;
    EXPECT_NE(below, std::string::npos) << r.err;
    // npos is the largest size_t, so a missing lower message would pass this comparison alone; the
    // checks above rule that out.
    EXPECT_LT(top, below) << r.err;
}

// Both libraries define eng:seven, one answering 7 and the other 8, so the exit status tells which
// was used. The order on the command line decides, whether a library is given with -l or -ls.
TEST_F(EngineProgram, LibrariesInOrderFirstModuleWins) {
    // A second library with another module eng whose seven answers 8.
    const std::string other = tmp_ / "other.pasm";
    vrxtest::prod_write_file(other,
                             ".module eng\n.source \"other.pasm\"\n.func seven() : integer\n"
                             "    PUSH IMM integer 8\n    FRET STK 0\n.endfunc\n");
    const std::string lib2 = tmp_ / "other.a";
    ASSERT_EQ(
        vrxtest::prod_run({vrxtest::prod_build_path("bin/vrx_pel"), "--archive", "-o", lib2, other})
            .status,
        0);
    EXPECT_EQ(eng({"-ls", lib2, "-l", lib_, "eng", "seven"}).status, 8);
    EXPECT_EQ(eng({"-l", lib_, "-ls", lib2, "eng", "seven"}).status, 7);
}

// Pairs the DBPATH text written to DBINFO with the argument set_database must get.
struct DbCase {
    std::string dbpath;
    std::string received;
};

// Backslashes become slashes, and "/db" is added unless the path already ends in it after
// something else. So "x" becomes "x/db" and "x/db" stays, but a bare "/db" becomes "/db/db". "ab",
// shorter than the suffix, simply gets it appended.
TEST_F(EngineProgram, DatabaseFolderPassesDbpathOn) {
    const std::string long_path(2000, 'p');
    const DbCase cases[] = {
        {"x", "x/db"},
        {"x/db", "x/db"},
        {"/db", "/db/db"},
        {"ab", "ab/db"},
        {"C:\\dbs\\x\\db", "C:/dbs/x/db"},
        {long_path, long_path + "/db"},
    };
    // The trace shortens long texts: the long path is checked by its start.
    const size_t shown = 200;
    for (const DbCase& c : cases) {
        const std::string db = dbfolder("NAME=n\nDBPATH=" + c.dbpath + "\n");
        ProdRun r = eng({"-d", db, "-l", lib_, "eng", "seven"});
        EXPECT_EQ(r.status, 7) << r.err;
        // Running through env sets VRX_TRACE for this one process only and leaves the test's own
        // environment alone.
        ProdRun t = vrxtest::prod_run({"/usr/bin/env", "VRX_TRACE=repevent:set_database",
                                       vrxtest::prod_build_path("bin/vrx_eng"), "-d", db, "-l",
                                       lib_, "eng", "seven"});
        // The closing brackets are matched only for texts of up to 200 characters. The long case
        // has 2003, so its pattern stops after the first 200.
        const std::string want =
            c.received.size() > shown
                ? "calling repevent:set_database(string(" + c.received.substr(0, shown)
                : "calling repevent:set_database(string(" + c.received + "))";
        EXPECT_NE(t.err.find(want), std::string::npos) << c.dbpath << ": " << t.err.substr(0, 400);
    }
}

TEST_F(EngineProgram, DatabaseFolderMakesTempBeforeReadingDbinfo) {
    const std::string db = dbfolder("DBPATH=/d\n");
    ProdRun r = eng({"-d", db, "-l", lib_, "eng", "seven"});
    EXPECT_EQ(r.status, 7) << r.err;
    struct stat sb {};
    // Fatal on failure, because the directory check below needs sb filled in.
    ASSERT_EQ(stat((tmp_ / "x/temp").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));

    // Made before DBINFO is read: a missing DBINFO still leaves temp.
    const std::string db2 = tmp_ / "y/db";
    // Only the folder is made here, without a DBINFO.
    vrxtest::prod_make_dirs(db2);
    r = eng({"-d", db2, "-l", lib_, "eng", "seven"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot open DBINFO file (" + db2 + "/DBINFO)"), std::string::npos)
        << r.err;
    EXPECT_EQ(stat((tmp_ / "y/temp").c_str(), &sb), 0);

    // Here DBINFO opens but has no DBPATH line, which gives a different message from a missing
    // file.
    const std::string db3 = tmp_ / "z/db";
    vrxtest::prod_write_file(db3 + "/DBINFO", "NAME=n\n");
    r = eng({"-d", db3, "-l", lib_, "eng", "seven"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot get DBPATH from DBINFO file (" + db3 + "/DBINFO)"),
              std::string::npos)
        << r.err;

    // A module alone fails with 2901 after set_database ran.
    ProdRun t =
        vrxtest::prod_run({"/usr/bin/env", "VRX_TRACE=repevent:set_database",
                           vrxtest::prod_build_path("bin/vrx_eng"), "-d", db, "-l", lib_, "eng"});
    // The first folder is used again because its DBINFO is complete; with either of the others the
    // start would end before set_database.
    EXPECT_EQ(t.status, 1);
    const size_t call = t.err.find("calling repevent:set_database");
    const size_t msg = t.err.find("Illegal command line argument(s)");
    EXPECT_NE(call, std::string::npos) << t.err;
    EXPECT_NE(msg, std::string::npos) << t.err;
}

// pelintr_main in a forked child (its start-up is once per process): the
// status and TEMP, TMPDIR and MSFILESOPEN as the start-up left them.
std::string run_in_child(std::vector<std::string> args, const char* msfilesopen) {
    // The pipe carries the values back, since changes to the child's environment never reach the
    // parent.
    int fds[2];
    if (pipe(fds) != 0) return "<pipe>";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Null removes the variable while an empty string sets it to empty; the start-up treats
        // these two differently.
        if (msfilesopen)
            setenv("MSFILESOPEN", msfilesopen, 1);
        else
            unsetenv("MSFILESOPEN");
        args.insert(args.begin(), "vrx_eng");
        // These pointers lead into the strings of args, so args must not change once they are
        // collected.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int st = pelintr_main(static_cast<int>(args.size()), argv.data());
        auto env = [](const char* n) {
            const char* v = std::getenv(n);
            return v ? std::string(v) : std::string("<unset>");
        };
        const std::string out =
            std::to_string(st) + "|" + env("TEMP") + "|" + env("TMPDIR") + "|" + env("MSFILESOPEN");
        (void)!write(fds[1], out.data(), out.size());
        // Leaves without returning into the test runner and without flushing stdio buffers copied
        // from the parent.
        _exit(0);
    }
    // Unless the parent closes its own write end, the read loop never sees the end of the data.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return out;
}

// The result reads status, TEMP, TMPDIR, MSFILESOPEN. The default 40 is set only when MSFILESOPEN
// is absent; "10" and even an empty value are kept.
TEST_F(EngineProgram, DatabaseFolderSetsTheEnvironment) {
    const std::string db = dbfolder("DBPATH=/d\n");
    const std::string temp = tmp_ / "x/temp";
    const std::vector<std::string> args = {"-d", db, "-l", lib_, "eng", "seven"};
    EXPECT_EQ(run_in_child(args, nullptr), "7|" + temp + "|" + temp + "|40");
    EXPECT_EQ(run_in_child(args, "10"), "7|" + temp + "|" + temp + "|10");
    EXPECT_EQ(run_in_child(args, ""), "7|" + temp + "|" + temp + "|");
}

}  // namespace
