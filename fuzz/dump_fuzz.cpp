// Fuzz target of the dump text reader: the whole dump (header, then the
// sections the layout table selects) read from memory. For every input the
// reader accepts, writing it back must read to the same records, and a
// second write must give the same bytes.
//
// Built by the fuzz preset as a libFuzzer program; the replay test includes
// this file with VRX_DUMP_REPLAY defined and runs dump_check over the seed
// corpus in fuzz/corpus/dump.
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_dump_fuzz -malloc_limit_mb=64 fuzz/corpus/dump
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/os/msg.h"
#include "tools/dump/dbu_dump.h"

namespace vrx_fuzz {

namespace {

void silent(const void*, unsigned int) {}

int read_from(const std::string& text, DbuDump* out) {
    dbu_dump::reset_for_tests();
    dbu_dump_set_input_memory(text.data(), text.size());
    return dbu_dump_read_dump(out);
}

bool write_to(const DbuDump& dump, std::string* out) {
    dbu_dump::reset_for_tests();
    dbu_dump_set_output_string(out);
    return dbu_dump_write_dump(dump) == 1;
}

}  // namespace

// "" when the reader and writer agree, else what went wrong.
std::string dump_check(const uint8_t* data, size_t size) {
    Msg_SetOutput(silent);
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string err;
    DbuDump first;
    const int r = read_from(input, &first);
    if (r == 1) {
        std::string once, twice;
        DbuDump second;
        if (!write_to(first, &once)) {
            err = "an accepted dump does not write";
        } else if (read_from(once, &second) != 1) {
            err = "a written dump does not read back";
        } else if (!(second == first)) {
            err = "a written dump reads to other records";
        } else if (!write_to(second, &twice) || twice != once) {
            err = "a second write differs";
        }
    } else if (r == 0 && dbu_dump_failed()) {
        err = "no version line, yet failed";
    } else if (r < 0 && !dbu_dump_failed()) {
        err = "refused without failing";
    }
    dbu_dump::reset_for_tests();
    Msg_SetOutput(nullptr);
    return err;
}

}  // namespace vrx_fuzz

#ifndef VRX_DUMP_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string err = vrx_fuzz::dump_check(data, size);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::abort();
    }
    return 0;
}
#endif
