// The database kind, the subcommand lookup, the general usage, the two
// message sinks and the front end, in-process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fixtures/prod_fixture.h"
#include "fixtures/prod_home.h"
#include "foundation/os/msg.h"
#include "foundation/prod/prod.h"
#include "vrxdb/cmd/vrxdb_cmdtab.h"
#include "vrxdb/cmd/vrxdb_main.h"
#include "vrxdb/cmd/vrxdb_sink.h"
#include "vrxdb/expected_texts.h"

namespace {

// Checks how the database kind is settled, how subcommand words map to ids, which usage pieces
// print, where the two sinks route messages, and how the front end replaces itself with a
// kind-specific program. Most calls run inside the test process; the successful exec needs a
// forked child, since it does not return. The kind, the sink streams and the latched debug setting
// are process-wide, so the fixtures reset them to keep tests apart. Expected results sit mostly in
// tables walked row by row.
class Kind : public ::testing::Test {
  protected:
    void SetUp() override { prod_reset_for_tests(); }
    void TearDown() override {
        prod_reset_for_tests();
        vrxdb_main_reset_for_tests();
    }
    vrxtest::ProdHome home_;
    // Hides a value inherited from the caller's shell; the environment beats the file, so one left
    // in place would decide the default and the file rows below.
    vrxtest::ProdScopedEnv no_env_{"DEFAULT_DBMS", nullptr};
};

TEST_F(Kind, FromEnvironmentFileOrDefault) {
    EXPECT_EQ(vrxdb_read_kind(), "stolvar");  // no file
    // A kind is cut at 99 characters: 120 k's come back as 99. The line end does not count towards
    // that, so 99 k's plus CR LF come back whole. Case and blanks are kept, and an empty file
    // gives an empty kind, not the default.
    struct Case {
        std::string file;
        std::string kind;
    } cases[] = {
        {"oracle\n", "oracle"},
        {"oracle", "oracle"},
        {"oracle\r\nmore\n", "oracle"},
        {"oracle\r", "oracle\r"},  // no newline after it: the CR stays
        {"", ""},
        {"\n", ""},
        {"Oracle\n", "Oracle"},
        {" stolvar \n", " stolvar "},
        {std::string(120, 'k') + "\n", std::string(99, 'k')},
        {std::string(99, 'k') + "\r\n", std::string(99, 'k')},
    };
    for (const auto& c : cases) {
        // The same file is rewritten for each row, so vrxdb_read_kind has to read it anew on every
        // call.
        home_.write("lib/DEFAULT_DBMS", c.file);
        EXPECT_EQ(vrxdb_read_kind(), c.kind) << c.file;
    }
    // The file still holds the 99 k's of the last row, so getting "oracle" here shows that the
    // environment goes first.
    vrxtest::ProdScopedEnv env("DEFAULT_DBMS", "oracle");
    EXPECT_EQ(vrxdb_read_kind(), "oracle");
    vrxtest::ProdScopedEnv longer("DEFAULT_DBMS", std::string(150, 'e').c_str());
    EXPECT_EQ(vrxdb_read_kind(), std::string(99, 'e'));
}

TEST(GeneralUsage, SecondPieceOnlyOnStolvar) {
    using namespace vrxdb_expected;
    // The kind is compared exactly: "Stolvar" with a capital gets the same two pieces as "oracle"
    // or an empty kind.
    struct Case {
        const char* kind;
        std::string text;
    } cases[] = {
        {"stolvar", std::string(kGeneral1) + kGeneral2 + kGeneral3},
        {"oracle", std::string(kGeneral1) + kGeneral3},
        {"", std::string(kGeneral1) + kGeneral3},
        {"Stolvar", std::string(kGeneral1) + kGeneral3},
    };
    for (const auto& c : cases) {
        vrxtest::ProdMsgCapture cap;
        vrxdb_usage(c.kind);
        EXPECT_EQ(cap.text(MSG_PLAIN), c.text) << c.kind;
        // Each piece goes out as a message of its own, so the count is 3 for stolvar and 2
        // otherwise, besides the joined text being right.
        EXPECT_EQ(cap.messages().size(), std::string(c.kind) == "stolvar" ? 3u : 2u);
    }
}

TEST(Lookup, WordsToIds) {
    // Case is ignored, but short forms are fixed ones, not any unique prefix: "up" gives 19 and
    // "upgrade" 20, while "upg" gives -1. Likewise "re" is 14 and "ref" 13. An unknown, empty or
    // null word gives -1.
    struct Case {
        const char* word;
        int32_t id;
    } cases[] = {
        {"BACKUP", 1},      {"Ba", 1},        {"b", 1},     {"a", 24},     {"AU", 24},
        {"dele", -1},       {"delete", 6},    {"DROP", 7},  {"upds", 21},  {"up", 19},
        {"UPDATE", 19},     {"upgrade", 20},  {"upg", -1},  {"pauc", 23},  {"prepare", 23},
        {"cl", 3},          {"clr_", 3},      {"i", 9},     {"r", 14},     {"re", 14},
        {"ref", 13},        {"shutdown", 16}, {"shut", -1}, {"unpa", 17},  {"unpr", 18},
        {"sa_mdlinst", 22}, {"backups", -1},  {"", -1},     {nullptr, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vrxdb_find_command(c.word, vrxdb_commands), c.id) << (c.word ? c.word : "NULL");
    // Without a table the answer is -1, even for a word the program's own table knows.
    EXPECT_EQ(vrxdb_find_command("backup", nullptr), -1);
    // Id 15 has no row, and the table ends with id 25.
    EXPECT_EQ(vrxdb_command_row(15), nullptr);
    // The table ends at a row with null aliases, so n stops on that row's index, which is also the
    // number of real rows.
    int n = 0;
    while (vrxdb_commands[n].aliases != nullptr) ++n;
    EXPECT_EQ(n, 23);
    EXPECT_EQ(vrxdb_commands[n].id, 25);
    EXPECT_EQ(vrxdb_command_name(*vrxdb_command_row(3)), "clr_binvals");
}

// --- sinks -------------------------------------------------------------------------

// Standard error of this process into a file while `fn` runs.
template <class Fn>
std::string capture_stderr(Fn fn) {
    // Text buffered before the swap belongs to the real standard error and has to leave first.
    std::fflush(stderr);
    FILE* tmp = std::tmpfile();
    const int saved = dup(2);
    dup2(fileno(tmp), 2);
    fn();
    // Flushed before descriptor 2 is put back, or text still buffered would miss the file.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    // The duplicated descriptor shares its file position with tmp, so after fn has written, the
    // position is at the end and reading needs a rewind.
    std::rewind(tmp);
    for (int c; (c = std::fgetc(tmp)) != EOF;) out += static_cast<char>(c);
    std::fclose(tmp);
    return out;
}

std::string read_all(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
    return out;
}

class Sinks : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each sink keeps the VRX_DEBUG setting of its first call, so one latched by an earlier
        // test would decide this one.
        vrxdb_sink_reset_for_tests();
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        vrxdb_set_streams(out_, err_);
    }
    void TearDown() override {
        vrxdb_sink_reset_for_tests();
        std::fclose(out_);
        std::fclose(err_);
    }
    // Every text carries a literal %s that must come out unchanged, which shows that the sinks do
    // not use the message as a format. Type 7 has no route of its own and brings an extra line
    // naming the number.
    void all_types(Msg_Output_t sink) {
        for (unsigned int t : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) {
            const std::string text = "m" + std::to_string(t) + "%s\n";
            sink(text.c_str(), t);
        }
    }
    FILE* out_ = nullptr;
    FILE* err_ = nullptr;
};

