// Source input stack. Every record lives in the stack's own context; a
// finalizer on that context closes the files still open, so closing a
// parent context leaks no descriptor. The column never goes below 0 and
// the line texts always have room for the column plus 8 bytes, whatever a
// caller sets or pushes back.
#define VRX_MODULE_PATH "src/pel/srcinp"
#include "foundation/os/srcinp.h"

#include <cstring>

#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/os/utf8file.h"

namespace {

// Reads characters one at a time from a stack of text sources while keeping the line, column and
// line text in step. src_create builds the record inside its own memory context and pushes the
// source; src_getc then takes pushed-back characters first and raw input second, and passes both
// through the same position tracking. src_ungetc undoes that tracking, so reading a character
// again moves the position as it did the first time. A source that runs out is popped, but its
// entry stays in the array, which lets the accessors still answer from it.
constexpr int32_t kLineCap = 256;
constexpr int32_t kPushbackCap = 16;

SRC* check(SRC* s) {
    VRX_ASSERT(s != nullptr && s->signature == SRC_SIGNATURE);
    return s;
}

// The current entry, or after the end the one popped last; nil if none.
SRC_ENTRY* current(SRC* s) {
    if (s->top >= 0) return &s->entries[s->top];
    return s->last >= 0 ? &s->entries[s->last] : nullptr;
}

// Room in both line texts for the column plus 8 bytes.
bool fit_lines(SRC* s, SRC_ENTRY* e, int64_t column) {
    // The test is strict: with 256 bytes, column 247 still fits (255 < 256), while column 248
    // grows the texts to 384. The sum is done in 64 bits, so a column near INT32_MAX cannot wrap.
    if (column + 8 < e->line_cap) return true;
    int64_t cap = e->line_cap > 0 ? e->line_cap : kLineCap;
    while (column + 8 >= cap) cap += cap / 2;
    if (cap > INT32_MAX) return false;
    auto* cur = static_cast<char*>(e->cur_line != nullptr
                                       ? mtx_realloc(s->mtx, e->cur_line, static_cast<size_t>(cap))
                                       : mtx_alloc(s->mtx, static_cast<size_t>(cap)));
    if (cur == nullptr) return false;
    if (e->cur_line == nullptr) cur[0] = '\0';
    // Each pointer is stored as soon as its block has grown, but line_cap only after both have. If
    // the second allocation fails, cur_line is merely larger than recorded and the entry stays
    // consistent.
    e->cur_line = cur;
    auto* prev = static_cast<char*>(
        e->prev_line != nullptr ? mtx_realloc(s->mtx, e->prev_line, static_cast<size_t>(cap))
                                : mtx_alloc(s->mtx, static_cast<size_t>(cap)));
    if (prev == nullptr) return false;
    if (e->prev_line == nullptr) prev[0] = '\0';
    e->prev_line = prev;
    e->line_cap = static_cast<int32_t>(cap);
    return true;
}

// Sets the column, blank-filling the line text up to it.
bool place_column(SRC* s, SRC_ENTRY* e, int32_t column) {
    // Moving left cuts the text at the new column and moving right pads it with blanks, so the
    // text is exactly as long as the column afterwards. On failure neither the column nor the text
    // has changed.
    if (column < 0) column = 0;
    if (!fit_lines(s, e, column)) return false;
    const auto len = static_cast<int32_t>(std::strlen(e->cur_line));
    if (len < column) std::memset(e->cur_line + len, ' ', static_cast<size_t>(column - len));
    e->cur_line[column] = '\0';
    e->column = column;
    return true;
}

void pop(SRC* s) {
    SRC_ENTRY* e = &s->entries[s->top];
    if (e->fp != nullptr) {
        std::fclose(e->fp);
        e->fp = nullptr;
    }
    // Only the file is closed here. The line number, column and texts stay in the entry, because
    // current() falls back to it once the stack is empty.
    s->last = s->top;
    --s->top;
    if (s->top < 0 && s->pushback != nullptr) {
        mtx_free(s->mtx, s->pushback);
        s->pushback = nullptr;
        s->pb_cap = 0;
    }
}

// The finalizer that src_create registers on the context. After destroy() it finds nothing to
// close, since pop has already cleared each fp; it matters when the context is closed from
// outside.
void close_files(void* arg) {
    auto* s = static_cast<SRC*>(arg);
    for (auto& e : s->entries) {
        if (e.fp != nullptr) {
            std::fclose(e.fp);
            e.fp = nullptr;
        }
    }
}

void destroy(SRC* s) {
    while (s->top >= 0) pop(s);
    // The record itself is memory of this context, so the signature must be cleared before
    // mtx_close, and s must not be touched after it.
    s->signature = 0;
    mtx_close(s->mtx);
}

bool push(SRC* s, int kind, const char* source, const char* name, int32_t line, int32_t column) {
    if (s->top + 1 >= SRC_MAX_DEPTH) {
        destroy(s);
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 400);
        return false;
    }
    const int32_t below = s->top;
    SRC_ENTRY* e = &s->entries[below + 1];
    // The slot may have been used by an earlier source. Its line texts and their capacity are
    // carried over the reset, so they are reused rather than allocated again.
    char* keep_cur = e->cur_line;
    char* keep_prev = e->prev_line;
    const int32_t keep_cap = e->line_cap;
    *e = SRC_ENTRY{};
    e->cur_line = keep_cur;
    e->prev_line = keep_prev;
    e->line_cap = keep_cap;
    if (e->cur_line != nullptr) e->cur_line[0] = '\0';
    if (e->prev_line != nullptr) e->prev_line[0] = '\0';

