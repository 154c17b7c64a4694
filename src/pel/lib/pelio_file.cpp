// Files and streams for scripts. Streams are handles of the C-call stream
// table (1-3 the standard streams); a handle not live gives the failure
// value and touches nothing. Whole-file reads read to the end of the file
// within the size limit; binary reads open raw so a leading byte-order mark
// stays; whole-file writes answer 1 only when the write and the close both
// succeeded, and a conversion runs before the file is opened.
#include "pel/lib/pelio_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/os/f64.h"
#include "foundation/os/utf8file.h"
#include "foundation/util/pelio_log.h"
#include "foundation/value/bnry.h"
#include "foundation/value/dutl.h"
#include "foundation/wendal/wd_file.h"
#include "pel/ccall/ccall.h"
#include "pel/ccall/ccall_handles.h"
#include "pel/lib/pelio_stream.h"
#include "pel/lib/pelio_text.h"

namespace {
// Being below the largest int32_t, this limit lets the length of a file that read_whole accepts
// fit the int and int32_t casts used further down.
constexpr int64_t kLimit = 999999999;
constexpr size_t kLineMax = 1999;

// One text buffer backs every text result in this file, whichever function returned it. The two
// binary slots are separate, so a whole-file read does not replace the record from the last stream
// read.
struct FileState {
    int64_t limit = kLimit;
    std::string text;
    bnry* fread_bin = nullptr;
    bnry* file_bin = nullptr;
    bool stdout_bin = false;
};
FileState& st() {
    static FileState s;
    return s;
}
// The returned pointer refers to the shared buffer, so it holds only until the next text result,
// and a caller must copy it before then. The length travels with it, so zero bytes inside the text
// are not taken for its end.
CCallText answer(std::string v) {
    st().text = std::move(v);
    return {st().text.c_str(), static_cast<int32_t>(st().text.size())};
}
// Failure also replaces the previous text result. A script cannot tell it from a file or read that
// really gave no bytes.
CCallText empty() { return answer(std::string()); }

// Keeps a binary record of the module holding the bytes.
const bnry* keep(bnry** slot, const char* data, size_t n) {
    const MTXID m = pelio_text::module_mtx();
    // The record is created empty on first use and refilled on later calls. The slot then follows
    // whichever record bnry_set returns.
    if (*slot == nullptr) *slot = bnry_create(m, nullptr, 0);
    if (*slot == nullptr) return nullptr;
    bnry* r = bnry_set(m, *slot, data, static_cast<int32_t>(n));
    if (r != nullptr) *slot = r;
    return *slot;
}

// Line ends are never translated: a "t" in a mode means nothing here.
std::string plain_mode(const char* mode) {
    std::string m;
    // Drops each 't' wherever it stands: "rt" becomes "r" and "w+t" becomes "w+".
    for (const char* p = mode != nullptr ? mode : ""; *p != '\0'; ++p)
        if (*p != 't') m += *p;
    return m;
}

void too_big(const char* path, int64_t size) {
    std::fprintf(stderr, "File '%s' is too big (%lld) to be read into memory\n", path,
                 static_cast<long long>(size));
}

// The whole file, read to its end; false when missing, unreadable or at
// the limit (with the message).
bool read_whole(const char* path, bool raw, std::string* out) {
    out->clear();
    if (path == nullptr) return false;
    const int64_t limit = st().limit;
    const int64_t size = f64_filesize(path);
    if (size < 0) return false;
    // Refuses an oversized file before opening it or reading any of it. A file of exactly the
    // limit is refused too, so the largest accepted size is one byte less.
    if (size >= limit) {
        too_big(path, size);
        return false;
    }
    FILE* f = raw ? utf8_fopen_raw(path, "rb") : utf8_fopen(path, "r");
    if (f == nullptr) return false;
    char buf[65536];
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        out->append(buf, n);
        // The size was taken before the open, and a file can grow or report a smaller size than it
        // delivers, so the bytes actually read are checked as well.
        if (static_cast<int64_t>(out->size()) >= limit) {
            too_big(path, static_cast<int64_t>(out->size()));
            ok = false;
            break;
        }
        // A short read means either the end or an error, and ferror tells them apart. A file of
        // exactly 65536 bytes needs a second pass, which reads 0 bytes and ends the loop.
        if (n < sizeof buf) {
            ok = !std::ferror(f);
            break;
        }
    }
    std::fclose(f);
    // Partial contents are dropped, which Pelio_read_file_bin relies on because it ignores the
    // result and keeps whatever is in the string.
    if (!ok) out->clear();
    return ok;
}

