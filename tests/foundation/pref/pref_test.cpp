// The preference-file library on real files: reading (comments, sections,
// continuation lines, separators), the set modes, writing back, typed
// values, positions and lists; and the product object before it is built.
#include "foundation/prod/pref.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <string>

#include "fixtures/prod_fixture.h"
#include "foundation/os/path.h"
#include "foundation/prod/prod.h"

using vrxtest::ProdTempDir;

namespace {

// Drives the preference library through its whole round: text or default triples go into a Pref,
// lookups and set calls work on it in memory, and Pref_Write puts it back on disk for an exact
// comparison. The holder creates a Pref and destroys it at the end of the scope, so a failed
// assertion does not leak it, and it converts to Pref* for direct use in the calls. The later
// tests use the pref_ calls, which work on one product-wide object, first before it is built and
// then layered from a site file and a user file. That object outlives a test, so those tests reset
// it first.
struct PrefHolder {
    Pref* p = nullptr;
    explicit PrefHolder(const PrefTriple* defaults = nullptr) {
        EXPECT_EQ(Pref_Create(&p, defaults), 1);
    }
    ~PrefHolder() { Pref_Destroy(p); }
    operator Pref*() const { return p; }
};

// Holds one case of each line shape: text before the first header, both separators, continuation
// by tab and by blanks, a blank section name, a section opened twice and a header without its
// closing bracket.
const char* kFile =
    "; before any section: belongs to the starting section\n"
    "[Options]\n"
    "database = /projects/db\n"
    "# a comment inside\n"
    "verbosity: 2\n"
    "long = first part\n"
    "\tsecond part\n"
    "   third part\n"
    "\n"
    "[Colors]\n"
    "Background=blue\n"
    "[  ]\n"
    "[Options]\n"
    "extra = reopened\n"
    "[broken\n"
    "  \n";

TEST(PrefRead, FixtureReadsAndWritesBack) {
    ProdTempDir tmp;
    vrxtest::prod_write_file(tmp / "in.ini", kFile);
    PrefHolder p;
    ASSERT_EQ(Pref_Read(p, (tmp / "in.ini").c_str(), "Start", 1), 1);

    // Section and key are found without regard to letter case.
    EXPECT_STREQ(Pref_Get(p, "options", "DATABASE"), "/projects/db");
    EXPECT_STREQ(Pref_Get(p, "Options", "verbosity"), "2");
    // Each continuation line loses its indent and joins the value with a single space.
    EXPECT_STREQ(Pref_Get(p, "Options", "long"), "first part second part third part");
    EXPECT_STREQ(Pref_Get(p, "Colors", "background"), "blue");
    EXPECT_STREQ(Pref_Get(p, "Options", "extra"), "reopened");
    // "[broken" is an entry line of the current section, key and no value.
    EXPECT_STREQ(Pref_Get(p, "Options", "[broken"), "");
    // A comment is stored as an entry and takes up an offset, which is why verbosity stands at
    // offset 2 below.
    EXPECT_EQ(Pref_CountEntries(p, "Start"), 1);
    EXPECT_STREQ(Pref_GetOffsetValue(p, "Start", 0),
                 "; before any section: belongs to the starting section");
    EXPECT_STREQ(Pref_GetOffsetName(p, "Options", 1), PREF_COMMENT);
    EXPECT_STREQ(Pref_GetOffset(p, "Options", 2), "verbosity=2");
    EXPECT_EQ(Pref_GetOffset(p, "Options", 99), nullptr);
    // The "[  ]" header opens no section of its own.
    EXPECT_EQ(Pref_IsSection(p, "  "), 0);

    ASSERT_EQ(Pref_Write(p, (tmp / "out.ini").c_str()), 1);
    // Writing normalizes the text: ":" becomes " = ", the continued value fills one line, and both
    // parts of Options come out as one section. The database path loses its last name, db.
    EXPECT_EQ(vrxtest::prod_read_file(tmp / "out.ini"),
              "[Start]\n"
              "; before any section: belongs to the starting section\n"
              "\n"
              "[Options]\n"
              "database = /projects\n"
              "# a comment inside\n"
              "verbosity = 2\n"
              "long = first part second part third part\n"
              "extra = reopened\n"
              "[broken = \n"
              "\n"
              "[Colors]\n"
              "Background = blue\n");

    // Without a starting section the leading comment is dropped.
    PrefHolder q;
    ASSERT_EQ(Pref_Read(q, (tmp / "in.ini").c_str(), nullptr, 1), 1);
    EXPECT_EQ(Pref_IsSection(q, "Start"), 0);
    // The six are database, the comment, verbosity, long, extra and "[broken".
    EXPECT_EQ(Pref_CountEntries(q, "Options"), 6);
    EXPECT_EQ(Pref_Read(q, (tmp / "missing.ini").c_str(), "X", 1), 0);
    // A file that cannot be opened must not leave its starting section behind.
    EXPECT_EQ(Pref_IsSection(q, "X"), 0);
}

TEST(PrefRead, ContinuedValuesHaveNoLimit) {
    ProdTempDir tmp;
    // Ten pieces of 1000 characters joined by nine spaces make a value of 10009 characters, and
    // the second key has 5003.
    std::string piece(1000, 'x');
    std::string text = "[S]\nk = " + piece;
    std::string want = piece;
    for (int i = 0; i < 9; ++i) {
        text += "\n\t" + piece;
        want += " " + piece;
    }
    text += "\nkey" + std::string(5000, 'k') + " = v\n";
    vrxtest::prod_write_file(tmp / "long.ini", text);
    PrefHolder p;
    ASSERT_EQ(Pref_Read(p, (tmp / "long.ini").c_str(), nullptr, 1), 1);
    ASSERT_NE(Pref_Get(p, "S", "k"), nullptr);
    EXPECT_EQ(std::string(Pref_Get(p, "S", "k")), want);
    EXPECT_STREQ(Pref_Get(p, "S", ("key" + std::string(5000, 'k')).c_str()), "v");
    // Written back and read again, nothing is lost.
    ASSERT_EQ(Pref_Write(p, (tmp / "again.ini").c_str()), 1);
    // The written file holds the value on one very long line, so this read tests line length where
    // the first tested continuation.
    PrefHolder q;
    ASSERT_EQ(Pref_Read(q, (tmp / "again.ini").c_str(), nullptr, 1), 1);
    EXPECT_EQ(std::string(Pref_Get(q, "S", "k")), want);
    std::string offset = Pref_GetOffset(q, "S", 0);
    EXPECT_EQ(offset, "k=" + want);
}

TEST(PrefSet, Modes) {
    const PrefTriple defaults[] = {{"Options", "a", "1"},
                                   {"Options", "b", "2"},
                                   {"Options", "c", "3"},
                                   {nullptr, nullptr, nullptr}};
    PrefHolder p(defaults);
    PrefSection* s = Pref_FindSection(p, "OPTIONS");
    ASSERT_NE(s, nullptr);
    // Mode 2: the same value leaves the flag; a new entry is not written;
    // a changed value is.
    ASSERT_EQ(Pref_Set(p, "Options", "a", "1", 2), 1);
    // Entries from the defaults start unmarked, so an equal value leaves the mark at 0.
    EXPECT_EQ(Pref_EntryWrite(Pref_FindEntry(s, "a")), 0);
    ASSERT_EQ(Pref_Set(p, "Options", "new", "x", 2), 1);
    EXPECT_EQ(Pref_EntryWrite(Pref_FindEntry(s, "new")), 0);
    ASSERT_EQ(Pref_Set(p, "Options", "b", "20", 2), 1);
    EXPECT_EQ(Pref_EntryWrite(Pref_FindEntry(s, "b")), 1);
    ASSERT_EQ(Pref_Set(p, "Options", "b", "20", 2), 1);
    // b was marked by the change just before, and setting the same value again must not clear
    // that.
    EXPECT_EQ(Pref_EntryWrite(Pref_FindEntry(s, "b")), 1);
    // Mode 1 marks the entry and moves it to the end; the pointer stays.
    PrefEntry* c = Pref_FindEntry(s, "c");
    ASSERT_EQ(Pref_Set(p, "Options", "C", "30", 1), 1);
    // "C" finds the entry stored as "c". Callers may hold the pointer while the entry moves, and
    // the stored spelling stays.
    EXPECT_EQ(Pref_FindEntry(s, "c"), c);
    EXPECT_EQ(Pref_EntryWrite(c), 1);
    EXPECT_STREQ(Pref_GetOffsetName(p, "Options", Pref_CountEntries(p, "Options") - 1), "c");
    // Mode 0 clears it.
    ASSERT_EQ(Pref_Set(p, "Options", "c", "31", 0), 1);
    EXPECT_EQ(Pref_EntryWrite(c), 0);
    // Comments are always added.
    ASSERT_EQ(Pref_Set(p, "Options", PREF_COMMENT, "; one", 1), 1);
    ASSERT_EQ(Pref_Set(p, "Options", PREF_COMMENT, "; one", 1), 1);
    // a, b, new and c, plus the same comment twice.
    EXPECT_EQ(Pref_CountEntries(p, "Options"), 6);
    // A NULL value only adds the section.
    ASSERT_EQ(Pref_Set(p, "Empty", "k", nullptr, 1), 1);
    EXPECT_EQ(Pref_IsSection(p, "empty"), 1);
    EXPECT_EQ(Pref_IsThere(p, "Empty", "k"), 0);
    EXPECT_EQ(Pref_RemoveEntry(s, "a"), 1);
    // Removing an entry that is already gone also reports success.
    EXPECT_EQ(Pref_RemoveEntry(s, "a"), 1);
    EXPECT_EQ(Pref_IsThere(p, "Options", "a"), 0);
}

TEST(PrefSet, MergeTakesWhatIsMarked) {
    PrefHolder a, b;
    Pref_Set(b, "S", "kept", "1", 1);
    // Mode 0 leaves this entry unmarked, so the merge passes it over.
    Pref_Set(b, "S", "dropped", "2", 0);
    Pref_Set(a, "S", "kept", "0", 0);
    ASSERT_EQ(Pref_Merge(a, b), 1);
    EXPECT_STREQ(Pref_Get(a, "S", "kept"), "1");
    // The merged entry brings its mark along: a held it unmarked with the value 0.
    EXPECT_EQ(Pref_EntryWrite(Pref_FindEntry(Pref_FindSection(a, "S"), "kept")), 1);
    EXPECT_EQ(Pref_IsThere(a, "S", "dropped"), 0);
}

TEST(PrefTypes, KindsAndNumbers) {
    PrefHolder p;
    struct Case {
        const char* value;
        int type;
    };
    // The codes are 1 for text, 2 for a boolean and 4 for a number; 0 below means a missing key.
    // The start of the value is enough for a number, so "0x" counts, while a boolean must match
    // whole: "TRUE!" is text.
    const Case cases[] = {{"TRUE", 2}, {"false", 2}, {"12", 4},  {"0", 4},
                          {"abc", 1},  {".5", 4},    {"-3", 4},  {"1e3", 4},
                          {"", 1},     {"0x", 4},    {"x12", 1}, {"TRUE!", 1}};
    for (const auto& c : cases) {
        Pref_Set(p, "T", "k", c.value, 0);
        EXPECT_EQ(Pref_GetType(p, "T", "k"), c.type) << c.value;
    }
    EXPECT_EQ(Pref_GetType(p, "T", "missing"), 0);

    // Numbers ignore the locale.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string it returned.
    std::string saved = old ? old : "C";
    // This locale writes a decimal comma, which would turn 2.5 into "2,500000". Where it is not
    // installed, setlocale changes nothing and the checks still hold.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    ASSERT_EQ(Pref_SetFloat(p, "T", "f", 2.5, 0), 1);
    EXPECT_STREQ(Pref_Get(p, "T", "f"), "2.500000");
    EXPECT_DOUBLE_EQ(Pref_GetFloat(p, "T", "f"), 2.5);
    std::setlocale(LC_NUMERIC, saved.c_str());

    ASSERT_EQ(Pref_SetInteger(p, "T", "i", -42, 0), 1);
    EXPECT_STREQ(Pref_Get(p, "T", "i"), "-42");
    EXPECT_EQ(Pref_GetInteger(p, "T", "i"), -42);
    Pref_Set(p, "T", "i", "  17 apples", 0);
    // Leading blanks are skipped and reading stops at the first character that is not part of the
    // number.
    EXPECT_EQ(Pref_GetInteger(p, "T", "i"), 17);
    Pref_Set(p, "T", "i", "99999999999", 0);
    // A value too large for an int is held at the maximum, 2147483647, and does not wrap.
    EXPECT_EQ(Pref_GetInteger(p, "T", "i"), 2147483647);
    EXPECT_EQ(Pref_GetIntegerDefault(p, "T", "none", 7), 7);
    EXPECT_DOUBLE_EQ(Pref_GetFloatDefault(p, "T", "none", 1.5), 1.5);
    ASSERT_EQ(Pref_SetBoolean(p, "T", "b", 1, 0), 1);
    EXPECT_STREQ(Pref_Get(p, "T", "b"), "TRUE");
    EXPECT_EQ(Pref_GetBoolean(p, "T", "b"), 1);
    Pref_Set(p, "T", "b", "yes", 0);
    // A value such as "yes" reads as 0. The default is used only when the key is missing.
    EXPECT_EQ(Pref_GetBoolean(p, "T", "b"), 0);
    EXPECT_EQ(Pref_GetBooleanDefault(p, "T", "none", 1), 1);
    EXPECT_STREQ(Pref_GetDefault(p, "T", "none", "d"), "d");
}

TEST(PrefWrite, DatabaseLosesItsDbNameAndListsWork) {
    ProdTempDir tmp;
    PrefHolder p;
    Pref_Set(p, "Options", "database", "/projects/main/db", 1);
    Pref_Set(p, "Other", "database", "/x/db", 1);
    Pref_Set(p, "Options", "multi", "line one\nline two", 1);
    ASSERT_EQ(Pref_Write(p, (tmp / "o.ini").c_str()), 1);
    // Only the database entry of Options is shortened; the one in Other keeps its full path. The
    // line break in multi is followed by a tab, which makes the second line a continuation when
    // the file is read again.
    EXPECT_EQ(vrxtest::prod_read_file(tmp / "o.ini"),
              "[Options]\ndatabase = /projects/main\nmulti = line one\n\tline two\n\n"
              "[Other]\ndatabase = /x/db\n");
    // A value holding a line break reads back as one value.
    PrefHolder q;
    ASSERT_EQ(Pref_Read(q, (tmp / "o.ini").c_str(), nullptr, 0), 1);
    EXPECT_STREQ(Pref_Get(q, "Options", "multi"), "line one line two");

    char** list = Pref_GetSectionList(p, "Options");
    ASSERT_NE(list, nullptr);
    // The list shows the values in memory: writing shortened the path in the file only, and the
    // line break is still there.
    EXPECT_STREQ(list[0], "database=/projects/main/db");
    EXPECT_STREQ(list[1], "multi=line one\nline two");
    EXPECT_EQ(list[2], nullptr);
    Pref_FreeList(list);
    list = Pref_GetSectionList(p, "Nothing");
    // A missing section gives a list holding just the closing null. It still has to be freed.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    Pref_FreeList(list);

    // A failed write or close is a failure.
    EXPECT_EQ(Pref_Write(p, "/dev/full"), 0);
    EXPECT_EQ(Pref_Write(p, (tmp / "no/such/dir/x.ini").c_str()), 0);
}

TEST(ProductPrefs, NotBuilt) {
    ProdTempDir tmp;
    pref::reset_for_tests();
    vrxtest::prod_write_file(tmp / "keep.ini", "[Options]\nx = 1\n");
    errno = 0;
    // Before the product object is built, changes and writes are refused with errno 17, while
    // lookups answer as if the entry were missing.
    EXPECT_EQ(pref_Set("Options", "x", "2", 1), 0);
    EXPECT_EQ(errno, 17);
    errno = 0;
    EXPECT_EQ(pref_SetInteger("Options", "x", 2, 1), 0);
    EXPECT_EQ(errno, 17);
    EXPECT_EQ(pref_SetBoolean("Options", "x", 1, 1), 0);
    errno = 0;
    EXPECT_EQ(pref_Write((tmp / "keep.ini").c_str()), 0);
    EXPECT_EQ(errno, 17);
    // The refused write must not empty or replace a file that is already there.
    EXPECT_EQ(vrxtest::prod_read_file(tmp / "keep.ini"), "[Options]\nx = 1\n");
    EXPECT_EQ(pref_Write(nullptr), 0);
    EXPECT_EQ(pref_Get("Options", "x"), nullptr);
    EXPECT_EQ(pref_IsThere("Options", "x"), 0);
    EXPECT_EQ(pref_GetInteger("Options", "x"), 0);
    EXPECT_EQ(pref_GetBooleanDefault("Options", "x", 1), 1);
    EXPECT_EQ(pref_GetType("Options", "x"), 0);
    EXPECT_EQ(pref_CountEntries("Options"), 0);
    EXPECT_EQ(pref_GetOffset("Options", 0), nullptr);
    EXPECT_EQ(pref_GetDatabase(), nullptr);
    char** list = pref_GetSectionList("Options");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    pref_FreeSectionList(list);
}

}  // namespace

