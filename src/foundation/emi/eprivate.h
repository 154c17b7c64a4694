// Internals shared by the units of the error stack: the frame and tag
// records, the process-wide state, the catalogue lookup, the formatter and
// the internal-error printer. Not for callers outside src/foundation/emi
// (tests reach the formatter through it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/emi/emi.h"

namespace emi_private {

struct Frame {
    int sev = 0;
    std::string file;
    int line = 0;
    int32_t tagword = 0;
    int32_t msgno = 0;
    std::vector<std::string> args;
    Frame* next = nullptr;   // older
    Frame* above = nullptr;  // newer
};

struct Tag {
    int number = 0;
    Frame* mark = nullptr;
    Tag* older = nullptr;
    Tag* newer = nullptr;
};

struct Handler {
    emi_out_fn out = nullptr;
    emi_init_fn init = nullptr;
    emi_fini_fn fini = nullptr;
    bool initialised = false;
    Handler* prev = nullptr;
};

// One row of the catalogue; text nil for a number without text.
struct CatalogueRow {
    int32_t number;
    const char* text;
};

// Every row, in catalogue order (without the end marker).
std::span<const CatalogueRow> catalogue();

inline constexpr int kSevCount = EMI_SEVLAST - EMI_SEVFIRST + 1;
inline constexpr size_t kTopBuffer = 1537;
inline constexpr size_t kFileMax = 255;

struct EmiState {
    Frame* top = nullptr;
    Tag* tags = nullptr;  // newest first
    int next_tag = 1;
    Handler* handlers[kSevCount] = {};  // nil: only the default
    Handler defaults[kSevCount] = {};
    std::string cur_file;  // of the frame printed last
    int cur_line = 0;
    char top_buffer[kTopBuffer] = {};
    int fail_alloc = 0;

    void reset_for_tests();
};

EmiState& state();

// True when the next allocation of the module must fail (tests).
bool inject_failure();

// Catalogue text with its line-break markers turned into line breaks;
// nullopt for a number not catalogued. A row without text reads as
// "Message N" followed by one %n per argument.
std::optional<std::string> lookup(int32_t msgno, size_t argc);

// The position prefix "file(line): " when FILELINE is set, else "".
std::string position_prefix();

// Substitutes %n in text; arguments are never scanned themselves.
std::string format_text(std::string_view text, const std::vector<std::string>& args);

// "Internal error: " + text on standard error through the default handler.
void internal_error(std::string_view text);

// Writes one line through the default output of severity 1.
void default_line(std::string_view text);

// The output handler in force for a valid severity, and the initialisation
// step of a flush: 0, or -1 after "can't initialize handler, sev = %d".
Handler& handler_for(int sev);
int ensure_initialised(int sev);

int default_output(int sev, int32_t tagword, const char* text);

// Releases every tag that marks the frame (it is about to be popped).
void release_tags_marking(const Frame* f);
// The frame a tag marks, nil for an unknown tag, tag 0 or an empty mark.
Frame* marked_frame(int tag);

}  // namespace emi_private
