// The refusals, targets, hostile packs, failing pipelines, overwrite and
// nocreate, and the locks of dump, pack, backup, load, unpack and copy,
// through the built vrxdb (backup's check seam in-process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "foundation/os/msg.h"
#include "rfc/services/prodadm.h"
#include "stvclient/stv.h"
#include "vrxdb/dump/dump_fixture.h"
#include "vrxdb/vrxdbba.h"

namespace {

using dump_fixture::DumpEnv;
using dump_fixture::exists;
using dump_fixture::Outcome;
using dump_fixture::tree;
using dump_fixture::vrxdb;
using vrxtest::prod_make_dirs;
using vrxtest::prod_read_file;
using vrxtest::prod_write_file;

// Every test runs with a fresh fixture object: SetUp builds an environment and one real source
// database A, and the bodies put packs, dumps and staging trees under root. Commands are judged
// from outside, by exit code, by text found in their error output and by what is left on disk and
// on the server.
class DumpPaths : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps googletest from running the test body, so the bodies use env_, A
    // and root without checking them. make_source answers with a string: empty means the database
    // was made, and anything else is printed as the reason.
    void SetUp() override {
        env_ = std::make_unique<DumpEnv>();
        ASSERT_TRUE(env_->ready()) << env_->why();
        ASSERT_EQ(env_->make_source("A"), "");
        A = env_->dir("A");
        root = env_->dbs();
    }
    void TearDown() override { env_.reset(); }
    // Gives the path that belongs to a database name without promising that it exists; the refusal
    // cases use it for names such as none and 9db that are never created.
    std::string dir(const char* n) const { return env_->dir(n); }
    // A database directory that passes nothing but the file checks.
    std::string fake(const char* name, const std::string& info) {
        // The info text is written as given, so the caller chooses which check will refuse the
        // directory. Only files are made: fake("old", ...) writes old@ and the server name to
        // stolvardb, but no server database old exists behind it.
        const std::string d = dir(name);
        prod_make_dirs(d + "/db");
        prod_write_file(d + "/db/DBINFO", info);
        prod_write_file(d + "/db/stolvardb", std::string(name) + "@" + env_->server() + "\n");
        return d;
    }
    // Packs the tree `from` (its members as named) through the real tools.
    std::string make_pack(const std::string& from, const std::vector<std::string>& tar_words,
                          const char* name) {
        const std::string out = root + "/" + name;
        // Four fixed paths come in as $1 to $4 and are then shifted away, leaving "$@" as exactly
        // tar_words. Nothing is pasted into the script text, so a path with spaces or a rename
        // rule for tar stays one word. The status checked below is that of the pipeline's last
        // command, the zip tool.
        std::string script =
            "set -e; tar=\"$1\"; zip=\"$2\"; out=\"$3\"; dir=\"$4\"; shift 4; "
            "\"$tar\" cf - -C \"$dir\" \"$@\" | \"$zip\" -6 > \"$out\"";
        // The word sh after the script fills $0, which makes bsdtar $1 and from $4. Since from
        // goes to tar's -C, member names in tar_words are relative to it.
        std::vector<std::string> argv = {
            "/bin/sh", "-c", script, "sh", env_->util("bsdtar"), env_->util("vrx_zip"), out, from};
        // These must stay last, behind the four paths that the script shifts off. Options and
        // member names share one list and keep their order.
        argv.insert(argv.end(), tar_words.begin(), tar_words.end());
        const vrxtest::ProdRun r = vrxtest::prod_run(argv);
        // A function that returns a value cannot use ASSERT, so a failure is recorded here and the
        // caller still gets the path.
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    }

    std::unique_ptr<DumpEnv> env_;
    // Tests that compare tree(root) need everything they plant under root in place before the
    // first snapshot.
    std::string A, root;
};