// Types 2 to 4 get a prefix, 5 is passed on bare, and 7 follows its "Unknown message type" line.
constexpr const char* kRoutedErr =
    "WARNING:  m2%s\nERROR:  m3%s\nFATAL ERROR:  m4%s\nm5%s\nUnknown message type = 7.\nm7%s\n";

TEST_F(Sinks, SplitRoutesByType) {
    vrxtest::ProdScopedEnv debug("VRX_DEBUG", nullptr);
    all_types(vrxdb_print_split);
    // With VRX_DEBUG unset the type 0 message is dropped: m0 shows up in neither file.
    EXPECT_EQ(read_all(out_), "m1%s\n");
    EXPECT_EQ(read_all(err_), kRoutedErr);
}

TEST_F(Sinks, SplitWithDebugAndOneStream) {
    // An empty value still counts as set, so m0 is printed here.
    vrxtest::ProdScopedEnv debug("VRX_DEBUG", "");
    // With one file for both streams the text also shows the order across types, which two
    // separate files cannot.
    vrxdb_set_streams(err_, err_);
    all_types(vrxdb_print_split);
    EXPECT_EQ(read_all(err_), std::string("m0%s\nm1%s\n") + kRoutedErr);
}

TEST_F(Sinks, StderrSinkSendsEverythingToStandardError) {
    vrxtest::ProdScopedEnv debug("VRX_DEBUG", "1");
    const std::string got = capture_stderr([&] { all_types(vrxdb_print_stderr); });
    EXPECT_EQ(got, std::string("m0%s\nm1%s\n") + kRoutedErr);
    // This sink ignores the streams given to vrxdb_set_streams, so both files stay empty.
    EXPECT_EQ(read_all(out_), "");
    EXPECT_EQ(read_all(err_), "");
}

