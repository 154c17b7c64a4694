// List fetches: empty results, growth, NULL columns, failures part-way
// (the cursor closed and the statement freed in the client), memory
// failures, long string lists, and the text-column copy.
#include <string>

#include "db/dbi/dbad.h"
#include "dbi_fixture.h"
#include "foundation/capture/std_capture.h"

namespace {

using stv::testing::Fault;
using stv::testing::Op;

// The tests fill relate or bsite, run a dbad fetch in the context mtx_, and check the list it
// returns. After failures they also check that the helper left no statement or cursor behind,
// since the helpers use fixed names and the next fetch needs them again.
class DbadFetch : public dbi_test::DbiTest {
  protected:
    // n relate rows, from_cv first..first+n-1 (NULL where null_every
    // divides it), the name "r<k>" padded to width characters.
    void add_rows(int n, int null_every = 0, size_t width = 0, int first = 1) {
        // One transaction holds all the rows. Every row has to_cv and create_time 0, so queries
        // can bind 0 to reach them all, and an order by create_time falls through to the next
        // column.
        ASSERT_TRUE(stv::begin_work());
        for (int k = first; k < first + n; ++k) {
            std::string name = "r" + std::to_string(k);
            if (name.size() < width) name.append(width - name.size(), 'x');
            const bool null = null_every > 0 && k % null_every == 0;
            const stv::In in[] = {
                null ? stv::In::null_of(stv::Type::Varchar) : stv::In::varchar(name),
                null ? stv::In::null_of(stv::Type::Integer) : stv::In::integer(k)};
            ASSERT_TRUE(stv::execute_static(
                "insert into relate (name, from_cv, to_cv, create_time) values (?, ?, 0, 0)", in));
        }
        ASSERT_TRUE(stv::commit_work());
    }
    // The list ends at the first 0, so a 0 among the ids would cut it short; add_rows numbers its
    // rows from 1 by default. A null list gives an empty vector.
    std::vector<int32_t> ids_of(const int32_t* list) {
        std::vector<int32_t> v;
        while (list && *list) v.push_back(*list++);
        return v;
    }
    // The client forgot the helper's statement and cursor.
    void expect_released(const char* stmt, const char* cursor) {
        // Both calls are meant to fail. UnknownObject shows that the name itself is gone, whereas
        // a cursor merely closed or a statement still prepared would give another result. Each
        // status is read before the next call replaces it.
        stv::Row row;
        EXPECT_FALSE(stv::fetch(cursor, row)) << cursor;
        EXPECT_EQ(stv::status().sqlcode, stv::code::UnknownObject);
        EXPECT_FALSE(stv::free_statement(stmt)) << stmt;
        EXPECT_EQ(stv::status().sqlcode, stv::code::UnknownObject);
    }
    // With equal create_time values this sorts by name as text, so r10 comes before r2. Tests that
    // compare ids in number order use a query of their own.
    static constexpr const char* kIds = "select from_cv from relate order by create_time, name";
    static constexpr const char* kNames =
        "select name from relate where to_cv = ? order by from_cv";
};

// An empty result is a list holding just its terminator, not a null pointer, so callers can loop
// over it without a check.
TEST_F(DbadFetch, NoRowsGiveTheTerminatorOnly) {
    int32_t* ids = dbad_fetch_entids(kIds, {}, mtx_);
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(ids[0], 0);
    const stv::In in[] = {stv::In::integer(0)};
    char** strs = dbad_fetch_strarr(kNames, in, mtx_);
    ASSERT_NE(strs, nullptr);
    EXPECT_EQ(strs[0], nullptr);
    EXPECT_TRUE(emi_empty(0));
    expect_released("qid", "entids_c");
    expect_released("qid_strarr", "strarr_c");
}

// The counts fit a start of 256 slots, one of them kept for the terminator, and growth by half to
// 384, 576 and 864. So 255 ids fit at once, 256 need one growth, 383 still fit in 384 slots, and
// 600 need the third growth.
TEST_F(DbadFetch, IdListsGrowByHalf) {
    struct Case {
        int rows;
        int grows;
    } cases[] = {{255, 0}, {256, 1}, {383, 1}, {384, 2}, {600, 3}};
    int done = 0;
    for (const Case& c : cases) {
        // Only the missing rows are added, numbered on from the last case, so the cases must stay
        // in rising order. The second case adds just row 256.
        add_rows(c.rows - done, 0, 0, done + 1);
        done = c.rows;
        dbi_state().fetch_grows = 0;
        int32_t* ids = dbad_fetch_entids("select from_cv from relate order by from_cv", {}, mtx_);
        ASSERT_NE(ids, nullptr);
        EXPECT_EQ(dbi_state().fetch_grows, c.grows) << c.rows;
        std::vector<int32_t> got = ids_of(ids);
        ASSERT_EQ(got.size(), static_cast<size_t>(c.rows));
        for (int k = 0; k < c.rows; ++k) ASSERT_EQ(got[static_cast<size_t>(k)], k + 1);
        EXPECT_EQ(ids[c.rows], 0);
        // Shrunk to the ids and the terminator: the block can be freed as ours.
        EXPECT_EQ(mtx_free(mtx_, ids), 1);
    }
}

TEST_F(DbadFetch, NullGivesMinusOneAndEmptyText) {
    // Rows 3 and 6 are NULL. Their values must not look like a terminator, which is why ids give
    // -1 and not 0, and names give an empty text and not a null pointer.
    add_rows(6, 3);
    int32_t* ids = dbad_fetch_entids("select from_cv from relate order by name", {}, mtx_);
    std::vector<int32_t> got = ids_of(ids);
    // Sorting takes the position of the NULL rows out of the comparison. The names below are
    // compared unsorted, with the NULL rows first as SQLite orders them.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int32_t>{-1, -1, 1, 2, 4, 5}));

    const stv::In in[] = {stv::In::integer(0)};
    char** strs =
        dbad_fetch_strarr("select name from relate where to_cv = ? order by name", in, mtx_);
    ASSERT_NE(strs, nullptr);
    std::vector<std::string> names;
    for (char** p = strs; *p; ++p) names.emplace_back(*p);
    EXPECT_EQ(names, (std::vector<std::string>{"", "", "r1", "r2", "r4", "r5"}));
}

TEST_F(DbadFetch, FailureMidListGivesAnEmptyListAndReleasesTheCursor) {
    add_rows(10);
    // Four fetches succeed and the fifth fails. The ids already read are dropped, so a caller sees
    // either the whole list or an empty one with a message on the stack.
    stv::testing::inject(Fault{"entids_c", Op::Fetch, -244, -107, 4, 1});
    int32_t* ids = dbad_fetch_entids(kIds, {}, mtx_);
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(drain(), std::vector<int32_t>{14515});
    expect_released("qid", "entids_c");

    stv::testing::inject(Fault{"strarr_c", Op::Fetch, -244, -143, 2, 1});
    const stv::In in[] = {stv::In::integer(0)};
    char** strs = dbad_fetch_strarr(kNames, in, mtx_);
    ASSERT_NE(strs, nullptr);
    EXPECT_EQ(strs[0], nullptr);
    EXPECT_EQ(std::string(emi_gettop(0)),
              "Database is busy. Please retry your operation (Function dbad_fetch_strarr).");
    EXPECT_EQ(drain(), std::vector<int32_t>{14505});
    expect_released("qid_strarr", "strarr_c");

    // The helpers work again afterwards.
    EXPECT_EQ(ids_of(dbad_fetch_entids(kIds, {}, mtx_)).size(), 10u);
}

TEST_F(DbadFetch, FailedStepsAreReportedOnce) {
    struct Case {
        Op op;
        const char* target;
    } cases[] = {{Op::Prepare, "qid"},
                 {Op::Declare, "entids_c"},
                 {Op::Open, "entids_c"},
                 {Op::Close, "entids_c"},
                 {Op::Free, "qid"}};
    add_rows(3);
    // Close and Free fail only after the rows have been read, yet the list still comes back empty.
    // One message for each case shows that cleaning up after the failed step adds no second
    // report.
    for (const Case& c : cases) {
        stv::testing::clear_faults();
        stv::testing::inject(Fault{c.target, c.op, -201, 0, 0, 1});
        int32_t* ids = dbad_fetch_entids(kIds, {}, mtx_);
        ASSERT_NE(ids, nullptr) << c.target;
        EXPECT_EQ(ids[0], 0) << c.target;
        EXPECT_EQ(std::string(emi_gettop(0)),
                  "Stolvar:  \n           (Function dbad_fetch_entids, Stolvar -201, ISAM 0).")
            << c.target;
        EXPECT_EQ(drain(), std::vector<int32_t>{14517}) << c.target;
    }
}

TEST_F(DbadFetch, MemoryFailure) {
    add_rows(3);
    const stv::In in[] = {stv::In::integer(0)};
    vrx_test::StdCapture err(2);  // the memory contexts' own notice
    // The count is high enough that the small block for an empty list fails as well, so null is
    // the result here. No message is pushed, and the cursor and statement must still be released.
    mtx_test_fail_heap(1000);
    int32_t* ids = dbad_fetch_entids(kIds, {}, mtx_);
    char** strs = dbad_fetch_strarr(kNames, in, mtx_);
    mtx_test_fail_heap(0);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(strs, nullptr);  // not even the empty list could be made
    EXPECT_TRUE(emi_empty(0));
    expect_released("qid", "entids_c");
    expect_released("qid_strarr", "strarr_c");
}

TEST_F(DbadFetch, StringListMemoryFailureGivesAnEmptyList) {
    add_rows(300, 0, 30);
    // Let the start through, then fail a growth part-way; the empty list
    // that follows still gets its block.
    for (int skip = 2; skip < 6; ++skip) {
        vrx_test::StdCapture err(2);
        // One request fails after skip others have succeeded. The requests after it work again, so
        // the helper can still return an empty list, unlike the null result when everything fails.
        mtx_test_fail_heap(1, skip);
        const stv::In in[] = {stv::In::integer(0)};
        char** strs = dbad_fetch_strarr(kNames, in, mtx_);
        mtx_test_fail_heap(0);
        ASSERT_NE(strs, nullptr) << skip;
        EXPECT_EQ(strs[0], nullptr) << skip;
        EXPECT_TRUE(emi_empty(0));
        expect_released("qid_strarr", "strarr_c");
    }
}

TEST_F(DbadFetch, LongStringListsComeOutIntact) {
    add_rows(300, 0, 30);  // 300 strings, over 9 000 bytes of text
    const stv::In in[] = {stv::In::integer(0)};
    char** strs = dbad_fetch_strarr(kNames, in, mtx_);
    ASSERT_NE(strs, nullptr);
    int n = 0;
    for (char** p = strs; *p; ++p, ++n) {
        std::string want = "r" + std::to_string(n + 1);
        // The name is rebuilt as add_rows made it: r1 gets 28 x characters and r300 gets 26.
        // Comparing every string whole shows that entries stored before a growth still point to
        // their own text.
        want.append(30 - want.size(), 'x');
        ASSERT_EQ(std::string(*p), want) << n;
    }
    EXPECT_EQ(n, 300);
}

TEST_F(DbadFetch, LongValuesAreNotCut) {
    const std::string big(5000, 'v');
    const stv::In in[] = {stv::In::text(big)};
    ASSERT_TRUE(stv::execute_static(
        "insert into bsite (tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs) values "
        "('t', 'i', ?, 0, 0, 0)",
        in));
    // There is no where clause because the row just inserted is the one expected in bsite.
    char** strs = dbad_fetch_strarr("select ui_info from bsite", {}, mtx_);
    ASSERT_NE(strs, nullptr);
    ASSERT_NE(strs[0], nullptr);
    EXPECT_EQ(std::string(strs[0]), big);
}

TEST_F(DbadFetch, BlobToStr) {
    struct SizeCase {
        size_t len, size;
    } sizes[] = {{0, 128}, {1, 128}, {126, 128}, {127, 256}, {254, 256}, {255, 384}, {1000, 1024}};
    // The size is the next multiple of 128 above the length plus its terminator, never equal to
    // it. For 126 that is 127, which gives 128; for 127 it is exactly 128, which moves on to 256.
    for (const SizeCase& c : sizes) EXPECT_EQ(dbad_blob_size(c.len), c.size) << c.len;

    const std::string text(300, 't');
    const stv::In in[] = {stv::In::text(text)};
    ASSERT_TRUE(stv::execute_static(
        "insert into bsite (tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs) values "
        "('a', 'i', ?, 1, 0, 0)",
        in));
    ASSERT_TRUE(stv::execute_immediate(
        "insert into bsite (tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs) values "
        "('b', 'i', null, 2, 0, 0)"));
    stv::Row row;
    ASSERT_TRUE(stv::select_one("select ui_info from bsite where is_bsite_of = 1", {}, row));
    // A null third argument means there is no earlier block to reuse, so the text gets a new one
    // from mtx_.
    char* s = dbad_blob_to_str(&row, 0, nullptr, mtx_);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), text);
    // Reused for a NULL: the empty text, in a block of the same context.
    ASSERT_TRUE(stv::select_one("select ui_info from bsite where is_bsite_of = 2", {}, row));
    // The earlier block is handed back in, and from here on only the returned pointer is used. The
    // free at the end shows that this pointer belongs to mtx_.
    s = dbad_blob_to_str(&row, 0, s, mtx_);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(mtx_free(mtx_, s), 1);
}

}  // namespace