// Two rounds of refusals: first bad paths, names and versions while the stored administrator may
// run commands, then a stored administrator who is somebody else. The second round comes last
// because the changed name stays in force for the rest of the test.
TEST_F(DumpPaths, RefusalsWriteNothing) {
    // The database kind is accepted here, so the version alone makes pack refuse it. The directory
    // serves again below as a copy destination that already exists. Its opposite is ora in the
    // table, with the right version but Stolvar in a spelling that must not match.
    const std::string old = fake("old", "VERSION=4.0\nPLATFORM=WINDOWS_NT\nDATABASE=stolvar\n");
    // This directory exists but has no db inside, so the message must name nodb/db; for the path
    // none, which is absent altogether, it names the path itself.
    const std::string nodb = dir("nodb");
    prod_make_dirs(nodb);
    const std::string dmp = root + "/a.dmp";
    // An empty file is enough, as it only has to exist: the refusals expected with it concern the
    // target or the user, not the contents.
    prod_write_file(dmp, "");
    // Gives A an 8.3 name limit for the copy cases. The name abcdefghij has 10 characters and
    // breaks the 8 allowed, while my-db has only 5 and must be refused for its hyphen instead.
    prod_write_file(A + "/db/dbmode.inf", "FILELIMIT=8.3\nCASE=LOWER\n");
    // The message is searched for inside the error output, so other lines may stand around it.
    struct Case {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"dump", dir("A\xc3\xa9")}, "Please ensure that you enter ASCII characters only.\n"},
        {{"pack", dir("none")}, "Database path " + dir("none") + " does not exist\n"},
        {{"dump", nodb}, "Database path " + nodb + "/db does not exist\n"},
        {{"pack", old}, "Incompatible database version: 4.0\n  Expected version: 5.0.1\n"},
        {{"dump", fake("ora", "VERSION=5.0.1\nPLATFORM=WINDOWS_NT\nDATABASE=Stolvar\n")},
         "Unrecognized database Stolvar, cannot dump\n"},
        {{"load", dmp, "/t", A}, "Database path already exists: " + A + ".\n"},
        {{"load", dmp, "/t", "rel"}, "Path specified for database is not a UNC path: rel\n"},
        {{"load", root + "/none.dmp", "/t", dir("L")},
         "Dumpfile does not exist: " + root + "/none.dmp.\n"},
        {{"unpack", root + "/none.vpk", "/t", dir("L")},
         "Packfile does not exist: " + root + "/none.vpk.\n"},
        {{"unpack", dmp, "/t", dir("9db")}, "The name '9db' is not a valid database name.\n"},
        {{"load", dmp, "/t", dir("L"), "/overwrite"},
         "Database path does not exists: " + dir("L") + ".\n"},
        {{"copy", A, old}, "Destination database path already exists: " + old + ".\n"},
        {{"copy", A, dir("my-db")}, "The name 'my-db' is not a valid database name.\n"},
        {{"copy", A, "rel"}, "Path specified for destination database is not a UNC path: rel\n"},
        {{"copy", A, dir("abcdefghij")},
         "Destination database name abcdefghij does not conform to 8.3 file name format.\n"},
    };
    // Has to follow the table, because building the table also creates the fake database ora. A
    // snapshot taken earlier would differ from every later one.
    const std::string before = tree(root);
    for (const Case& c : cases) {
        const Outcome r = vrxdb(c.words);
        EXPECT_EQ(r.code, 1) << c.words[0] << " " << c.words[1];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.words[0] << ": " << r.err;
        // Comparing after each case, not once at the end, pins a stray file on the command that
        // left it.
        EXPECT_EQ(tree(root), before) << c.words[0] << " " << c.words[1];
    }
    // Another user is refused before anything happens.
    ASSERT_EQ(prodadm_SaveAdminInfo("", "nobody-else", "pw"), 1);
    prodadm_FreeAdminInfo();
    for (const char* word : {"dump", "pack", "copy"}) {
        // The copy command takes its destination as a second plain path, dump and pack take theirs
        // after /t. One side of the comparison is a std::string because two const char* would
        // compare addresses, not text.
        const Outcome r = word == std::string("copy") ? vrxdb({word, A, dir("X")})
                                                      : vrxdb({word, A, "/t", root + "/x"});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(std::string("Must be CM Administrator to ") + word + " a database.\n"),
                  std::string::npos)
            << r.err;
    }
    // The dumpfile exists and the target is free, so none of the path refusals from the table can
    // answer in place of the user check.
    const Outcome r = vrxdb({"load", dmp, "/t", dir("L")});
    EXPECT_NE(r.err.find("Must be CM Administrator to load a database.\n"), std::string::npos);
    // One comparison covers the dump, pack, copy and load refused since the administrator was
    // changed.
    EXPECT_EQ(tree(root), before);
}

