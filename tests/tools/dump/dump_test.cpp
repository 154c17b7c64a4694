// The dump text module over real fixture dumps of four releases: byte-exact
// round trips, the layout table, write failures on real descriptors, and
// hostile input (cut dumps, bad lengths, letters and escapes, lengths that
// claim far more than arrives).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fixtures/prod_fixture.h"
#include "foundation/os/msg.h"
#include "tools/dump/dbu_dump.h"

namespace {

// The tests compare this with the whole captured error text, so a second message would fail them
// as well as a wrong one.
const char kIllegal[] = "Illegal data in input stream, aborting\n";
const char kUnable[] = "Unable to write, aborting\n";

// Reads a fixture in binary mode, byte by byte, so that no whitespace or line end is changed. A
// file that cannot be opened gives an empty string, which is why the round-trip test first asserts
// that the text is not empty.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VRX_SOURCE_DIR) + "/tests/tools/dump/data/" + name,
                     std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Puts a carriage return before each newline, so "a\nb" becomes "a\r\nb".
std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The dump module keeps its input, output and failure flag in global state. The fixture therefore
// resets it around each test, and a test that reads more than once has to reset it in between.
class DumpTest : public ::testing::Test {
  protected:
    void SetUp() override { dbu_dump::reset_for_tests(); }
    void TearDown() override { dbu_dump::reset_for_tests(); }

