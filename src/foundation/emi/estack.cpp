// The error stack: pushing and appending frames, popping, the answers
// about the top, and printing frames through the severity handlers. In the
// tools profile nothing is kept and the stack always reads as empty.
#define VRX_MODULE_PATH "src/emi/estack"
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "foundation/base/profile.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/eprivate.h"

using namespace emi_private;

namespace {

// print_top's third answer beside 0 (printed, or nothing left) and -1 (failed). It lets emi_flush
// stop at the mark without counting that as an error.
constexpr int kStepAtMark = 4;

// Copies the file name and the argument texts into the frame, so the caller's buffers need not
// outlive the push. When memory runs out the half-built frame is freed by its unique_ptr, and the
// null result makes the callers leave the stack as it was.
Frame* build_frame(int sev, const char* file, int line, int32_t tagword, int32_t msgno,
                   std::span<const emi_arg> args) {
    try {
        if (inject_failure()) throw std::bad_alloc();
        auto f = std::make_unique<Frame>();
        f->sev = sev;
        f->file = file != nullptr ? file : "";
        f->line = line;
        f->tagword = tagword;
        f->msgno = msgno;
        for (const emi_arg& a : args) {
            // Arguments from the list end onward are dropped, so args.size() counts only the real
            // ones.
            if (a.ends_list()) break;
            f->args.emplace_back(a.text());
        }
        return f.release();
    } catch (const std::bad_alloc&) {
        internal_error("Ran out of memory");
        return nullptr;
    }
}

// True when no frame lies above the tag's mark. marked_frame gives null for tag 0, an unknown tag
// or a tag set on an empty stack; then only an empty stack matches and the caller works down to
// the oldest frame.
bool at_mark(int tag) {
    EmiState& s = state();
    return s.top == nullptr || s.top == marked_frame(tag);
}

// The stack must not be empty. Tags marking the frame go first, while its address is still valid:
// at_mark compares addresses, and a later frame allocated at the same place could otherwise pass
// for the mark.
void pop_top() {
    EmiState& s = state();
    Frame* f = s.top;
    release_tags_marking(f);
    s.top = f->next;
    if (s.top != nullptr) s.top->above = nullptr;
    delete f;
}

// position_prefix takes no frame, so the position reaches it through the state; call this first.
// The file name is cut to kFileMax bytes.
void set_position(const Frame& f) {
    EmiState& s = state();
    s.cur_file.assign(f.file, 0, kFileMax);
    s.cur_line = f.line;
}

std::string missing(int32_t msgno) {
    return "Couldn't find message #" + std::to_string(msgno) + " in DB";
}

// Formats a frame's message; nullopt after printing why it could not.
std::optional<std::string> frame_body(const Frame& f) {
    std::optional<std::string> text = lookup(f.msgno, f.args.size());
    if (!text) {
        internal_error(missing(f.msgno));
        return std::nullopt;
    }
    return format_text(*text, f.args);
}

// One step of a flush: prints and pops the top frame.
int print_top(int tag) {
    EmiState& s = state();
    if (s.top == nullptr) return 0;
    if (at_mark(tag)) return kStepAtMark;
    Frame& f = *s.top;
    set_position(f);
    int result = 0;
    try {
        bool valid = f.sev >= EMI_SEVFIRST && f.sev <= EMI_SEVLAST;
        // handler_for asserts a valid severity, so the range test must short-circuit this call.
        bool ready = valid && ensure_initialised(f.sev) == 0;
        std::optional<std::string> body = frame_body(f);
        if (!body) {
            result = -1;
        } else {
            std::string text = position_prefix() + *body;
            if (!valid) {
                internal_error("Can't print to severity = " + std::to_string(f.sev) +
                               ", dumping to error");
                // The fallback text is the bare body, without the position prefix.
                internal_error(*body);
                result = -1;
            } else if (!ready) {
                internal_error(*body);
                result = -1;
            } else if (handler_for(f.sev).out(f.sev, f.tagword, text.c_str()) != 0) {
                internal_error("Can't print to severity = " + std::to_string(f.sev) +
                               ", dumping to error");
                internal_error(*body);
                result = -1;
            }
        }
    } catch (const std::bad_alloc&) {
        internal_error("scan error, sev = " + std::to_string(f.sev) +
                       ", mesg_id = " + std::to_string(f.msgno));
        result = -1;
    }
    // The frame goes whether or not it could be printed. Otherwise emi_flush would meet the same
    // failing frame forever.
    pop_top();
    return result;
}

}  // namespace

void emi_push(int sev, const char* file, int line, int32_t tagword, int32_t msgno,
              std::initializer_list<emi_arg> args) {
    emi_push(sev, file, line, tagword, msgno, std::span<const emi_arg>(args.begin(), args.size()));
}

void emi_push(int sev, const char* file, int line, int32_t tagword, int32_t msgno,
              std::span<const emi_arg> args) {
    check_thread();
    if (vrx_tools_profile()) return;
    Frame* f = build_frame(sev, file, line, tagword, msgno, args);
    if (f == nullptr) return;
    EmiState& s = state();
    // Both directions are linked: next serves popping, above lets emi_append insert over a mark
    // without a search.
    f->next = s.top;
    if (s.top != nullptr) s.top->above = f;
    s.top = f;
}

void emi_append(int tag, int sev, const char* file, int line, int32_t tagword, int32_t msgno,
                std::initializer_list<emi_arg> args) {
    emi_append(tag, sev, file, line, tagword, msgno,
               std::span<const emi_arg>(args.begin(), args.size()));
}

