// The writer's and loader's pieces in-process: float texts, the dumped-id
// ranges, the selects against the layout table, the successor generator
// and the large-value copy.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/mtx/mtx.h"
#include "tools/common/dbi_util.h"
#include "tools/dump/dbu_dump.h"
#include "tools/dump/stvdump.h"
#include "tools/dump/stvload.h"

namespace {

TEST(StvdumpFloat, PercentFWhereItReadsBackElseShortest) {
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {2.5, "2.500000"}, {0.1, "0.100000"}, {1.0 / 3, "0.3333333333333333"},
        {1e-10, "1e-10"},  {0.0, "0.000000"}, {-7.25, "-7.250000"},
        {1e-7, "1e-07"},
    };
    for (const auto& c : cases) EXPECT_EQ(stvdump_float_text(c.v), c.text) << c.v;
    // These values must come back bit for bit equal. back starts at 0, which none of them is, so a
    // text that does not parse fails the comparison as well.
    for (double v : {3.4e38, 1.0 / 3, 1e-300, 123456.789, 5e-7}) {
        const std::string t = stvdump_float_text(v);
        double back = 0;
        std::from_chars(t.data(), t.data() + t.size(), back);
        EXPECT_EQ(back, v) << t;
    }
}

TEST(StvdumpIdRanges, AscendingIsOneRangeAndLookupsHold) {
    stvdump::IdRanges r;
    for (int32_t id = 10001; id <= 20000; ++id) r.add(id);
    EXPECT_EQ(r.ranges(), 1u);
    r.add(30000);
    r.add(25000);  // out of order
    r.add(20001);  // joins the first
    r.add(29999);  // joins 30000
    // At this point the ranges are 10001-20001, 25000 alone, and 29999-30000.
    EXPECT_EQ(r.ranges(), 3u);
    for (int32_t id : {10001, 15000, 20001, 25000, 29999, 30000}) EXPECT_TRUE(r.contains(id)) << id;
    // The ids just outside the ends of the ranges, where a bound that is off by one would show.
    for (int32_t id : {10000, 20002, 24999, 25001, 30001}) EXPECT_FALSE(r.contains(id)) << id;
    r.add(20002);
    r.add(24999);
    r.add(25001);
    r.add(25002);
    EXPECT_EQ(r.ranges(), 3u);  // 10001-20002, 24999-25002, 29999-30000
    EXPECT_TRUE(r.contains(25002));
    EXPECT_FALSE(r.contains(20003));
    // The largest int32 has no successor, so a test for joining that computed id + 1 would
    // overflow here.
    r.add(INT32_MAX);
    EXPECT_TRUE(r.contains(INT32_MAX));
}

// The writer's select lists name the layout's columns in the layout's order.
TEST(StvdumpSelects, ColumnsFollowTheLayoutTable) {
    for (const DbuSection& sec : dbu_dump_sections()) {
        // Discarded sections are not checked for a select text.
        if (sec.discarded) continue;
        const char* sql = stvdump_select_text(sec.table);
        ASSERT_NE(sql, nullptr) << sec.table;
        if (std::strcmp(sec.table, "control") == 0) continue;
        // Takes what stands between "select " and " from " and splits it at the commas with blanks
        // dropped, so "id, name" gives "id" and "name".
        std::string list(sql + std::strlen("select "));
        list = list.substr(0, list.find(" from "));
        std::vector<std::string> cols;
        std::string cur;
        for (char c : list) {
            if (c == ',') {
                cols.push_back(cur);
                cur.clear();
            } else if (c != ' ' && c != '\t') {
                cur += c;
            }
        }
        // No comma follows the last column, so it is added after the loop.
        cols.push_back(cur);
        // Has to stop the test on a mismatch, as the loop below uses the same index for both
        // lists.
        ASSERT_EQ(cols.size(), sec.fields.size()) << sec.table;
        for (std::size_t i = 0; i < cols.size(); ++i)
            EXPECT_EQ(cols[i], sec.fields[i].column) << sec.table;
    }
}

TEST(StvloadRand, FixedSeedGivesTheSequence) {
    StvloadRand r;
    stvload_seed(&r, -1);  // |pid|
    EXPECT_EQ(r.state, 1u);
    // state = state * 214013 + 2531011; r = bits 16..30.
    uint32_t s = 1;
    for (int i = 0; i < 1000; ++i) {
        // The unsigned arithmetic wraps at 32 bits, which the sequence depends on.
        s = s * 214013u + 2531011u;
        // A draw of 0 has no negative form and is turned into -1, which keeps the results within
        // -32767 to -1.
        const int32_t want =
            ((s >> 16) & 0x7fff) == 0 ? -1 : -static_cast<int32_t>((s >> 16) & 0x7fff);
        const int32_t got = stvload_next_negative(&r);
        ASSERT_EQ(got, want);
        ASSERT_LE(got, -1);
        ASSERT_GE(got, -32767);
    }
    stvload_seed(&r, 1);
    EXPECT_EQ(stvload_next_negative(&r), -41);  // (214013 + 2531011) >> 16 = 41
}

TEST(DbiBlobToBuf, SizeRuleAndEmptyForNull) {
    // A row from the client is needed; an empty Row reads as null at any column.
    const MTXID m = mtx_open(__FILE__, __LINE__);
    stv::Row row;
    // Starts at 99 so that the 0 expected below must have been written by the call.
    std::size_t len = 99;
    char* b = dbi_blob_to_buf(&row, 0, nullptr, m, &len);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(b, "");
    mtx_close(m);
}

}  // namespace