namespace {

class ProductPrefsBuilt : public ::testing::Test {
  protected:
    // Members are initialized in the order they are declared, and home and user take their paths
    // from tmp, so it has to stay first.
    ProdTempDir tmp;
    vrxtest::ProdScopedEnv home{"VRX_HOME", (tmp / "home").c_str()};
    vrxtest::ProdScopedEnv user{"HOME", (tmp / "user").c_str()};
    vrxtest::ProdScopedEnv pref_file{"VRX_PREF_FILE", nullptr};
    void SetUp() override {
        pref::reset_for_tests();
        prod_reset_for_tests();
        // Both files set verbosity, 1 for the site and 3 for the user, so a lookup shows which
        // layer wins. They must exist before a test calls pref_Init.
        vrxtest::prod_write_file(tmp / "home/etc/vrx.ini",
                                 "verbosity = 1\n[Branding]\nProduct_name = Site Korvane\n");
        vrxtest::prod_write_file(tmp / "user/vrx.ini",
                                 "[Options]\nverbosity = 3\nCli.editor = vi\neditor = notepad\n");
    }
    void TearDown() override {
        pref::reset_for_tests();
        prod_reset_for_tests();
    }
};

TEST_F(ProductPrefsBuilt, LayersAndWritesBackOnlyTheUsersEntries) {
    const PrefTriple extra[] = {{"Options", "site", "lab"}, {nullptr, nullptr, nullptr}};
    // The user's file overrides the site's, so verbosity is 3. The caller's triples join in with
    // site, and make_format comes from neither file.
    ASSERT_EQ(pref_Init(extra), 1);
    EXPECT_STREQ(std::getenv("VRX_PREF_FILE"), (tmp / "user/vrx.ini").c_str());
    EXPECT_STREQ(pref_Get("Options", "verbosity"), "3");
    EXPECT_STREQ(pref_Get("Options", "site"), "lab");
    EXPECT_STREQ(pref_Get("Options", "make_format"), "nmake");
    EXPECT_STREQ(pref_Get("Engine environment variables", "VRX_HOME"), (tmp / "home").c_str());
    // The variable reference is kept as text and is not expanded by the lookup.
    EXPECT_STREQ(pref_Get("Startup information", "Command"),
                 "${VRX_HOME}/bin/util/vrx_seng %s %s %s %s");
    EXPECT_STREQ(prod_GetProductName(), "Site Korvane");
    // Terminal mode looks for "Cli." keys first.
    EXPECT_STREQ(pref_Get("Options", "editor"), "notepad");
    prod_SetModeTty(1);
    // Now "Cli.editor" wins over "editor". verbosity has no such twin, so the plain key still
    // answers.
    EXPECT_STREQ(pref_Get("Options", "editor"), "vi");
    EXPECT_STREQ(pref_Get("Options", "verbosity"), "3");
    prod_SetModeTty(0);

    EXPECT_STREQ(pref_GetDatabase(), "/database/db");
    ASSERT_EQ(pref_SetInteger("Options", "Proj.width", 700, 1), 1);
    ASSERT_EQ(pref_Write(nullptr), 1);
    // The site file's entries, the caller's site entry and make_format stay out. Proj.width was
    // set in mode 1 and is written, and database appears without its last name.
    EXPECT_EQ(vrxtest::prod_read_file(tmp / "user/vrx.ini"),
              "[Options]\nverbosity = 3\nCli.editor = vi\neditor = notepad\n"
              "database = /database\nProj.width = 700\n");
    ASSERT_EQ(pref_Write((tmp / "copy.ini").c_str()), 1);
    EXPECT_EQ(vrxtest::prod_read_file(tmp / "copy.ini"),
              vrxtest::prod_read_file(tmp / "user/vrx.ini"));
}

TEST_F(ProductPrefsBuilt, UserFileNames) {
    vrxtest::ProdScopedEnv no_home("HOME", nullptr);
    const char* f = pref_GetUserPrefFile(nullptr);
    ASSERT_NE(f, nullptr);
    // Without HOME the name falls back to the home directory that Path_GetHome finds.
    EXPECT_EQ(std::string(f), std::string(Path_GetHome(nullptr)) + "/vrx.ini");
    // Copied into a string, so that the way back does not depend on a buffer the library may
    // reuse.
    std::string cwd = Path_GetCurrent();
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    f = pref_GetUserPrefFile("sub/mine.ini");
    // Goes back before the checks, so a failing one cannot leave the process inside a directory
    // about to vanish.
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    ASSERT_NE(f, nullptr);
    // A relative name is completed from the directory that was current during the call, and the
    // full path is also put into the environment.
    EXPECT_EQ(std::string(f), tmp.path() + "/sub/mine.ini");
    EXPECT_STREQ(std::getenv("VRX_PREF_FILE"), f);
}

}  // namespace
