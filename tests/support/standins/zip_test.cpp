// The compression stand-ins run as real programs: round trips at several
// levels and sizes, agreement with gzip in both directions, bsdtar reading a
// compressed archive, and every failure the unpack side must notice.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fixtures/child_proc.h"
#include "fixtures/prod_fixture.h"

using vrxtest::prod_make_dirs;
using vrxtest::prod_read_file;
using vrxtest::prod_write_file;
using vrxtest::ProdRun;
using vrxtest::ProdTempDir;

namespace {

std::string zip() { return vrxtest::support_program("vrx_zip"); }
std::string unzip() { return vrxtest::support_program("vrx_unzip"); }

ProdRun run(std::vector<std::string> argv, const std::string& input = "") {
    return vrxtest::prod_run(argv, input);
}
// For what needs a pipe or a redirection. A pipeline's status is that of its last command, so a
// failure further left shows just through its effect on the output.
ProdRun sh(const std::string& script) { return run({"/bin/sh", "-c", script}); }

// The generator is seeded with a fixed number and its sequence is laid down by the standard, so
// each run gets the same bytes. A shorter result is the beginning of a longer one.
std::string random_bytes(std::size_t n) {
    std::mt19937 gen(37);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Whole lines are added until there are at least n bytes, then the surplus is cut, so the last
// line may be incomplete. The repeated wording makes this the input that packs well.
std::string text_of(std::size_t n) {
    std::string s;
    s.reserve(n);
    for (int line = 0; s.size() < n; ++line)
        s += "line " + std::to_string(line) + " of the pack stand-in's text\n";
    s.resize(n);
    return s;
}

// Large data goes through files: a pipe in both directions could fill up.
class Files {
  public:
    std::string put(const std::string& name, const std::string& data) const {
        prod_write_file(tmp_ / name, data);
        return tmp_ / name;
    }
    // Runs program args < in > out; the exit status, stderr in err.
    int filter(const std::string& program, const std::string& args, const std::string& in,
               const std::string& out, std::string* err = nullptr) const {
        // Program and file names are quoted against spaces. args is left bare on purpose, so an
        // empty string adds no argument at all and several options would be split into words.
        ProdRun r =
            sh("'" + program + "' " + args + " <'" + (tmp_ / in) + "' >'" + (tmp_ / out) + "'");
        if (err != nullptr) *err = r.err;
        return r.status;
    }
    std::string get(const std::string& name) const { return prod_read_file(tmp_ / name); }

  private:
    ProdTempDir tmp_;
};

// Packs through files and returns the result by value, before the folder is removed with f. The
// check is an EXPECT because gtest's ASSERT can't be used in a function that returns a value;
// after a failure the caller gets whatever had been written.
std::string compressed(const std::string& input, const char* level = "-6") {
    Files f;
    f.put("in", input);
    std::string err;
    EXPECT_EQ(f.filter(zip(), level, "in", "out", &err), 0) << err;
    return f.get("out");
}

TEST(VrxZip, RoundTripsAtEachLevel) {
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"empty", ""},
        {"one byte", "x"},
        {"1 MiB random", random_bytes(1 << 20)},
        {"50 MiB text", text_of(50u << 20)},
    };
    // One folder serves the 12 rounds of three levels and four inputs. Each step overwrites its
    // file, so nothing of a longer earlier round remains.
    Files f;
    for (const char* level : {"-1", "-6", "-9"}) {
        for (const auto& [name, input] : inputs) {
            f.put("in", input);
            std::string err;
            // Stops the test on failure, as unpacking a broken archive would just add misleading
            // errors.
            ASSERT_EQ(f.filter(zip(), level, "in", "z", &err), 0) << name << " " << level << err;
            EXPECT_EQ(f.filter(unzip(), "", "z", "back", &err), 0) << name << " " << level << err;
            // Compared as a plain truth value: EXPECT_EQ would print both strings on a mismatch,
            // up to 50 MiB each.
            EXPECT_TRUE(f.get("back") == input) << name << " " << level;
        }
    }
    // No level means -6.
    EXPECT_EQ(run({zip()}, "abc").out, compressed("abc", "-6"));
}

