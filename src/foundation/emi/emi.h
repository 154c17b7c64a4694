// Error stack, message catalogue and output handlers.
//
// Usage:
//     // a failing function pushes one frame and returns its failure value
//     emi_push(2, "src/pel/main", __LINE__, 0, 2910, {path});
//     ...
//     // at a boundary (start-up, exit, end of a request) print and pop
//     int tag = etag_new();            // marks the current top
//     run_request();
//     emi_flush(tag);                  // prints only the frames pushed since
//     etag_free(tag);
//
//     char buf[200]; char* p = buf;
//     emi_get(&p, sizeof buf, 4301, {"x"});   // format a catalogue message
//
// Arguments are texts (or integers, written in decimal) substituted for %1,
// %2, ... of the catalogue text; they are never used as a format. A null
// text ends the argument list, as the nil end marker of the list always
// did. Severities run from EMI_SEVFIRST (0, unrecoverable) to EMI_SEVLAST
// (4, notices); 2 is an ordinary error. Tag 0 means the whole stack.
//
// In the tools profile (vrx_set_profile) push and append discard the
// frame, pop and flush return 0 and the stack always reads as empty;
// emi_get still formats. Single-threaded by design.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

inline constexpr int EMI_SEVFIRST = 0;
inline constexpr int EMI_SEVLAST = 4;

// One argument of a pushed or formatted message: a text or an integer.
class emi_arg {
  public:
    emi_arg(const char* s) noexcept : text_(s ? s : ""), end_(s == nullptr) {}
    emi_arg(std::string_view s) noexcept : text_(s) {}
    emi_arg(const std::string& s) noexcept : text_(s) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) emi_arg(T v)
    noexcept {
        auto r = std::to_chars(num_, num_ + sizeof num_, v);
        text_ = std::string_view(num_, static_cast<size_t>(r.ptr - num_));
    }
    emi_arg(const emi_arg& o) noexcept { *this = o; }
    emi_arg& operator=(const emi_arg& o) noexcept;

    std::string_view text() const noexcept { return text_; }
    // True for a null text: the argument list ends before it.
    bool ends_list() const noexcept { return end_; }

  private:
    std::string_view text_;
    bool end_ = false;
    char num_[24] = {};
};

inline emi_arg& emi_arg::operator=(const emi_arg& o) noexcept {
    if (this == &o) return *this;
    end_ = o.end_;
    const char* d = o.text_.data();
    if (d >= o.num_ && d < o.num_ + sizeof o.num_) {
        std::char_traits<char>::copy(num_, o.num_, sizeof num_);
        text_ = std::string_view(num_ + (d - o.num_), o.text_.size());
    } else {
        text_ = o.text_;
    }
    return *this;
}

// Pushes a frame on top of the stack; file and arguments are copied.
void emi_push(int sev, const char* file, int line, int32_t tagword, int32_t msgno,
              std::initializer_list<emi_arg> args = {});
void emi_push(int sev, const char* file, int line, int32_t tagword, int32_t msgno,
              std::span<const emi_arg> args);

// Adds a frame below every frame pushed since the tag was taken (tag 0 or
// an unknown tag: at the very bottom).
void emi_append(int tag, int sev, const char* file, int line, int32_t tagword, int32_t msgno,
                std::initializer_list<emi_arg> args = {});
void emi_append(int tag, int sev, const char* file, int line, int32_t tagword, int32_t msgno,
                std::span<const emi_arg> args);

// Message number of the popped / top frame; 0 when the stack is empty or
// its top is the tag's marked frame.
int32_t emi_pop(int tag);
int32_t emi_top(int tag);
// Severity of the top frame as pushed; 5 under the same conditions.
int emi_topsev(int tag);
// TRUE when the stack is empty or its top is the tag's marked frame.
int emi_empty(int tag);
// Pops every frame above the tag's mark.
int emi_clear(int tag);
// Prints and pops every frame above the tag's mark, top first, through the
// handler of each frame's severity: 0, or -1 when any frame failed to print.
int emi_flush(int tag);

// Formatted text of the top frame in a static buffer (valid until the next
// call); "" when there is none. Longer than 1536 bytes: cut to 1531 + " ...".
const char* emi_gettop(int tag);

// Formats a catalogue message. With *text set, into that buffer of size
// bytes (cut and terminated when it does not fit; size 0 writes nothing);
// else into a new malloc'd string stored in *text, which the caller frees.
// Returns the text's address, or nil when the number is not catalogued.
char* emi_get(char** text, size_t size, int32_t msgno, std::initializer_list<emi_arg> args = {});
char* emi_get(char** text, size_t size, int32_t msgno, std::span<const emi_arg> args);

// A new tag marking the current top frame; 0 when it cannot be allocated.
int etag_new();
// Releases a tag (TRUE); a tag whose marked frame is popped is released at once.
int etag_free(int tag);

// Output handlers, one stack per severity over a built-in default that
// writes "text\n" on standard error. out returns 0, or -1 on failure; init
// (may be nil) returns -1 on failure; fini (may be nil) runs when the
// record is popped. FALSE for a severity outside EMI_SEVFIRST..EMI_SEVLAST
// or when the record cannot be allocated.
typedef int (*emi_out_fn)(int sev, int32_t tagword, const char* text);
typedef int (*emi_init_fn)();
typedef void (*emi_fini_fn)();
int emi_push_handler(int sev, emi_out_fn out, emi_init_fn init, emi_fini_fn fini);
// Pops the severity's top handler, calling its fini; never pops the default.
int emi_pop_handler(int sev);

// Tests: the next n allocations of frames, arguments and tags fail.
void emi_test_fail_alloc(int n);
// Tests: empties the stack, the tags and the handler stacks.
void emi_reset_for_tests();
