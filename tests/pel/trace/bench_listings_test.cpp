// The benchmark's listings with the small n of their ";!" lines: each
// program gives the checksum its Lua twin gives.
#include <fstream>
#include <regex>

#include "../interp/interp_helpers.h"

namespace {

using interptest::InterpTest;

class BenchListings : public InterpTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BenchListings, ExpectedLinesHold) {
    // The parameter serves as file name, as library name behind the memory prefix, and as the
    // module that is called, so a listing's module must be named like its file.
    const std::string path = std::string(VRX_SOURCE_DIR) + "/bench/pel/" + GetParam() + ".pel";
    const std::string mem = std::string(MFIL_MEMPREFIX) + GetParam();
    std::string diag;
    ASSERT_TRUE(vrxtest::pel_assemble_file(path, mem, &diag)) << diag;
    set_ = omgr_newset(MTXID_BAD);
    exec_set_objset(set_);
    ASSERT_EQ(omgr_addlib(set_, mem.c_str()), 1);
    // The whole line must match. From ";! call run(10) -> integer 55" it would take 10 as the
    // argument and 55 as the expected result.
    static const std::regex line(R"(;! call run\((\d+)\) -> integer (\d+))");
    std::ifstream in(path);
    std::string l;
    int lines = 0;
    while (std::getline(in, l)) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        ++lines;
        SCOPED_TRACE(l);
        PELARGS* a = interp_new_args(MTXID_BAD);
        interp_push_int(a, std::stoi(m[1]), BT_INTEGER);
        ASSERT_TRUE(call(GetParam(), "run", a)) << emi_gettop(0);
        interp_free_args(a);
        EXPECT_EQ(res_.ptrval.ival, std::stoi(m[2]));
    }
    // Without this count a listing whose ";!" lines no longer match the pattern would pass with
    // nothing checked.
    EXPECT_EQ(lines, 2);
}

INSTANTIATE_TEST_SUITE_P(Programs, BenchListings,
                         ::testing::Values("int_loop", "str_concat", "table", "calls",
                                           "table_scale"));

}  // namespace
