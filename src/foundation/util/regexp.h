// Regular expressions: a two-pass compiler that turns an expression into a
// program of nodes, and a backtracking matcher that runs the program on a
// text with up to nine parenthesised sub-expressions.
//
// Usage:
//     regexp* re = regexp_compile(mtx, "a(b|c)*d");   // nil after message 4100
//     if (regexp_exec(re, text)) {
//         const char *s, *e;
//         int32_t n = regexp_get_match(re, &s, &e);    // whole match
//         regexp_get_subexp(re, 0, &s, &e);            // sub-expression 1
//     }
//     mtx_free(mtx, re);                              // or close the context
//
// Syntax: alternatives with '|'; pieces are atoms followed by an optional
// '*', '+' or '?'; atoms are (expr), '.', '^', '$', a bracket set, '\'
// with any character, or a literal character. Bytes are unsigned and
// UTF-8 is nothing special. Errors push message 4100 and print it at once,
// leaving frames pushed earlier alone.
//
// The matcher keeps its backtracking on the heap and stops with "match too
// complex" when one exec saves too many states or takes too many steps.
// Single-threaded by design.
#pragma once

#include <cstdint>

#include "foundation/mtx/mtx.h"

inline constexpr int REGEXP_NSUBEXP = 10;
inline constexpr unsigned char REGEXP_MAGIC = 156;
inline constexpr int32_t REGEXP_MAX_PROGRAM = 32767;

// A compiled program: one block of the context it was compiled in.
struct regexp {
    const char* startp[REGEXP_NSUBEXP];  // 0: the whole match, 1-9: sub-expressions
    const char* endp[REGEXP_NSUBEXP];
    unsigned char regstart;  // every match begins with this byte (0: none)
    char reganch;            // the only top-level alternative begins with '^'
    const char* regmust;     // literal every match contains (into program), or nil
    int32_t regmlen;
    char failed;              // the last exec stopped on an error
    int32_t size;             // bytes of program
    char expr[101];           // head of the expression, for messages
    unsigned char program[];  // REGEXP_MAGIC, then the nodes
};

// Opcodes of the node program.
enum : unsigned char {
    REGEXP_END = 0,
    REGEXP_BOL = 1,
    REGEXP_EOL = 2,
    REGEXP_ANY = 3,
    REGEXP_ANYOF = 4,
    REGEXP_ANYBUT = 5,
    REGEXP_BRANCH = 6,
    REGEXP_BACK = 7,
    REGEXP_EXACTLY = 8,
    REGEXP_NOTHING = 9,
    REGEXP_STAR = 10,
    REGEXP_PLUS = 11,
    REGEXP_OPEN = 20,   // 21-29
    REGEXP_CLOSE = 30,  // 31-39
};

// Flags of regexp_exec_range.
inline constexpr int REGEXP_HERE_ONLY = 1;  // try the start offset only

regexp* regexp_compile(MTXID mtx, const char* expr);
// 1 when the expression matches somewhere in the NUL-terminated text.
int regexp_exec(regexp* prog, const char* text);
// The same over [text, end) from text + offset on: bytes past a NUL are
// ordinary, and '^' still means text itself.
int regexp_exec_range(regexp* prog, const char* text, const char* end, int64_t offset,
                      int flags = 0);
// Compiles, runs and frees; 0 when the expression does not compile.
int regexp_match_text(MTXID mtx, const char* expr, const char* text);
// Length and bounds of the whole match (either out may be nil); -1 without one.
int32_t regexp_get_match(const regexp* prog, const char** start, const char** end);
// Sub-expressions recorded from 1 on, up to the first that is not.
int regexp_count_subexp(const regexp* prog);
// Length and bounds of sub-expression n + 1 (n from 0 to 8); -1 when it took
// no part in the match or n is out of range (outs then nil).
int32_t regexp_get_subexp(const regexp* prog, int n, const char** start, const char** end);
// TRUE when the last exec of the program stopped on an error.
int regexp_failed(const regexp* prog);
// Pushes 4100 for the expression with the message and prints it at once,
// as every error of this module is reported; for modules built on it.
void regexp_error(const char* expr, const char* msg);

struct regexp_state {
    int64_t max_states = 1'000'000;  // saved backtracking states per exec
    int64_t max_steps = 10'000'000;  // nodes run per exec
    void reset_for_tests();
};
regexp_state& regexp_globals();
