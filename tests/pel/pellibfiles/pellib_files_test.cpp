// The pellib file, directory, library and host rows: through their
// wrappers for the file cases, and through a script's CCALL for the errno
// query, the object set and function forms.
#include "pel/lib/pellib_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "../ccall/ccall_fixture.h"
#include "../ccall/shim_fixture.h"
#include "fixtures/tempdir.h"

namespace {
using cctest::I;
using cctest::S;
using cctest::shim;

// Most tests call a row through shim and hold its result against what the test finds out by
// itself, such as a stat of the same file. List results arrive as null-terminated arrays of C
// strings, which list_of copies out. PellibScript adds a small script module, probe, because the
// errno query and the function form are asked from inside a running script. There call_s runs one
// probe function and the result is read from res_. The pellib files state is reset before and
// after each of those tests.
std::vector<std::string> list_of(const cctest::Shim& s) {
    std::vector<std::string> out;
    const auto* p = static_cast<const char* const*>(s.r.v.p);
    // A null array reads as an empty list, so callers cannot tell the two apart. The names are
    // copied and do not depend on the array afterwards.
    for (; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
    return out;
}

TEST(PellibRpath, Cases) {
    // Each component of base left after the shared prefix becomes one "../": "/a/b/c" against
    // "/a/d" shares "/a", leaves "d", and gives "../b/c". Whole components are compared, so
    // "/a/bc" and "/a/b" share only "/a". With no shared component, or with either side relative,
    // the path comes back unchanged.
    struct Case {
        const char *path, *base, *want;
    } cases[] = {
        {"/a/b/c", "/a/d", "../b/c"},
        {"/a/b", "/a", "b"},
        {"/a/b", "/a/b/c", "../"},
        {"/a", "/a/b/c", "../../"},
        {"/x/y", "/a/b", "/x/y"},
        {"/a/b", "/a/b", "."},
        {"/a/b/", "/a/b", "."},
        {"/a/bc", "/a/b", "../bc"},
        {"/a/b", "/a/bc", "../b"},
        {"/", "/a", "/"},
        {"/", "/", "."},
        {"rel/x", "/a", "rel/x"},
        {"/a/b", "rel", "/a/b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shim("pellib:Pellib_rpath", {S(c.path), S(c.base)}).text(), c.want)
            << c.path << " against " << c.base;
    // No fixed buffer: a long path comes back whole.
    const std::string base = "/" + std::string(3000, 'd');
    // The base has 3001 characters and the path 5002, more than Linux accepts for a path in a
    // system call, so the row must work on the text alone.
    const std::string path = base + "/" + std::string(2000, 'e');
    EXPECT_EQ(shim("pellib:Pellib_rpath", {S(path.c_str()), S(base.c_str())}).text(),
              std::string(2000, 'e'));
}

class PellibFiles : public testdir::TempDirTest {};

TEST_F(PellibFiles, ScansMatchAndSkipDots) {
    write_file("a.txt", "1");
    write_file("b.log", "22");
    write_file("c.txt", "333");
    auto names = list_of(shim("pellib:Pellib_scan_dir", {S(dir_.c_str()), S(".*")}));
    // Directory order is unspecified, so the names are sorted before the comparison. The
    // expression ".*" would also match "." and "..", so their absence is the row's own doing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.log", "c.txt"}));
    // The expression is searched for within the name and need not cover all of it: "txt$" finds
    // both a.txt and c.txt.
    const auto first = shim("pellib:Pellib_scan_dir", {S(dir_.c_str()), S("txt$")});
    EXPECT_EQ(list_of(first).size(), 2u);
    // A bad expression and a missing directory give an empty list.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(list_of(shim("pellib:Pellib_scan_dir", {S(dir_.c_str()), S("(")})).empty());
    // Takes the captured text away unchecked; the capture only keeps the complaint about the
    // expression out of the test's output.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(list_of(shim("pellib:Pellib_scan_dir", {S(path("no").c_str()), S(".")})).empty());

    // Over 100 entries the list grows.
    for (int k = 0; k < 130; ++k) write_file("n" + std::to_string(k), "");
    // "^n" leaves out the three files written earlier, so the count is exactly the 130 new ones.
    EXPECT_EQ(list_of(shim("pellib:Pellib_scan_dir", {S(dir_.c_str()), S("^n")})).size(), 130u);
}

TEST_F(PellibFiles, ExtendedScanLines) {
    write_file("f", "hello");
    ASSERT_EQ(chmod(path("f").c_str(), 0640), 0);
    ASSERT_EQ(symlink("missing", path("dangling").c_str()), 0);
    struct stat sb {};
    ASSERT_EQ(stat(path("f").c_str(), &sb), 0);
    // The mode includes the file type bits: a regular file with 0640 is octal 100640, so the line
    // starts with "33184 1 ", where 1 is the link count. Owner and group come between stem and
    // tail and differ by account, so only the two ends are compared.
    const std::string stem = std::to_string(sb.st_mode & 0xFFFF) + " 1 ";
    const std::string tail = " 5 " + std::to_string(sb.st_mtime) + " f";

    const auto lines = list_of(shim("pellib:Pellib_scan_dir_ext", {S(dir_.c_str()), S(".")}));
    ASSERT_EQ(lines.size(), 1u);  // the dangling link cannot be stat'ed
    EXPECT_EQ(lines[0].rfind(stem, 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
    // The lscan form describes a link itself instead of its target, so the dangling link counts
    // beside f.
    EXPECT_EQ(list_of(shim("pellib:Pellib_lscan_dir_ext", {S(dir_.c_str()), S(".")})).size(), 2u);
    // A plain file: one line for itself with its last name.
    const auto one = list_of(shim("pellib:Pellib_scan_dir_ext", {S(path("f").c_str()), S("x")}));
    // The expression "x" does not match "f", yet the line is there: for a plain file the
    // expression does not filter.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].substr(one[0].size() - tail.size()), tail);
    EXPECT_TRUE(
        list_of(shim("pellib:Pellib_scan_dir_ext", {S(path("gone").c_str()), S(".")})).empty());
}

TEST_F(PellibFiles, StatQueries) {
    write_file("f", "abc");
    ASSERT_EQ(chmod(path("f").c_str(), 0604), 0);
    const std::string f = path("f");
    struct stat sb {};
    ASSERT_EQ(stat(f.c_str(), &sb), 0);
    EXPECT_EQ(shim("pellib:Pellib_file_size", {S(f.c_str())}).num(), 3);
    EXPECT_EQ(shim("pellib:Pellib_file_size_str", {S(f.c_str())}).text(), "3");
    EXPECT_EQ(shim("pellib:Pellib_file_mode", {S(f.c_str())}).num(),
              static_cast<int>(sb.st_mode & 0xFFFF));
    EXPECT_EQ(shim("pellib:Pellib_file_mtime", {S(f.c_str())}).num(), sb.st_mtime);
    EXPECT_EQ(shim("pellib:Pellib_file_atime", {S(f.c_str())}).num(), sb.st_atime);
    const std::string owner = shim("pellib:Pellib_file_owner", {S(f.c_str())}).text();
    const std::string group = shim("pellib:Pellib_file_group", {S(f.c_str())}).text();
    // The fields are mode, link count, owner, group, size and modification time. Unlike a line of
    // the extended scan, this one does not end with the name.
    EXPECT_EQ(shim("pellib:Pellib_file_info", {S(f.c_str())}).text(),
              std::to_string(sb.st_mode & 0xFFFF) + " 1 " + owner + " " + group + " 3 " +
                  std::to_string(sb.st_mtime));

    const std::string gone = path("gone");
    for (const char* row : {"pellib:Pellib_file_size", "pellib:Pellib_file_mode",
                            "pellib:Pellib_file_mtime", "pellib:Pellib_file_atime"})
        EXPECT_EQ(shim(row, {S(gone.c_str())}).num(), -1) << row;
    // The size keeps its -1 for a missing file even as text, while the other text rows below
    // answer an empty string.
    EXPECT_EQ(shim("pellib:Pellib_file_size_str", {S(gone.c_str())}).text(), "-1");
    for (const char* row :
         {"pellib:Pellib_file_owner", "pellib:Pellib_file_group", "pellib:Pellib_file_info"})
        EXPECT_EQ(shim(row, {S(gone.c_str())}).text(), "") << row;
}

TEST_F(PellibFiles, FiveGigabyteSparseFile) {
    const std::string f = path("big");
    const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 5368709120 bytes, beyond a 32-bit integer. ftruncate only sets the length, so the file takes
    // up next to no disk space.
    const off_t size = 5LL * 1024 * 1024 * 1024;
    const int r = ftruncate(fd, size);
    close(fd);
    // Checked after the close, so that the skip, which returns from the test, leaves no descriptor
    // open.
    if (r != 0) GTEST_SKIP() << "the file system refuses a 5 GB sparse file";
    EXPECT_EQ(shim("pellib:Pellib_file_size_str", {S(f.c_str())}).text(), std::to_string(size));
    // The integer row stops at the largest value instead of wrapping, which would give 1073741824.
    // A script that needs the true size of a large file has to ask for the text form.
    EXPECT_EQ(shim("pellib:Pellib_file_size", {S(f.c_str())}).num(), INT32_MAX);
    const std::string info = shim("pellib:Pellib_file_info", {S(f.c_str())}).text();
    EXPECT_NE(info.find(" " + std::to_string(size) + " "), std::string::npos) << info;
}

TEST_F(PellibFiles, SyncOpensWithoutCreatingOrTruncating) {
    const std::string gone = path("gone");
    shim("pellib:Pellib_NFS_sync", {S(gone.c_str())});
    struct stat sb {};
    EXPECT_NE(stat(gone.c_str(), &sb), 0);
    write_file("f", "keep");
    shim("pellib:Pellib_NFS_sync", {S(path("f").c_str())});
    // The four bytes of "keep" are still there, so the open did not truncate.
    EXPECT_EQ(shim("pellib:Pellib_file_size", {S(path("f").c_str())}).num(), 4);
}

TEST_F(PellibFiles, HostServices) {
    // A file not made yet asks about its nearest existing parent.
    EXPECT_EQ(shim("pellib:Pellib_is_local_file", {S(path("no/such/file").c_str())}).num(),
              shim("pellib:Pellib_is_local_file", {S(dir_.c_str())}).num());
    EXPECT_EQ(shim("pellib:Pellib_is_local_file", {S("")}).num(), 0);
    EXPECT_FALSE(shim("pellib:Pellib_host_id").text().empty());
    // 2 is ENOENT on Linux; the texts compared here are those of glibc.
    EXPECT_EQ(shim("pellib:Pellib_get_errtxt", {I(2)}).text(), "No such file or directory");
    EXPECT_EQ(shim("pellib:Pellib_get_errtxt", {I(99999)}).text(), "Success");  // errno 0
    setenv("VRX_PLF_DEMO", "/opt/x", 1);
    // The variable is replaced inside the path and the rest, "/y", is kept.
    EXPECT_EQ(shim("pellib:Pellib_mapfilename", {S("$VRX_PLF_DEMO/y")}).text(), "/opt/x/y");
    unsetenv("VRX_PLF_DEMO");
}

TEST(PellibSigned, KeysAreNeverTraced) {
    for (const char* t :
         {"pellib:Pellib_create_signed_message", "pellib:Pellib_read_signed_message"}) {
        // The flag is read from the call table's entry, so neither row is run and no key is
        // needed.
        const CCALL_ENTRY* e = ccall_find(t);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->flags & CCF_NOTRACE) << t;
    }
}

// Through a script's CCALL: the errno a call leaves, the object set and the
// function form.
class PellibScript : public cctest::CcallTest {
  protected:
    void SetUp() override {
        CcallTest::SetUp();
        pellib_files_reset_for_tests();
    }
    void TearDown() override {
        CcallTest::TearDown();
        pellib_files_reset_for_tests();
    }
    // errno_after and errtxt_after first make a file_mtime call and then, within the same script
    // function, ask what errno it left; errtxt_after passes 0 to mean that errno instead of a
    // number of its own. f is there to be described: its two parameters and its result make up the
    // form that the tests expect.
    void load_probe() {
        load_text("probe",
                  ".module probe\n"
                  ".func f(n: integer, s: string) : string\n"
                  "    FRET FRM s\n"
                  ".endfunc\n"
                  ".func errno_after(p: string) : integer\n"
                  "    PUSH FRM p\n"
                  "    PCCALL.1 SEG pellib:Pellib_file_mtime -> integer\n"
                  "    CCALL.0 SEG pellib:Pellib_get_errno -> integer\n"
                  "    FRET STK 0\n"
                  ".endfunc\n"
                  ".func errtxt_after(p: string) : string\n"
                  "    PUSH FRM p\n"
                  "    PCCALL.1 SEG pellib:Pellib_file_mtime -> integer\n"
                  "    PUSH IMM integer 0\n"
                  "    CCALL.1 SEG pellib:Pellib_get_errtxt -> string\n"
                  "    FRET STK 0\n"
                  ".endfunc\n"
                  ".func form(m: string, fn: string) : string\n"
                  "    PUSH FRM m\n"
                  "    PUSH FRM fn\n"
                  "    CCALL.2 SEG pellib:Pellib_function_form -> string\n"
                  "    FRET STK 0\n"
                  ".endfunc\n");
    }
    // Every argument is pushed as a string, in order, so this suits only functions whose
    // parameters are all strings; f, which takes an integer first, is not among them. The argument
    // block is freed whether or not the call succeeded.
    bool call_s(const char* fn, const std::vector<std::string>& args) {
        PELARGS* a = interp_new_args(MTXID_BAD);
        for (const std::string& s : args) interp_push_string(a, s.c_str());
        const bool ok = call("probe", fn, a);
        interp_free_args(a);
        return ok;
    }
};

TEST_F(PellibScript, ErrnoOfTheLastCall) {
    load_probe();
    ASSERT_TRUE(call_s("errno_after", {"/nonexistent/vrx/x"})) << top_text();
    // The path does not exist, so file_mtime leaves ENOENT, which is 2.
    EXPECT_EQ(res_.ptrval.ival, 2);
    ASSERT_TRUE(call_s("errtxt_after", {"/nonexistent/vrx/x"})) << top_text();
    EXPECT_EQ(text(res_), "No such file or directory");
}

TEST_F(PellibScript, FunctionFormsAndTheObjectSet) {
    load_probe();
    ASSERT_TRUE(call_s("form", {"probe", "f"})) << top_text();
    // The result type comes first, then the parameter types in order, without their names.
    EXPECT_EQ(text(res_), "string(integer,string)");
    // An unknown function or module is no error to the script: the call succeeds and the form is
    // empty.
    ASSERT_TRUE(call_s("form", {"probe", "nothere"})) << top_text();
    EXPECT_EQ(text(res_), "");
    ASSERT_TRUE(call_s("form", {"nomod", "f"})) << top_text();
    EXPECT_EQ(text(res_), "");

    EXPECT_EQ(shim("pellib:Pellib_have_module", {S("probe")}).num(), 1);
    EXPECT_EQ(shim("pellib:Pellib_have_module", {S("nomod")}).num(), 0);
    EXPECT_EQ(shim("pellib:Pellib_have_function", {S("probe"), S("f")}).num(), 1);
    EXPECT_EQ(shim("pellib:Pellib_have_function", {S("probe"), S("g")}).num(), 0);
    // With verbose on, asking about a function of an unknown module also prints a line to standard
    // error; the answer is still 0. It is turned off again below so that later calls stay quiet.
    shim("pellib:Pellib_set_verbose", {I(1)});
    testing::internal::CaptureStderr();
    EXPECT_EQ(shim("pellib:Pellib_have_function", {S("nomod"), S("f")}).num(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "getobjid returned OBJID_BAD\n");
    shim("pellib:Pellib_set_verbose", {I(0)});

    const auto mods = list_of(shim("pellib:Pellib_get_modules"));
    EXPECT_NE(std::find(mods.begin(), mods.end(), "probe"), mods.end());
    const auto libs = list_of(shim("pellib:Pellib_get_libraries"));
    // Guards the libs[0] below, whose path is taken from the list because the test does not know
    // it otherwise.
    ASSERT_EQ(libs.size(), 1u);
    EXPECT_EQ(shim("pellib:Pellib_have_library", {S(libs[0].c_str())}).num(), 1);
    EXPECT_EQ(shim("pellib:Pellib_have_library", {S("/no/lib.a")}).num(), 0);
}

TEST_F(PellibScript, AddLibraryMakesThePathAbsolute) {
    load_probe();
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/vrxplXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    const std::string dir = t;
    std::string diag;
    ASSERT_TRUE(vrxtest::pel_assemble_text(
        ".module added\n.func g() : integer\n    FRET IMM integer 7\n.endfunc\n", dir + "/added.a",
        &diag))
        << diag;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The bare name "added.a" can be found only from its own directory. The test changes back
    // before it looks the library up, so the match on the full path shows that the name was made
    // absolute when it was added.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(shim("pellib:Pellib_add_slib", {S("added.a")}).num(), 1);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(shim("pellib:Pellib_have_module", {S("added")}).num(), 1);
    EXPECT_EQ(shim("pellib:Pellib_have_library", {S((dir + "/added.a").c_str())}).num(), 1);
    // An empty name is refused with 0.
    EXPECT_EQ(shim("pellib:Pellib_add_qvlib", {S("")}).num(), 0);
    // The archive goes first, since rmdir removes only an empty directory.
    unlink((dir + "/added.a").c_str());
    rmdir(dir.c_str());
}

}  // namespace
