// Component-version queries: the pattern text builder, MATCHES through the
// client, traversal slots, the deadlock fallback to dirty read, statements
// that are too long to remember, the script's query text with its
// read-only check, loading ids into the cache, distinct lists, instance
// numbers and the browse query.
#include <algorithm>

#include "db/dbi/db_compver.h"
#include "db/dbi/db_compver_query.h"
#include "db/dbi/dbs.h"
#include "fixtures/bind_fixture.h"
#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"
#include "foundation/os/string.h"
#include "stvclient/stv.h"

namespace {

using stv::testing::Fault;
using stv::testing::Op;

// Runs component-version queries against a real store, from the text built out of four patterns to
// the ids and cached records that come back. A pattern query becomes a text with '?' marks and a
// list of values, is opened as a cursor, and leaves the records it read in the cache. Script texts
// take another way in and must first pass a check that they are one read-only select. The tests
// look at the statement log, the message stack and the cache together, since an empty result alone
// does not tell no match from a refusal. Lists are sorted before comparing because row order is
// not part of the contract.
class Query : public bind_fixture::BindTest {
  protected:
    // Each object is created and committed in its own work. EXPECT is used because the function
    // returns a value, which the ASSERT macros do not allow.
    CVID make(std::string_view subsystem, std::string_view cvtype, std::string_view name,
              std::string_view version = "1", std::string_view owner = "alice",
              std::string_view status = "225") {
        begin();
        const CVID id = dbcv_create(subsystem, cvtype, name, version, owner, status, 1000, 0, 0, 0,
                                    0, 0, nullptr);
        EXPECT_NE(id, 0) << name;
        commit();
        return id;
    }
    // Tests compare the result with ids in the order they were created, which relies on later
    // objects getting higher ids.
    std::vector<int32_t> sorted(const int32_t* list) {
        std::vector<int32_t> v = ids(list);
        std::sort(v.begin(), v.end());
        return v;
    }
    std::vector<int32_t> by_name(const char* s, const char* t, const char* n, const char* v) {
        return sorted(dbcv_query_by_name(s, t, n, v, mtx_));
    }
};

TEST_F(Query, PatternTextBuilder) {
    // "*", "" and null each leave their column out of the text. A pattern with '*' or '?' uses
    // matches; anything else uses '=', so "a[bc]" is taken literally. Values are not written into
    // the text but listed in the order of their '?' marks: "QV" first, then "a[bc]".
    struct Case {
        const char *s, *t, *n, *v;
        const char* text;
        std::vector<std::string> values;
    } cases[] = {
        {"*", "*", "*", "*", " compver", {}},
        {"", "", "", "", " compver", {}},
        {nullptr, nullptr, nullptr, nullptr, " compver", {}},
        {"*", "*", "*", "1.*", " compver where version matches ?", {"1.*"}},
        {"QV", "*", "a[bc]", "*", " compver where subsystem = ? and name = ?", {"QV", "a[bc]"}},
        {"Q?",
         "file",
         "*",
         "",
         " compver where subsystem matches ? and cvtype = ?",
         {"Q?", "file"}},
        {"s",
         "t",
         "n",
         "v",
         " compver where subsystem = ? and cvtype = ? and name = ? and version = ?",
         {"s", "t", "n", "v"}},
    };
    for (const Case& c : cases) {
        const DbcvQueryText q = dbcv_query_text_by_name(c.s, c.t, c.n, c.v);
        EXPECT_EQ(q.text, c.text) << c.text;
        EXPECT_EQ(q.values, c.values) << c.text;
    }
}

TEST_F(Query, MatchesThroughTheClient) {
    const CVID alpha = make("sub", "file", "alpha");
    const CVID beta = make("sub", "file", "beta");
    const CVID bracket = make("sub", "file", "a[b]");
    const CVID star = make("sub", "file", "a*b");
    // The literal is split because a hex escape takes in every hex digit that follows: "\xa4bc"
    // would be read as one number, not as a byte followed by "bc".
    const CVID umlaut = make("sub", "file",
                             "\xc3\xa4"
                             "bc");
    const CVID dir = make("sub", "dir", "alpha");
    const CVID v2 = make("sub", "file", "alpha", "2.0");
    // The type and version columns narrow the name match. "a*" with type "file" leaves out the
    // directory named alpha, and version "?" matches "1" but not "2.0", which has three
    // characters.
    struct Case {
        const char* name;
        const char* type;
        const char* version;
        std::vector<CVID> want;
    } cases[] = {
        {"a*", "file", "*", {alpha, bracket, star, v2}},
        {"?eta", "*", "*", {beta}},
        {"[ab]l*", "*", "*", {alpha, dir, v2}},
        {"[^a]*", "file", "*", {beta, umlaut}},
        {"a[b]", "*", "*", {bracket}},  // no '*' or '?': compared with '='
        {"a\\*b", "*", "*", {star}},    // a quoted star
        {"?bc", "*", "*", {umlaut}},    // one UTF-8 character
        {"alpha", "*", "2.*", {v2}},
        {"alpha", "*", "?", {alpha, dir}},
    };
    for (const Case& c : cases) {
        std::vector<CVID> want = c.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(by_name("*", c.type, c.name, c.version), want) << c.name << " " << c.version;
    }
    // With no condition the query returns the seven objects made above, so nothing else is in the
    // table.
    EXPECT_EQ(by_name("*", "*", "*", "*").size(), 7u);
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(Query, NameAndVersionFollowTheCaseModeOnCopies) {
    const CVID a = make("sub", "file", "alpha", "v1");
    // In mode 2 an upper-case name and version find the lower-case object. The subsystem is not
    // folded, so "SUB" finds nothing, and in mode 1 the name is not folded either.
    String_SetCaseMode(2);
    std::string name = "ALPHA", version = "V1";
    EXPECT_EQ(ids(dbcv_query_by_name("sub", "file", name.c_str(), version.c_str(), mtx_)),
              (std::vector<CVID>{a}));
    // The folding must work on a copy: the caller's buffer keeps its capitals.
    EXPECT_EQ(name, "ALPHA");
    EXPECT_EQ(ids(dbcv_query_by_name("SUB", "file", "alpha", "v1", mtx_)).size(), 0u);
    String_SetCaseMode(1);
    EXPECT_EQ(ids(dbcv_query_by_name("sub", "file", "ALPHA", "v1", mtx_)).size(), 0u);
}

TEST_F(Query, QueryReadsFillTheCache) {
    const CVID a = make("sub", "file", "a");
    const CVID b = make("sub", "file", "b");
    // Creating the objects may have cached them, so the caches are emptied to make sure that the
    // records found below come from the query.
    dbs_clear_caches();
    EXPECT_EQ(by_name("sub", "file", "*", "*"), (std::vector<CVID>{a, b}));
    ASSERT_NE(dbcv_cache_lookup(a, 0), nullptr);
    EXPECT_STREQ(dbcv_cache_lookup(b, 0)->name, "b");
    // Read through the cache, no statement.
    clear_log();
    EXPECT_STREQ(dbcv_name(a), "a");
    EXPECT_TRUE(log().empty());

    dbs_clear_caches();
    // The list ends at the first 0. An empty list is a success, not an error.
    const CVID none[] = {0};
    EXPECT_EQ(dbcv_cache_cvs(none), 1);
    const CVID both[] = {a, b, 0};
    clear_log();
    EXPECT_EQ(dbcv_cache_cvs(both), 1);
    // Two ids are loaded by opening the cursor once, not once for each id.
    EXPECT_EQ(lines("OPEN cvinfoq_c").size(), 1u);
    EXPECT_NE(dbcv_cache_lookup(a, 0), nullptr);
    EXPECT_NE(dbcv_cache_lookup(b, 0), nullptr);
}

TEST_F(Query, TraversalSlots) {
    const CVID a = make("sub", "file", "a");
    const CVID b = make("sub", "file", "b");
    std::vector<int> slots;
    for (int k = 0; k < DBCV_MAX_TRAVERSALS; ++k) {
        const int slot = dbcv_trav_open("sub", "file", "*", "*", mtx_);
        // Slots are handed out from 0 upwards. When none is left the open returns -1 with message
        // 14609.
        ASSERT_EQ(slot, k);
        slots.push_back(slot);
    }
    EXPECT_EQ(dbcv_trav_open("sub", "file", "*", "*", mtx_), -1);
    EXPECT_EQ(drain(), (std::vector<int32_t>{14609}));

    std::vector<CVID> got;
    for (CVID id; (id = dbcv_trav_next(slots[3])) != 0;) got.push_back(id);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<CVID>{a, b}));
    // Reaching the end returns 0 without a message, while a closed slot returns 0 with 14600. A
    // caller can tell the two apart only by the message stack.
    EXPECT_TRUE(emi_empty(0));
    // The end closed the slot.
    EXPECT_EQ(dbcv_trav_next(slots[3]), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{14600}));
    EXPECT_EQ(dbcv_trav_open("*", "*", "b", "*", mtx_), 3);  // the freed slot
    EXPECT_EQ(dbcv_trav_next(3), b);

    EXPECT_EQ(dbcv_trav_close(slots[0]), 1);
    EXPECT_EQ(dbcv_trav_close(slots[0]), 0);
    for (int bad : {-1, 20, 1000}) {
        EXPECT_EQ(dbcv_trav_next(bad), 0);
        EXPECT_EQ(dbcv_trav_close(bad), 0);
    }
    // One message for the second close of slots[0], and two, from next and close, for each of the
    // three bad numbers: 1 + 3 * 2 = 7.
    EXPECT_EQ(drain(), (std::vector<int32_t>(7, 14600)));
}

