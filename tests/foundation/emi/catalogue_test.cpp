// Integrity of the message catalogue: every number once, in catalogue
// order; which rows have text; the stored form of the texts.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "emi_fixture.h"
#include "foundation/emi/eprivate.h"

namespace {

using emi_private::catalogue;

// Checks the table returned by catalogue() against number lists written out by hand. Compact
// inclusive ranges are expanded into plain vectors, one giving the full order and two giving the
// rows whose text is null. The tests then walk the table itself: first its order and uniqueness,
// then which rows have text, then how escapes and argument marks are stored, and last a sample of
// exact wordings. The row order is part of what is checked, so moving a row breaks a test even
// when its content stays the same.
std::vector<int32_t> expand(std::initializer_list<std::pair<int32_t, int32_t>> ranges) {
    std::vector<int32_t> out;
    for (auto [a, b] : ranges)
        for (int32_t n = a; n <= b; ++n) out.push_back(n);
    return out;
}

// The catalogue order, block by block.
const std::vector<int32_t> kOrder = expand({
    {2900, 2913},   {8500, 8501},   {4300, 4310},   {13500, 13511}, {13600, 13605}, {13700, 13710},
    {7100, 7125},   {7800, 7807},   {7200, 7214},   {14500, 14527}, {14700, 14703}, {14800, 14805},
    {14600, 14612}, {15800, 15802}, {15400, 15400}, {3900, 3907},   {4900, 4902},   {4400, 4405},
    {5400, 5400},   {5300, 5301},   {5000, 5001},   {3000, 3005},   {2500, 2500},   {6500, 6555},
    {4500, 4504},   {1400, 1405},   {1500, 1503},   {1200, 1203},   {17000, 17005}, {100, 101},
    {4100, 4100},   {10500, 10500}, {10502, 10542}, {10544, 10545}, {17300, 17300}, {7700, 7724},
    {14300, 14322}, {13900, 13972}, {14100, 14114}, {14200, 14202},
});

// Numbers that only scripts push, and the others without a text.
const std::vector<int32_t> kScriptOnly = expand({
    {8500, 8501},
    {7700, 7724},
    {10500, 10500},
    {10502, 10542},
    {10544, 10545},
    {13900, 13972},
    {14100, 14114},
    {14200, 14202},
    {14300, 14322},
    {15800, 15802},
    {17000, 17005},
    {17300, 17300},
});
// Kept apart from kScriptOnly because the two sizes are checked separately: 195 script numbers and
// these 13 make the 208 rows without text. The lists must not overlap, or the merged set would
// come out smaller than 208.
const std::vector<int32_t> kNoTextOthers = expand({
    {2902, 2908},
    {2911, 2911},
    {3000, 3000},
    {4307, 4307},
    {5301, 5301},
    {7214, 7214},
    {13710, 13710},
});

// Rows may follow the 457 listed ones: the order is compared over that prefix only, while the
// search for duplicates covers the whole table.
TEST(Catalogue, HoldsEveryNumberOnceInOrder) {
    ASSERT_EQ(kOrder.size(), 457u);
    std::vector<int32_t> got;
    for (const auto& row : catalogue()) got.push_back(row.number);
    // Must stop the test here, because the next line builds a range of kOrder.size() elements from
    // got.
    ASSERT_GE(got.size(), kOrder.size());
    EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + kOrder.size()), kOrder);
    EXPECT_EQ(std::set<int32_t>(got.begin(), got.end()).size(), got.size());
    const std::set<int32_t> all(got.begin(), got.end());
    // The stack tests push or fetch these numbers to provoke the missing-message report, so they
    // must stay out of the table.
    for (int32_t absent : {400, 401, 15300}) EXPECT_EQ(all.count(absent), 0u) << absent;
}

// A missing text is a null pointer, never an empty string. The counts fit together as 457 listed
// rows less 208 without text, which leaves 249.
TEST(Catalogue, RowsWithAndWithoutText) {
    std::set<int32_t> no_text(kScriptOnly.begin(), kScriptOnly.end());
    no_text.insert(kNoTextOthers.begin(), kNoTextOthers.end());
    ASSERT_EQ(kScriptOnly.size(), 195u);
    ASSERT_EQ(no_text.size(), 208u);
    int with_text = 0;
    for (size_t i = 0; i < kOrder.size(); ++i) {
        const auto& row = catalogue()[i];
        bool flagged = row.text == nullptr;
        EXPECT_EQ(flagged, no_text.count(row.number) == 1) << row.number;
        if (!flagged) {
            ++with_text;
            EXPECT_STRNE(row.text, "") << row.number;
        }
    }
    EXPECT_EQ(with_text, 249);
}

// Line breaks are stored as a backslash followed by the letter n, and the formatter turns them
// into real ones. A backslash before anything else, a raw line break, or a percent sign without a
// digit from 1 to 9 fails.
TEST(Catalogue, StoredFormOfTheTexts) {
    int markers = 0;
    for (const auto& row : catalogue()) {
        if (row.text == nullptr) continue;
        std::string t = row.text;
        EXPECT_EQ(t.find('\n'), std::string::npos) << row.number;
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '\\') {
                EXPECT_TRUE(i + 1 < t.size() && t[i + 1] == 'n') << row.number;
                ++markers;
            }
            if (t[i] == '%') {
                EXPECT_TRUE(i + 1 < t.size() && t[i + 1] >= '1' && t[i + 1] <= '9') << row.number;
            }
        }
        if (row.number != 14518) {
            EXPECT_EQ(t.find('\t'), std::string::npos) << row.number;
        }
    }
    // Shows that the backslash check above really met some markers and did not pass for lack of
    // them.
    EXPECT_GT(markers, 0);
    for (const auto& row : catalogue()) {
        if (row.number == 14518) {
            EXPECT_STREQ(row.text, "Oracle:  %1\t\t(Function %2).");
        }
        if (row.number == 6523) {
            EXPECT_STREQ(row.text, "RFC address exceeds its maximun size of %1 bytes.\\n   (%2).");
        }
    }
}

TEST(Catalogue, TextsAsWorded) {
    const std::pair<int32_t, const char*> rows[] = {
        {100, "The PElmar interpreter has run out of mtx ids."},
        {101, "Out of memory"},
        {2910, "Cannot open DBINFO file (%1)"},
        {4310,
         "This session cannot obtain needed virtual memory (swap space).\\n"
         "Please contact your system administrator"},
        {7117, "Operation '%1' not allowed:\\n%2"},
        {14523, "Environment variable STOLVARSERVER does not set."},
        {14803, "The bind record is not found.  "},
    };
    for (auto [n, text] : rows) {
        // Without this flag a number missing from the table would skip the comparison and pass
        // unnoticed.
        bool found = false;
        for (const auto& row : catalogue()) {
            if (row.number != n) continue;
            found = true;
            EXPECT_STREQ(row.text, text) << n;
        }
        EXPECT_TRUE(found) << n;
    }
}

}  // namespace
