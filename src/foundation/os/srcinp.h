// Source input stack: characters for a hand-written parser from a file or
// an in-memory text, with unlimited pushback and the position tracked (the
// line, the column with tabs expanded to multiples of 8, the text of the
// current line so far and of the previous line) for diagnostics.
//
//     SRC* s = src_create(SRC_FILE, "rules.txt", "rules.txt", 1, 0, parent);
//     int c;
//     while ((c = src_getc(s)) != 0) {
//         if (c == '#') { src_ungetc(s, c); break; }
//     }
//     report(src_name(s), src_get_line(s), src_line_text(s));
//     src_destroy(s);                  // or close the parent context
//
// Characters come as 1-255 and 0 ends the input; a NUL byte in a file is
// skipped, and a file's "\r\n" reads as "\n". After the end the accessors
// answer for the source read last. Single-threaded.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/mtx/mtx.h"
#include "foundation/util/ntbl.h"

inline constexpr uint32_t SRC_SIGNATURE = 0x53524320;  // 'S' 'R' 'C' ' '
inline constexpr int SRC_MAX_DEPTH = 20;

enum { SRC_FILE = 0, SRC_BUF = 1, SRC_NCBUF = 2 };

struct SRC_ENTRY {
    int32_t name_id;
    int kind;
    FILE* fp;         // SRC_FILE
    const char* buf;  // SRC_BUF (a copy) and SRC_NCBUF (the caller's)
    int64_t next;     // index of the next character in buf
    int32_t pb_top;
    int32_t pb_base;  // the pushback top of the entry below; -1 for the first
    int32_t line;
    int32_t column;
    int32_t prev_end_column;  // where the previous line ended
    int32_t tab_column;       // the column before the last tab
    char* prev_line;
    char* cur_line;
    int32_t line_cap;  // of both line texts
};

struct SRC {
    MTXID mtx;
    NTBL* names;
    char* pushback;
    int32_t pb_cap;
    int32_t top;  // index of the current source; -1 when empty
    int32_t first_name_id;
    int32_t last;  // the entry popped last, for the accessors after the end
    SRC_ENTRY entries[SRC_MAX_DEPTH];
    uint32_t signature;
};

inline constexpr SRC* SRCID_BAD = nullptr;

// A new stack holding one source: a file path or a NUL-terminated buffer,
// with its name, starting line and column, linked under the parent context
// (MTXID_BAD: none). Nil on failure (a file that cannot be opened pushes
// message 401 with its path).
SRC* src_create(int kind, const char* source, const char* name, int32_t line, int32_t column,
                MTXID parent);
int src_destroy(SRC* s);
int src_getc(SRC* s);
// FALSE when the stack is empty; c must not be 0.
int src_ungetc(SRC* s, int c);

int32_t src_get_line(SRC* s);
void src_set_line(SRC* s, int32_t line);
int32_t src_get_column(SRC* s);
void src_set_column(SRC* s, int32_t column);
int32_t src_name_id(SRC* s);
const char* src_name(SRC* s);
const char* src_line_text(SRC* s);