// The steps build on each other: the dump that succeeds here becomes the content that the
// read-only case must find unchanged, and the cases that depend on permissions come last because
// root cannot run them.
TEST_F(DumpPaths, Targets) {
    // A missing parent.
    Outcome r = vrxdb({"dump", A, "/t", root + "/no/a.dmp"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Parent dumpfile directory does not exist: " + root + "/no.\n"),
              std::string::npos)
        << r.err;
    r = vrxdb({"pack", A, "/t", root + "/no/a.vpk"});
    EXPECT_NE(r.err.find("Parent packfile directory does not exist: " + root + "/no.\n"),
              std::string::npos)
        << r.err;
    // An existing file is replaced on success; a directory target gets the
    // default name inside it.
    const std::string dmp = root + "/a.dmp";
    prod_write_file(dmp, "old\n");
    r = vrxdb({"dump", A, "/t", dmp});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("File " + dmp + " already exists.  It will be recreated.\n"),
              std::string::npos);
    const std::string text = prod_read_file(dmp);
    // The old content was 4 bytes, so more than 1000 shows that a real dump took its place. The
    // text is kept as the reference for the read-only case.
    EXPECT_GT(text.size(), 1000u);
    prod_make_dirs(root + "/out");
    r = vrxdb({"pack", A, "/t", root + "/out"});
    ASSERT_EQ(r.code, 0) << r.err;
    // With a directory as target the file is named after the database, so A gives A.vpk.
    EXPECT_TRUE(exists(root + "/out/A.vpk"));
    EXPECT_TRUE(dump_fixture::private_folders(root + "/out").empty());
    // Permission bits do not stop root. GTEST_SKIP returns from the body at this point, after the
    // checks above have already run and counted.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads and writes any file: the refusals below need a plain user";
    }
    // A read-only target is refused and kept.
    chmod(dmp.c_str(), 0444);
    r = vrxdb({"dump", A, "/t", dmp});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(
        r.err.find("A file or directory named " + dmp + " already exists and is not writeable.\n"),
        std::string::npos);
    // Comparing the whole text, not just the file's presence, shows that the refusal came before
    // the target was opened for writing and emptied.
    EXPECT_EQ(prod_read_file(dmp), text);
    // An unreadable entry fails the pack and leaves no private folder.
    chmod((A + "/etc").c_str(), 0);
    r = vrxdb({"pack", A, "/t", root + "/u.vpk"});
    // The mode is put back right after the run, before any check, so that later cleanup can enter
    // the directory whatever the checks find.
    chmod((A + "/etc").c_str(), 0755);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Cannot read '" + A + "/etc'\n." + A + "/etc cannot be added to pack"),
              std::string::npos)
        << r.err;
    // Neither a partial pack under the final name nor a working folder beside it may remain.
    EXPECT_FALSE(exists(root + "/u.vpk"));
    EXPECT_TRUE(dump_fixture::private_folders(root).empty());
}

