// vrx_reg run as a real program against a private store: set/get/delete of
// every type, list and import round trips, machines, misuse and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "foundation/prod/prod.h"

using vrxtest::ProdRun;
using vrxtest::ProdScopedEnv;
using vrxtest::ProdTempDir;

namespace {

// Drives the vrx_reg command line and checks its exit status, output and error text. Each test
// starts with its own temporary directory, and VRX_REGISTRY_DIR points the program at a store
// inside it. Values set by one run are read back by later runs, so state passes between runs
// through that store and the steps within a test depend on their order. The tests expect status 0
// for success, 1 for a request that fails and 2 with a usage text for a malformed command line.
// The temporary directory must stay declared before the environment override, whose initializer
// uses its path.
class VrxReg : public ::testing::Test {
  protected:
    ProdTempDir tmp;
    ProdScopedEnv env{"VRX_REGISTRY_DIR", (tmp.path() + "/reg").c_str()};

    ProdRun reg(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), vrxtest::prod_vrx_reg());
        return vrxtest::prod_run(args, input);
    }
    // ASSERT_EQ returns only from this helper, so a failed step is recorded but the calling test
    // carries on.
    void ok(std::vector<std::string> args) {
        ProdRun r = reg(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

const std::string kKey = "HKLM\\SOFTWARE\\STOLVAR\\Tidewell\\vm\\Environment";

TEST_F(VrxReg, SetGetDeleteEveryType) {
    ok({"set", kKey, "STOLVARDIR", "/opt/stv dir"});
    // An empty string is a stored value: get prints a bare newline with status 0, unlike a missing
    // value, which gives status 1.
    ok({"set", kKey, "STOLVARSERVER", ""});
    ok({"set", "-t", "dword", "HKEY_LOCAL_MACHINE\\Software\\Vantorel\\CM Korvane\\5.0.1",
        "ServerPort", "8080"});
    // Hex input is read back in decimal: 0x1F90 is 4096 + 3840 + 144 = 8080.
    ok({"set", "-t", "dword", kKey, "hexport", "0x1F90"});
    ok({"set", "-t", "binary", kKey, "bin", "00ff10"});
    ok({"set", "-t", "multi_sz", kKey, "list", "one", "two words"});
    ok({"set", "-t", "expand_sz", kKey, "exp", "$HOME/x"});

    struct Case {
        std::string key, name, out;
    };
    // Several lookups differ from the set calls in letter case, and one swaps HKEY_LOCAL_MACHINE
    // for HKLM, so both spellings must reach the same value.
    const Case cases[] = {
        {kKey, "stolvardir", "/opt/stv dir\n"},
        {kKey, "STOLVARSERVER", "\n"},
        {"HKLM\\software\\vantorel\\cm korvane\\5.0.1", "ServerPort", "8080\n"},
        {kKey, "hexport", "8080\n"},
        {kKey, "bin", "00ff10\n"},
        {kKey, "list", "one\ntwo words\n"},
        {kKey, "exp", "$HOME/x\n"},
    };
    for (const auto& c : cases) {
        ProdRun r = reg({"get", c.key, c.name});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
    }

    ok({"delete", kKey, "bin"});
    ProdRun r = reg({"get", kKey, "bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
    // A key with subkeys stays.
    r = reg({"delete", "HKLM\\SOFTWARE\\STOLVAR"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("access denied"), std::string::npos) << r.err;
    // This key still holds values such as STOLVARDIR but has no subkeys, so the delete succeeds.
    ok({"delete", kKey});
    r = reg({"list", kKey});
    EXPECT_EQ(r.status, 1);
}

TEST_F(VrxReg, ListImportsIntoAnEmptyStoreAlike) {
    // Quotes, a backslash and, further down, a real tab must survive being listed and parsed
    // again.
    ok({"set", kKey, "STOLVARDIR", "/opt/a \"quoted\" \\ path"});
    ok({"set", "-t", "dword", kKey, "n", "4294967295"});
    ok({"set", "-t", "multi_sz", kKey, "list", "a", "b"});
    ok({"set", "HKLM\\SOFTWARE\\STOLVAR\\SQLHOSTS\\vm", "PROTOCOL", "tdsoctcp"});
    ok({"set", "HKLM\\SOFTWARE\\Other", "ctl", "tab\there"});
    ProdRun all = reg({"list"});
    ASSERT_EQ(all.status, 0) << all.err;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(all.out.rfind("VRX Registry 1\n", 0), 0u);
    EXPECT_NE(all.out.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\STOLVAR\\SQLHOSTS\\vm]\n"
                           "\"PROTOCOL\"=\"tdsoctcp\"\n"),
              std::string::npos)
        << all.out;

    ProdScopedEnv other("VRX_REGISTRY_DIR", (tmp.path() + "/copy").c_str());
    ProdRun imp = reg({"import", "-"}, all.out);
    ASSERT_EQ(imp.status, 0) << imp.err;
    ProdRun again = reg({"list"});
    // Comparing the whole text also pins the order and formatting of the listing, not just the
    // values.
    EXPECT_EQ(again.out, all.out);

    // A listed subtree imports from a file too.
    ProdRun part = reg({"list", "HKLM\\SOFTWARE\\STOLVAR\\SQLHOSTS"});
    ASSERT_EQ(part.status, 0);
    vrxtest::prod_write_file(tmp.path() + "/part.reg", part.out);
    ProdScopedEnv third("VRX_REGISTRY_DIR", (tmp.path() + "/third").c_str());
    ok({"import", tmp.path() + "/part.reg"});
    EXPECT_EQ(reg({"get", "HKLM\\SOFTWARE\\STOLVAR\\SQLHOSTS\\VM", "protocol"}).out, "tdsoctcp\n");
    // Bad input names its line and changes nothing.
    ProdRun bad = reg({"import", "-"}, "VRX Registry 1\n[HKEY_LOCAL_MACHINE\\X]\ngarbage\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("line 3: garbage"), std::string::npos) << bad.err;
    EXPECT_EQ(reg({"list", "HKLM\\X"}).status, 1);
}

TEST_F(VrxReg, MachinesAndCorruptFiles) {
    // Writes install a missing machine; reads of an unknown one fail.
    ProdRun r = reg({"-m", "otherhost", "get", kKey, "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no such machine"), std::string::npos) << r.err;
    ok({"-m", "otherhost", "set", kKey, "TWCONFIG", "vrx_remote.cfg"});
    EXPECT_EQ(reg({"-m", "OtherHost", "get", kKey, "TWCONFIG"}).out, "vrx_remote.cfg\n");
    // Without -m the value set for otherhost must not show up.
    EXPECT_EQ(reg({"get", kKey, "TWCONFIG"}).status, 1);
    EXPECT_EQ(reg({"-m", "../x", "set", kKey, "a", "b"}).status, 1);
    EXPECT_EQ(reg({"-m", "localhost", "get", kKey, "TWCONFIG"}).status, 1);
    // This host's value is its own.
    ok({"set", kKey, "TWCONFIG", "vrx_server.cfg"});
    EXPECT_EQ(reg({"-m", "localhost", "get", kKey, "TWCONFIG"}).out, "vrx_server.cfg\n");
    EXPECT_EQ(reg({"-m", "otherhost", "get", kKey, "TWCONFIG"}).out, "vrx_remote.cfg\n");

    // Replaces the local machine's data with a file whose third line is malformed, so this comes
    // after the checks that read local values.
    vrxtest::prod_write_file(tmp.path() + "/reg/local.reg",
                             "VRX Registry 1\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:xyz\n");
    r = reg({"list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("local.reg: line 3: \"v\"=dword:xyz"), std::string::npos) << r.err;
}

TEST_F(VrxReg, Misuse) {
    // Covers missing or surplus arguments, a key without a root, and bad data: 4294967296 is one
    // past the 32-bit limit, and abc has an odd number of hex digits.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"get", kKey},
        {"get", "SOFTWARE\\x", "v"},
        {"set", "-t", "dword", kKey, "n", "12x"},
        {"set", "-t", "dword", kKey, "n", "4294967296"},
        {"set", "-t", "binary", kKey, "b", "abc"},
        {"set", "-t", "qword", kKey, "q", "1"},
        {"set", kKey, "v", "a", "b"},
        {"-m"},
        {"computer", "extra"},
    };
    for (const auto& c : cases) {
        ProdRun r = reg(c);
        // The first case is an empty list, so c[0] must not be read for it.
        EXPECT_EQ(r.status, 2) << (c.empty() ? "(none)" : c[0]);
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
}

TEST_F(VrxReg, ComputerIsTheNameTheProductReads) {
    ProdRun r = reg({"computer"});
    ASSERT_EQ(r.status, 0);
    // Building a std::string from a null pointer is undefined, so the test has to stop here if
    // there is no name.
    ASSERT_NE(prod_GetNormComputerName(), nullptr);
    EXPECT_EQ(r.out, std::string(prod_GetNormComputerName()) + "\n");
}

}  // namespace
