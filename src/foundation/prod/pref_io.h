// File access of the preference library: files are opened by UTF-8 name,
// close-on-exec, and read a line at a time without any length limit.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/os/utf8file.h"

namespace pref_io {

// "r" (a UTF-8 byte-order mark is skipped) or "w"; close-on-exec.
inline FILE* open(const char* path, const char* mode) { return utf8_fopen(path, mode); }

// The next line without its newline; false at the end of the file.
inline bool read_line(FILE* f, std::string* line) {
    char* buf = nullptr;
    std::size_t cap = 0;
    ssize_t n = getline(&buf, &cap, f);
    std::unique_ptr<char, void (*)(void*)> hold(buf, std::free);
    if (n < 0) return false;
    if (n > 0 && buf[n - 1] == '\n') --n;
    line->assign(buf, static_cast<std::size_t>(n));
    return true;
}

}  // namespace pref_io
