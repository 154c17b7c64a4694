// The object set against real library files: a library written to disk by
// the compiler program, segments read only when touched, a library replaced
// under a running engine, and values that outlive their module.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "fixtures/prod_home.h"
#include "interp_helpers.h"

namespace {

using interptest::InterpTest;

class DiskLibTest : public InterpTest {
  protected:
    void SetUp() override {
        InterpTest::SetUp();
        char tmpl[] = "/tmp/vrx_objset_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        lib_ = dir_ + "/lib.a";
    }
    void TearDown() override {
        InterpTest::TearDown();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Runs the compiler program to archive listings into path.
    void archive(const std::string& path, const std::vector<std::string>& listings) {
        std::string cmd =
            "'" + vrxtest::ProdHome::programs_dir() + "/vrx_pel' --archive -o '" + path + "'";
        for (const std::string& l : listings)
            cmd += " '" + vrxtest::pel_fixture_dir() + "/" + l + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    void open_set() {
        set_ = omgr_newset(MTXID_BAD);
        exec_set_objset(set_);
        ASSERT_EQ(omgr_addlib(set_, lib_.c_str()), 1) << emi_gettop(0);
    }
    std::string dir_, lib_;
};

TEST_F(DiskLibTest, LoadsWhatTheCompilerWroteAndReadsOnlyTouchedSegments) {
    archive(lib_, {"calls.pasm", "calls2.pasm"});
    const int64_t before = omgr_segment_reads();
    open_set();
    EXPECT_EQ(omgr_segment_reads(), before);  // records only
    PELARGS* a = interp_new_args(MTXID_BAD);
    interp_push_int(a, 5, BT_INTEGER);
    ASSERT_TRUE(call("calls2", "add_seven", a)) << emi_gettop(0);
    interp_free_args(a);
    EXPECT_EQ(res_.ptrval.ival, 12);
    const int64_t first = omgr_segment_reads() - before;
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 2 * OSID_MAX);  // far from both modules' segments
    a = interp_new_args(MTXID_BAD);
    interp_push_int(a, 1, BT_INTEGER);
    ASSERT_TRUE(call("calls2", "add_seven", a));
    interp_free_args(a);
    EXPECT_EQ(omgr_segment_reads() - before, first);  // kept once read
    ASSERT_TRUE(call("calls", "init_once")) << emi_gettop(0);
    EXPECT_EQ(res_.ptrval.ival, 1);
}

TEST_F(DiskLibTest, ReplacedDiskLibraryEndsTheEngine) {
    archive(lib_, {"calls.pasm", "calls2.pasm"});
    open_set();
    ASSERT_TRUE(call("calls2", "inits")) << emi_gettop(0);
    // Another build put in place (a new file under the same name).
    archive(dir_ + "/new.a", {"calls.pasm", "calls2.pasm", "arith.pasm"});
    ASSERT_EQ(rename((dir_ + "/new.a").c_str(), lib_.c_str()), 0);
    EXPECT_EXIT(call("calls", "five"), ::testing::ExitedWithCode(1),
                "Library file was probably updated");
}

TEST_F(InterpTest, ReplacedMemoryFileFailsTheAccessOnly) {
    load({"calls2.pasm"});
    // Another build written over the memory library before its segments are read.
    std::string diag;
    ASSERT_TRUE(vrxtest::pel_assemble_file(vrxtest::pel_fixture_dir() + "/strings.pasm",
                                           std::string(MFIL_MEMPREFIX) + "calls2.pasm", &diag))
        << diag;
    EXPECT_FALSE(call("calls2", "inits"));
    EXPECT_EQ(top_error(), 1203) << emi_gettop(0);
    emi_clear(0);
    load_text("ok", ".module ok\n.func f() : integer\n    FRET IMM integer 5\n.endfunc\n");
    ASSERT_TRUE(call("ok", "f")) << emi_gettop(0);
    EXPECT_EQ(res_.ptrval.ival, 5);
}

TEST_F(InterpTest, CopiedUninitialisedGlobalArraySurvivesDelmod) {
    // The local starts as a copy of the uninitialised global; its first
    // element is made from the prototype the copy names.
    load_text("ga",
              ".module ga\n.global g : array(table(integer,string))\n"
              ".func f() : array(table(integer,string))\n"
              "    FPUSH SEG g\n"
              "    FPUSH SEG proto(table(integer,string))\n"
              "    PUSH IMM integer 0\n    PASSIGN FRM+INX 0\n"
              "    FRET FRM 0\n.endfunc\n");
    ASSERT_TRUE(call("ga", "f")) << emi_gettop(0);
    const dval kept = res_;
    ASSERT_EQ(omgr_delmod(set_, getobjid(set_, "ga")), 1);
    load_text("gb", ".module gb\n.global h : array(string)\n.cells c = 1, 2, 3\n");
    EXPECT_STREQ(dutl_type_name(&kept), "array(table(integer,string))");
    dval copy{};
    ASSERT_EQ(dutl_copy(res_mtx_, &kept, &copy), 1);
    EXPECT_STREQ(dutl_type_name(&copy), "array(table(integer,string))");
}

}  // namespace
