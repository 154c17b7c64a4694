// Fuzz target of the dump text: every input goes through both readers of
// the text. The loader's own path (its header, its sections, the inserts)
// runs against a scratch database whose tables and indexes are those of an
// installation, and is rolled back after each input. The whole-dump reader
// must agree with the loader on what is legal text; every dump it accepts
// must write, read back to the same records, and write again unchanged.
//
// Built by the fuzz preset as a libFuzzer program; the replay test includes
// this file with VRX_DUMP_REPLAY defined and runs dump_check over the seed
// corpus in fuzz/corpus/dump.
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_dump_fuzz -malloc_limit_mb=64 fuzz/corpus/dump
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/dbutil/db_table.h"
#include "db/dbutil/indexm.h"
#include "foundation/os/msg.h"
#include "stvclient/stv.h"
#include "tools/dump/dbu_dump.h"
#include "tools/dump/stvload.h"

namespace vrx_fuzz {

namespace {

void silent(const void*, unsigned int) {}

// The scratch server and its one database, made on first use and removed
// when the process ends.
struct Scratch {
    std::string dir;
    bool ok = false;
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dump_fuzz.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) return;
        dir = tmpl;
        ok = stv::put_env("STOLVARDIR=" + dir) && stv::put_env("STOLVARSERVER=fz") &&
             stv::server::create("fz") && stv::server::create_dbspace("fz", "vrx") &&
             stv::register_runtime() &&
             stv::execute_immediate("create database fuzzdb in vrx with log");
        for (const int* t = dbtbl_identify_all(); ok && *t; ++t) ok = dbtbl_create_std(*t) != 0;
        ok = ok && indexm_create_all_indexes() != 0;
    }
    ~Scratch() {
        stv::disconnect();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

bool scratch_ready() {
    static Scratch scratch;
    return scratch.ok;
}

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

// The loader over the text into the scratch database, rolled back: 1 loaded,
// 0 failed, -1 no scratch database; *illegal when the text module refused
// the text.
int dump_load(const std::string& text, bool* illegal) {
    *illegal = false;
    if (!scratch_ready()) return -1;
    dbu_dump::reset_for_tests();
    dbu_dump_set_input_memory(text.data(), text.size());
    const int r = stvload_read_dump();
    *illegal = dbu_dump_failed() != 0;
    dbu_dump::reset_for_tests();
    return r;
}

// "" when the readers, the writer and the loader agree, else what went wrong.
std::string dump_check(const uint8_t* data, size_t size) {
    Msg_SetOutput(silent);
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string err;
    DbuDump first;
    const int r = read_from(input, &first);
    const bool reader_failed = dbu_dump_failed() != 0;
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
    } else if (r == 0 && reader_failed) {
        err = "no version line, yet failed";
    } else if (r < 0 && !reader_failed) {
        err = "refused without failing";
    }
    if (err.empty()) {
        bool illegal = false;
        const int loaded = dump_load(input, &illegal);
        if (loaded < 0) {
            err = "no scratch database";
        } else {
            // A refused insert stops the loader early: only these two are
            // disagreements about the text.
            if (r == 1 && illegal)
                err = "the loader refuses text the reader accepts";
            else if (r != 1 && loaded == 1)
                err = "the loader loads text the reader refuses";
        }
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
