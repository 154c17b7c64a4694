// The console, a code-page write and the checksum through a real engine
// run: a UTF-8 line piped into `vrx_eng -l io.a io main out.txt` is read
// with Pelio_fgetsnb, written in code page 1252 and the file's checksum
// printed.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/pel_asm.h"
#include "fixtures/prod_fixture.h"

namespace {

TEST(EngineIo, PipedLineWrittenInCodePage1252AndItsChecksumPrinted) {
    vrxtest::ProdTempDir tmp;
    const std::string dir = tmp.path();
    const vrxtest::ProdRun a =
        vrxtest::prod_run({vrxtest::prod_build_path("bin/vrx_pel"), "--archive", "-o", tmp / "io.a",
                           vrxtest::pel_fixture_dir() + "/io.pasm"});
    ASSERT_EQ(a.status, 0) << a.err;
    // The shell's printf takes octal escapes only: 303 251 is "é" in UTF-8.
    const vrxtest::ProdRun r = vrxtest::prod_run(
        {"/bin/sh", "-c", "cd \"$1\" && printf 'caf\\303\\251\\n' | \"$2\" -l io.a io main out.txt",
         "sh", dir, vrxtest::prod_build_path("bin/vrx_eng")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vrxtest::prod_read_file(tmp / "out.txt"), "caf\xE9\n");
    // 'c' + 'a' + 'f' + E9 + LF = 541, kept to a byte.
    EXPECT_EQ(r.out, "29\n") << r.err;
    EXPECT_EQ(r.err, "");
}

}  // namespace
