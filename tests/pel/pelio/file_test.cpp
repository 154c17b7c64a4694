// Files and streams through the pelio rows: handles, line and byte reads,
// whole-file reads within the limit, writes that report a failed close,
// code-page and XML files, the checksum.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pel/ccall/ccall_handles.h"
#include "pel/lib/pelio_file.h"
#include "pelio_fixture.h"

using namespace pelt;

namespace {

// Each test works in its own directory, which SetUp makes and TearDown removes. Files are prepared
// with put and checked with slurp, both plain C++ streams, so a fault in a row under test cannot
// hide itself on both sides of a comparison.
class PelioFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs that run side by side from the same build tree out of
        // each other's files.
        dir_ = std::string(VRX_BUILD_DIR) + "/tmp/pelio_file_" + std::to_string(getpid());
        ::mkdir(dir_.c_str(), 0700);
    }
    void TearDown() override {
        // The read limit and the stream table outlive the test object. Without these resets, the
        // limit of 1000 set in one test would still be in force when a later one reads 70000
        // bytes.
        pelio_file_set_limit_for_tests(0);
        ccall_streams_reset_for_tests();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    // The temporary ofstream is destroyed at the end of its statement, so the bytes are flushed
    // and the file is closed before the caller gets the path.
    std::string put(const char* name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }
    // A file that cannot be opened reads as "", the same as an empty one.
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_;
};

// A failed call and an empty text both come back as "", so tests that must tell them apart also
// look at stderr or at the file.
std::string t(const char* row, std::vector<Arg> args) { return text(shim(row, args)); }
int n(const char* row, std::vector<Arg> args = {}) { return shim(row, args).num(); }

TEST_F(PelioFile, ChecksumWrapsAtEightBits) {
    // The sum is 4095 * 1 + 2 = 4097, which is 16 * 256 + 1, so eight bits keep 1.
    const std::string p = put("sum", std::string(4095, '\1') + '\2');
    EXPECT_EQ(n("pelio:Pelio_checksum", {S(p.c_str())}), 1);
    // A missing file gives 0, which a readable file can also give when its bytes add up to a
    // multiple of 256.
    EXPECT_EQ(n("pelio:Pelio_checksum", {S(path("missing").c_str())}), 0);
    // The byte order mark is summed like other bytes: 239 + 187 + 191 = 617, and 617 - 512 = 105.
    const std::string bom = put("bom", "\xef\xbb\xbf");
    EXPECT_EQ(n("pelio:Pelio_checksum", {S(bom.c_str())}), (0xef + 0xbb + 0xbf) & 0xFF);
}

TEST_F(PelioFile, LimitAppliesToAllWholeFileReads) {
    // The limit is exclusive: 999 bytes are read, and a file of exactly 1000 is refused.
    pelio_file_set_limit_for_tests(1000);
    const std::string ok = put("ok", std::string(999, 'x'));
    const std::string big = put("big", std::string(1000, 'x'));
    const char* rows[] = {"pelio:Pelio_read_file", "pelio:Pelio_read_XML_file"};
    for (const char* row : rows) {
        EXPECT_EQ(t(row, {S(ok.c_str())}).size(), 999u) << row;
        testing::internal::CaptureStderr();
        EXPECT_EQ(t(row, {S(big.c_str())}), "") << row;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("is too big (1000)"),
                  std::string::npos);
    }
    // The text is ASCII, so converting it from 1252 leaves the byte count at 999.
    EXPECT_EQ(t("pelio:Pelio_read_file_with_encoding", {S(ok.c_str()), S("1252"), I(1)}).size(),
              999u);
    // This capture only keeps the messages of the next refusals out of the test log; their text is
    // not compared.
    testing::internal::CaptureStderr();
    EXPECT_EQ(t("pelio:Pelio_read_file_with_encoding", {S(big.c_str()), S("1252"), I(1)}), "");
    EXPECT_EQ(bin(shim("pelio:Pelio_read_file_bin", {S(ok.c_str())})).size(), 999u);
    EXPECT_EQ(bin(shim("pelio:Pelio_read_file_bin", {S(big.c_str())})), "");
    testing::internal::GetCapturedStderr();
}

