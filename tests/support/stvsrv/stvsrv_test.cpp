// stvsrv's minimal twstat: the version line under either name, and misuse.
#include "stvsrv/stvsrv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures/prod_fixture.h"

using vrxtest::ProdRun;

namespace {

const std::string kLine =
    std::string("Stolvar Version ") + stvsrv::kVersion + " -- not initialized --\n";

TEST(Twstat, AnswersUnderEitherName) {
    vrxtest::ProdTempDir tmp;
    std::string link = tmp.path() + "/stv dir/bin/twstat";
    vrxtest::prod_make_dirs(tmp.path() + "/stv dir/bin");
    ASSERT_EQ(symlink(vrxtest::prod_stvsrv().c_str(), link.c_str()), 0);

    ProdRun r = vrxtest::prod_run({link, "-"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kLine);
    r = vrxtest::prod_run({vrxtest::prod_stvsrv(), "twstat", "-"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kLine);
}

TEST(Twstat, Misuse) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{vrxtest::prod_stvsrv()},
          std::vector<std::string>{vrxtest::prod_stvsrv(), "nosuch"},
          std::vector<std::string>{vrxtest::prod_stvsrv(), "twstat", "-x"}}) {
        ProdRun r = vrxtest::prod_run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
}

}  // namespace
