// The file-backed registry store: values of every type, names and case,
// machines, key creation and deletion, permissions, corrupt files, the text
// format and concurrent writers in separate processes.
#include "registry/regstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fixtures/prod_fixture.h"
#include "ntsupport/ntsys.h"

using vrxtest::ProdScopedEnv;
using vrxtest::ProdTempDir;

namespace {

// Exercises the registry store through its API and compares the results with the exact text it
// leaves on disk. Each test gets a fresh fixture, whose VRX_REGISTRY_DIR points into a temporary
// directory. Tests write through create and set_sz, look values up with read, which opens and
// closes its own handles, and inspect the raw text with file. Some then point the variable at a
// second directory to work on another, empty store. The later tests feed in corrupt text, move
// whole stores by export and import, and let two processes write at once.
class RegStore : public ::testing::Test {
  protected:
    ProdTempDir tmp;
    // Members are built in declaration order, so tmp must stay above env, whose value is made from
    // its path.
    ProdScopedEnv env{"VRX_REGISTRY_DIR", (tmp.path() + "/reg").c_str()};

    // Opens the key or creates it; the caller closes the handle. ASSERT macros need a void
    // function, so a failure is only recorded here and k comes back as the call left it.
    HKEY create(const char* path, uint32_t* disp = nullptr) {
        HKEY k = nullptr;
        EXPECT_EQ(regstore_create_key(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &k, disp),
                  REGSTORE_OK);
        return k;
    }
    // The size is passed on as given, with or without the terminator. A failed ASSERT leaves only
    // this helper, and the calling test carries on.
    void set_sz(const char* path, const char* name, const char* text, uint32_t size) {
        HKEY k = create(path);
        ASSERT_EQ(regstore_set_value(k, name, REG_SZ, text, size), REGSTORE_OK);
        regstore_close_key(k);
    }
    // Reads a value into a buffer of `size` bytes; returns the code.
    int read(const char* machine, const char* path, const char* name, std::string* out,
             uint32_t size = 1024, uint32_t* type = nullptr) {
        HKEY root = nullptr;
        int rc = regstore_connect(machine, HKEY_LOCAL_MACHINE, &root);
        if (rc) return rc;
        HKEY k = nullptr;
        rc = regstore_open_key(root, path, KEY_READ, &k);
        // The root handle is needed only for the open, so it is closed before the result is looked
        // at and no return path leaks it.
        regstore_close_key(root);
        if (rc) return rc;
        // The filler is not zero, so a terminator that the store failed to write shows up as a
        // wrong byte.
        std::string buf(size, '\x7f');
        // Goes in as the room in the buffer and comes back as the number of bytes stored,
        // terminator included for text.
        uint32_t sz = size;
        rc = regstore_query_value(k, name, type, buf.data(), &sz);
        regstore_close_key(k);
        // On failure the caller's string keeps its earlier content.
        if (rc == 0) out->assign(buf.data(), sz);
        return rc;
    }
    // Each machine has its own file, named after it; this computer's is local.reg.
    std::string file(const char* machine = "local") {
        return vrxtest::prod_read_file(tmp.path() + "/reg/" + machine + ".reg");
    }
};

TEST_F(RegStore, TextSizesAndTerminators) {
    set_sz("SOFTWARE\\T", "empty", "", 0);
    set_sz("SOFTWARE\\T", "noterm", "abc", 3);    // size without the terminator
    set_sz("SOFTWARE\\T", "withterm", "abc", 4);  // size with it
    // The five bytes are a, b, NUL, c, d; only "ab" is kept, and it reads back as three bytes with
    // the terminator.
    set_sz("SOFTWARE\\T", "cut", "ab\0cd", 5);    // text ends at the first NUL
    std::string v;
    ASSERT_EQ(read(nullptr, "SOFTWARE\\T", "empty", &v, 1), REGSTORE_OK);
    // The explicit length is needed, because a string built from the literal alone would stop at
    // the NUL and be empty.
    EXPECT_EQ(v, std::string("\0", 1));
    ASSERT_EQ(read(nullptr, "SOFTWARE\\T", "noterm", &v), REGSTORE_OK);
    EXPECT_EQ(v, std::string("abc\0", 4));
    std::string w;
    ASSERT_EQ(read(nullptr, "SOFTWARE\\T", "withterm", &w), REGSTORE_OK);
    // v still holds the value written without a terminator, so both ways of counting the size must
    // give the same four bytes.
    EXPECT_EQ(v, w);
    ASSERT_EQ(read(nullptr, "SOFTWARE\\T", "cut", &v), REGSTORE_OK);
    EXPECT_EQ(v, std::string("ab\0", 3));
    // Room for the text and its terminator: length + 1 fits, length does not.
    EXPECT_EQ(read(nullptr, "SOFTWARE\\T", "noterm", &v, 4), REGSTORE_OK);
    // "abc" needs four bytes. With three the call reports MORE_DATA instead of handing out
    // unterminated text, and even an empty text needs one.
    EXPECT_EQ(read(nullptr, "SOFTWARE\\T", "noterm", &v, 3), REGSTORE_MORE_DATA);
    EXPECT_EQ(read(nullptr, "SOFTWARE\\T", "empty", &v, 0), REGSTORE_MORE_DATA);
}

TEST_F(RegStore, EveryTypeRoundTripsThroughTheFile) {
    HKEY k = create("SOFTWARE\\Types");
    uint32_t port = 8080;
    ASSERT_EQ(regstore_set_value(k, "ServerPort", REG_DWORD, &port, 4), REGSTORE_OK);
    // Two bytes do not make a DWORD; the value is refused, not padded.
    EXPECT_EQ(regstore_set_value(k, "short", REG_DWORD, &port, 2), REGSTORE_BAD_ARG);
    const unsigned char bin[] = {0, 1, 0xfe, 0xff};
    ASSERT_EQ(regstore_set_value(k, "bin", REG_BINARY, bin, 4), REGSTORE_OK);
    ASSERT_EQ(regstore_set_value(k, "exp", REG_EXPAND_SZ, "%HOME%/x", 8), REGSTORE_OK);
    // The ten bytes hold the strings "a" and "bc", the empty string that ends the list, and four
    // bytes after that end which must be dropped.
    ASSERT_EQ(regstore_set_value(k, "multi", REG_MULTI_SZ, "a\0bc\0\0junk", 10), REGSTORE_OK);
    // A raw line break inside quotes would split the entry in this line-based format, so the file
    // check below expects such text as hex bytes with its type number.
    ASSERT_EQ(regstore_set_value(k, "ctl", REG_SZ, "tab\there\nnl", 11), REGSTORE_OK);
    // Quotes and backslashes stay readable text but are escaped, in the name as well as in the
    // data.
    ASSERT_EQ(regstore_set_value(k, "q\"uo\\te", REG_SZ, "say \"hi\" \\ bye", 14), REGSTORE_OK);
    ASSERT_EQ(regstore_set_value(k, "", REG_SZ, "default", 7), REGSTORE_OK);
    // A type the store does not keep is refused when it is set.
    ASSERT_EQ(regstore_set_value(k, "odd", REG_NONE, "", 0), REGSTORE_BAD_ARG);
    regstore_close_key(k);

    std::string f = file();
    EXPECT_EQ(f.rfind("VRX Registry 1\n", 0), 0u) << f;
    EXPECT_NE(f.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Types]\n"), std::string::npos) << f;
    // 8080 is 0x1f90, padded to eight digits.
    EXPECT_NE(f.find("\"ServerPort\"=dword:00001f90\n"), std::string::npos) << f;
    EXPECT_NE(f.find("\"bin\"=hex:00,01,fe,ff\n"), std::string::npos) << f;
    // On disk the list has five bytes: the final NUL is left out and comes back on reading, which
    // gives the six bytes checked below.
    EXPECT_NE(f.find("\"multi\"=hex(7):61,00,62,63,00\n"), std::string::npos) << f;
    EXPECT_NE(f.find("\"ctl\"=hex(1):"), std::string::npos) << f;
    EXPECT_NE(f.find("\"q\\\"uo\\\\te\"=\"say \\\"hi\\\" \\\\ bye\"\n"), std::string::npos) << f;
    EXPECT_NE(f.find("@=\"default\"\n"), std::string::npos) << f;

    std::string v;
    uint32_t type = 0;
    ASSERT_EQ(read(nullptr, "SOFTWARE\\Types", "ServerPort", &v, 4, &type), REGSTORE_OK);
    uint32_t got = 0;
    // Copied instead of cast, since the string's buffer need not be aligned for a uint32_t.
    std::memcpy(&got, v.data(), 4);
    EXPECT_EQ(got, 8080u);
    EXPECT_EQ(type, REG_DWORD);
    // One byte short gives an error, not part of the number.
    EXPECT_EQ(read(nullptr, "SOFTWARE\\Types", "ServerPort", &v, 3), REGSTORE_MORE_DATA);
    ASSERT_EQ(read(nullptr, "SOFTWARE\\Types", "bin", &v, 1024, &type), REGSTORE_OK);
    EXPECT_EQ(v, std::string("\0\1\xfe\xff", 4));
    EXPECT_EQ(type, REG_BINARY);
    ASSERT_EQ(read(nullptr, "SOFTWARE\\Types", "multi", &v, 1024, &type), REGSTORE_OK);
    EXPECT_EQ(v, std::string("a\0bc\0\0", 6));
    EXPECT_EQ(type, REG_MULTI_SZ);
    ASSERT_EQ(read(nullptr, "SOFTWARE\\Types", "exp", &v, 1024, &type), REGSTORE_OK);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    // The variable comes back as written: the store keeps the type, but leaves expansion to the
    // reader.
    EXPECT_EQ(v, std::string("%HOME%/x\0", 9));
    ASSERT_EQ(read(nullptr, "SOFTWARE\\Types", "ctl", &v), REGSTORE_OK);
    EXPECT_EQ(v, std::string("tab\there\nnl\0", 12));
    // Case is ignored for names with escaped characters too.
    ASSERT_EQ(read(nullptr, "SOFTWARE\\Types", "Q\"UO\\TE", &v), REGSTORE_OK);
    EXPECT_EQ(v, std::string("say \"hi\" \\ bye\0", 15));
    // A null name reads the key's default value, the one that the file writes as @.
    ASSERT_EQ(read(nullptr, "SOFTWARE\\Types", nullptr, &v), REGSTORE_OK);
    EXPECT_EQ(v, std::string("default\0", 8));
}

TEST_F(RegStore, NamesIgnoreCaseAndKeepTheirSpelling) {
    set_sz("SOFTWARE\\STOLVAR\\Tidewell\\vm\\Environment", "STOLVARDIR", "/opt/stv", 8);
    std::string v;
    EXPECT_EQ(read(nullptr, "software\\stolvar\\TIDEWELL\\VM\\environment", "stolvardir", &v),
              REGSTORE_OK);
    EXPECT_EQ(v, std::string("/opt/stv\0", 9));
    // Writing through the other spelling changes the same value.
    set_sz("SOFTWARE\\STOLVAR\\TIDEWELL\\vm\\Environment", "StolvarDir", "/new", 4);
    EXPECT_EQ(read(nullptr, "SOFTWARE\\STOLVAR\\Tidewell\\vm\\Environment", "STOLVARDIR", &v),
              REGSTORE_OK);
    EXPECT_EQ(v, std::string("/new\0", 5));
    std::string f = file();
    // The spelling from the first write stays in the file for the key and for the value.
    EXPECT_NE(f.find("\\Tidewell\\"), std::string::npos);
    EXPECT_EQ(f.find("\\TIDEWELL\\"), std::string::npos);
    EXPECT_NE(f.find("\"STOLVARDIR\"="), std::string::npos) << f;
    // Key paths split at '\' only: a '/' belongs to the name.
    set_sz("SOFTWARE\\a/b", "x", "1", 1);
    EXPECT_EQ(read(nullptr, "SOFTWARE\\a", "x", &v), REGSTORE_NOT_FOUND);
    EXPECT_EQ(read(nullptr, "SOFTWARE\\a/b", "x", &v), REGSTORE_OK);
    HKEY k = nullptr;
    // An empty part between two backslashes is no valid key name.
    EXPECT_EQ(regstore_create_key(HKEY_LOCAL_MACHINE, "a\\\\b", KEY_ALL_ACCESS, &k, nullptr),
              REGSTORE_BAD_ARG);
    // A line break in a name would tear the section header in the file apart.
    EXPECT_EQ(regstore_create_key(HKEY_LOCAL_MACHINE, "a\nb", KEY_ALL_ACCESS, &k, nullptr),
              REGSTORE_BAD_ARG);
}

TEST_F(RegStore, Machines) {
    set_sz("SOFTWARE\\M", "v", "local", 5);
    std::string v;
    std::string comp = ntsys_computer_name();
    std::string host = ntsys_host_name();
    std::string upper = comp;
    for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Two backslashes before the name, the form Windows uses for network computers.
    std::string unc = "\\\\" + comp;
    // The cast gives the list one element type; a bare nullptr would prevent its deduction. All of
    // these spellings must lead to the same local file.
    for (const char* m : {static_cast<const char*>(nullptr), "", ".", "localhost", "LocalHost",
                          comp.c_str(), upper.c_str(), host.c_str(), unc.c_str()}) {
        EXPECT_EQ(read(m, "SOFTWARE\\M", "v", &v), REGSTORE_OK) << (m ? m : "(null)");
    }
    // Unknown machines and names that would leave the directory.
    for (const char* m : {"otherhost", "../x", "a/b", "-x", "..", "x y", "\\\\..\\x"}) {
        EXPECT_EQ(read(m, "SOFTWARE\\M", "v", &v), REGSTORE_NO_MACHINE) << m;
    }
    // A name that is too long is refused with that code as well.
    std::string long_name(64, 'a');
    EXPECT_EQ(regstore_install_machine(long_name.c_str()), REGSTORE_NO_MACHINE);
    EXPECT_EQ(regstore_install_machine("../x"), REGSTORE_NO_MACHINE);
    // An installed machine has its own file.
    ASSERT_EQ(regstore_install_machine("DBHost.example"), REGSTORE_OK);
    // The file name is in lower case whatever spelling was installed, and a new machine's file
    // holds nothing but the header.
    EXPECT_EQ(file("dbhost.example"), "VRX Registry 1\n");
    HKEY root = nullptr;
    ASSERT_EQ(regstore_connect("dbhost.EXAMPLE", HKEY_LOCAL_MACHINE, &root), REGSTORE_OK);
    HKEY k = nullptr;
    // Uses the same key and value name as the local store, so the reads at the end show that the
    // two do not mix.
    ASSERT_EQ(regstore_create_key(root, "SOFTWARE\\M", KEY_ALL_ACCESS, &k, nullptr), REGSTORE_OK);
    ASSERT_EQ(regstore_set_value(k, "v", REG_SZ, "remote", 6), REGSTORE_OK);
    regstore_close_key(k);
    regstore_close_key(root);
    EXPECT_EQ(read("dbhost.example", "SOFTWARE\\M", "v", &v), REGSTORE_OK);
    EXPECT_EQ(v, std::string("remote\0", 7));
    EXPECT_EQ(read(nullptr, "SOFTWARE\\M", "v", &v), REGSTORE_OK);
    EXPECT_EQ(v, std::string("local\0", 6));
}

TEST_F(RegStore, CreateOpenDelete) {
    uint32_t disp = 0;
    // Creating a key creates its missing parents too, which is why SOFTWARE\STOLVAR counts as
    // existing just below.
    HKEY k = create("SOFTWARE\\STOLVAR\\SQLHOSTS\\vm", &disp);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    regstore_close_key(k);
    k = create("software\\stolvar", &disp);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    // Relative to an open key.
    HKEY sub = nullptr;
    ASSERT_EQ(regstore_open_key(k, "SQLHOSTS", KEY_READ, &sub), REGSTORE_OK);
    EXPECT_EQ(regstore_set_value(sub, "HOST", REG_SZ, "vm", 2), REGSTORE_DENIED);  // read handle
    regstore_close_key(sub);
    // A key with subkeys stays; leaves go, then their parents.
    EXPECT_EQ(regstore_delete_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\STOLVAR\\SQLHOSTS"),
              REGSTORE_DENIED);
    EXPECT_EQ(regstore_key_exists(k), 1);
    EXPECT_EQ(regstore_delete_key(k, "SQLHOSTS\\VM"), REGSTORE_OK);
    EXPECT_EQ(regstore_delete_key(k, "SQLHOSTS\\VM"), REGSTORE_NOT_FOUND);
    EXPECT_EQ(regstore_delete_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\STOLVAR\\SQLHOSTS"), REGSTORE_OK);
    EXPECT_EQ(regstore_delete_key(HKEY_LOCAL_MACHINE, ""), REGSTORE_DENIED);
    HKEY gone = nullptr;
    EXPECT_EQ(regstore_open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\STOLVAR\\SQLHOSTS", KEY_READ, &gone),
              REGSTORE_NOT_FOUND);
    // A failed open leaves the handle null, so there is nothing to close.
    EXPECT_EQ(gone, nullptr);
    // Values.
    ASSERT_EQ(regstore_set_value(k, "x", REG_SZ, "1", 1), REGSTORE_OK);
    // With null for type, buffer and size the query only asks whether the value exists, in either
    // case.
    EXPECT_EQ(regstore_query_value(k, "X", nullptr, nullptr, nullptr), REGSTORE_OK);
    EXPECT_EQ(regstore_delete_value(k, "X"), REGSTORE_OK);
    EXPECT_EQ(regstore_delete_value(k, "x"), REGSTORE_NOT_FOUND);
    EXPECT_EQ(regstore_query_value(k, "x", nullptr, nullptr, nullptr), REGSTORE_NOT_FOUND);
    EXPECT_EQ(regstore_flush_key(k), REGSTORE_OK);
    regstore_close_key(k);
    // Nothing exists in a store that was never written.
    ProdScopedEnv other("VRX_REGISTRY_DIR", (tmp.path() + "/none").c_str());
    EXPECT_EQ(regstore_open_key(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ, &gone),
              REGSTORE_NOT_FOUND);
}

TEST_F(RegStore, WriteWithoutPermissionIsDenied) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write anything";
    set_sz("SOFTWARE\\P", "v", "1", 1);
    std::string dir = tmp.path() + "/reg";
    ASSERT_EQ(chmod((dir + "/local.reg").c_str(), 0444), 0);
    // The file is read-only and the directory takes no new entries, so neither writing in place
    // nor putting a new file in its place can succeed.
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    HKEY k = nullptr;
    // Asking for write access already fails at the open, before any value is set.
    EXPECT_EQ(regstore_open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\P", KEY_WRITE, &k), REGSTORE_DENIED);
    // The predefined root needs no open, so here the refusal has to come from the write itself.
    EXPECT_EQ(regstore_set_value(HKEY_LOCAL_MACHINE, "v", REG_SZ, "2", 1), REGSTORE_DENIED);
    EXPECT_EQ(regstore_create_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", KEY_ALL_ACCESS, &k, nullptr),
              REGSTORE_DENIED);
    // Reading still works, and an existing key opens for reading.
    std::string v;
    EXPECT_EQ(read(nullptr, "SOFTWARE\\P", "v", &v), REGSTORE_OK);
    // Creating a key that exists, with read access only, amounts to an open and needs no
    // permission to write.
    EXPECT_EQ(regstore_create_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\P", KEY_READ, &k, nullptr),
              REGSTORE_OK);
    regstore_close_key(k);
}

TEST_F(RegStore, WritesKeepTheFileMode) {
    set_sz("SOFTWARE\\P", "v", "1", 1);
    std::string path = tmp.path() + "/reg/local.reg";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps only the permissions. 0644 is what a new store
    // file gets.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Differs from the mode of a new file, so a write that replaced the file without carrying the
    // mode over would show up as 0644.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    set_sz("SOFTWARE\\P", "v", "2", 1);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(RegStore, CorruptFilesFailEveryCall) {
    struct Case {
        const char* text;
        int line;
    };
    const Case cases[] = {
        {"REGEDIT4\n", 1},
        {"VRX Registry 1\n\"v\"=\"outside a section\"\n", 2},
        {"VRX Registry 1\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"unterminated\n", 3},
        {"VRX Registry 1\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:123\n", 3},
        {"VRX Registry 1\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:0g\n", 3},
        {"VRX Registry 1\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex(9):00\n", 3},
        {"VRX Registry 1\n[HKEY_LOCAL_MACHINE\\A]\n\"v\\n\"=\"bad escape\"\n", 3},
        {"VRX Registry 1\n[HKEY_CURRENT_USER\\A]\n", 2},
        {"VRX Registry 1\n[HKEY_LOCAL_MACHINE\\A\n", 2},
        {"VRX Registry 1\n[HKEY_LOCAL_MACHINE\\A]\n; a comment\n", 3},
        {"VRX Registry 1\n[HKEY_LOCAL_MACHINE\\A]\nv=\"x\"\n", 3},
    };
    for (const auto& c : cases) {
        // Each round replaces the text, so the next call has to parse it afresh and must not
        // answer from an earlier result.
        vrxtest::prod_write_file(tmp.path() + "/reg/local.reg", c.text);
        HKEY k = nullptr;
        EXPECT_EQ(regstore_open_key(HKEY_LOCAL_MACHINE, "A", KEY_READ, &k), REGSTORE_CORRUPT)
            << c.text;
        // Fetched right after the failing call, before another one can replace it.
        std::string detail = regstore_last_detail();
        EXPECT_NE(detail.find("local.reg: line " + std::to_string(c.line) + ": "),
                  std::string::npos)
            << detail;
        // Calls that write must fail as well, since saving would lose whatever could not be
        // parsed.
        EXPECT_EQ(regstore_create_key(HKEY_LOCAL_MACHINE, "B", KEY_ALL_ACCESS, &k, nullptr),
                  REGSTORE_CORRUPT);
        EXPECT_EQ(regstore_set_value(HKEY_LOCAL_MACHINE, "v", REG_SZ, "x", 1), REGSTORE_CORRUPT);
        // The corrupt file is never overwritten.
        EXPECT_EQ(file(), c.text);
    }
}

TEST_F(RegStore, ExportImportRoundTrip) {
    set_sz("SOFTWARE\\Vantorel\\CM Korvane\\5.0.1", "RegMachineName", "dbhost", 6);
    HKEY k = create("SOFTWARE\\Vantorel\\CM Korvane\\5.0.1");
    uint32_t port = 7000;
    regstore_set_value(k, "ServerPort", REG_DWORD, &port, 4);
    // Only the NUL of the last string is counted in the size, not the one that ends the list.
    regstore_set_value(k, "list", REG_MULTI_SZ, "x\0y\0", 4);
    regstore_close_key(k);
    // A key without values must survive as a bare section header.
    regstore_close_key(create("SOFTWARE\\Empty\\Leaf"));
    std::string all;
    ASSERT_EQ(regstore_export(HKEY_LOCAL_MACHINE, &all), REGSTORE_OK);
    // Exporting the whole root gives exactly the text of the file, so files and exports share one
    // format.
    EXPECT_EQ(all, file());

    // Points to an empty store, so whatever is exported from it later must come from the import.
    ProdScopedEnv other("VRX_REGISTRY_DIR", (tmp.path() + "/copy").c_str());
    ASSERT_EQ(regstore_import(nullptr, all), REGSTORE_OK);
    std::string again;
    ASSERT_EQ(regstore_export(HKEY_LOCAL_MACHINE, &again), REGSTORE_OK);
    EXPECT_EQ(again, all);

    // A subtree exports alone; bad input is refused with its line.
    HKEY sub = nullptr;
    ASSERT_EQ(regstore_open_key(HKEY_LOCAL_MACHINE, "software\\empty", KEY_READ, &sub),
              REGSTORE_OK);
    std::string part;
    ASSERT_EQ(regstore_export(sub, &part), REGSTORE_OK);
    // Sections carry the full path from the root even in a partial export, in the spelling of
    // their creation and not in the lower case used to open the key.
    EXPECT_EQ(part,
              "VRX Registry 1\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Empty]\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Empty\\Leaf]\n");
    regstore_close_key(sub);
    EXPECT_EQ(regstore_import(nullptr, "VRX Registry 1\nnonsense\n"), REGSTORE_CORRUPT);
    // Imported text has no file name, so the detail says "input" in its place.
    EXPECT_STREQ(regstore_last_detail(), "input: line 2: nonsense");
}

// Large keys go through the index: lookups in any case, repeated names in a
// file (first place and spelling, last data), deletions that shift the rest,
// and the written order, which stays the order of first appearance.
TEST_F(RegStore, LargeKeysKeepOrderCaseAndEveryValue) {
    constexpr int kValues = 3000, kKids = 500;
    // Built as text and imported in one call, since thousands of separate calls would each be a
    // durable write. Text is also the way to get a repeated name, because setting a value twice
    // would simply replace it.
    std::string text = "VRX Registry 1\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Big]\n";
    for (int i = 0; i < kValues; ++i)
        text += "\"Val" + std::to_string(i) + "\"=\"d" + std::to_string(i) + "\"\n";
    text += "\"VAL7\"=\"again\"\n";  // the same value, another spelling
    for (int i = 0; i < kKids; ++i)
        text +=
            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Big\\Kid" + std::to_string(i) + "]\n\"v\"=\"k\"\n";
    ASSERT_EQ(regstore_import(nullptr, text), REGSTORE_OK);

    std::string v;
    ASSERT_EQ(read(nullptr, "software\\big", "vAL7", &v), REGSTORE_OK);
    EXPECT_EQ(v, std::string("again\0", 6));
    // Takes the first two, one from the middle and the last, each in another case than the one in
    // the file.
    for (int i : {0, 1, 999, kValues - 1}) {
        ASSERT_EQ(read(nullptr, "SOFTWARE\\BIG", ("VAL" + std::to_string(i)).c_str(), &v),
                  REGSTORE_OK);
        EXPECT_EQ(v, "d" + std::to_string(i) + std::string(1, '\0'));
    }
    std::string f = file();
    // The repeated line leaves no entry of its own: its data goes to Val7, which keeps its name
    // and its place between Val6 and Val8.
    EXPECT_EQ(f.find("\"VAL7\""), std::string::npos);
    EXPECT_LT(f.find("\"Val6\"="), f.find("\"Val7\"=\"again\"\n"));
    EXPECT_LT(f.find("\"Val7\"="), f.find("\"Val8\"="));

    // Values go from the front, the middle and the end; the rest are still
    // found after the shift.
    HKEY k = create("SOFTWARE\\Big");
    // Each deletion moves the values behind it forward, so any index over them has to follow.
    for (int i : {0, 2, 1000, kValues - 2})
        ASSERT_EQ(regstore_delete_value(k, ("val" + std::to_string(i)).c_str()), REGSTORE_OK);
    // Val0 was just deleted, so this adds a new value at the end instead of restoring the old
    // place.
    ASSERT_EQ(regstore_set_value(k, "Val0", REG_SZ, "back", 4), REGSTORE_OK);
    // Kid0 has a value but no subkeys, so it may be deleted; the second call shows that both
    // spellings meant one key.
    ASSERT_EQ(regstore_delete_key(k, "KID0"), REGSTORE_OK);
    ASSERT_EQ(regstore_delete_key(k, "Kid0"), REGSTORE_NOT_FOUND);
    regstore_close_key(k);
    // Val1001 has lost three values in front of it and moved from place 1001 to 998, counted from
    // zero. Val2999 has lost four and stands at 2995.
    for (int i : {1, 7, 1001, kValues - 1}) {
        EXPECT_EQ(read(nullptr, "SOFTWARE\\Big", ("Val" + std::to_string(i)).c_str(), &v),
                  REGSTORE_OK)
            << i;
    }
    EXPECT_EQ(read(nullptr, "SOFTWARE\\Big", "Val2", &v), REGSTORE_NOT_FOUND);
    EXPECT_EQ(read(nullptr, "SOFTWARE\\Big\\Kid499", "V", &v), REGSTORE_OK);
    f = file();
    // A value set again after its deletion comes last.
    EXPECT_LT(f.find("\"Val2999\"="), f.find("\"Val0\"=\"back\"\n"));
    EXPECT_EQ(f.find("Kid0]"), std::string::npos);
    // The closing bracket ends the name, so Kid1 is not mistaken for Kid10 or Kid100.
    EXPECT_LT(f.find("Kid1]"), f.find("Kid499]"));
    std::string all;
    ASSERT_EQ(regstore_export(HKEY_LOCAL_MACHINE, &all), REGSTORE_OK);
    // The export must still equal the file after the deletions and the late addition.
    EXPECT_EQ(all, f);
}

// A memory file system when the machine has one, else the usual base.
std::string memory_base() {
    struct stat st;
    // Write and search permission are both needed to create entries in the directory, so its mere
    // existence is not enough.
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK | X_OK) == 0)
        return "/dev/shm";
    const char* t = std::getenv("TMPDIR");
    // Empty when TMPDIR is unset; the caller then passes on null instead of an empty path.
    return t ? t : "";
}