void emi_append(int tag, int sev, const char* file, int line, int32_t tagword, int32_t msgno,
                std::span<const emi_arg> args) {
    check_thread();
    if (vrx_tools_profile()) return;
    Frame* f = build_frame(sev, file, line, tagword, msgno, args);
    if (f == nullptr) return;
    EmiState& s = state();
    if (s.top == nullptr) {
        s.top = f;
        return;
    }
    if (Frame* mark = marked_frame(tag)) {
        // Directly above the mark: below every frame pushed since the tag.
        f->next = mark;
        // With A marked and B, C pushed since, appending X gives A, X, B, C from old to new. A
        // second append Y lands between A and X, so a flush prints C, B, X, Y. mark->above must be
        // read here and below before it is overwritten.
        f->above = mark->above;
        if (mark->above != nullptr)
            mark->above->next = f;
        else
            s.top = f;
        mark->above = f;
        return;
    }
    // Without a marked frame the new one goes under the whole stack and is printed last.
    Frame* bottom = s.top;
    while (bottom->next != nullptr) bottom = bottom->next;
    bottom->next = f;
    f->above = bottom;
}

int32_t emi_pop(int tag) {
    check_thread();
    if (vrx_tools_profile() || at_mark(tag)) return 0;
    // Read before pop_top deletes the frame.
    int32_t msgno = state().top->msgno;
    pop_top();
    return msgno;
}

int32_t emi_top(int tag) {
    if (vrx_tools_profile() || at_mark(tag)) return 0;
    return state().top->msgno;
}

// Answers 5 when nothing lies above the mark.
int emi_topsev(int tag) {
    if (vrx_tools_profile() || at_mark(tag)) return 5;
    return state().top->sev;
}

int emi_empty(int tag) { return vrx_tools_profile() || at_mark(tag) ? 1 : 0; }

// Drops the frames above the mark unprinted; the marked frame and its tag stay.
int emi_clear(int tag) {
    check_thread();
    if (vrx_tools_profile()) return 1;
    while (!at_mark(tag)) pop_top();
    return 1;
}

// Prints from newest to oldest down to the mark. One failing frame turns the result into -1, but
// the frames below it are still printed.
int emi_flush(int tag) {
    check_thread();
    if (vrx_tools_profile()) return 0;
    int result = 0;
    while (state().top != nullptr) {
        int step = print_top(tag);
        if (step == kStepAtMark) break;
        if (step != 0) result = -1;
    }
    return result;
}

// Formats the top frame without popping it. The result points into the shared state and is
// overwritten by the next call; it is an empty string when there is no frame or no text.
const char* emi_gettop(int tag) {
    check_thread();
    EmiState& s = state();
    s.top_buffer[0] = '\0';
    if (vrx_tools_profile() || at_mark(tag)) return s.top_buffer;
    try {
        const Frame& f = *s.top;
        set_position(f);
        std::optional<std::string> body = frame_body(f);
        if (!body) return s.top_buffer;
        std::string text = position_prefix() + *body;
        constexpr size_t kMax = kTopBuffer - 1;
        // kMax is 1536. A text of exactly 1536 bytes stays whole; a longer one is cut to 1531 and
        // gets the four bytes of " ...", 1535 in all, leaving room for the terminator.
        if (text.size() > kMax) {
            text.resize(kMax - 5);
            text += " ...";
        }
        std::memcpy(s.top_buffer, text.data(), text.size());
        s.top_buffer[text.size()] = '\0';
    } catch (const std::bad_alloc&) {
        s.top_buffer[0] = '\0';
    }
    return s.top_buffer;
}

char* emi_get(char** text, size_t size, int32_t msgno, std::initializer_list<emi_arg> args) {
    return emi_get(text, size, msgno, std::span<const emi_arg>(args.begin(), args.size()));
}

// Formats a catalogue message without touching the stack. A non-null *text is the caller's buffer
// of size bytes; a null *text is replaced by a malloc block that the caller must free. On failure
// the answer is null and *text is unchanged.
char* emi_get(char** text, size_t size, int32_t msgno, std::span<const emi_arg> args) {
    check_thread();
    VRX_ASSERT(text != nullptr);
    try {
        std::vector<std::string> list;
        for (const emi_arg& a : args) {
            if (a.ends_list()) break;
            list.emplace_back(a.text());
        }
        std::optional<std::string> body = lookup(msgno, list.size());
        if (!body) {
            internal_error(missing(msgno));
            return nullptr;
        }
        std::string out = position_prefix() + format_text(*body, list);
        if (*text != nullptr) {
            // Not even a terminator fits, and size - 1 below would wrap around.
            if (size == 0) return *text;
            // For size 8, a text of 10 bytes is cut to 7 plus the terminator, while one of 7 bytes
            // fits whole.
            size_t n = out.size() < size ? out.size() : size - 1;
            std::memcpy(*text, out.data(), n);
            (*text)[n] = '\0';
            return *text;
        }
        char* heap = static_cast<char*>(std::malloc(out.size() + 1));
        // Joins the path of a failed string allocation, so both are reported once, below.
        if (heap == nullptr) throw std::bad_alloc();
        std::memcpy(heap, out.c_str(), out.size() + 1);
        *text = heap;
        return heap;
    } catch (const std::bad_alloc&) {
        internal_error("Ran out of memory");
        return nullptr;
    }
}

// A negative count is taken as 0.
void emi_test_fail_alloc(int n) { state().fail_alloc = n < 0 ? 0 : n; }

void emi_reset_for_tests() { state().reset_for_tests(); }