TEST_F(Query, DeadlockAtOpenFallsBackToDirtyRead) {
    const CVID a = make("sub", "file", "a");
    const CVID b = make("sub", "file", "b");
    ASSERT_NE(dbcv_fetch_cvinfo(a), nullptr);  // a stale record of a
    // The direct update leaves the cached record of a with its old owner, so the query has to
    // replace a stale record as well as load b.
    ASSERT_TRUE(exec("update compver set owner = 'bob'"));
    // Makes the open of the query cursor fail with a deadlock, so the query has to go on at the
    // lower isolation level.
    stv::testing::inject(Fault{"cvinfoq_c", Op::Open, -243, -143, 0, 1});
    // Catches descriptor 2, where the deadlock report goes. The capture is finished before the
    // checks, so that their own output is not caught.
    vrx_test::StdCapture err(2);
    const std::vector<CVID> got = by_name("sub", "file", "*", "*");
    const std::string lines_out = err.finish();
    EXPECT_EQ(got, (std::vector<CVID>{a, b}));
    // The level changes from 0 to 1, as the report shows, and is still 1 after the query has
    // returned.
    EXPECT_EQ(dbs_get_iso_level(), 1);
    EXPECT_NE(lines_out.find("DEADLOCK dbcv_fetch_cvinfo_query: select unique compver.id"),
              std::string::npos)
        << lines_out;
    EXPECT_NE(lines_out.find("ISOLATION LEVEL=0\n"), std::string::npos);
    EXPECT_NE(lines_out.find("ISOLATION LEVEL=1\n"), std::string::npos);
    EXPECT_NE(lines_out.find("cvid=" + std::to_string(a) + "\n"), std::string::npos);
    EXPECT_NE(lines_out.find("cvid=" + std::to_string(b) + "\n"), std::string::npos);
    // Each id has its fresh record first.
    EXPECT_STREQ(dbcv_cache_lookup(a, 0)->owner, "bob");
    EXPECT_STREQ(dbcv_cache_lookup(b, 0)->owner, "bob");
    // The deadlock was overcome, so it shows in the report but leaves no message for the caller.
    EXPECT_TRUE(emi_empty(0));
    // One record per id: the scan invalidates each record it counts.
    for (CVID id : {a, b}) {
        int n = 0;
        while (CVINFO* r = dbcv_cache_lookup(id, 0)) {
            r->valid = 0;
            ++n;
        }
        EXPECT_EQ(n, 1) << id;
    }
}

