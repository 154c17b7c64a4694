// Library walks over damaged members and the library messages.
#include "obj_helpers.h"

namespace objtest {
namespace {

// A size text is written into the header as it stands, so a case can claim a length that is not a
// number or does not match the data. The pad byte still follows the real length.
std::string ar_member(const std::string& data, const char* size = nullptr) {
    char h[61];
    if (size != nullptr) {
        std::snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10s`\n", "m/", "0", "0", "0", "644",
                      size);
    } else {
        std::snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", "m/", "0", "0", "0", "644",
                      data.size());
    }
    return std::string(h, 60) + data + ((data.size() & 1) ? "\n" : "");
}

// Walks a library: the names delivered and the top message after the walk.
std::pair<std::vector<std::string>, int32_t> walk(MTXID m, const std::string& path) {
    std::vector<std::string> names;
    OLIB* lib = olib_open(m, path.c_str());
    if (lib != nullptr) {
        MFIL* s = nullptr;
        while (const char* n = olib_next(lib, &s)) names.push_back(n);
    }
    // The top message is 0 when the stack is empty. A library that does not open also gives an
    // empty list, so only the message tells it from an empty archive.
    return {names, emi_top(0)};
}

TEST_F(ObjTest, HostileMembers) {
    Bytes len0 = golden();
    // The word at 16 is the name length, which counts the NUL: 2 for "t". The NUL itself is the
    // byte at 21, overwritten in nonul below.
    put_word(&len0, 16, 0);
    Bytes past = golden();
    put_word(&past, 16, 5000);
    Bytes nonul = golden();
    nonul[21] = 'x';
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::string> names;
        // Data that stops too early, or a length that runs past the end, ends the walk with no
        // message. A malformed field, such as a zero name length, a size of "12a" or a wrong
        // terminator, gives 1502. Names delivered before the damage stay in the list.
        int32_t msg;
    } cases[] = {
        {"bare member", golden(), {"t"}, 0},
        {"name length 0", len0, {}, 1502},
        {"name length past the end", past, {}, 0},
        {"name without NUL", nonul, {}, 1502},
        {"ar size 12a", "!<arch>\n" + ar_member(golden(), "12a"), {}, 1502},
        {"ar size past the end after a good member",
         "!<arch>\n" + ar_member(golden()) + ar_member("", "900").substr(0, 60) +
             golden().substr(0, 100),
         {"t"},
         0},
        {"ar bad terminator", "!<arch>\n" + ar_member(golden()).replace(58, 2, "xx"), {}, 1502},
        {"truncated archive",
         "!<arch>\n" + ar_member(golden()) + ar_member(golden()).substr(0, 90),
         {"t"},
         0},
        {"wrong member magic", "!<arch>\n" + ar_member("!<oimh>\n" + golden().substr(8)), {}, 1502},
        {"empty archive", "!<arch>\n", {}, 0},
    };
    for (const Case& c : cases) {
        emi_reset_for_tests();
        auto [names, msg] = walk(m_, memfile(c.file));
        EXPECT_EQ(names, c.names) << c.what;
        EXPECT_EQ(msg, c.msg) << c.what;
    }
}

TEST_F(ObjTest, LibraryMessages) {
    // 1500: no such file.
    const std::string missing = path("missing.o");
    EXPECT_EQ(olib_open(m_, missing.c_str()), nullptr);
    EXPECT_EQ(emi_top(0), 1500);
    EXPECT_EQ(std::string(emi_gettop(0)), "Unable to open file " + missing);
    emi_clear(0);
    // 1500 also when the first 8 bytes are not there.
    EXPECT_EQ(olib_open(m_, memfile("!<ar").c_str()), nullptr);
    EXPECT_EQ(emi_pop(0), 1500);
    // 1502: neither archive nor member.
    write_file("junk.o", "hello, world");
    // The text has 12 characters, enough for the 8 that are read first, so it is refused for its
    // content and not as a short file.
    EXPECT_EQ(olib_open(m_, path("junk.o").c_str()), nullptr);
    EXPECT_EQ(std::string(emi_gettop(0)),
              "File " + path("junk.o") + " does not contain Pelmar object code");
    emi_clear(0);
    // 1503 names the library, the eight bytes found and the version wanted.
    Bytes v = golden();
    // Only the eight format bytes after the magic change. The magic must stay intact, or the file
    // would be refused with 1502 before its format is compared.
    v.replace(8, 8, "std2.9 x");
    EXPECT_EQ(walk(m_, memfile(v)).second, 1503);
    EXPECT_EQ(std::string(emi_gettop(0)),
              "Pelmar object code format mismatch, file $_754_$lib contains std2.9 x, expected "
              "std3.0  ");
    emi_clear(0);
    // 1500 and 1501 from the writer.
    OIMG* img = build_golden();
    EXPECT_EQ(olib_write(img, path("no/such/dir.o").c_str()), 0);
    EXPECT_EQ(emi_pop(0), 1500);
    // On Linux /dev/full can be opened but fails writes for lack of space, so this reaches the
    // write error, where the missing directory above already fails at the open.
    EXPECT_EQ(olib_write(img, "/dev/full"), 0);
    EXPECT_EQ(std::string(emi_gettop(0)), "Error while writing file /dev/full");
}

}  // namespace
}  // namespace objtest