    if (name != nullptr && name[0] != '\0') {
        e->name_id = ntbl_add(s->names, name, 0);
        if (e->name_id == 0) return false;
    } else {
        e->name_id = s->first_name_id;
    }
    if (below < 0) s->first_name_id = e->name_id;
    e->kind = kind;
    // All sources share one pushback array, and each owns the part above its base. If the entry
    // below has pb_top 2, this one starts at 2 and its first pushed-back character goes to index
    // 3, so it cannot consume the characters waiting below it.
    e->pb_base = below >= 0 ? s->entries[below].pb_top : -1;
    e->pb_top = e->pb_base;
    e->line = line;
    if (!place_column(s, e, column)) return false;

    if (kind == SRC_FILE) {
        // The file is opened after the other steps that can fail, so no error return leaves it
        // open in an entry that is not yet on the stack.
        e->fp = utf8_fopen(source, "r");
        if (e->fp == nullptr) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 401, {source});
            return false;
        }
    } else if (kind == SRC_BUF) {
        const size_t n = std::strlen(source);
        auto* copy = static_cast<char*>(mtx_alloc(s->mtx, n + 1));
        if (copy == nullptr) return false;
        std::memcpy(copy, source, n + 1);
        e->buf = copy;
    } else {
        e->buf = source;
    }
    // The top moves only now. Until here a failure leaves the stack as it was.
    s->top = below + 1;
    return true;
}

// The next byte of the current source, 0 at its end (the source is then
// popped). File sources drop a '\r' directly before '\n'.
int next_raw(SRC* s, SRC_ENTRY* e) {
    if (e->kind != SRC_FILE) {
        const auto c = static_cast<unsigned char>(e->buf[e->next]);
        if (c == 0) {
            // The entry is popped at once and -1 is returned rather than 0, so that src_getc can
            // tell the end of a source from a NUL byte in a file.
            pop(s);
            return -1;
        }
        ++e->next;
        return c;
    }
    int c = std::fgetc(e->fp);
    if (c == EOF) {
        pop(s);
        return -1;
    }
    if (c == '\r') {
        // One character of lookahead is enough: for "\r\r\n" the first '\r' is returned, the
        // second goes back to the stream and is dropped on the next call together with its '\n'.
        const int d = std::fgetc(e->fp);
        if (d == '\n') return '\n';
        if (d != EOF) std::ungetc(d, e->fp);
    }
    return c;  // may be 0: skipped by the caller
}

}  // namespace

SRC* src_create(int kind, const char* source, const char* name, int32_t line, int32_t column,
                MTXID parent) {
    if (source == nullptr || kind < SRC_FILE || kind > SRC_NCBUF) return nullptr;
    const MTXID m = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (m == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD) mtx_link(parent, m);
    auto* s = static_cast<SRC*>(mtx_alloc(m, sizeof(SRC)));
    if (s == nullptr) {
        mtx_close(m);
        return nullptr;
    }
    // Zeroed entries matter: a line_cap of 0 and null text pointers are what make fit_lines
    // allocate on first use.
    std::memset(static_cast<void*>(s), 0, sizeof(SRC));
    s->mtx = m;
    s->top = -1;
    s->last = -1;
    s->signature = SRC_SIGNATURE;
    s->names = ntbl_create(m);
    // Registered before the first push, so a file is covered by the finalizer from the moment it
    // is opened.
    if (s->names == nullptr || !mtx_on_close(m, close_files, s)) {
        mtx_close(m);
        return nullptr;
    }
    if (!push(s, kind, source, name, line, column)) {
        if (s->signature == SRC_SIGNATURE) destroy(s);
        return nullptr;
    }
    return s;
}