TEST_F(PelioFile, SparseFileAtTheLimitIsRefusedUnread) {
    // No test limit is set here, so the built-in one decides. ftruncate gives the file its length
    // without writing data, which keeps the test quick and small on disk.
    const std::string p = path("sparse");
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The result is kept in a variable so that the descriptor is closed before the test can skip.
    const bool sized = ::ftruncate(fd, 999999999) == 0;
    ::close(fd);
    if (!sized) GTEST_SKIP() << "file system refuses a sparse file of 999,999,999 bytes";
    testing::internal::CaptureStderr();
    EXPECT_EQ(t("pelio:Pelio_read_file", {S(p.c_str())}), "");
    const std::string said = testing::internal::GetCapturedStderr();
    // The whole capture is compared, so even one more line on stderr fails the test.
    EXPECT_EQ(said, "File '" + p + "' is too big (999999999) to be read into memory\n");
}

// A FIFO reports no useful size, so the reader has to go on until end of file instead of trusting
// stat.
TEST_F(PelioFile, FifoAndMissingFile) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing waits for a reader, so the writer needs its own thread. 70000
    // bytes are also more than the usual 65536-byte pipe buffer, so the read has to drain the pipe
    // while it is being filled.
    std::thread writer([&] {
        std::ofstream out(fifo, std::ios::binary);
        out << std::string(70000, 'f');
    });
    EXPECT_EQ(t("pelio:Pelio_read_file", {S(fifo.c_str())}).size(), 70000u);
    writer.join();

    // A missing file gives an empty result without a message, unlike one that is too big.
    testing::internal::CaptureStderr();
    EXPECT_EQ(t("pelio:Pelio_read_file", {S(path("missing").c_str())}), "");
    EXPECT_EQ(bin(shim("pelio:Pelio_read_file_bin", {S(path("missing").c_str())})), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PelioFile, ReadsKeepBytes) {
    const std::string bom = put("bom", "\xef\xbb\xbfline1\r\nline2");
    // Pelio_fopen skips the byte order mark, so the first line starts at "line1"; the carriage
    // return stays even with "t" in the mode.
    const int a = n("pelio:Pelio_fopen", {S(bom.c_str()), S("rt")});
    ASSERT_NE(a, 0);
    EXPECT_EQ(t("pelio:Pelio_fgets", {I(a)}), "line1\r\n");
    const int b = n("pelio:Pelio_fopen_no_strip_bom", {S(bom.c_str()), S("r")});
    EXPECT_EQ(t("pelio:Pelio_fgets", {I(b)}), "\xef\xbb\xbfline1\r\n");
    // The last line has no newline and comes back as it is; the call after it gives "" for end of
    // file.
    EXPECT_EQ(t("pelio:Pelio_fgets", {I(b)}), "line2");
    EXPECT_EQ(t("pelio:Pelio_fgets", {I(b)}), "");
    EXPECT_EQ(bin(shim("pelio:Pelio_read_file_bin", {S(bom.c_str())})).substr(0, 3),
              "\xef\xbb\xbf");

    // The length is passed because a string built from the bare literal would stop at the NUL.
    const std::string nul = put("nul", std::string("a\0b", 3));
    EXPECT_EQ(t("pelio:Pelio_read_file", {S(nul.c_str())}), std::string("a\0b", 3));

    const std::string ten = put("ten", "0123456789");
    const int c = n("pelio:Pelio_fopen", {S(ten.c_str()), S("rb")});
    // A zero or negative count reads nothing and does not move the position, which is why the read
    // of 3 further down still starts at "0".
    EXPECT_EQ(t("pelio:Pelio_fread", {I(c), I(-5)}), "");
    EXPECT_EQ(t("pelio:Pelio_fread", {I(c), I(0)}), "");
    EXPECT_EQ(bin(shim("pelio:Pelio_fread_bin", {I(c), I(-5)})), "");
    EXPECT_EQ(t("pelio:Pelio_fread", {I(c), I(3)}), "012");
    // The largest int is accepted as a count, and the result holds just the 7 bytes that remain.
    EXPECT_EQ(t("pelio:Pelio_fread", {I(c), I(2147483647)}), "3456789");
    EXPECT_EQ(n("pelio:Pelio_fclose", {I(c)}), 0);
}

