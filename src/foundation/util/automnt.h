// Automount prefix: removes an automounter's prefix (the value of
// AUTOMOUNT_FIX, read once, with a '/' appended when missing) from the
// front of a path, keeping the path's own leading '/'.
//
//     AUTOMOUNT_FIX=/tmp_mnt:  automnt_strip("/tmp_mnt/home/x") -> "/home/x"
//
// The result lives in a shared buffer, valid until the next call; a path
// that does not begin with the prefix (every path, when the variable is
// unset) comes back as it is. Single-threaded.
#pragma once

#include <string>

const char* automnt_strip(const char* path);

struct automnt_state {
    bool loaded = false;
    std::string prefix;
    std::string result;
    // Tests: the prefix is read again at the next call.
    void reset_for_tests();
};
automnt_state& automnt_globals();
