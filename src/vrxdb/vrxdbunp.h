// Unpack: a new database built from a pack file or standard input: create,
// extraction into the new directory, the load of the pack's DBdump.Z.
#pragma once

// overwrite is the option value or NULL. 1 or 0 after messages.
int vrxdbunp_unpack(const char* input, const char* path, const char* server, const char* space,
                    const char* overwrite);