// A case may end in either of two ways. If unpack refuses the pack, the target directory and the
// server database must both be gone; if it accepts, the hostile member must have had no effect on
// the new database. Under both outcomes nothing may appear outside the target.
TEST_F(DumpPaths, HostilePacksStayInside) {
    const std::string vpk = root + "/a.vpk";
    ASSERT_EQ(vrxdb({"pack", A, "/t", vpk}).code, 0);
    // The good pack's members, to which each case adds one hostile member.
    const std::string S = root + "/stage";
    prod_make_dirs(S);
    {
        // A pack is a compressed tar stream, so it is expanded from standard input to standard
        // output, saved as a plain tar and extracted into the stage. The cases then repack chosen
        // members from there.
        const std::string tarfile = root + "/a.tar";
        vrxtest::ProdRun u = vrxtest::prod_run({env_->util("vrx_unzip")}, prod_read_file(vpk));
        prod_write_file(tarfile, u.out);
        ASSERT_EQ(vrxtest::prod_run({env_->util("bsdtar"), "xf", tarfile, "-C", S}).status, 0);
    }
    // One harmless file serves several cases; tar renames it while packing, so the dangerous name
    // exists only inside the archive.
    prod_write_file(S + "/evil", "evil\n");
    // These three files belong to the names case. They claim that the database is A, that it lives
    // at A's path and that it is locked; an unpack that believed them would end up working on A.
    prod_write_file(S + "/db/stolvardb", "A@" + env_->server() + "\n");
    prod_write_file(S + "/db/DBINFO", "VERSION=5.0.1\nDBPATH=" + A + "\n");
    prod_write_file(S + "/db/DBLOCK", "");
    prod_write_file(S + "/suid", "x\n", 0755);
    // Set after the write, since writing to a file can clear its setuid bit.
    chmod((S + "/suid").c_str(), 04755);
    // In the throughlink case this link is stored first and evil is stored as lnk/vrxdb-link-x, so
    // an extraction that followed the link would write into /tmp.
    symlink("/tmp", (S + "/lnk").c_str());
    // Enough of a real pack for the load to be reached. They are added behind the hostile words,
    // so the hostile member comes earlier in the archive.
    const std::vector<std::string> good = {"db/dbmode.inf", "DBdump.Z", "lib"};
    // The words are tar options followed by members. The rule ,^evil$,../x, uses commas as
    // separators because the new name holds a slash, and it stores evil as ../x; the anchors keep
    // it off every other member. With -P, bsdtar keeps a leading slash that it would otherwise
    // strip.
    struct Case {
        const char* name;
        std::vector<std::string> words;
    } cases[] = {
        {"dotdot", {"-s", ",^evil$,../x,", "evil"}},
        {"abs", {"-P", "-s", ",^evil$,/tmp/vrxdb-abs-x,", "evil"}},
        {"throughlink", {"lnk", "-s", ",^evil$,lnk/vrxdb-link-x,", "evil"}},
        {"etcname", {"-P", "-s", ",^evil$,/etc/hostname,", "evil"}},
        {"suid", {"suid"}},
        {"names", {"db/stolvardb", "db/DBINFO", "db/DBLOCK"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        words.insert(words.end(), good.begin(), good.end());
        const std::string pack = make_pack(S, words, (std::string(c.name) + ".vpk").c_str());
        const std::string target = dir((std::string("H") + c.name).c_str());
        const Outcome r = vrxdb({"unpack", pack, "/t", target});
        // The three outside places are checked before looking at the exit code, because a refused
        // pack may not leave files there either.
        EXPECT_FALSE(exists(root + "/x")) << c.name;
        EXPECT_FALSE(exists("/tmp/vrxdb-abs-x")) << c.name;
        EXPECT_FALSE(exists("/tmp/vrxdb-link-x")) << c.name;
        if (r.code != 0) {
            EXPECT_FALSE(exists(target)) << c.name << r.err;
            EXPECT_FALSE(env_->server_has(std::string("H") + c.name)) << c.name;
            // The checks that follow read files inside the target, which a refused pack does not
            // have.
            continue;
        }
        // The file must be written from the target, not taken from the pack: in the names case it
        // has to start with Hnames@ although the packed copy says A@.
        EXPECT_EQ(prod_read_file(target + "/db/stolvardb"),
                  std::string("H") + c.name + "@" + env_->server() + "\nturbo\ntwsoctcp\n")
            << c.name;
        EXPECT_NE(prod_read_file(target + "/db/DBINFO").find("DBPATH=" + target + "\n"),
                  std::string::npos)
            << c.name;
        // A lock file carried in the pack must not leave the new database locked.
        EXPECT_FALSE(exists(target + "/db/DBLOCK")) << c.name;
        struct stat st {};
        // Only the suid case packs this member, and unpack may drop it, so its absence is fine.
        // Using lstat looks at the entry itself and does not follow a link.
        if (lstat((target + "/suid").c_str(), &st) == 0) {
            // The mask 07000 covers setuid, setgid and sticky. The packed mode 04755 would leave
            // 04000 here, while 0755 leaves 0.
            EXPECT_EQ(st.st_mode & 07000, 0u) << c.name;
            EXPECT_EQ(st.st_uid, geteuid()) << c.name;
        }
    }
    // A is untouched by all of it.
    EXPECT_EQ(prod_read_file(A + "/db/stolvardb").rfind("A@", 0), 0u);
    // The names case is the risk here: cleaning up by the packed stolvardb would drop A's server
    // database, not the new one.
    EXPECT_TRUE(env_->server_has("A"));
}

// Each step breaks another part of the chain: extraction, load, output and archiver. The archiver
// comes last because replacing it leaves no working bsdtar for the steps before it.
TEST_F(DumpPaths, FailingPipelines) {
    const std::string vpk = root + "/a.vpk";
    ASSERT_EQ(vrxdb({"pack", A, "/t", vpk}).code, 0);
    const std::string good = prod_read_file(vpk);
    // A cut pack and a pack whose DBdump.Z is cut.
    prod_write_file(root + "/cut.vpk", good.substr(0, good.size() / 2));
    Outcome r = vrxdb({"unpack", root + "/cut.vpk", "/t", dir("K1")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Cannot extract pack file " + root + "/cut.vpk\n"), std::string::npos)
        << r.err;
    // A failed unpack takes back what it had begun, both the directory and the server database, so
    // the same name can be used again.
    EXPECT_FALSE(exists(dir("K1")));
    EXPECT_FALSE(env_->server_has("K1"));
    {
        const std::string S = root + "/stage";
        prod_make_dirs(S);
        prod_write_file(root + "/a.tar", vrxtest::prod_run({env_->util("vrx_unzip")}, good).out);
        ASSERT_EQ(vrxtest::prod_run({env_->util("bsdtar"), "xf", root + "/a.tar", "-C", S}).status,
                  0);
        // Halving the inner file and packing it again gives an archive that is whole on the
        // outside. Extraction succeeds and the failure appears only in the load, which is why
        // another message is expected than for cut.vpk.
        const std::string z = prod_read_file(S + "/DBdump.Z");
        prod_write_file(S + "/DBdump.Z", z.substr(0, z.size() / 2));
        make_pack(S, {"db/dbmode.inf", "DBdump.Z"}, "cutz.vpk");
    }
    r = vrxdb({"unpack", root + "/cutz.vpk", "/t", dir("K2")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Cannot load database.\n"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir("K2")));
    EXPECT_FALSE(env_->server_has("K2"));
    // Standard output on a full device.
    {
        // Opening /dev/full succeeds, but each write to it fails for lack of space, so pack meets
        // the error only while producing output.
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        r = vrxdb({"pack", A, "/t", "-"}, -1, full);
        close(full);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("failed during vrxdb pack.\n"), std::string::npos) << r.err;
    }
    // An archiver that fails in pack's second step.
    const std::string tar = env_->util("bsdtar");
    const std::string real = prod_read_file(tar);
    // Removing the name first gives the script a file of its own; writing in place would change
    // whatever file a link of that name leads to.
    unlink(tar.c_str());
    // The script sends nothing and exits 1. The zip tool then sees only empty input and may well
    // succeed, so pack has to look at the archiver's status too.
    prod_write_file(tar, "#!/bin/sh\ncat /dev/null\nexit 1\n", 0755);
    // Known old content shows that an existing pack is replaced only after success.
    prod_write_file(vpk, "older\n");
    r = vrxdb({"pack", A, "/t", vpk});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(tar + " or " + env_->util("vrx_zip") + " failed during vrxdb pack.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(prod_read_file(vpk), "older\n");
    EXPECT_TRUE(dump_fixture::private_folders(root).empty());
    // The dump made in pack's first step must not stay behind in the source database when the
    // second step fails.
    EXPECT_FALSE(exists(A + "/DBdump.Z"));
}

TEST_F(DumpPaths, OverwriteAndNocreate) {
    const std::string dmp = root + "/a.dmp";
    // Both loads below read this dump, so their failures cannot come from a bad dumpfile.
    ASSERT_EQ(vrxdb({"dump", A, "/t", dmp}).code, 0);
    // A failing unpack /overwrite keeps the directory and its other files.
    const std::string R = dir("R");
    prod_make_dirs(R);
    // An unrelated file stands for what the user already had in the directory; cleanup after the
    // failure may not remove it.
    prod_write_file(R + "/keep", "mine\n");
    prod_write_file(root + "/bad.vpk", "not a pack\n");
    Outcome r = vrxdb({"unpack", root + "/bad.vpk", "/t", R, "/overwrite"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(prod_read_file(R + "/keep"), "mine\n");
    EXPECT_FALSE(env_->server_has("R"));
    // load /overwrite onto a directory whose server database exists keeps it.
    r = vrxdb({"load", dmp, "/t", A, "/overwrite"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(env_->server_has("A"));
    // Existence alone would also hold for an emptied database, so the rows are counted as well.
    EXPECT_GT(env_->count("A", "compver"), 25);
    // nocreate into a database in use fails and removes nothing.
    ASSERT_EQ(vrxdb({"create", dir("N"), "/empty"}).code, 0);
    {
        // The shared connection is held by the test process itself while vrxdb runs as another
        // process, which is what makes N a database in use.
        ASSERT_TRUE(stv::connect("N@" + env_->server(), stv::Open::Shared));
        r = vrxdb({"load", dmp, "/t", dir("N"), "/nocreate"});
        // Disconnecting before the checks ends the session whatever they find.
        stv::disconnect();
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_TRUE(exists(dir("N") + "/db/DBINFO"));
        // After a failed nocreate the lock file is still there, whereas a successful one removes
        // it, as the next test shows.
        EXPECT_TRUE(exists(dir("N") + "/db/DBLOCK"));
        EXPECT_TRUE(env_->server_has("N"));
    }
}

TEST_F(DumpPaths, NocreateSuccessEndsUnprotected) {
    const std::string dmp = root + "/a.dmp";
    ASSERT_EQ(vrxdb({"dump", A, "/t", dmp}).code, 0);
    ASSERT_EQ(vrxdb({"create", dir("N"), "/empty"}).code, 0);
    const Outcome r = vrxdb({"load", dmp, "/t", dir("N"), "/nocreate"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(exists(dir("N") + "/db/DBLOCK"));
    // Dumping N again must give the first dump byte for byte. This checks the load and also means
    // that dump text may not depend on the database's name or path.
    EXPECT_EQ(vrxdb({"dump", dir("N"), "/t", "-"}).out, prod_read_file(dmp));
}

// Backup's check runs under the locks and a failing one still packs.
int g_check_calls = 0;
// The answer 0 counts as a failed check. It is given only for lock_flag 0, so a backup that passed
// another flag would get 1, and the message about the failed check would be missing.
int fake_check(const char*, int lock_flag) {
    ++g_check_calls;
    return lock_flag == 0 ? 0 : 1;
}

TEST_F(DumpPaths, BackupCheckUnderLocks) {
    // Backup runs inside the test process here, so its messages are captured directly and not read
    // from a child's output.
    vrxtest::ProdMsgCapture msgs;
    vrxdbba_set_check(fake_check);
    const std::string vpk = root + "/b.vpk";
    EXPECT_EQ(vrxdbba_backup(A.c_str(), vpk.c_str(), 6, 0, 0), 0);
    // The check is a setting for the whole process, so it is put back before anything else runs.
    vrxdbba_set_check(nullptr);
    EXPECT_EQ(g_check_calls, 1);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Could not check database " + A +
                                        ".  The backup will not complete successfully.\n"));
    // The pack is still written after the failed check, while the return value 0 reports the
    // backup as a whole as failed.
    EXPECT_TRUE(msgs.has(MSG_PLAIN, A + " is packed\n"));
    EXPECT_TRUE(exists(vpk));
    // /no_check packs under the locks and succeeds.
    EXPECT_EQ(vrxdbba_backup(A.c_str(), vpk.c_str(), 6, 1, 0), 1);
}

}  // namespace

namespace {

// A compver update from another process waits while pack holds its share
// locks (pack to "-" into a pipe nobody reads yet), then completes.
TEST_F(DumpPaths, WritersWaitForPack) {
    // One MiB of bytes that hardly compress. The pack must be larger than a pipe holds, otherwise
    // pack could finish and release its locks before the writer is looked at.
    std::string noise(1 << 20, '\0');
    // A fixed seed gives the same bytes in every run. Unsigned arithmetic wraps by definition, and
    // the top 8 bits are taken because the low bits of such a generator repeat quickly.
    uint32_t x = 12345;
    for (char& c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    prod_write_file(A + "/lib/noise.bin", noise);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const pid_t pack = dump_fixture::vrxdb_start({"pack", A, "/t", "-"}, -1, p[1], root + "/err");
    // The parent's copy of the write end has to go: while it is open, the read loop below would
    // never see end of file.
    close(p[1]);
    // The first bytes come from step two, after the dump is written.
    char first[1];
    ASSERT_EQ(read(p[0], first, 1), 1);
    const pid_t writer = fork();
    if (writer == 0) {
        // The child opens its own connection. The lock mode makes the update wait for pack's
        // locks; without it the update could fail at once on a locked row.
        const bool ok = stv::connect("A@" + env_->server(), stv::Open::Shared) &&
                        stv::execute_immediate("set lock mode to wait") &&
                        stv::execute_immediate("update compver set owner = 'zed' where id = 101");
        // Leaving through _exit keeps the child from running the parent's exit handlers and the
        // rest of the test.
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(writer, 0);
    int st = 0;
    // It cannot have finished: the locks are held until pack ends.
    EXPECT_EQ(waitpid(writer, &st, WNOHANG), 0);
    char chunk[65536];
    // Starts at 1 for the byte already read above.
    std::size_t total = 1;
    // Draining the pipe lets pack finish and give up its locks. It must come before both waits:
    // pack would stay blocked on a full pipe and the writer on pack.
    for (ssize_t n; (n = read(p[0], chunk, sizeof chunk)) > 0;)
        total += static_cast<std::size_t>(n);
    close(p[0]);
    EXPECT_EQ(dump_fixture::wait_group(pack), 0) << prod_read_file(root + "/err");
    // More than 524288 bytes shows that the noise file really went through the pipe.
    EXPECT_GT(total, noise.size() / 2);
    ASSERT_EQ(waitpid(writer, &st, 0), writer);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // A new connection sees the value only if the writer's update was committed.
    ASSERT_TRUE(stv::connect("A@" + env_->server(), stv::Open::Shared));
    stv::Row row;
    ASSERT_TRUE(stv::select_one("select owner from compver where id = 101", {}, row));
    EXPECT_EQ(std::string(row.bytes(0)), "zed");
    stv::disconnect();
}

}  // namespace