TEST_F(Sinks, EachSinkLatchesVrxDebugAtItsFirstCall) {
    {
        vrxtest::ProdScopedEnv off("VRX_DEBUG", nullptr);
        // The message itself is dropped, yet the call fixes this sink's setting to off.
        vrxdb_print_split("a\n", 0);
    }
    vrxtest::ProdScopedEnv on("VRX_DEBUG", "1");
    vrxdb_print_split("b\n", 0);  // still off for this sink
    EXPECT_EQ(read_all(err_), "");
    // The other sink's first call comes now: on, and it stays on.
    std::string got = capture_stderr([] { vrxdb_print_stderr("c\n", 0); });
    EXPECT_EQ(got, "c\n");
    {
        vrxtest::ProdScopedEnv off("VRX_DEBUG", nullptr);
        got = capture_stderr([] { vrxdb_print_stderr("d\n", 0); });
        EXPECT_EQ(got, "d\n");
    }
}

// --- the front end -------------------------------------------------------------------

TEST(FrontEnd, Test) {
    // Two conditions hold together: the family is 200, and the last part of the path is exactly
    // "vrxdb". A suffix, another case, a shorter name or null fails.
    EXPECT_TRUE(vrxdb_is_frontend(200, "vrxdb"));
    EXPECT_TRUE(vrxdb_is_frontend(200, "/opt/bin/vrxdb"));
    EXPECT_FALSE(vrxdb_is_frontend(100, "vrxdb"));
    EXPECT_FALSE(vrxdb_is_frontend(0, "vrxdb"));
    EXPECT_FALSE(vrxdb_is_frontend(200, "vrxdb.exe"));
    EXPECT_FALSE(vrxdb_is_frontend(200, "VRXDB"));
    EXPECT_FALSE(vrxdb_is_frontend(200, "xdb"));
    EXPECT_FALSE(vrxdb_is_frontend(200, nullptr));
    EXPECT_EQ(vrxdb_get_os_family(), 200);  // Linux
}

class FrontEndExec : public ::testing::Test {
  protected:
    void SetUp() override { prod_reset_for_tests(); }
    void TearDown() override {
        prod_reset_for_tests();
        vrxdb_main_reset_for_tests();
    }
    // Runs vrxdb_frontend_exec in a child; its exit status, or -1.
    int run_child(const char* kind) {
        // Output still buffered at the fork would be copied into the child and written twice.
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // Set in the child, so the parent's kind is untouched.
            vrxdb_set_kind(kind);
            const char* argv[] = {"vrxdb", "protect", "my db", nullptr};
            const int rc = vrxdb_frontend_exec(3, const_cast<char**>(argv));
            std::fflush(nullptr);
            // An exit status keeps 8 bits, so -1 is mapped to 99, which the test can tell from the
            // script's 7. _exit skips the exit handlers inherited from the test program.
            _exit(rc == -1 ? 99 : rc);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    vrxtest::ProdHome home_;
};

TEST_F(FrontEndExec, ReplacesTheProcessWithTheServersVariant) {
    const std::string log = home_.root() + "/args";
    // For a #! script $0 is the path executed, so the log shows which file ran. The bars show that
    // "my db" arrived as one argument, and status 7 can come only from the script.
    home_.write("bin/vrxdb_stv", "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" + log + "'\nexit 7\n");
    ASSERT_EQ(chmod((home_.home() + "/bin/vrxdb_stv").c_str(), 0755), 0);
    EXPECT_EQ(run_child("stolvar"), 7);
    EXPECT_EQ(vrxtest::prod_read_file(log), home_.home() + "/bin/vrxdb_stv|protect|my db|");
    // No vrxdb_ora: the replacement returns and the result is -1.
    EXPECT_EQ(run_child("oracle"), 99);
}

TEST_F(FrontEndExec, UnknownKindIsRefused) {
    // The kind is matched with its case, so "Oracle" is refused with 1 before any exec; that is
    // why no child is needed here.
    vrxdb_set_kind("Oracle");
    vrxtest::ProdMsgCapture cap;
    char a0[] = "vrxdb";
    char* argv[] = {a0, nullptr};
    EXPECT_EQ(vrxdb_frontend_exec(1, argv), 1);
    EXPECT_EQ(cap.text(MSG_ERROR), "Unkown database type: Oracle.\n");
    // A failed exec returns to the caller with -1, leaving the process as it was.
    char prog[] = "/no/such/program";
    EXPECT_EQ(vrxdb_exec_program(prog, argv), -1);
}

}  // namespace
