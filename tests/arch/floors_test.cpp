// The floor check: every quoted include under src/, platform/ and support/
// points to its own floor or one below, as the floor table in
// docs/architecture.md says. Sources join their library by folder, so a file
// in the wrong folder would otherwise build without complaint.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/tempdir.h"

namespace fs = std::filesystem;

namespace {

// One folder named in the table; a row that names several folders becomes several of these with
// the same level.
struct Floor {
    int level;
    std::string folder;  // repository-relative, no trailing '/'
};

// Rows between the floor markers: "| N | `a` `b` | ... |".
std::vector<Floor> read_floor_table(const fs::path& doc, std::string& error) {
    std::ifstream in(doc);
    if (!in) {
        error = "cannot read " + doc.string();
        return {};
    }
    std::vector<Floor> floors;
    bool inside = false;
    std::string line;
    // The first cell must be digits, so the heading row and the |---| row never match. Group 2 is
    // the second cell, where the folders stand; later cells are not looked at.
    const std::regex row(R"(^\|\s*(\d+)\s*\|([^|]*)\|)");
    const std::regex folder("`([^`]+)`");
    while (std::getline(in, line)) {
        if (line.find("<!-- floors: begin -->") != std::string::npos) inside = true;
        if (line.find("<!-- floors: end -->") != std::string::npos) break;
        std::smatch m;
        if (!inside || !std::regex_search(line, m, row)) continue;
        const int level = std::stoi(m[1].str());
        const std::string cell = m[2].str();
        for (std::sregex_iterator it(cell.begin(), cell.end(), folder), end; it != end; ++it) {
            // Trailing slashes go because floor_of expects the '/' right after the folder name:
            // `platform/` is kept as platform, which then holds platform/p.cpp.
            std::string f = (*it)[1].str();
            while (!f.empty() && f.back() == '/') f.pop_back();
            floors.push_back({level, f});
        }
    }
    // error is written only on failure and never cleared, so the caller must pass it in empty and
    // test it before using the result.
    if (floors.empty()) error = "no floor table between the markers in " + doc.string();
    return floors;
}

// The floor of the longest folder that holds rel; -1 when none does.
int floor_of(const std::vector<Floor>& floors, const std::string& rel) {
    int level = -1;
    std::size_t best = 0;
    for (const Floor& f : floors) {
        // The length test comes first so that the index of the '/' stays inside rel. The '/'
        // itself keeps src/low from claiming src/lower/x.h.
        const bool holds = rel.size() > f.folder.size() &&
                           rel.compare(0, f.folder.size(), f.folder) == 0 &&
                           rel[f.folder.size()] == '/';
        // The longest match wins whatever the row order: with src on 0 and src/high on 2,
        // src/high/b.h gives 2, since 8 characters beat 3. Of two equal folders the first listed
        // stays.
        if (holds && f.folder.size() > best) {
            best = f.folder.size();
            level = f.level;
        }
    }
    return level;
}

// Include roots, as the build sets them; then the including file's folder.
std::string resolve(const fs::path& top, const fs::path& from, const std::string& inc) {
    // The first root that has the file wins, so the order matters when two roots hold the same
    // relative path. The result is relative to top, as floor_of needs it: low/a.h becomes
    // src/low/a.h.
    for (const char* root : {"src", "platform", "support"}) {
        if (fs::exists(top / root / inc))
            return fs::relative(top / root / inc, top).generic_string();
    }
    if (fs::exists(from.parent_path() / inc)) {
        return fs::relative(from.parent_path() / inc, top).generic_string();
    }
    // Empty means found nowhere; check_tree turns that into a fault.
    return {};
}

// One line per fault: "file:line: ..." .
std::vector<std::string> check_tree(const fs::path& top, const std::vector<Floor>& floors) {
    std::vector<std::string> faults;
    // Only the quoted form matches, with blanks allowed around the '#'. Includes in angle brackets
    // are not checked.
    const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
    for (const char* root : {"src", "platform", "support"}) {
        // A root may be absent, as support is in the planted tree below; iterating over it would
        // throw.
        if (!fs::exists(top / root)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(top / root)) {
            if (!entry.is_regular_file()) continue;
            const std::string ext = entry.path().extension().string();
            if (ext != ".h" && ext != ".cpp" && ext != ".def") continue;
            const std::string rel = fs::relative(entry.path(), top).generic_string();
            const int mine = floor_of(floors, rel);
            // A file without a floor gives one fault for the whole file, and its includes are not
            // read, as there is no level to compare them with.
            if (mine < 0) {
                faults.push_back(rel + ": its folder has no floor in the table");
                continue;
            }
            std::ifstream in(entry.path());
            std::string line;
            // n advances on skipped lines too, because continue still runs the loop's increment;
            // the reported number is therefore the real line in the file.
            for (int n = 1; std::getline(in, line); ++n) {
                std::smatch m;
                if (!std::regex_search(line, m, include)) continue;
                const std::string target = resolve(top, entry.path(), m[1].str());
                if (target.empty()) {
                    faults.push_back(rel + ":" + std::to_string(n) + ": \"" + m[1].str() +
                                     "\" not found");
                    continue;
                }
                const int theirs = floor_of(floors, target);
                // Only a higher floor is a fault, so folders on the same floor may include each
                // other.
                if (theirs > mine) {
                    faults.push_back(rel + ":" + std::to_string(n) + ": includes " + target +
                                     " (floor " + std::to_string(theirs) + ") from floor " +
                                     std::to_string(mine));
                }
            }
        }
    }
    return faults;
}

std::string joined(const std::vector<std::string>& lines) {
    std::ostringstream out;
    for (const auto& l : lines) out << l << '\n';
    return out.str();
}

// The folders are made first because ofstream does not create them. The stream is a temporary, so
// the text is flushed and closed before the function returns.
void write_file_at(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

}  // namespace

TEST(Floors, TheTreeIncludesNothingFromAbove) {
    const fs::path top = VRX_SOURCE_DIR;
    std::string error;
    const auto floors = read_floor_table(top / "docs/architecture.md", error);
    // Stop here when the table could not be read; with no floors every source would be reported as
    // lacking one.
    ASSERT_TRUE(error.empty()) << error;
    const auto faults = check_tree(top, floors);
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

// A small tree shows what the check reports: an upward include by file and
// line, a folder missing from the table, an include that resolves nowhere.
class FloorsTree : public testdir::TempDirTest {};

TEST_F(FloorsTree, PlantedFaultsAreNamedByFileAndLine) {
    const fs::path top = path("");
    write_file_at(top / "docs/architecture.md",
                  "<!-- floors: begin -->\n| floor | folders |\n|---|---|\n| 0 | `platform/` |\n"
                  "| 1 | `src/low` |\n| 2 | `src/high` `src/side` |\n<!-- floors: end -->\n"
                  "| 9 | `src/outside` |\n");
    write_file_at(top / "src/low/a.h", "#pragma once\n");
    write_file_at(top / "src/high/b.h", "#pragma once\n#include \"low/a.h\"\n");
    // Two cases that must stay silent: src/side and src/high are both on floor 2, and <vector> is
    // not a quoted include.
    write_file_at(top / "src/side/c.cpp", "#include \"high/b.h\"\n#include <vector>\n");
    write_file_at(top / "src/low/a.cpp", "#include \"low/a.h\"\n\n#include \"high/b.h\"\n");
    write_file_at(top / "src/outside/d.cpp", "#include \"low/a.h\"\n");
    write_file_at(top / "platform/p.cpp", "#include \"missing.h\"\n");

    std::string error;
    const auto floors = read_floor_table(top / "docs/architecture.md", error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(floors.size(), 4u);  // the row after the end marker is not read
    auto faults = check_tree(top, floors);
    // Directory iteration has no fixed order, so the faults are sorted before they are compared
    // with the list.
    std::sort(faults.begin(), faults.end());
    const std::vector<std::string> want = {
        "platform/p.cpp:1: \"missing.h\" not found",
        "src/low/a.cpp:3: includes src/high/b.h (floor 2) from floor 1",
        "src/outside/d.cpp: its folder has no floor in the table",
    };
    EXPECT_EQ(faults, want) << joined(faults);
}

// The file exists but has no markers, so this reaches the empty-table error and not the one for an
// unreadable file.
TEST_F(FloorsTree, AMissingTableIsAnError) {
    write_file_at(path("docs/architecture.md"), "# no table here\n");
    std::string error;
    EXPECT_TRUE(read_floor_table(path("docs/architecture.md"), error).empty());
    EXPECT_NE(error.find("no floor table"), std::string::npos) << error;
}