TEST_F(PelioFile, StaleHandlesAndDoubleClose) {
    const std::string p = put("h", "x\n");
    const int a = n("pelio:Pelio_fopen", {S(p.c_str()), S("r")});
    ASSERT_NE(a, 0);
    EXPECT_EQ(n("pelio:Pelio_fclose", {I(a)}), 0);
    EXPECT_EQ(n("pelio:Pelio_fclose", {I(a)}), -1);
    const int b = n("pelio:Pelio_fopen", {S(p.c_str()), S("r")});
    // A closed handle's number is not given to the next stream. If it were, the calls through a in
    // the loop below would read and write b's stream.
    ASSERT_NE(b, a);
    // These are a closed handle, the value a failed open returns, a negative number and one that
    // was not handed out here. Each row has its own failure value: "", 0 or -1.
    for (int h : {a, 0, -7, 12345}) {
        EXPECT_EQ(t("pelio:Pelio_fgets", {I(h)}), "");
        EXPECT_EQ(t("pelio:Pelio_fread", {I(h), I(4)}), "");
        EXPECT_EQ(n("pelio:Pelio_fwrite", {I(h), S("z")}), 0);
        EXPECT_EQ(n("pelio:Pelio_flush", {I(h)}), -1);
    }
    // The first line is still there, so the calls on bad handles did not move b.
    EXPECT_EQ(t("pelio:Pelio_fgets", {I(b)}), "x\n");
    EXPECT_EQ(n("pelio:Pelio_fopen", {S(path("no/such").c_str()), S("r")}), 0);
    EXPECT_EQ(n("pelio:Pelio_stdin"), 1);
    EXPECT_EQ(n("pelio:Pelio_stdout"), 2);
    EXPECT_EQ(n("pelio:Pelio_stderr"), 3);
    // The row changes state that lasts between calls: the same call gives 0x4000 first and 0x8000
    // next, so the order of these two lines matters.
    EXPECT_EQ(n("pelio:Pelio_set_stdout_bin"), 0x4000);
    EXPECT_EQ(n("pelio:Pelio_set_stdout_bin"), 0x8000);
}

TEST_F(PelioFile, WritesReportFailure) {
    const std::string p = path("w");
    EXPECT_EQ(n("pelio:Pelio_write_file", {S(p.c_str()), S("hello\n")}), 1);
    EXPECT_EQ(slurp(p), "hello\n");
    // Linux lets /dev/full be opened but fails writes to it for lack of space. Four bytes fit in a
    // stdio buffer, so the error may show up only at the flush or close, and the row must still
    // return 0.
    if (::access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(n("pelio:Pelio_write_file", {S("/dev/full"), S("data")}), 0);
        EXPECT_EQ(n("pelio:Pelio_write_file_bin", {S("/dev/full"), B("data")}), 0);
    }
    // A text the page cannot hold is replaced, but an unknown page fails
    // before the file is touched.
    EXPECT_EQ(n("pelio:Pelio_write_file_with_encoding", {S(p.c_str()), S("x"), S("12345"), I(1)}),
              0);
    EXPECT_EQ(slurp(p), "hello\n");
    // The byte 0xff cannot occur in UTF-8. The write is refused and the earlier content survives,
    // so the text is checked before the file is truncated.
    EXPECT_EQ(n("pelio:Pelio_write_XML_file", {S(p.c_str()), S("\xff")}), 0);
    EXPECT_EQ(slurp(p), "hello\n");

    EXPECT_EQ(n("pelio:Pelio_write_XML_file", {S(p.c_str()), S("\xd0\x96\xc3\xa9")}), 1);
    // U+0416 does not fit in Latin-1 and becomes a reference padded to four hex digits, while
    // U+00E9 fits and becomes the single byte 0xe9.
    EXPECT_EQ(slurp(p), "&#x0416;\xe9");
    EXPECT_EQ(n("pelio:Pelio_write_file_bin", {S(p.c_str()), B(std::string("\0\1", 2))}), 1);
    EXPECT_EQ(slurp(p), std::string("\0\1", 2));
}