TEST_F(Query, LongStatementsArePreparedOnEveryCall) {
    make("sub", "file", "a");
    // The ids come back although the text asks for x: the script supplies only what follows the
    // select list.
    const std::string shrt = "x from compver where name matches 'a*'";
    // The added conditions hold for each row, so length is the only difference. The text starts at
    // 38 characters and grows by 11 at a time; 90 additions give 1028, the first length not below
    // 1024.
    std::string lng = "x from compver where name matches 'a*'";
    while (lng.size() < 1024) lng += " and id > 0";
    clear_log();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(ids(dbcv_query_cvs(shrt.c_str())).size(), 1u);
    // The short text is remembered, so three calls share one PREPARE. The long one needs a PREPARE
    // for each call.
    EXPECT_EQ(lines("PREPARE cvinfoq_qid").size(), 1u);
    clear_log();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(ids(dbcv_query_cvs(lng.c_str())).size(), 1u);
    EXPECT_EQ(lines("PREPARE cvinfoq_qid").size(), 3u);
}

TEST_F(Query, ScriptTextsMustBeOneReadOnlySelect) {
    const CVID a = make("sub", "file", "apple");
    make("sub", "file", "pear");
    EXPECT_EQ(ids(dbcv_query_cvs("x from compver where name matches 'a*'")),
              (std::vector<CVID>{a}));
    EXPECT_TRUE(emi_empty(0));
    // These hold a second statement after ';', a select that writes into a temporary table, or no
    // table list at all. The one with a nested select shows that "into temp" is found behind a
    // subquery too.
    const char* refused[] = {
        "x from compver; delete from compver",
        "x from compver where 1 = 1; drop table compver",
        "x from compver into temp t1",
        "x from compver where id in (select id from compver) into temp t2",
        "no table list here",
    };
    for (const char* text : refused) {
        EXPECT_EQ(ids(dbcv_query_cvs(text)).size(), 0u) << text;
        // A message must be there before its text is read below. The drain at the end of the loop
        // keeps it from counting for the next text.
        ASSERT_FALSE(emi_empty(0)) << text;
        EXPECT_NE(std::string(emi_gettop(0)).find("dbcv_query_cvs"), std::string::npos)
            << emi_gettop(0);
        drain();
    }
    // Both objects are still there, so the delete in the first refused text was not run.
    EXPECT_EQ(scalar("select count(*) from compver"), 2);
    // A good text after a refused one is prepared afresh.
    EXPECT_EQ(ids(dbcv_query_cvs("x from compver where name = 'pear'")).size(), 1u);
}

