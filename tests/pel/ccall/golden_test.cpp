// The registry against the hand-written list of all rows: every row built
// and in place with its codes and flags, nothing else registered, and the list itself with the
// modules, counts and codes that the design gives.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pel/ccall/ccall_registry.h"

namespace {

// One line of the list, its fields in column order. The -1 remains when a line ends before the
// result column, and no expected result code equals it, so a cut-off line is noticed.
struct GoldenRow {
    std::string text, args, flags, state;
    int result = -1;
};

// A file that cannot be opened gives an empty vector and no error here; the callers' checks on the
// row count and module list catch it.
std::vector<GoldenRow> read_golden() {
    std::ifstream in(std::string(VRX_SOURCE_DIR) + "/tests/pel/ccall/registry_golden.txt");
    std::vector<GoldenRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        GoldenRow r;
        // Fields are split at white space, so none may contain a blank or be left empty. That is
        // why codes are joined by commas and "-" stands for none.
        ls >> r.text >> r.args >> r.result >> r.flags >> r.state;
        rows.push_back(r);
    }
    return rows;
}

// Writes the codes as the list does: 3 and 1 become "3,1", and no arguments become "-".
std::string codes_text(const CCALL_ENTRY* e) {
    if (e->nargs == 0) return "-";
    std::string s;
    for (int k = 0; k < e->nargs; ++k) s += (k ? "," : "") + std::to_string(e->argcodes[k]);
    return s;
}

// The order is fixed, so a row with both flags must read "NOTRACE,HIDE_RESULT" in the list.
std::string flags_text(const CCALL_ENTRY* e) {
    std::string s;
    if (e->flags & CCF_NOTRACE) s = "NOTRACE";
    if (e->flags & CCF_HIDE_RESULT) s += std::string(s.empty() ? "" : ",") + "HIDE_RESULT";
    return s.empty() ? "-" : s;
}

TEST(Golden, RegistryMatchesTheList) {
    const std::vector<GoldenRow> rows = read_golden();
    ASSERT_EQ(rows.size(), 398u);
    // Holds pointers into rows, which must therefore stay unchanged while the map is in use.
    std::map<std::string, const GoldenRow*> by_text;
    for (const GoldenRow& r : rows) by_text[r.text] = &r;
    for (const GoldenRow& r : rows) {
        const CCALL_ENTRY* e = ccall_find(r.text.c_str());
        // Every script-visible C function is built: none is left pending.
        ASSERT_EQ(r.state, "built") << r.text;
        // Has to stop the test, because e is dereferenced in the checks that follow.
        ASSERT_NE(e, nullptr) << r.text;
        EXPECT_EQ(codes_text(e), r.args) << r.text;
        EXPECT_EQ(e->result, r.result) << r.text;
        EXPECT_EQ(flags_text(e), r.flags) << r.text;
    }
    // Every registered row is a built row of the list, in the list's order.
    size_t at = 0;
    // Three nested tables, each with its own end mark: a null module, a null part, and an entry
    // whose text is null.
    for (const CCALL_MODULE* const* m = ccall_tables; *m != nullptr; ++m)
        for (const CCALL_ENTRY* const* p = (*m)->parts; *p != nullptr; ++p)
            for (const CCALL_ENTRY* e = *p; e->text != nullptr; ++e) {
                const auto it = by_text.find(e->text);
                ASSERT_NE(it, by_text.end()) << e->text << " is not in the list";
                EXPECT_EQ(it->second->state, "built") << e->text;
                // The text before the colon must name the module that holds the row, as "Path"
                // does in "Path:Path_Ccall_AddName".
                EXPECT_EQ(std::string(e->text).substr(0, std::string(e->text).find(':')),
                          (*m)->name);
                size_t k = at;
                while (k < rows.size() && rows[k].text != e->text) ++k;
                EXPECT_LT(k, rows.size()) << e->text << " is out of the list's order";
                // The next search starts here and never goes back. Matches at 5 and then 7 pass,
                // but 7 and then 5 runs off the end, and every later row then fails too, so look
                // at the first failure.
                at = k;
            }
}

TEST(Golden, TheListHoldsTheDesignedShape) {
    const std::vector<GoldenRow> rows = read_golden();
    // Compared in order as well as by count. The counts add up to 398, so a new row means changing
    // its module's count, its result count and the totals in both tests.
    const std::vector<std::pair<std::string, int>> modules = {
        {"pelio", 58},  {"pellib", 84}, {"clib", 11},   {"emi", 10}, {"rfc", 34}, {"unix", 28},
        {"options", 7}, {"FileSys", 7}, {"Path", 55},   {"Env", 15}, {"Net", 3},  {"pref", 12},
        {"prod", 14},   {"res", 1},     {"dbutils", 4}, {"dbi", 41}, {"acs", 14},
    };
    std::vector<std::pair<std::string, int>> seen;
    std::set<std::string> texts;
    std::map<int, int> results;
    std::set<std::string> argcodes;
    for (const GoldenRow& r : rows) {
        const std::string mod = r.text.substr(0, r.text.find(':'));
        // A new entry starts whenever the module changes, so a module whose rows are split into
        // two groups appears twice and fails the comparison.
        if (seen.empty() || seen.back().first != mod) seen.push_back({mod, 0});
        ++seen.back().second;
        texts.insert(r.text);
        ++results[r.result];
        std::istringstream as(r.args);
        std::string c;
        while (std::getline(as, c, ','))
            if (c != "-") argcodes.insert(c);
    }
    EXPECT_EQ(seen, modules);
    // The set drops repeats, so a name listed twice would bring the size below 398.
    EXPECT_EQ(texts.size(), 398u);
    // Maps each result code to its number of rows; these also add up to 398.
    const std::map<int, int> want_results = {{1, 214}, {3, 115}, {0, 44}, {10, 16}, {8, 6}, {4, 3}};
    EXPECT_EQ(results, want_results);
    const std::set<std::string> want_codes = {"1", "3", "4", "8", "10", "11"};
    EXPECT_EQ(argcodes, want_codes);
}

}  // namespace
