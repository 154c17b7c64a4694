// Kills in the middle of a table repair, through the real programs: the
// table tool killed at each cue line it prints with -v, and vrxdb itself
// killed while the tool runs. The tool works in one transaction, so the
// rows, ids and indexes stay as they were, no work table is left, and a
// re-run repairs and checks clean.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/dbutil_fixture.h"
#include "fixtures/prod_fixture.h"
#include "vrxdb/check/check_fixture.h"

namespace {

using check_fixture::CheckEnv;
using check_fixture::sql_on_file;
using check_fixture::vrxdb;

bool exists(const std::string& p) {
    struct stat sb {};
    return lstat(p.c_str(), &sb) == 0;
}

std::string query(const std::string& file, const std::string& sql) {
    std::string out;
    EXPECT_TRUE(sql_on_file(file, sql, &out)) << sql;
    return out;
}

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class RepairKill : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = std::make_unique<CheckEnv>();
        ASSERT_TRUE(env_->ready()) << env_->why();
        dir_ = env_->dir().dbs() + "/A";
        file_ = env_->dir().dbu().db_file("a");
        const vrxtest::ProdRun r = vrxdb({"create", dir_});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Some 50,000 versions, so that the copy takes a while.
        ASSERT_TRUE(sql_on_file(
            file_,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
            "INSERT INTO compver (name, status, create_time, modify_time, owner, is_asm, is_model, "
            "subsystem, cvtype, version, is_product, ui_info, release, has_cvtype, has_model, "
            "has_super_type, acc_key_0, acc_key_1, acc_key_2, acc_key_3, acc_key_4, acc_key_5, "
            "acc_key_6, acc_key_7, acc_key_8, acc_key_9) "
            "SELECT 'n' || i, c.status, c.create_time, c.modify_time, c.owner, c.is_asm, "
            "c.is_model, c.subsystem, c.cvtype, c.version, c.is_product, c.ui_info, c.release, "
            "c.has_cvtype, c.has_model, c.has_super_type, c.acc_key_0, c.acc_key_1, c.acc_key_2, "
            "c.acc_key_3, c.acc_key_4, c.acc_key_5, c.acc_key_6, c.acc_key_7, c.acc_key_8, "
            "c.acc_key_9 "
            "FROM n, (SELECT * FROM compver WHERE has_model IS NOT NULL ORDER BY id DESC LIMIT "
            "1) AS c"));
        rows_ = state();
    }
    void TearDown() override { env_.reset(); }

    // The rows, the next serial and the indexes of compver, and the work table.
    std::string state() {
        return query(file_,
                     "SELECT (SELECT count(*) || ':' || sum(id) || ':' || total(length(name)) "
                     "FROM compver) || '|' || (SELECT group_concat(sql, ';') FROM (SELECT sql "
                     "FROM sqlite_schema WHERE tbl_name = 'compver' AND type = 'index' AND sql "
                     "IS NOT NULL ORDER BY name)) || '|' || (SELECT count(*) FROM sqlite_schema "
                     "WHERE name = 'newcompver')");
    }
    // The table tool behind a watcher that kills it (or, with parent, vrxdb)
    // at the first line holding the cue, and writes "done" into the fifo
    // when the tool has ended.
    void watch(const std::string& cue, bool parent, const std::string& fifo) {
        const std::string real = vrxtest::prod_build_path("bin/vrxdb_table_stv");
        const std::string pipe = env_->scratch() + "/tool.out";
        std::string body =
            "rm -f " + quote(pipe) + "; mkfifo " + quote(pipe) + "\n" + quote(real) + " \"$@\" > " +
            quote(pipe) + " 2>&1 &\npid=$!\n" + "vrxdb=$PPID\nkilled=0\n" +
            "while IFS= read -r line; do\n  printf '%s\\n' \"$line\"\n" + "  case \"$line\" in *" +
            quote(cue) + "*)\n" + "    if [ $killed = 0 ]; then killed=1; kill -9 " +
            (parent ? "$vrxdb" : "$pid") + "; fi;;\n  esac\ndone < " + quote(pipe) +
            "\nwait $pid\nrc=$?\n";
        if (!fifo.empty()) body += "echo done > " + quote(fifo) + "\n";
        body += "exit $rc\n";
        const std::string at = env_->dbutil() + "/vrxdb_table_stv";
        unlink(at.c_str());
        dbutil_fixture::write_script(at, body);
    }
    std::unique_ptr<CheckEnv> env_;
    std::string dir_, file_, rows_;
};

TEST_F(RepairKill, ToolKilledAtEachCue) {
    // The cues of a repair that runs through.
    vrxtest::ProdRun r = vrxdb({"repair", dir_, "/t", "compver", "/y"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(state(), rows_);
    std::vector<std::string> cues;
    std::size_t start = 0;
    while (start < r.out.size()) {
        std::size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        const std::string line = r.out.substr(start, end - start);
        if (line.find("Copying") != std::string::npos ||
            line.find("Renaming") != std::string::npos || line.find("ndex") != std::string::npos)
            cues.push_back(line.substr(0, 20));
        start = end + 1;
    }
    ASSERT_GE(cues.size(), 2u) << r.out;
    for (const std::string& cue : cues) {
        watch(cue, false, "");
        r = vrxdb({"repair", dir_, "/t", "compver", "/y"});
        if (r.status != 0) {
            EXPECT_NE(r.err.find("Could not repair database " + dir_ + ".\n"), std::string::npos)
                << cue << r.err;
        }
        EXPECT_FALSE(exists(dir_ + "/db/DBLOCK")) << cue;
        EXPECT_EQ(state(), rows_) << cue;
    }
    env_->link("vrxdb_table_stv", env_->dbutil(), "vrxdb_table_stv");
    r = vrxdb({"repair", dir_, "/t", "compver", "/y"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = vrxdb({"check", dir_});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(RepairKill, VrxdbKilledWhileTheToolRuns) {
    const std::string fifo = env_->scratch() + "/done";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    watch("Copying", true, fifo);
    // Open before the run, so that the watcher's write never waits for us.
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const vrxtest::ProdRun r = vrxdb({"repair", dir_, "/t", "compver", "/y"});
    EXPECT_NE(r.status, 0);
    // The tool went on to its end without vrxdb (the run's output stays
    // open until the watcher ends).
    fcntl(fd, F_SETFL, 0);
    char buf[8];
    EXPECT_GT(read(fd, buf, sizeof buf), 0);
    close(fd);
    EXPECT_TRUE(exists(dir_ + "/db/DBLOCK"));
    EXPECT_EQ(state(), rows_);
    // A re-run unprotects.
    env_->link("vrxdb_table_stv", env_->dbutil(), "vrxdb_table_stv");
    const vrxtest::ProdRun again = vrxdb({"repair", dir_, "/t", "compver", "/y"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_FALSE(exists(dir_ + "/db/DBLOCK"));
}

}  // namespace