int write_whole(const char* path, const char* mode, const char* data, size_t n) {
    // Nil data is refused before the open, so an existing file is not truncated for it. Zero bytes
    // of non-nil data are a valid write and leave an empty file.
    if (path == nullptr || data == nullptr) return 0;
    FILE* f = utf8_fopen_raw(path, mode);
    if (f == nullptr) return 0;
    const bool wrote = std::fwrite(data, 1, n, f) == n;
    // The close is a statement of its own so that it runs even after a short write. Buffered bytes
    // may reach the disk only here, so a full disk can show up as a failed close.
    const bool closed = std::fclose(f) == 0;
    return wrote && closed ? 1 : 0;
}

// Standard input is turned into nil here, so the write functions and the dump refuse it the same
// way as a dead handle.
FILE* out_stream(int h) {
    if (h == CCALL_STDIN) return nullptr;
    return pelio_stream::get(h);
}
int write_bytes(int h, const char* data, size_t n) {
    FILE* f = out_stream(h);
    if (f == nullptr || data == nullptr) return 0;
    // An answer of 1 means the stream took all the bytes. They may still sit in its buffer until a
    // flush or close.
    return std::fwrite(data, 1, n, f) == n ? 1 : 0;
}
int open_stream(FILE* f) {
    if (f == nullptr) return 0;
    const int h = ccall_stream_add(f);
    // The stream table owns the file once it has given a handle. If it gives none, nobody else
    // would close the file, so it is closed here.
    if (h == 0) std::fclose(f);
    return h;
}
}  // namespace

int64_t pelio_file_limit() { return st().limit; }
// A limit of zero or less restores the default.
void pelio_file_set_limit_for_tests(int64_t limit) { st().limit = limit > 0 ? limit : kLimit; }

namespace pelio {

int Pelio_fopen(const char* path, const char* mode) {
    if (path == nullptr) return 0;
    return open_stream(utf8_fopen(path, plain_mode(mode).c_str()));
}
int Pelio_fopen_no_strip_bom(const char* path, const char* mode) {
    if (path == nullptr) return 0;
    return open_stream(utf8_fopen_raw(path, plain_mode(mode).c_str()));
}

CCallText Pelio_fread(int h, int count) {
    std::string out;
    if (count < 1 || !pelio_stream::read_bytes(h, static_cast<size_t>(count), &out)) return empty();
    return answer(std::move(out));
}
const bnry* Pelio_fread_bin(int h, int count) {
    std::string out;
    // The read's result is ignored on purpose: a count below 1 or a read that delivers nothing
    // gives a record without bytes, not nil.
    if (count >= 1) pelio_stream::read_bytes(h, static_cast<size_t>(count), &out);
    return keep(&st().fread_bin, out.data(), out.size());
}
CCallText Pelio_fgets(int h) {
    std::string out;
    if (!pelio_stream::read_line(h, kLineMax, &out)) return empty();
    return answer(std::move(out));
}
// The active code page is UTF-8, so the u8_ forms read and write the bytes.
CCallText Pelio_u8_fgets(int h) { return Pelio_fgets(h); }
CCallText Pelio_u8_fread(int h, int count) { return Pelio_fread(h, count); }

int Pelio_fwrite(int h, const char* text) {
    // Text is written up to its first zero byte. Data that may contain zeros has to go through
    // Pelio_fwrite_bin, which takes the length from the record.
    return write_bytes(h, text, text != nullptr ? std::strlen(text) : 0);
}
int Pelio_fputs(int h, const char* text) { return Pelio_fwrite(h, text); }
int Pelio_u8_fwrite(int h, const char* text) { return Pelio_fwrite(h, text); }
int Pelio_u8_fputs(int h, const char* text) { return Pelio_fwrite(h, text); }
int Pelio_fwrite_bin(int h, bnry* data) {
    if (data == nullptr) return 0;
    return write_bytes(h, reinterpret_cast<const char*>(bnry_data(data)),
                       static_cast<size_t>(bnry_len(data)));
}

int Pelio_fclose(int h) {
    if (h == CCALL_STDIN || h == CCALL_STDOUT || h == CCALL_STDERR) {
        // Later output still uses the C stream: quiet the descriptor instead.
        FILE* f = pelio_stream::get(h);
        // Output still buffered must leave before the descriptor is switched, or it would end up
        // in /dev/null.
        if (f != nullptr && h != CCALL_STDIN) std::fflush(f);
        const int fd = h == CCALL_STDIN ? 0 : h == CCALL_STDOUT ? 1 : 2;
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) return -1;
        // dup2 replaces the descriptor under the same number, so the C stream stays usable and its
        // later output is discarded.
        const int r = ::dup2(null, fd);
        ::close(null);
        // Input already buffered would otherwise still be returned by later reads, although the
        // stream counts as closed.
        if (h == CCALL_STDIN) pelio_stream::stdin_buffer().clear();
        return r < 0 ? -1 : 0;
    }
    if (ccall_stream_get(h) == nullptr) return -1;
    return ccall_stream_close(h) == 0 ? 0 : -1;
}
int Pelio_flush(int h) {
    FILE* f = pelio_stream::get(h);
    if (f == nullptr) return -1;
    // There is nothing to write out for input, and C does not define fflush on an input stream, so
    // this succeeds without calling it.
    if (h == CCALL_STDIN) return 0;
    return std::fflush(f) == 0 ? 0 : -1;
}