// Two processes each write 200 distinct values at the same time; the lock on
// the separate lock file keeps every update. What races is the lock, not the
// disk, so the store lives in memory where it can: 400 durable writes on a
// busy disk would cost seconds of fsync.
TEST_F(RegStore, ConcurrentWritersLoseNothing) {
    std::string base = memory_base();
    // The order matters: TMPDIR has to be set before mem is created, and the store can be pointed
    // there only once mem has a path.
    ProdScopedEnv tmpdir("TMPDIR", base.empty() ? nullptr : base.c_str());
    ProdTempDir mem;
    ProdScopedEnv store("VRX_REGISTRY_DIR", (mem.path() + "/reg").c_str());
    // Made before the fork, so the children only open the key and add values to it.
    regstore_close_key(create("SOFTWARE\\Race"));
    pid_t kids[2];
    for (int p = 0; p < 2; ++p) {
        kids[p] = fork();
        ASSERT_GE(kids[p], 0);
        // Each child opens its own handle, so the two meet only in the store's files. It must
        // leave through _exit: returning would run the parent's cleanup and the remaining tests a
        // second time.
        if (kids[p] == 0) {
            HKEY k = nullptr;
            // Exit status 2 means that the open failed, 1 that a write failed, and 0 that all 200
            // values were accepted.
            if (regstore_open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", KEY_ALL_ACCESS, &k))
                _exit(2);
            for (int i = 0; i < 200; ++i) {
                // The process number keeps the names apart, as in p0_17 and p1_17, so neither
                // child may overwrite the other's values.
                std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
                if (regstore_set_value(k, name.c_str(), REG_SZ, name.c_str(),
                                       static_cast<uint32_t>(name.size())))
                    _exit(1);
            }
            _exit(0);
        }
    }
    // Both children must have ended before the store is checked. A child killed by a signal has no
    // exit status, hence the WIFEXITED test first.
    for (pid_t pid : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
    }
    std::string v;
    // All 400 values must be there. If both processes read a file with ten values and each wrote
    // back eleven, one update would vanish and its name would not be found here.
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < 200; ++i) {
            std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
            ASSERT_EQ(read(nullptr, "SOFTWARE\\Race", name.c_str(), &v), REGSTORE_OK) << name;
            // The data equals the name, so a value stored under the wrong name would be noticed
            // too.
            EXPECT_EQ(v, name + std::string(1, '\0'));
        }
    }
}

}  // namespace