    // Reads a whole dump from memory without resetting the module first; callers that have already
    // used it reset it themselves. input_ is a member so that the bytes outlive the call.
    int read(const std::string& text, DbuDump* out) {
        input_ = text;
        dbu_dump_set_input_memory(input_.data(), input_.size());
        return dbu_dump_read_dump(out);
    }
    // Resets the module, which also drops an earlier failure, and sets the text as input for the
    // single-field readers.
    void feed(const std::string& text) {
        dbu_dump::reset_for_tests();
        input_ = text;
        dbu_dump_set_input_memory(input_.data(), input_.size());
    }
    std::string write(const DbuDump& d) {
        std::string out;
        dbu_dump_set_output_string(&out);
        EXPECT_EQ(dbu_dump_write_dump(d), 1);
        // Detached before returning, because the module would otherwise keep a pointer to a local
        // string.
        dbu_dump_set_output_string(nullptr);
        return out;
    }
    std::string input_;
    vrxtest::ProdMsgCapture msgs_;
};

// Finds a value by table and column name. The layout table and d.sections share their section
// order and each record follows the field order, so the indexes found in one apply to the other.
// rec is not checked, so the record must exist.
const DbuValue& field(const DbuDump& d, const char* table, size_t rec, const char* column) {
    const auto secs = dbu_dump_sections();
    for (size_t s = 0; s < secs.size(); ++s) {
        if (std::strcmp(secs[s].table, table) != 0) continue;
        for (size_t f = 0; f < secs[s].fields.size(); ++f)
            if (std::strcmp(secs[s].fields[f].column, column) == 0) return d.sections[s][rec][f];
    }
    // Static, so that the reference returned after a failed lookup stays valid and the test can go
    // on.
    static DbuValue none;
    ADD_FAILURE() << table << "." << column;
    return none;
}

TEST_F(DumpTest, FixturesReadAndWriteBackByteForByte) {
    for (const char* name : {"current.dump", "v401.dump", "v43.dump", "v45.dump"}) {
        const std::string text = fixture(name);
        ASSERT_FALSE(text.empty()) << name;
        DbuDump d;
        ASSERT_EQ(read(text, &d), 1) << name;
        EXPECT_EQ(write(d), text) << name;
        DbuDump from_crlf;
        // The first read and the write have used the module's state, so the second read starts
        // fresh.
        dbu_dump::reset_for_tests();
        ASSERT_EQ(read(crlf(text), &from_crlf), 1) << name;
        // Line ends of either kind must give equal values, so no carriage return from the file
        // format may end up in a field.
        EXPECT_EQ(from_crlf, d) << name;
    }
    EXPECT_FALSE(msgs_.has(MSG_ERROR, ""));
}

TEST_F(DumpTest, FixtureValuesKeepNullEmptyAndEveryByte) {
    DbuDump d;
    ASSERT_EQ(read(fixture("current.dump"), &d), 1);
    EXPECT_EQ(d.header.version, "5.0.1");
    EXPECT_EQ(d.header.platform, "WINDOWS_NT");
    EXPECT_EQ(dbu_dump_schema_number(d.header), 110);
    const DbuValue& special = field(d, "attrib", 0, "textval");
    EXPECT_EQ(special.state, DbuValue::SET);
    // The length is given because the sixth byte is a NUL, which a plain literal would lose.
    EXPECT_EQ(special.bytes, std::string("\\\n\r\t\xE9\0", 6));
    // This value begins with a NUL, so without the length the expected string would be empty. The
    // four-byte length of the stored form is not part of bytes.
    EXPECT_EQ(field(d, "attrib", 0, "binval").bytes, std::string("\x00\x5C\xFF", 3));
    // Empty and null stay apart for texts and binaries.
    EXPECT_EQ(field(d, "attrib", 0, "strval").state, DbuValue::SET);
    EXPECT_EQ(field(d, "attrib", 0, "strval").bytes, "");
    EXPECT_EQ(field(d, "attrib", 1, "textval").state, DbuValue::NUL);
    EXPECT_EQ(field(d, "attrib", 2, "binval").state, DbuValue::SET);
    EXPECT_EQ(field(d, "attrib", 2, "binval").bytes, "");
    EXPECT_EQ(field(d, "attrib", 2, "strval").state, DbuValue::NUL);
    EXPECT_EQ(field(d, "attrib", 1, "strval").bytes.size(), 81u);
    EXPECT_EQ(field(d, "attrib", 1, "binval").bytes.size(), 41u);
    EXPECT_EQ(field(d, "attrib", 1, "name").state, DbuValue::NUL);
    EXPECT_EQ(field(d, "attrib", 2, "name").state, DbuValue::SET);
    EXPECT_EQ(field(d, "attrib", 2, "intval").bytes, "2147483647");
    EXPECT_EQ(field(d, "compver", 0, "acc_key_9").bytes, "9");
    EXPECT_EQ(d.sections[9].size(), 1u);  // acckeys
}

TEST_F(DumpTest, NullAndEmptyThroughTheFieldReaders) {
    // tn and bn stand for null. tx0 and bi0 are values of length zero: an empty data line, then
    // the closing te or be.
    feed("tn\ntx0\n\nte\nbn\nbi0\n\nbe\n");
    // The readers take the buffer and its size by address, so one buffer serves several calls; the
    // test owns it and frees it at the end.
    char* t = nullptr;
    unsigned char* b = nullptr;
    size_t ts = 0, bs = 0;
    // Starts at neither 0 nor 1, so a reader that forgot to set it would show.
    int null = -1;
    EXPECT_EQ(dbu_dump_get_text(&t, &ts, &null, 10), 0);
    EXPECT_EQ(null, 1);
    EXPECT_EQ(dbu_dump_get_text(&t, &ts, &null, 10), 0);
    EXPECT_EQ(null, 0);
    EXPECT_STREQ(t, "");
    EXPECT_EQ(dbu_dump_get_binary(&b, &bs, &null, 10), 0);
    EXPECT_EQ(null, 1);
    // A null binary still leaves a valid stored form in the buffer: a four-byte length of zero.
    EXPECT_EQ(std::memcmp(b, "\0\0\0\0", 4), 0);
    EXPECT_EQ(dbu_dump_get_binary(&b, &bs, &null, 10), 0);
    EXPECT_EQ(null, 0);
    EXPECT_EQ(dbu_dump_failed(), 0);
    std::free(t);
    std::free(b);
}

// Which fields and sections a header selects.
TEST_F(DumpTest, LayoutTableOverHeaders) {
    // bind, compver and relate are the numbers of fields read for those tables; old, release and
    // acckeys say whether sections 5 and 6, 8 and 9 are there at all. In these rows the version
    // decides the bind fields and the old sections, while the schema number decides the rest:
    // relate grows from 3 to 4 fields between 0099 and 0100, and compver from 15 to 17 at 0102 and
    // to 27 at 0105.
    struct Case {
        const char* version;
        const char* schema;  // null: no schemaversion line
        size_t bind, compver, relate;
        bool old, release, acckeys;
    } cases[] = {
        {"5.0.1", "0110", 7, 27, 4, false, true, true},
        {"4.0.1", nullptr, 4, 15, 3, true, false, false},
        {"4.0", nullptr, 4, 15, 3, true, false, false},
        {"4.3", nullptr, 6, 15, 3, true, false, false},
        {"4.5", nullptr, 7, 15, 3, true, false, false},
        {"4.2.1", "0100", 6, 15, 4, true, false, false},
        {"5.0.1", "0099", 7, 15, 3, false, false, false},
        {"5.0.1", "0100", 7, 15, 4, false, false, false},
        {"5.0.1", "0102", 7, 17, 4, false, true, false},
        {"5.0.1", "0105", 7, 27, 4, false, true, true},
        {"5.0.1", "110", 7, 15, 3, false, false, false},  // a number only after a '0'
    };
    const auto secs = dbu_dump_sections();
    ASSERT_EQ(secs.size(), 10u);
    for (const Case& c : cases) {
        DbuHeader h;
        h.has_version = true;
        h.version = c.version;
        h.has_schema = c.schema != nullptr;
        h.schema = c.schema ? c.schema : "";
        // Adds up the fields whose condition holds for this header.
        auto count = [&](size_t s) {
            size_t n = 0;
            for (const DbuField& f : secs[s].fields) n += dbu_dump_present(f.when, h);
            return n;
        };
        const std::string label = std::string(c.version) + "/" + (c.schema ? c.schema : "-");
        // Sections are addressed by position from here on, so a change to the order of the layout
        // table has to be followed in these indexes.
        EXPECT_EQ(count(1), c.bind) << label;
        EXPECT_EQ(count(3), c.compver) << label;
        EXPECT_EQ(count(7), c.relate) << label;
        EXPECT_EQ(dbu_dump_present(secs[5].when, h), c.old) << label;
        EXPECT_EQ(dbu_dump_present(secs[6].when, h), c.old) << label;
        // The old sections are still parsed, since their records stand in the input before later
        // ones, but they are marked as not to be carried on.
        EXPECT_TRUE(secs[5].discarded && secs[6].discarded);
        EXPECT_EQ(dbu_dump_present(secs[8].when, h), c.release) << label;
        EXPECT_EQ(dbu_dump_present(secs[9].when, h), c.acckeys) << label;
    }
}

TEST_F(DumpTest, OldSectionsAreReadFromTheFixtures) {
    DbuDump d;
    ASSERT_EQ(read(fixture("v401.dump"), &d), 1);
    // This fixture gives no schema number, which is reported as -1.
    EXPECT_EQ(dbu_dump_schema_number(d.header), -1);
    EXPECT_EQ(d.sections[5].size(), 1u);
    EXPECT_EQ(d.sections[6].size(), 1u);
    // ABSENT is not NUL: the old layout has no such column, so the dump says nothing about it.
    EXPECT_EQ(field(d, "bind", 0, "create_time").state, DbuValue::ABSENT);
    EXPECT_EQ(field(d, "bind", 0, "has_parent").bytes, "2001");
}

// Every cut of a dump is refused, except one that ends before a whole
// version line, which reads as a dump without one.
TEST_F(DumpTest, EveryPrefixFails) {
    for (const char* name : {"current.dump", "v401.dump"}) {
        const std::string text = fixture(name);
        // The loop stops before the full size, since the whole text is a good dump.
        for (size_t n = 0; n < text.size(); ++n) {
            feed(text.substr(0, n));
            msgs_.clear();
            DbuDump d;
            const int r = dbu_dump_read_dump(&d);
            // Up to the 7 letters of "version" the reader finds no version line, returns 0 and
            // stays silent. From 8 characters on, with the space included, the line has begun and
            // a cut is an error.
            if (n <= std::strlen("version")) {
                EXPECT_EQ(r, 0) << name << " " << n;
                EXPECT_TRUE(msgs_.messages().empty());
            } else {
                EXPECT_EQ(r, -1) << name << " " << n;
                EXPECT_EQ(msgs_.text(MSG_ERROR), kIllegal) << name << " " << n;
            }
        }
    }
}

TEST_F(DumpTest, RefusedLengthsLettersAndEscapes) {
    // In order: a letter in the length, no length, too many digits, 2^31 (one above the largest
    // 32-bit int), a negative length, two bad escapes, more data than announced, a wrong closing
    // tag, an unknown type letter, and input that ends after the data.
    const char* texts[] = {
        "tx12a\n",
        "tx\n",
        "tx12345678901\n",
        "tx2147483648\n",
        "tx-1\n",
        "tx2\n\\a\nte\n",
        "tx1\n\\\x7F\nte\n",
        "tx1\nab\nte\n",
        "tx1\na\ntf\n",
        "ty1\n",
        "tx1\na",
    };
    for (const char* t : texts) {
        feed(t);
        msgs_.clear();
        char* buf = nullptr;
        size_t size = 0;
        int null = 0;
        // SIZE_MAX takes the caller's own limit out of play, so the refusal must come from the
        // form of the input.
        EXPECT_EQ(dbu_dump_get_text(&buf, &size, &null, SIZE_MAX), -1) << t;
        EXPECT_EQ(msgs_.text(MSG_ERROR), kIllegal) << t;
        std::free(buf);
    }
    // Bytes are written as two letters from A to P. Q lies outside that range, lower case is not
    // accepted, and a lone or third letter leaves a byte half done; the last two have bad lengths.
    const char* bins[] = {"bi1\nAQ\nbe\n",  "bi1\naA\nbe\n", "bi1\nA\n",
                          "bi2\nAAA\nbe\n", "bi12a\n",       "bi2147483648\n"};
    for (const char* t : bins) {
        feed(t);
        msgs_.clear();
        unsigned char* buf = nullptr;
        size_t size = 0;
        int null = 0;
        EXPECT_EQ(dbu_dump_get_binary(&buf, &size, &null, SIZE_MAX), -1) << t;
        EXPECT_EQ(msgs_.text(MSG_ERROR), kIllegal) << t;
        std::free(buf);
    }
}

TEST_F(DumpTest, TooLongIsRefusedNeverCut) {
    feed("tx5\nabcde\nte\n");
    char* buf = nullptr;
    size_t size = 0;
    int null = 0;
    // The limit of 4 is below the announced 5 bytes, so the value is refused as illegal instead of
    // being shortened.
    EXPECT_EQ(dbu_dump_get_text(&buf, &size, &null, 4), -1);
    std::free(buf);
    EXPECT_EQ(msgs_.text(MSG_ERROR), kIllegal);

    feed("s:abcd\n");
    // Room for three characters and the terminator: abc just fits and abcd does not.
    char small[4];
    EXPECT_EQ(dbu_dump_get_string(small, sizeof small), -1);
    feed("s:abc\n");
    EXPECT_EQ(dbu_dump_get_string(small, sizeof small), 1);
    EXPECT_STREQ(small, "abc");
    feed(std::string("s:a\0b\n", 6));  // a NUL would cut the value
    EXPECT_EQ(dbu_dump_get_string(small, sizeof small), -1);
}

// Global because the hook is a plain function and has no other place to keep its result.
size_t g_largest = 0;
// Notes the largest block asked for, then passes the request on to the real realloc.
void* tracking_realloc(void* p, size_t n) {
    g_largest = std::max(g_largest, n);
    return std::realloc(p, n);
}

// A length claims 2 GB; what is held follows the bytes that arrive.
TEST_F(DumpTest, ClaimedLengthDoesNotAllocate) {
    for (const std::string head : {"tx2147483647\n", "bi2147483647\n"}) {
        const char body = head[0] == 't' ? 'a' : 'B';
        std::string text = head;
        // One million characters arrive in place of the 2147483647 bytes claimed, broken into
        // lines of 80 for text and 40 for binary. The input then ends, so the read must fail.
        for (int i = 0; i < 1000000; ++i) {
            if (i > 0 && i % (body == 'a' ? 80 : 40) == 0) text += '\n';
            text += body;
        }
        feed(text);
        msgs_.clear();
        // Installed after feed, because feed resets the module.
        dbu_dump::set_realloc(tracking_realloc);
        g_largest = 0;
        void* buf = nullptr;
        size_t size = 0;
        int null = 0;
        const int32_t r =
            body == 'a' ? dbu_dump_get_text(reinterpret_cast<char**>(&buf), &size, &null, SIZE_MAX)
                        : dbu_dump_get_binary(reinterpret_cast<unsigned char**>(&buf), &size, &null,
                                              SIZE_MAX);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(msgs_.text(MSG_ERROR), kIllegal);
        // 2 MiB leaves room for a buffer that grows in steps past the million bytes received, yet
        // is about a thousandth of the claimed length.
        EXPECT_LE(g_largest, size_t{2} << 20) << head;
        std::free(buf);
    }
}

TEST_F(DumpTest, GrowthFailureSaysOutOfMemory) {
    // The length line is enough: the buffer starts as null with size 0, so the reader has to ask
    // for memory before any data.
    feed("tx100\n");
    // Each request fails. The lambda captures nothing, so it converts to a plain function pointer.
    dbu_dump::set_realloc([](void*, size_t) -> void* { return nullptr; });
    char* buf = nullptr;
    size_t size = 0;
    int null = 0;
    EXPECT_EQ(dbu_dump_get_text(&buf, &size, &null, SIZE_MAX), -1);
    EXPECT_EQ(msgs_.text(MSG_ERROR), "Out of memory, cannot gettext\n");
    EXPECT_EQ(dbu_dump_failed(), 1);
    EXPECT_EQ(dbu_dump_get_rs(), -1);  // everything after fails at once
    // Later calls fail without a message, so the first cause remains the only one reported.
    EXPECT_EQ(msgs_.messages().size(), 1u);
}

TEST_F(DumpTest, WriteFailureOnDevFullAndClosedPipe) {
    // Writing to a pipe without a reader raises SIGPIPE, which would end the test process; once it
    // is ignored, the write returns an error instead.
    signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With the read end closed, a write to p[1] cannot succeed.
    close(p[0]);
    // On Linux this device refuses each write with the error for a full disk.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const std::string text = fixture("current.dump");
    for (int fd : {full, p[1]}) {
        // The failure flag left by the first descriptor would make the second round fail before it
        // wrote anything.
        dbu_dump::reset_for_tests();
        DbuDump d;
        ASSERT_EQ(read(text, &d), 1);
        msgs_.clear();
        dbu_dump_set_output_fd(fd);
        // The dump fits the buffer: only the final flush meets the failure.
        EXPECT_EQ(dbu_dump_write_dump(d), 1);
        EXPECT_EQ(dbu_dump_flush(), 0);
        EXPECT_EQ(msgs_.text(MSG_ERROR), kUnable);
        // After the failed flush, both putting and flushing fail at once.
        EXPECT_EQ(dbu_dump_put_rs(), 0);
        EXPECT_EQ(dbu_dump_flush(), 0);
        EXPECT_EQ(msgs_.text(MSG_ERROR), kUnable);  // once
    }
    close(full);
    close(p[1]);
}

// Many records through real descriptors: the 64 KiB buffers on both sides
// and the progress marks.
TEST_F(DumpTest, LargeDumpThroughDescriptorsWithProgress) {
    // A writable array, since mkstemp replaces the X characters in place.
    char path[] = "/tmp/vrxdumpXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    DbuDump d;
    d.header = {true, true, true, "5.0.1", "WINDOWS_NT", "0110"};
    d.sections.resize(10);
    // 2500 records of more than 100 bytes each come to over 250,000 bytes, so the 64 KiB buffers
    // fill and empty several times. The third field runs through all 256 byte values.
    for (int i = 0; i < 2500; ++i) {
        DbuRecord r(3);
        r[0] = {DbuValue::SET, std::to_string(i)};
        r[1] = {DbuValue::SET, std::to_string(i * 7)};
        r[2] = {DbuValue::SET, std::string(100, static_cast<char>(i % 256))};
        d.sections[4].push_back(r);  // control
    }
    dbu_dump_set_output_fd(fd);
    ASSERT_EQ(dbu_dump_write_dump(d), 1);
    ASSERT_EQ(dbu_dump_flush(), 1);
    // One dot is printed per full 1000 records, so 2500 gives two. There are eight lines for ten
    // sections because the two old ones are not part of a 5.0.1 dump.
    EXPECT_EQ(msgs_.text(MSG_PLAIN),
              "0 records.\n0 records.\n0 records.\n0 records.\n..2500 records.\n0 records.\n"
              "0 records.\n0 records.\n");
    // The same descriptor is read back, so its position must return to the start; the flush above
    // has already put the buffered rest into the file.
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    dbu_dump::reset_for_tests();
    msgs_.clear();
    dbu_dump_set_input_fd(fd);
    DbuDump back;
    ASSERT_EQ(dbu_dump_read_dump(&back), 1);
    EXPECT_EQ(back, d);
    EXPECT_NE(msgs_.text(MSG_PLAIN).find("..2500 records.\n"), std::string::npos);
    close(fd);
    unlink(path);
}

TEST_F(DumpTest, StringsLoseLineEndsWithAWarning) {
    std::string out;
    dbu_dump_set_output_string(&out);
    // Holds both a bare newline and a carriage return with newline; both are removed, which leaves
    // abc.
    char value[] = "a\nb\r\nc";
    EXPECT_EQ(dbu_dump_put_string(value), 1);
    char plain[] = "abc";
    EXPECT_EQ(dbu_dump_put_string(plain), 1);
    EXPECT_EQ(dbu_dump_put_string(nullptr), 1);
    EXPECT_EQ(out, "s:abc\ns:abc\nsn\n");
    // One warning for three calls: the plain value and the null, written as sn, cause none.
    EXPECT_EQ(msgs_.text(MSG_WARNING),
              "Newline encountered in string attribute, removing newline (new value abc).\n");
}

TEST_F(DumpTest, WriterForms) {
    std::string out;
    dbu_dump_set_output_string(&out);
    // The length prefix announces 9 bytes, but only 2 follow.
    const unsigned char damaged[] = {0, 0, 0, 9, 1, 2};
    // The prefix says 2, so the trailing 0x77 is not written.
    const unsigned char ok[] = {0, 0, 0, 2, 0x5C, 0xFF, 0x77};  // stored form may be longer
    // The chain runs from left to right and stops at the first failure, so the output below holds
    // the values in just this order.
    EXPECT_EQ(dbu_dump_put_int(nullptr) && dbu_dump_put_int("-7") && dbu_dump_put_float(nullptr) &&
                  dbu_dump_put_float("1.500000") && dbu_dump_put_text(nullptr, 0) &&
                  dbu_dump_put_text("\0a", 2) && dbu_dump_put_binary(nullptr, 0) &&
                  dbu_dump_put_binary(ok, 0) && dbu_dump_put_binary(ok, sizeof ok),
              1);
    // The NUL is written as a backslash and a space, yet tx2 counts the two original bytes. Each
    // half of a byte becomes a letter counted from A: 0x5C is 5 and 12, giving FM, and 0xFF gives
    // PP. A stored form of length 0 is written as null.
    EXPECT_EQ(out, "in\ni:-7\nfn\nf:1.500000\ntn\ntx2\n\\ a\nte\nbn\nbn\nbi2\nFMPP\nbe\n");
    // Refused instead of reading past the end of the buffer, and the failure then sticks to the
    // module.
    EXPECT_EQ(dbu_dump_put_binary(damaged, sizeof damaged), 0);
    EXPECT_EQ(dbu_dump_failed(), 1);
}

TEST_F(DumpTest, HeaderValueOf300Characters) {
    // A header value is read up to 256 characters, and whatever follows stays in the input for the
    // next reader.
    feed("version " + std::string(256, 'v') + "rest\nplatform p\n");
    const char* v = dbu_dump_get_version();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v), std::string(256, 'v'));
    EXPECT_EQ(dbu_dump_get_platform(), nullptr);  // "rest" is the next line
    EXPECT_EQ(dbu_dump_failed(), 0);
    // At exactly 256 characters the newline still belongs to the version line, so the platform
    // line is found.
    feed("version " + std::string(256, 'v') + "\nplatform p\n");
    ASSERT_NE(dbu_dump_get_version(), nullptr);
    EXPECT_STREQ(dbu_dump_get_platform(), "p");
}