TEST_F(PelioFile, CodePageAndXmlFiles) {
    const std::string p = path("cp");
    EXPECT_EQ(n("pelio:Pelio_write_file_with_encoding",
                {S(p.c_str()), S("caf\xc3\xa9"), S("1252"), I(1)}),
              1);
    EXPECT_EQ(slurp(p), "caf\xe9");
    EXPECT_EQ(t("pelio:Pelio_read_file_with_encoding", {S(p.c_str()), S("1252"), I(1)}),
              "caf\xc3\xa9");

    EXPECT_EQ(n("pelio:Pelio_write_file_with_encoding",
                {S(p.c_str()), S("a\xe2\x82\xac"), S("1200"), I(1)}),
              1);
    // Page 1200 is little-endian UTF-16: "a" is 61 00 and U+20AC is ac 20. No byte order mark is
    // written in front.
    EXPECT_EQ(slurp(p), std::string("a\0\xac\x20", 4));
    EXPECT_EQ(t("pelio:Pelio_read_file_with_encoding", {S(p.c_str()), S("1200"), I(1)}),
              "a\xe2\x82\xac");

    const std::string x1 = put("x1", "<?xml version='1.0' encoding=\"UTF-8\"?><a>&#x20ac;</a>");
    EXPECT_EQ(t("pelio:Pelio_read_XML_file", {S(x1.c_str())}),
              "<?xml version='1.0' encoding=\"UTF-8\"?><a>\xe2\x82\xac</a>");
    const std::string x2 = put("x2", "<?xml encoding='ISO-8859-1'?><a>\xe9&#x416;</a>");
    // The byte 0xe9 is converted from Latin-1 and the reference is decoded, both to UTF-8. The
    // declaration is left as it was, so it still names ISO-8859-1 although the returned text is
    // UTF-8.
    EXPECT_EQ(t("pelio:Pelio_read_XML_file", {S(x2.c_str())}),
              "<?xml encoding='ISO-8859-1'?><a>\xc3\xa9\xd0\x96</a>");
    const std::string x3 = put("x3", "<?xml encoding='koi8'?><a/>");
    EXPECT_EQ(t("pelio:Pelio_read_XML_file", {S(x3.c_str())}), "");
}

TEST_F(PelioFile, ModtimeAndPrintAfterClosingStdout) {
    const std::string p = put("m", "x");
    EXPECT_EQ(n("pelio:Pelio_set_NTFS_modtime", {S(p.c_str()), I(0), I(1000000000)}), 1);
    struct stat sb {};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtime, 1000000000);
    auto bad = shim("pelio:Pelio_set_NTFS_modtime", {S(p.c_str()), I(5), I(1)});
    EXPECT_EQ(bad.num(), 0);
    EXPECT_EQ(bad.err, 22);

    // The child inherits a copy of unwritten stdout bytes and closes that stream, so anything
    // still buffered here could be printed twice.
    std::fflush(stdout);
    // A child process closes stdout so that the test program keeps its own. It leaves through
    // _exit, which skips exit handlers, and TearDown stays with the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int closed = shim("pelio:Pelio_fclose", {I(2)}).num();
        shim("pelio:Pelio_print", {S("after close\n")});
        // Handle 2 still accepts output after its close: fputs has to return 1, and the print
        // before it must not crash the child.
        const int wrote = shim("pelio:Pelio_fputs", {I(2), S("more")}).num();
        ::_exit(closed == 0 && wrote == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal fails on
    // the first half.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(PelioFile, DumpAndSizeOfAValue) {
    dval v{};
    dval_set(&v, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, 42);
    Arg a{CCT_DVAL, {}};
    // The argument carries the value twice, as the plain pointer and as the cell, and both point
    // at the local v, which has to outlive the calls.
    a.v.v.p = &v;
    a.v.cell = &v;
    EXPECT_GT(shim("pelio:Pelio_data_size", {a}).num(), 0);
    const std::string p = path("dump");
    const int h = n("pelio:Pelio_fopen", {S(p.c_str()), S("w")});
    shim("pelio:Pelio_dump_data", {a, I(h)});
    // The stream is closed before slurp reads the file, since the dump may still sit in its
    // buffer.
    EXPECT_EQ(n("pelio:Pelio_fclose", {I(h)}), 0);
    EXPECT_NE(slurp(p).find("integer"), std::string::npos) << slurp(p);
}

}  // namespace
