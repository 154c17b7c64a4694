// What "./vrx.sh run" shows: the demonstration program, run for real on a
// fresh installation directory, must walk the whole object-store path.
#include <gtest/gtest.h>

#include "fixtures/prod_fixture.h"

namespace {

TEST(Demo, WalksTheObjectStoreOnAFreshInstallation) {
    vrxtest::ProdTempDir tmp;
    const vrxtest::ProdRun r =
        vrxtest::prod_run({vrxtest::prod_build_path("bin/vrx_demo"), tmp / "inst"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* line : {"created database objects@demo: 8 tables with their indexes",
                             "Opened Brenlow Ostrale Korvane Release 9.1 db",
                             "attribute comment of 10002: \"first cut\"",
                             "child of calculator at site \"src\": demo/file/main.c/1",
                             "successor of main.c/1: demo/file/main.c/2",
                             "versions of demo/file/main.c: 2", "rolled back: gone", "done"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

}  // namespace