TEST_F(DumpTest, NumberParsers) {
    // Both ends of the 32-bit range are accepted and one above is not. The whole text must be the
    // number: a leading blank, a plus sign or a trailing character refuses it.
    struct {
        const char* text;
        bool ok;
    } ints[] = {{"0", true},           {"-2147483648", true}, {"2147483647", true},
                {"2147483648", false}, {"", false},           {"12a", false},
                {" 1", false},         {"+1", false},         {"1.0", false}};
    for (const auto& c : ints) {
        // A refusal in one case must not carry over into the next.
        dbu_dump::reset_for_tests();
        int32_t v = 0;
        EXPECT_EQ(dbu_dump_parse_int(c.text, &v), c.ok ? 1 : 0) << c.text;
    }
    struct {
        const char* text;
        bool ok;
        double v;
    } floats[] = {{"3.250000", true, 3.25}, {"-1e3", true, -1000}, {"2E-2", true, 0.02},
                  {"1.5x", false, 0},       {"", false, 0},        {"abc", false, 0}};
    for (const auto& c : floats) {
        dbu_dump::reset_for_tests();
        double v = 0;
        EXPECT_EQ(dbu_dump_parse_float(c.text, &v), c.ok ? 1 : 0) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.v);
        }
    }
}

TEST_F(DumpTest, RecordWithBadNumberIsIllegal) {
    DbuDump d;
    std::string text = fixture("current.dump");
    // The replacement has the same length, so only the number is damaged. If the fixture lost this
    // text, replace would throw on the position not found.
    text.replace(text.find("i:1001"), 6, "i:10x1");
    // The field is well formed as a line, so the refusal shows that reading a record also checks
    // its numbers.
    EXPECT_EQ(read(text, &d), -1);
    EXPECT_EQ(msgs_.text(MSG_ERROR), kIllegal);
}

}  // namespace