int src_destroy(SRC* s) {
    destroy(check(s));
    return 1;
}

int src_getc(SRC* s) {
    check(s);
    for (;;) {
        if (s->top < 0) return 0;
        SRC_ENTRY* e = &s->entries[s->top];
        int c;
        if (e->pb_top > e->pb_base) {
            // The cast keeps bytes 128 to 255 positive where char is signed.
            c = static_cast<unsigned char>(s->pushback[e->pb_top--]);
        } else {
            c = next_raw(s, e);
            if (c < 0) continue;  // that source ended: on with the one below
        }
        if (c == 0) continue;  // a NUL byte of a file: no character
        if (c == '\t') {
            // Remembered for src_ungetc, since the width of a tab cannot be worked out backwards.
            // From column 3 a tab moves to (3 / 8 + 1) * 8 = 8, and the line text receives five
            // blanks instead of the tab.
            e->tab_column = e->column;
            if (!place_column(s, e, (e->column / 8 + 1) * 8)) return c;
        } else if (c == '\n') {
            ++e->line;
            e->prev_end_column = e->column;
            // Both texts share line_cap, so the finished line always fits.
            std::memcpy(e->prev_line, e->cur_line, std::strlen(e->cur_line) + 1);
            e->column = 0;
            e->cur_line[0] = '\0';
        } else {
            // If the text cannot grow, the character is still delivered and only the position
            // stays behind.
            if (!fit_lines(s, e, e->column + 1)) return c;
            e->cur_line[e->column++] = static_cast<char>(c);
            e->cur_line[e->column] = '\0';
        }
        return c;
    }
}

int src_ungetc(SRC* s, int c) {
    check(s);
    if (s->top < 0) return 0;
    // src_getc skips zeros, so a pushed-back 0 would never come out again.
    VRX_ASSERT(c != 0);
    SRC_ENTRY* e = &s->entries[s->top];
    if (e->pb_top + 1 >= s->pb_cap) {
        const int32_t cap = s->pb_cap == 0 ? kPushbackCap : s->pb_cap + s->pb_cap / 2;
        auto* p = static_cast<char*>(
            s->pushback != nullptr ? mtx_realloc(s->mtx, s->pushback, static_cast<size_t>(cap))
                                   : mtx_alloc(s->mtx, static_cast<size_t>(cap)));
        if (p == nullptr) return 0;
        s->pushback = p;
        s->pb_cap = cap;
    }
    s->pushback[++e->pb_top] = static_cast<char>(c);
    if (c == '\t') {
        e->column = e->tab_column;
    } else if (c == '\n') {
        --e->line;
        // The newline had emptied cur_line, so the finished line is copied back from prev_line.
        // One previous line is kept, which means this restores the text for the latest newline
        // only.
        e->column = e->prev_end_column;
        const size_t n = std::strlen(e->prev_line);
        std::memcpy(e->cur_line, e->prev_line, n + 1);
    } else if (e->column > 0) {
        --e->column;
    }
    if (e->column < 0) e->column = 0;
    // Cuts the line text back to the restored column, which removes the character or the tab's
    // blanks that src_getc had added.
    place_column(s, e, e->column);
    return 1;
}

int32_t src_get_line(SRC* s) {
    const SRC_ENTRY* e = current(check(s));
    return e != nullptr ? e->line : 0;
}

void src_set_line(SRC* s, int32_t line) {
    if (check(s)->top >= 0) s->entries[s->top].line = line;
}

int32_t src_get_column(SRC* s) {
    const SRC_ENTRY* e = current(check(s));
    return e != nullptr ? e->column : 0;
}

void src_set_column(SRC* s, int32_t column) {
    if (check(s)->top >= 0) place_column(s, &s->entries[s->top], column);
}

int32_t src_name_id(SRC* s) {
    const SRC_ENTRY* e = current(check(s));
    return e != nullptr ? e->name_id : 0;
}

const char* src_name(SRC* s) {
    const SRC_ENTRY* e = current(check(s));
    const char* name = nullptr;
    if (e == nullptr || !ntbl_by_id(s->names, e->name_id, &name, nullptr) || name == nullptr)
        return "";
    return name;
}

const char* src_line_text(SRC* s) {
    const SRC_ENTRY* e = current(check(s));
    return e != nullptr && e->cur_line != nullptr ? e->cur_line : "";
}
