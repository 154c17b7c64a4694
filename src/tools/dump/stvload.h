// The loader: reads dump text from standard input into an empty database
// through the dump text module, all of it in one transaction, so a bad, cut
// or killed load leaves the tables as they were. The program vrxdb_load_stv
// is main around stvload_main.
#pragma once

#include <cstdint>

// The whole program after tool_start: the exit status (0 or 1).
int stvload_main(int argc, char** argv);

// The loader's own path over the dump text module's input, for the fuzz
// target and its replay: the header and every section it selects loaded
// into the tables of the current connection, then rolled back. 1 when the
// whole dump loaded, 0 after a reported failure.
int stvload_read_dump();

// The generator of the negative successors given to binding sites whose
// successor the dump leaves null: seeded with |pid|, each draw -1..-32767.
struct StvloadRand {
    uint32_t state = 0;
};
void stvload_seed(StvloadRand* rand, int32_t seed);
int32_t stvload_next_negative(StvloadRand* rand);
