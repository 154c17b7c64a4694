// The compile driver through the real stand-in compiler: compiling into a
// private directory that goes on every path, the compiler's argument
// vector, stored code with its length prefix, stale modules (idle and
// running) and the object model's seam.
#include "pel/engine/amac/amac.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/prod_home.h"
#include "foundation/base/byteorder.h"
#include "objmodel/am/am_loader.h"
#include "pel/ccall/ccall.h"
#include "pel/interp/interp_helpers.h"

namespace {

namespace fs = std::filesystem;

// The two listings differ in their constant alone, so the number a call returns tells which code
// has run.
constexpr const char* kSeven =
    ".func f() : integer\n    PUSH IMM integer 7\n    FRET STK 0\n.endfunc\n";
constexpr const char* kEight =
    ".func f() : integer\n    PUSH IMM integer 8\n    FRET STK 0\n.endfunc\n";

// The walk lists directories as well as files, so an empty directory left behind also counts as a
// leftover.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> v;
    for (const auto& e : fs::recursive_directory_iterator(dir)) v.push_back(e.path().string());
    return v;
}

// Two hex digits make one byte: "2d61" gives "-a". A single digit left at the end is ignored.
std::string unhex(const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

class AmacTest : public interptest::InterpTest {
  protected:
    void SetUp() override {
        InterpTest::SetUp();
        amac_reset_for_tests();
        // Modules are loaded into this fresh set, which the tests then ask directly about names,
        // slots and load times.
        set_ = omgr_newset(MTXID_BAD);
        exec_set_objset(set_);
        // mkdtemp() writes the final name over the X's, so the template has to be a writable
        // array.
        char t[] = "/tmp/vrxamacXXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        root_ = t;
        tmp_ = root_ + "/tmp";
        ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
        vrxtest::ProdHomeOptions o;
        o.seed_registry = false;
        home_ = std::make_unique<vrxtest::ProdHome>(o);
        home_->install_vrx_pel();
        // The compiles' private temporary directory: empty between them.
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        setenv("TMPDIR", tmp_.c_str(), 1);
        // Supplies the module that the driver asks for include folders;
        // FoldersArriveWholeWithoutAShell puts another listing in its place.
        load({"stubs/eisacs.pasm"});
        mtx_ = mtx_open(__FILE__, __LINE__);
    }
    // The bridge and the loader are process-wide, so they are withdrawn here before the
    // directories go.
    void TearDown() override {
        ccall_set_bridge_for_tests(nullptr);
        am_set_method_loader(nullptr);
        amac_reset_for_tests();
        if (old_tmpdir_.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        home_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
        InterpTest::TearDown();
    }
    // What is left in the private temporary directory.
    std::vector<std::string> leftovers() { return entries(tmp_); }
    // A failed call gives -1 and a result that is no integer gives -2, so neither can pass for the
    // 7 or 8 the tests expect.
    int32_t call_f(int32_t id) {
        dval r{};
        if (!amac_call(mtx_, id, "f", {}, &r)) return -1;
        return dval_get_basetype(&r) == BT_INTEGER ? static_cast<int32_t>(r.ptrval.ival) : -2;
    }
    // Returns a copy because the span looks into the loaded module, and tests go on using the
    // bytes after dropping it.
    std::vector<unsigned char> code_of(int32_t id) {
        std::span<const unsigned char> c = amac_module_code(id);
        return {c.begin(), c.end()};
    }

    std::string root_, tmp_, old_tmpdir_;
    std::unique_ptr<vrxtest::ProdHome> home_;
    MTXID mtx_ = MTXID_BAD;
};

TEST_F(AmacTest, CompilesLoadsAndCallsAndLeavesNoFiles) {
    const int32_t id = amac_compile(mtx_, kSeven, 12, 0);
    ASSERT_GE(id, 0) << emi_gettop(0);
    // The module's name is built from the attribute number passed to the compile, here 12.
    EXPECT_STREQ(omgr_modname(set_, id), "attr:12");
    EXPECT_EQ(getobjid(set_, "attr:12"), id);
    EXPECT_EQ(call_f(id), 7);
    EXPECT_TRUE(leftovers().empty()) << testing::PrintToString(leftovers());
    // The stored form: its length prefix, then the image; it loads back
    // under another number.
    const std::vector<unsigned char> code = code_of(id);
    ASSERT_GT(code.size(), 4u);
    // The prefix is a big-endian 32-bit count of the bytes after it, so its own 4 bytes are not
    // included.
    EXPECT_EQ(vrx::load_be32(code.data()), code.size() - 4);
    const int32_t other = amac_load_code(mtx_, code.data(), code.size(), 13, 0);
    ASSERT_GE(other, 0) << emi_gettop(0);
    EXPECT_NE(other, id);
    EXPECT_EQ(call_f(other), 7);
}

TEST_F(AmacTest, SyntaxErrorShowsTheDiagnosticThenTheLineAndLeavesNothing) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(amac_compile(mtx_, ".func f(\n", 12, 0), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error:"), std::string::npos) << err;
    const std::string tail = "Pelmar compile failed!!\n";
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
    // The compiler's diagnostic has to come before the closing line, which must be the very end of
    // the output.
    EXPECT_LT(err.find("error:"), err.size() - tail.size());
    EXPECT_EQ(getobjid(set_, "attr:12"), -1);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(AmacTest, CompilerOutputShownIsCappedAt64KiB) {
    // A program that writes 100,000 bytes and fails.
    const std::string prog = home_->home() + "/bin/vrx_pel";
    // The program is unlinked first, so that opening the path for writing makes a new file and
    // cannot write through a link into the installed compiler.
    ASSERT_EQ(unlink(prog.c_str()), 0);
    FILE* f = std::fopen(prog.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\nhead -c 100000 /dev/zero | tr '\\0' e >&2\nexit 1\n", f);
    std::fclose(f);
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(amac_compile(mtx_, kSeven, 12, 0), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    // 64 KiB is 65,536 bytes, so 34,464 of the 100,000 are dropped, and the closing line still
    // follows the cut text.
    EXPECT_EQ(err, std::string(64 * 1024, 'e') + "Pelmar compile failed!!\n");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(AmacTest, FoldersArriveWholeWithoutAShell) {
    const std::string prog = home_->home() + "/bin/vrx_pel";
    ASSERT_EQ(unlink(prog.c_str()), 0);
    ASSERT_EQ(symlink((vrxtest::ProdHome::programs_dir() + "/testprog_args").c_str(), prog.c_str()),
              0);
    // A shell would split the first, end the command at the semicolon in the third and run the
    // last; the second looks like an option. Each has to arrive as a single argument.
    const std::vector<std::string> folders = {"/a b", "-x", "a;b", "$(touch x)"};
    std::string listing =
        ".module eisacs2\n.func Eacs_incl_path_args() : array(string)\n"
        "    .local a : array(string)\n"
        "    FPUSH SEG proto(array(string))\n";
    for (const std::string& d : folders)
        listing += "    PUSH SEG \"" + d + "\"\n    PARRAY push FRM a\n";
    listing += "    FRET FRM a\n.endfunc\n";
    // The stub's module name is taken by the new listing.
    ASSERT_EQ(omgr_delmod(set_, getobjid(set_, "eisacs")), 1);
    std::string text = listing;
    text.replace(text.find("eisacs2"), 7, "eisacs");
    load_text("eisacs_folders", text);

    const std::string cwd = fs::current_path();
    // If a shell ran "touch x", the file would appear in the working directory, which is why it is
    // moved to root_ and why both places are checked below.
    fs::current_path(root_);
    // The exit status 1 makes the compile fail, and a failed compile shows the program's error
    // output, which is where the arguments are printed.
    setenv("VRX_TESTPROG_EXIT", "1", 1);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(amac_compile(mtx_, kSeven, 12, 0), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("VRX_TESTPROG_EXIT");
    fs::current_path(cwd);
    EXPECT_TRUE(out.empty()) << out;

    std::vector<std::string> args;
    size_t p = 0;
    while ((p = err.find("arg ", p)) != std::string::npos) {
        // Only "arg " at the start of a line begins an argument. The rest of the line is hex, so
        // an argument's own spaces or newlines cannot break the parsing.
        if (p == 0 || err[p - 1] == '\n') {
            const size_t e = err.find('\n', p);
            args.push_back(unhex(err.substr(p + 4, e - p - 4)));
        }
        p += 4;
    }
    // The program, -a, four folders, -I with its directory, -o and two files: 1 + 1 + 4 + 2 + 1 +
    // 2 = 11.
    ASSERT_EQ(args.size(), 11u) << err;
    const std::string home = home_->home();
    EXPECT_EQ(args[0], home + "/bin/vrx_pel");
    EXPECT_EQ(args[1], "-a");
    for (size_t i = 0; i < folders.size(); ++i) EXPECT_EQ(args[2 + i], "-I" + folders[i]);
    EXPECT_EQ(args[6], "-I");
    EXPECT_EQ(args[7], home + "/include");
    EXPECT_EQ(args[8], "-o");
    // Both files in one new directory of the private temporary directory.
    const fs::path qo = args[9], qv = args[10];
    EXPECT_EQ(qo.parent_path(), qv.parent_path());
    EXPECT_EQ(qo.parent_path().parent_path(), fs::path(tmp_));
    EXPECT_EQ(qo.extension(), ".qo");
    EXPECT_EQ(qv.extension(), ".qv");
    EXPECT_FALSE(fs::exists(root_ + "/x"));
    EXPECT_FALSE(fs::exists(cwd + "/x"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(AmacTest, WithoutAHomeTheCompilerIsLookedForUnderUsrLocal) {
    // A compiler installed at that path would be found and the compile would succeed, so the test
    // could not show the failure.
    if (fs::exists("/usr/local/vrx/bin/vrx_pel")) GTEST_SKIP() << "/usr/local/vrx is installed";
    unsetenv("VRX_HOME");
    testing::internal::CaptureStderr();
    EXPECT_EQ(amac_compile(mtx_, kSeven, 12, 0), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Pelmar compile failed!!"), std::string::npos);
    EXPECT_STREQ(emi_gettop(0), "Unable to open file /usr/local/vrx/bin/vrx_pel");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(AmacTest, StoredCodeWhosePrefixLiesIsRefused) {
    const int32_t id = amac_compile(mtx_, kSeven, 12, 0);
    ASSERT_GE(id, 0) << emi_gettop(0);
    const std::vector<unsigned char> good = code_of(id);
    struct Case {
        const char* what;
        // The prefix is written wrong by delta_prefix, or the value is shortened by cut under a
        // true prefix. With 100 bytes of image the cases claim 101, claim 99, and claim 100 over
        // 99.
        int32_t delta_prefix;
        size_t cut;
    } cases[] = {{"prefix one more", 1, 0}, {"prefix one less", -1, 0}, {"value cut", 0, 1}};
    for (const Case& c : cases) {
        std::vector<unsigned char> v = good;
        vrx::store_be32(v.data(),
                        static_cast<uint32_t>(static_cast<int64_t>(v.size() - 4) + c.delta_prefix));
        v.resize(v.size() - c.cut);
        // Emptying the messages first makes sure that the 1502 found afterwards was raised by this
        // case.
        emi_clear(0);
        EXPECT_EQ(amac_load_code(mtx_, v.data(), v.size(), 20, 0), -1) << c.what;
        EXPECT_EQ(emi_top(0), 1502) << c.what;
        EXPECT_EQ(getobjid(set_, "attr:20"), -1) << c.what;
    }
    // A true prefix over bytes that are no object code.
    const unsigned char junk[8] = {0, 0, 0, 4, 'j', 'u', 'n', 'k'};
    EXPECT_EQ(amac_load_code(mtx_, junk, sizeof junk, 20, 0), -1);
    EXPECT_EQ(getobjid(set_, "attr:20"), -1);
    MFIL* left = mfil_open((std::string(MFIL_MEMPREFIX) + "attr:20").c_str(), "r");
    EXPECT_EQ(left, nullptr);
    if (left) mfil_close(left);
    // Three bytes cannot even hold the prefix, so the size has to be checked before the prefix is
    // read.
    const unsigned char tiny[3] = {0, 0, 0};
    EXPECT_EQ(amac_load_code(mtx_, tiny, sizeof tiny, 20, 0), -1);
    EXPECT_EQ(emi_top(0), 1502);
}

TEST_F(AmacTest, AStaleIdleModuleReloadsIntoTheSameSlot) {
    const int32_t id = amac_compile(mtx_, kSeven, 12, 0);
    ASSERT_GE(id, 0) << emi_gettop(0);
    const int32_t loaded = omgr_modtime(set_, id);
    const std::vector<unsigned char> code = code_of(id);
    // A module loaded at exactly the asked time still counts as current; a later time makes it
    // stale.
    EXPECT_EQ(amac_find_module(12, 0, loaded), id);
    EXPECT_EQ(amac_find_module(99, 0, 0), -1);

    testing::internal::CaptureStderr();
    // Asking for one second later drops the module with a warning and answers -1, which tells the
    // caller to load again.
    EXPECT_EQ(amac_find_module(12, 0, loaded + 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: Reloading module attr:12 !!!\n"
              "It may cause unpredictable PElmar errors.\n");
    EXPECT_EQ(getobjid(set_, "attr:12"), -1);
    EXPECT_EQ(omgr_module(set_, id), nullptr);
    // Nothing was running in the module, so its slot is free at once and the reload gets the same
    // id.
    EXPECT_EQ(amac_load_code(mtx_, code.data(), code.size(), 12, 0), id);
    EXPECT_EQ(call_f(id), 7);

    // Dropping says nothing.
    testing::internal::CaptureStderr();
    amac_drop(12);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(getobjid(set_, "attr:12"), -1);
}

// The C call the running method makes: the attribute is rewritten under it.
struct Rewrite {
    MTXID mtx;
    // The caller fills in mtx and fresh; the bridge writes found and reloaded, which are checked
    // after the call.
    std::vector<unsigned char> fresh;
    int32_t found = 0;
    int32_t reloaded = -1;
};
// The bridge is a plain function without an argument for test data, so the data reaches it through
// this pointer, which must be set before the call.
Rewrite* g_rewrite = nullptr;

int rewrite_bridge(XCON*, LINK*, const char*, const char*, int, uint32_t, int) {
    // INT32_MAX is later than any load time, so the module counts as stale even though its own
    // call is still in progress.
    g_rewrite->found = amac_find_module(12, 0, INT32_MAX);
    g_rewrite->reloaded =
        amac_load_code(g_rewrite->mtx, g_rewrite->fresh.data(), g_rewrite->fresh.size(), 12, 0);
    return 1;
}

TEST_F(AmacTest, AModuleReloadedWhileItRunsIsFreedAfterItsCall) {
    const int32_t eight = amac_compile(mtx_, kEight, 30, 0);
    ASSERT_GE(eight, 0) << emi_gettop(0);
    // The code returning 8 is copied out before its module is dropped on the next line.
    Rewrite rw{mtx_, code_of(eight)};
    amac_drop(30);
    const int32_t id = amac_compile(mtx_,
                                    ".func f() : integer\n"
                                    "    PCCALL.0 SEG test:rewrite -> integer\n"
                                    "    PUSH IMM integer 7\n"
                                    "    FRET STK 0\n"
                                    ".endfunc\n",
                                    12, 0);
    ASSERT_GE(id, 0) << emi_gettop(0);
    g_rewrite = &rw;
    ccall_set_bridge_for_tests(rewrite_bridge);
    testing::internal::CaptureStderr();
    // The running call finishes on its old code and returns 7, although the attribute already has
    // new code by then.
    EXPECT_EQ(call_f(id), 7) << emi_gettop(0);
    testing::internal::GetCapturedStderr();
    g_rewrite = nullptr;
    EXPECT_EQ(rw.found, -1);
    ASSERT_GE(rw.reloaded, 0);
    // The old slot is still in use during the reload, so the new code gets another one; the old
    // slot is empty once the call is over.
    EXPECT_NE(rw.reloaded, id);
    EXPECT_EQ(omgr_module(set_, id), nullptr);
    EXPECT_EQ(getobjid(set_, "attr:12"), rw.reloaded);
    EXPECT_EQ(call_f(rw.reloaded), 8);
}

TEST_F(AmacTest, TheObjectModelReachesTheDriverThroughItsSeam) {
    ASSERT_EQ(amac_install(), 1);
    am_method_loader& l = am_loader();
    const ATTRID at{12, 0};
    const int32_t id = l.compile(mtx_, kSeven, at);
    ASSERT_GE(id, 0) << emi_gettop(0);
    EXPECT_EQ(l.find_module(at, omgr_modtime(set_, id)), id);
    dval r{};
    ASSERT_EQ(l.call(mtx_, id, "f", {}, &r), 1) << emi_gettop(0);
    EXPECT_EQ(r.ptrval.ival, 7);
    const std::span<const unsigned char> code = l.module_code(id);
    // The copy is taken before the drop, because the span refers to memory of the module being
    // dropped.
    const std::vector<unsigned char> copy(code.begin(), code.end());
    l.drop(12);
    EXPECT_EQ(l.find_module(at, 0), -1);
    EXPECT_EQ(l.load_code(mtx_, copy, at), id);
    EXPECT_EQ(amac_typecheck(&r, BT_STRING), 1);
}

}  // namespace