TEST_F(Query, DistinctListsAndInstances) {
    make("sub", "project", "p1", "1", "alice", "10");
    make("sub", "project", "p1", "2", "bob", "10");
    make("sub", "project", "p2", "1", "bob", "20");
    make("sub", "file", "f", "3");
    auto set = [](char** l) {
        std::vector<std::string> v = strs(l);
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(set(dbcv_get_uniq_projnames(nullptr, nullptr)),
              (std::vector<std::string>{"p1", "p2"}));
    // A null and an empty filter both mean no condition: "bob" with "" finds his objects of either
    // status, while "10" leaves only p1.
    EXPECT_EQ(set(dbcv_get_uniq_projnames("bob", "")), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(set(dbcv_get_uniq_projnames("bob", "10")), (std::vector<std::string>{"p1"}));
    // The name p1 is stored twice with different versions, so the project list shows it once and
    // this list shows both versions.
    EXPECT_EQ(set(dbcv_get_uniq_versions(nullptr, "project", "p1", nullptr, nullptr)),
              (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(set(dbcv_get_uniq_versions("sub", "", "", "bob", "20")),
              (std::vector<std::string>{"1"}));
    EXPECT_EQ(set(dbcv_get_uniq_versions(nullptr, nullptr, nullptr, nullptr, nullptr)),
              (std::vector<std::string>{"1", "2", "3"}));

    // A number counts with or without the prefix: "v3" gives 3 and "12" gives 12. Text left over
    // after the number, a bare prefix, an empty string and a number too large for 32 bits are
    // passed over, so the result is 12.
    const char* subs[] = {"v3", "12", "v1a", "word", "v", "", "99999999999", nullptr};
    EXPECT_EQ(dbcv_max_instance_of(subs, "v"), 12);
    EXPECT_EQ(dbcv_max_instance_of(subs, nullptr), 12);
    for (const char* s : {"v3", "12", "v1a", "word"}) make(s, "inst", "i");
    make("77", "inst", "other");
    // Here the instance numbers come from the subsystems of the matching objects. Without a name
    // the object in subsystem "77" counts too, and no match at all gives 0.
    EXPECT_EQ(dbcv_get_max_instance("inst", "i", "v"), 12);
    EXPECT_EQ(dbcv_get_max_instance("inst", nullptr, "v"), 77);
    EXPECT_EQ(dbcv_get_max_instance("none", "i", "v"), 0);
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(Query, BrowseQueryStripsTheTypeFromTheName) {
    const CVID long_name = make("sub", "ptsT", "ptsT_first");
    const CVID short_name = make("sub", "ptsT", "pt");
    const CVID no_attr = make("sub", "ptsT", "ptsT_none");
    // The value is placed in the statement as it stands, so the caller passes an SQL literal:
    // 'hello' with its quotes, or NULL.
    auto attr = [&](CVID cv, const char* value) {
        ASSERT_TRUE(exec(std::string("insert into attrib (name, modify_time, textval, is_attr_of, "
                                     "has_attype) values ('label', 0, ") +
                         value + ", " + std::to_string(cv) + ", 0)"));
    };
    attr(long_name, "'hello'");
    attr(short_name, "NULL");
    (void)no_attr;
    std::vector<std::string> rows = strs(
        dbcv_pts_browse_query("select id from compver where cvtype = 'ptsT'", "ptsT", "label"));
    // Three strings for each object: id, name without the type, and attribute text. The object
    // without a label attribute gives no row, so two objects make six strings. The size is
    // asserted first because the lines below index up to 5.
    ASSERT_EQ(rows.size(), 6u);
    std::vector<std::vector<std::string>> triples = {{rows[0], rows[1], rows[2]},
                                                     {rows[3], rows[4], rows[5]}};
    std::sort(triples.begin(), triples.end());
    EXPECT_EQ(triples[0], (std::vector<std::string>{std::to_string(long_name), "_first", "hello"}));
    // "pt" is shorter than the type "ptsT", so nothing is left of the name, and a NULL attribute
    // text comes back as an empty string.
    EXPECT_EQ(triples[1], (std::vector<std::string>{std::to_string(short_name), "", ""}));
    EXPECT_EQ(dbcv_strip_cvtype("pt", "ptsT"), "");
    EXPECT_EQ(dbcv_strip_cvtype("ptsT", "ptsT"), "");
    EXPECT_EQ(dbcv_strip_cvtype("ptsTx", "ptsT"), "x");
    EXPECT_TRUE(emi_empty(0));

    // The subquery is refused unless the whole is one read-only select.
    EXPECT_EQ(strs(dbcv_pts_browse_query("select id from compver); delete from attrib where (1 = 1",
                                         "ptsT", "label"))
                  .size(),
              0u);
    EXPECT_FALSE(emi_empty(0));
    drain();
    EXPECT_EQ(scalar("select count(*) from attrib"), 2);
}

}  // namespace
