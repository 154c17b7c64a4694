// The dump writer: writes one database as dump text on standard output
// through the dump text module. The program vrxdb_dump_stv is main around
// stvdump_main; tests drive the pieces in-process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The whole program after tool_start: the exit status (0 or 1).
int stvdump_main(int argc, char** argv);

// A float field's text: "%f" where that reads back to the value, else the
// shortest text that reads back exactly.
std::string stvdump_float_text(double value);

// The select of a section as the writer runs it ("" for control, which has
// none), valid until the next call; its column list is the section's field
// order.
const char* stvdump_select_text(const char* table);

namespace stvdump {

// The attribute ids already written: sorted disjoint ranges, so an
// ascending scan is one range and a lookup one binary search.
class IdRanges {
  public:
    void add(int32_t id);
    bool contains(int32_t id) const;
    std::size_t ranges() const { return r_.size(); }
    void clear() { r_.clear(); }

  private:
    std::vector<std::pair<int32_t, int32_t>> r_;  // [first, last]
};

}  // namespace stvdump
