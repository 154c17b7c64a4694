// Command-line switches: parses a program's switches against a table of
// descriptors, removes each recognised switch (and its value) from the
// argument vector, and keeps the parsed switches in a list walked afterwards.
//
// A switch begins with '-' or '/', and both prefixes stay. On Linux that
// means: a lone "/" ends the switches just as a lone "-" does, and a later
// argument that spells a known switch with '/' ("/t") is taken as that
// switch, not as a path. A caller that must keep such arguments puts "-"
// in front of them.
#pragma once

#include <cstdint>
#include <initializer_list>

enum : int32_t {
    SWITCH_VALUE = 1,      // the next argument is the switch's value
    SWITCH_LAST_WINS = 2,  // a later occurrence replaces an earlier one
};

struct Switch_Desc {
    int32_t id;          // -1 ends the table
    const char* name;    // without its prefix, at most 32 characters, exact
    int32_t flags;       // SWITCH_VALUE, SWITCH_LAST_WINS
    const char** value;  // receives the stored value, or null
};

// Parses argv[1..*argc-1]. Values of any length are kept whole. Returns 1, or
// 0 with the error text set: "Switch '%s' requires a value!" (errno 2) or
// "Switch API internal error!". The error pointer (when not null) is set to
// the module's buffer, valid until the next call.
int Switch_Parse(int* argc, char** argv, int unused, const char** error,
                 std::initializer_list<Switch_Desc> descs);

// Walks the parsed switches, oldest first. The value text lives in the
// parsed list.
int Switch_GetFirst(int32_t* id, const char** value);
int Switch_GetNext(int32_t* id, const char** value);

// Removes argv[index], moving the later ones down and putting null after the
// last.
void Switch_RemoveArg(int* argc, char** argv, int index);

namespace sw {
void reset_for_tests();
}