TEST(VrxZip, EqualInputGivesEqualBytesAndGzipReadsIt) {
    const std::string input = random_bytes(100000);
    const std::string a = compressed(input), b = compressed(input);
    // Holds just as long as nothing that changes between runs, such as the time, gets into the
    // output. The header bytes are checked for this below.
    EXPECT_EQ(a, b);
    // A gzip header has ten fixed bytes, and the checks below index up to a[9].
    ASSERT_GE(a.size(), 10u);
    // mtime 0, OS 3 (Unix), no name flag.
    EXPECT_EQ(a.substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(static_cast<unsigned char>(a[9]), 3);
    EXPECT_EQ(a[3] & 0x08, 0);
    Files f;
    f.put("z", a);
    EXPECT_EQ(f.filter("gzip", "-dc", "z", "back"), 0);
    EXPECT_TRUE(f.get("back") == input);
}

TEST(VrxUnzip, ReadsConcatenatedGzipMembers) {
    ProdTempDir tmp;
    prod_write_file(tmp / "a", "first part\n");
    prod_write_file(tmp / "b", "second part\n");
    // The braces join both outputs into one stream of two complete gzip members. The unpacker must
    // go on after the first member's trailer instead of taking the rest for garbage.
    ProdRun r =
        sh("{ gzip -c '" + (tmp / "a") + "'; gzip -c '" + (tmp / "b") + "'; } | '" + unzip() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "first part\nsecond part\n");
}

TEST(VrxZip, DemonstrationWithBsdtar) {
    ProdRun r = sh("printf x | '" + zip() + "' -6 | '" + unzip() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "x");

    ProdTempDir tmp;
    prod_make_dirs(tmp / "tree/sub");
    prod_write_file(tmp / "tree/one", "1");
    prod_write_file(tmp / "tree/sub/two", "2");
    // Archiving "." from inside the tree gives names that begin with "./". The listing command
    // isn't told about compression: bsdtar detects it from the data.
    r = sh("bsdtar cf - -C '" + (tmp / "tree") + "' . | '" + zip() + "' -6 | bsdtar tf -");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* name : {"./one", "./sub/", "./sub/two"})
        EXPECT_NE(r.out.find(name), std::string::npos) << name << " in " << r.out;
}

TEST(VrxZip, BadCommandLinesExitOne) {
    // "-10" must not be read as -1 with something behind it, and "6" lacks its dash. Each line has
    // at least two words, which the argv[1] in the messages relies on.
    const std::vector<std::vector<std::string>> lines = {
        {zip(), "-0"}, {zip(), "-10"}, {zip(), "-x"}, {zip(), "-1", "-2"}, {zip(), "6"},
    };
    for (const auto& argv : lines) {
        ProdRun r = run(argv, "data");
        EXPECT_EQ(r.status, 1) << argv[1];
        EXPECT_EQ(r.err, "usage: vrx_zip [-1..-9]\n") << argv[1];
        EXPECT_EQ(r.out, "") << argv[1];
    }
    // The input is a good archive, so the refusal can be due to the option alone.
    ProdRun u = run({unzip(), "-d"}, compressed("data"));
    EXPECT_EQ(u.status, 1);
    EXPECT_NE(u.err, "");
}

TEST(VrxUnzip, DamagedInputExitsOne) {
    // Random bytes hardly shrink, so the archive stays near 200000 bytes and its middle lies deep
    // in the compressed data, far from header and trailer.
    const std::string good = compressed(random_bytes(200000));
    ASSERT_GT(good.size(), 1000u);
    std::string flipped = good;
    flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x40);
    std::string bad_length = good;
    // A gzip member ends in eight bytes: the CRC, then the length, four each with the low byte
    // first. The last byte is thus the top byte of the length.
    bad_length[good.size() - 1] = static_cast<char>(bad_length[good.size() - 1] ^ 1);
    std::string bad_crc = good;
    // Eight from the end is the first byte of the CRC. The data and the length stay right, so the
    // checksum comparison has to find this one.
    bad_crc[good.size() - 8] = static_cast<char>(bad_crc[good.size() - 8] ^ 1);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty input", ""},
        {"cut in the header", good.substr(0, 5)},
        {"cut mid-stream", good.substr(0, good.size() / 2)},
        {"cut in the trailer", good.substr(0, good.size() - 3)},
        {"flipped byte", flipped},
        {"wrong CRC", bad_crc},
        {"wrong length", bad_length},
        {"trailing garbage", good + "garbage"},
        {"not gzip", "plain text"},
    };
    Files f;
    for (const auto& [name, input] : cases) {
        f.put("in", input);
        std::string err;
        // Just the status and the presence of a message are asked for. Output written before the
        // damage was met is not looked at.
        EXPECT_EQ(f.filter(unzip(), "", "in", "out", &err), 1) << name;
        EXPECT_NE(err, "") << name;
    }
}

TEST(VrxZip, FullDiskExitsOne) {
    ProdTempDir tmp;
    prod_write_file(tmp / "in", random_bytes(1 << 20));
    // The unpacker gets a valid archive, so its failure below can't be blamed on the input.
    prod_write_file(tmp / "in.gz", compressed(prod_read_file(tmp / "in")));
    // Writes to /dev/full fail as on a disk without space. A filter that ignored the result of its
    // writes would still exit 0 here.
    for (const std::string& cmd : {"'" + zip() + "' <'" + (tmp / "in") + "' >/dev/full",
                                   "'" + unzip() + "' <'" + (tmp / "in.gz") + "' >/dev/full"}) {
        ProdRun r = sh(cmd);
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_NE(r.err.find("write error"), std::string::npos) << r.err;
    }
}

}  // namespace