int Pelio_stdin() { return CCALL_STDIN; }
int Pelio_stdout() { return CCALL_STDOUT; }
int Pelio_stderr() { return CCALL_STDERR; }
// No line-end translation exists here; only the previous mode is reported.
int Pelio_set_stdout_bin() {
    // The first call answers 0x4000 and later ones 0x8000, since nothing here clears the flag.
    const int was = st().stdout_bin ? 0x8000 : 0x4000;
    st().stdout_bin = true;
    return was;
}

CCallText Pelio_read_file(const char* path) {
    std::string out;
    if (!read_whole(path, false, &out)) return empty();
    return answer(std::move(out));
}
CCallText Pelio_u8_read_file(const char* path) { return Pelio_read_file(path); }

CCallText Pelio_read_file_with_encoding(const char* path, const char* code_page, int) {
    std::string raw, out;
    if (!read_whole(path, false, &raw)) return empty();
    // 65001 is the UTF-8 code page, so the script gets UTF-8 whatever the file was in. The last
    // parameter of this function is not used.
    if (!pelio_text::convert(raw.data(), static_cast<int>(raw.size()), code_page, "65001", true,
                             &out))
        return empty();
    return answer(std::move(out));
}

CCallText Pelio_read_XML_file(const char* path) {
    std::string raw, out;
    if (!read_whole(path, false, &raw)) return empty();
    std::string enc = pelio_text::xml_encoding(raw.c_str());
    // Upper case lets one comparison accept "utf-8" and "Utf-8" alike. The cast is needed because
    // toupper is undefined for negative char values.
    for (char& c : enc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (enc != "UTF8" && enc != "UTF-8") {
        const std::string cp = pelio_text::sys_encoding(enc.c_str());
        std::string conv;
        // An encoding that sys_encoding has no code page for fails the whole read, so the script
        // never gets unconverted bytes.
        if (cp.empty() || !pelio_text::convert(raw.data(), static_cast<int>(raw.size()), cp.c_str(),
                                               "65001", false, &conv))
            return empty();
        raw.swap(conv);
    }
    // References are translated last, when the text is UTF-8 whichever way it came through the
    // branch above.
    if (!pelio_text::translate_references(raw.data(), static_cast<int>(raw.size()), &out))
        return empty();
    return answer(std::move(out));
}

const bnry* Pelio_read_file_bin(const char* path) {
    std::string out;
    read_whole(path, true, &out);
    return keep(&st().file_bin, out.data(), out.size());
}

int Pelio_write_file(const char* path, const char* text) {
    return write_whole(path, "w", text, text != nullptr ? std::strlen(text) : 0);
}
int Pelio_u8_write_file(const char* path, const char* text) { return Pelio_write_file(path, text); }

int Pelio_write_file_with_encoding(const char* path, const char* text, const char* code_page,
                                   int binary) {
    std::string out;
    if (text == nullptr || !pelio_text::convert(text, -1, "65001", code_page, true, &out)) return 0;
    // Only the value 1 selects "wb"; any other non-zero value still opens with "w".
    return write_whole(path, binary == 1 ? "wb" : "w", out.data(), out.size());
}
int Pelio_write_XML_file(const char* path, const char* text) {
    bool ok = false;
    const std::string out = pelio_text::latin1_xml(text, &ok);
    // The flag, not the length of the output, decides, so a failed conversion leaves the target
    // file unopened.
    if (!ok) return 0;
    return write_whole(path, "wb", out.data(), out.size());
}
int Pelio_write_file_bin(const char* path, bnry* data) {
    if (data == nullptr) return 0;
    return write_whole(path, "wb", reinterpret_cast<const char*>(bnry_data(data)),
                       static_cast<size_t>(bnry_len(data)));
}

int Pelio_set_NTFS_modtime(const char* path, int status, int time) {
    // Any status other than 0 is rejected with EINVAL before the file is touched.
    if (status != 0 || path == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // Both entries get the same whole second with no fraction.
    const wendal_timeval_t times[2] = {{time, 0}, {time, 0}};
    return wendal_utime(path, nullptr, times) == 0 ? 1 : 0;
}

int Pelio_checksum(const char* path) {
    if (path == nullptr) return 0;
    FILE* f = utf8_fopen_raw(path, "rb");
    if (f == nullptr) return 0;
    unsigned char buf[4095];
    unsigned sum = 0;
    size_t n;
    // The sum is kept modulo 256, so bytes 200 and 100 give 300 & 0xFF = 44. The order of the
    // bytes does not matter, and an empty file gives 0, the same as one that cannot be opened.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        for (size_t k = 0; k < n; ++k) sum = (sum + buf[k]) & 0xFF;
    std::fclose(f);
    return static_cast<int>(sum);
}

void Pelio_dump_data(CCallValueCell value, int h) {
    FILE* f = out_stream(h);
    // The tests run left to right, so dutl_dump is reached only with a usable stream and a cell.
    // Any failure requests an abort, as there is no return value to report it.
    if (f == nullptr || value.cell == nullptr || dutl_dump(value.cell, 0, f) == 0)
        ccall_request_abort();
}
int Pelio_data_size(CCallValueCell value) {
    return value.cell != nullptr ? dutl_data_size(value.cell) : 0;
}

void Pelio_print(const char* text) {
    // pelio_route picks the stream that stands in for stdout. It is flushed even when text is nil,
    // so earlier buffered output still appears.
    FILE* f = pelio_route(stdout);
    if (text != nullptr) std::fputs(text, f);
    std::fflush(f);
}

}  // namespace pelio

// One token supplies both the row's name and the function's address, so the two cannot drift
// apart.
#define PROW(name) CCROW("pelio", name, &pelio::name)
// CCROW_END closes the table, so new rows belong above it.
const CCALL_ENTRY pelio_file_rows[] = {
    PROW(Pelio_fopen),
    PROW(Pelio_fopen_no_strip_bom),
    PROW(Pelio_fread),
    PROW(Pelio_fread_bin),
    PROW(Pelio_fgets),
    PROW(Pelio_u8_fgets),
    PROW(Pelio_u8_fread),
    PROW(Pelio_fwrite),
    PROW(Pelio_fputs),
    PROW(Pelio_u8_fwrite),
    PROW(Pelio_u8_fputs),
    PROW(Pelio_fwrite_bin),
    PROW(Pelio_fclose),
    PROW(Pelio_flush),
    PROW(Pelio_stdin),
    PROW(Pelio_stdout),
    PROW(Pelio_stderr),
    PROW(Pelio_set_stdout_bin),
    PROW(Pelio_read_file),
    PROW(Pelio_u8_read_file),
    PROW(Pelio_read_file_with_encoding),
    PROW(Pelio_read_XML_file),
    PROW(Pelio_read_file_bin),
    PROW(Pelio_write_file),
    PROW(Pelio_u8_write_file),
    PROW(Pelio_write_file_with_encoding),
    PROW(Pelio_write_XML_file),
    PROW(Pelio_write_file_bin),
    PROW(Pelio_set_NTFS_modtime),
    PROW(Pelio_checksum),
    PROW(Pelio_dump_data),
    PROW(Pelio_data_size),
    PROW(Pelio_print),
    CCROW_END,
};
