// The dump text module: the line writer and byte reader of the dump text,
// the section layout table of every release, and the record and whole-dump
// reader and writer over that table. The dump writer and the loader use
// nothing else to produce or parse the text.
//
// The reader treats its input as hostile: every length, letter and escape
// is checked, a field is never cut, and a buffer grows with the bytes that
// actually arrive rather than with the length a line claims.
#include "tools/dump/dbu_dump.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "foundation/base/byteorder.h"
#include "foundation/os/msg.h"

namespace {

// It must differ from every byte value and from DBU_DUMP_EOF, because an end of input can itself
// be pushed back and has to come out again.
constexpr int kNoPushback = -2;
constexpr std::size_t kValueMax = 256;
// A claimed length reserves at most this much before its bytes arrive.
constexpr std::size_t kReserveMax = std::size_t{1} << 20;
// The limit is 2^31-1, so that an accepted length still fits the int32_t that dbu_dump_get_text
// and dbu_dump_get_binary return, where a negative result means failure.
constexpr uint64_t kLengthMax = 2147483647;

// The module's whole state, shared by all functions here, so there is one output and one input at
// a time and no use from two threads at once. Writer and reader each have their own buffer but
// share the record count and the failure flag.
struct DumpState {
    // writer
    int out_fd = 1;
    // While this is set, emit appends straight to the string and neither the buffer nor the
    // descriptor is used. The string belongs to the caller.
    std::string* out_str = nullptr;
    std::size_t out_len = 0;
    char out[DBU_DUMP_BUFSIZE];
    // reader
    int in_fd = 0;
    bool from_mem = false;
    // Borrowed from the caller, not copied, so it has to stay valid for as long as the input is
    // read.
    const unsigned char* mem = nullptr;
    std::size_t mem_size = 0, mem_pos = 0;
    // The unread part of `in` runs from in_pos up to in_len; when the two are equal, the next byte
    // needs a new read.
    std::size_t in_pos = 0, in_len = 0;
    bool in_eof = false;
    unsigned char in[DBU_DUMP_BUFSIZE];
    // Room for one byte only: a second push back before a read replaces the first.
    int pushback = kNoPushback;
    // Holds the last header value returned by dbu_dump_get_keyword_line. The next such call
    // overwrites it, so a caller that wants to keep a value copies it first.
    char value[kValueMax + 1] = {};
    // both
    int32_t records = 0;
    // Once set, it stays set until reset_for_tests; choosing another input or output does not
    // clear it. From then on emit writes nothing and dbu_dump_getc reports the end of input.
    bool failed = false;
    dbu_dump::Realloc_t realloc_fn = nullptr;
    // the record reader's buffers, one per field, kept from record to
    // record: a record's cells view them
    char* cell[DBU_DUMP_MAX_FIELDS] = {};
    std::size_t cell_size[DBU_DUMP_MAX_FIELDS] = {};

    // Puts every field back to its starting value. Output still waiting in the buffer is dropped,
    // not written. The cells are released with std::free, so a function given to set_realloc has
    // to return memory that std::free accepts.
    void reset_for_tests() {
        for (std::size_t i = 0; i < DBU_DUMP_MAX_FIELDS; ++i) {
            std::free(cell[i]);
            cell[i] = nullptr;
            cell_size[i] = 0;
        }
        out_fd = 1;
        out_str = nullptr;
        out_len = 0;
        in_fd = 0;
        from_mem = false;
        mem = nullptr;
        mem_size = mem_pos = in_pos = in_len = 0;
        in_eof = false;
        pushback = kNoPushback;
        value[0] = '\0';
        records = 0;
        failed = false;
        realloc_fn = nullptr;
    }
};

DumpState g;

// --- failures -------------------------------------------------------------------

void fail(const char* message) {
    // Only the first failure is reported. The ones that follow from it, as callers unwind and try
    // further reads or writes, stay silent.
    if (g.failed) return;
    g.failed = true;
    Msg_Print(MSG_ERROR, "%s", message);
}

void illegal() { fail("Illegal data in input stream, aborting\n"); }
void unable_to_write() { fail("Unable to write, aborting\n"); }

// --- writer -------------------------------------------------------------------------

bool drain() {
    std::size_t off = 0;
    // write may take fewer bytes than offered, so the loop goes on from `off` until the whole
    // buffer is out. An interrupted call is simply repeated.
    while (off < g.out_len) {
        const ssize_t n = ::write(g.out_fd, g.out + off, g.out_len - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The buffer is emptied on failure too, so that no part of it is sent again by a later
            // call.
            g.out_len = 0;
            unable_to_write();
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    g.out_len = 0;
    return true;
}

bool emit(const char* p, std::size_t n) {
    if (g.failed) return false;
    if (g.out_str != nullptr) {
        g.out_str->append(p, n);
        return true;
    }
    while (n > 0) {
        // The buffer is written only when it is full and more bytes are waiting. The last bytes of
        // a dump therefore stay here until dbu_dump_flush is called.
        if (g.out_len == DBU_DUMP_BUFSIZE && !drain()) return false;
        const std::size_t k = std::min(n, DBU_DUMP_BUFSIZE - g.out_len);
        std::memcpy(g.out + g.out_len, p, k);
        g.out_len += k;
        p += k;
        n -= k;
    }
    return true;
}

bool emit(std::string_view s) { return emit(s.data(), s.size()); }

bool emit_number(uint64_t v) {
    // The largest uint64_t has 20 digits, so the conversion always fits and its error code needs
    // no check.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return emit(buf, static_cast<std::size_t>(r.ptr - buf));
}

// prefix, text, LF: a line whose text may be any length.
bool emit_line(std::string_view prefix, const char* text) {
    return emit(prefix) && emit(text, std::strlen(text)) && emit("\n", 1);
}

void count_record() {
    ++g.records;
    if (g.records % 1000 == 0) Msg_Print(MSG_PLAIN, ".");
}

// Writes the length, the digit lines and the end mark. The three bytes 01 AB FF become "bi3",
// "ABKLPP" and "be", each on its own line. With no bytes the middle line is empty but still there,
// as read_body expects.
int put_binary_bytes(const unsigned char* bytes, std::size_t count) {
    return emit("bi") && emit_number(count) && emit("\n", 1) && dbu_dump_put_digits(bytes, count) &&
                   emit("be\n")
               ? 1
               : 0;
}

// --- reader -------------------------------------------------------------------------

int raw_byte() {
    if (g.from_mem) return g.mem_pos < g.mem_size ? g.mem[g.mem_pos++] : DBU_DUMP_EOF;
    if (g.in_pos == g.in_len) {
        // The end is remembered, so a descriptor such as a terminal is not read again after it has
        // once reported its end.
        if (g.in_eof) return DBU_DUMP_EOF;
        ssize_t n;
        do {
            n = ::read(g.in_fd, g.in, sizeof g.in);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            g.in_eof = true;  // a read error ends the input like its end
            return DBU_DUMP_EOF;
        }
        g.in_pos = 0;
        g.in_len = static_cast<std::size_t>(n);
    }
    return g.in[g.in_pos++];
}

// A decimal length: 1 to 10 digits up to the LF, at most 2^31-1.
bool read_length(std::size_t* out) {
    uint64_t v = 0;
    int digits = 0;
    for (;;) {
        const int c = dbu_dump_getc();
        if (c == '\n') break;
        // Stopping at an eleventh digit keeps v below 10^10, so the sum cannot overflow.
        // 2147483648 has ten digits and passes here, and is then refused by the check against
        // kLengthMax.
        if (c < '0' || c > '9' || digits == 10) {
            illegal();
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
        ++digits;
    }
    if (digits == 0 || v > kLengthMax) {
        illegal();
        return false;
    }
    *out = static_cast<std::size_t>(v);
    return true;
}

// One escaped source byte, or -1.
int escaped_byte() {
    const int c = dbu_dump_getc();
    if (c == DBU_DUMP_EOF) {
        illegal();
        return -1;
    }
    if (c != '\\') return c;
    // A backslash stands before a second backslash or before a control byte raised by 0x20: "\*"
    // is 0x2A - 0x20 = 0x0A, a line feed. A carriage return has to come this way, as "\-", because
    // dbu_dump_getc drops the plain byte.
    const int d = dbu_dump_getc();
    if (d == '\\') return '\\';
    if (d >= 0x20 && d <= 0x3F) return d - 0x20;
    illegal();
    return -1;
}

// Gives 0 to 15 for 'A' to 'P', one half of a byte, or -1 after marking the input as bad.
int letter() {
    const int c = dbu_dump_getc();
    if (c < 'A' || c > 'P') {
        illegal();
        return -1;
    }
    return c - 'A';
}

// The high half comes first: "KL" is 10 * 16 + 11 = 171, or 0xAB.
int digit_byte() {
    const int hi = letter();
    if (hi < 0) return -1;
    const int lo = letter();
    if (lo < 0) return -1;
    return hi * 16 + lo;
}

// A body of `count` bytes, one body line per `per_line` bytes; `room(i)`
// gives the place of byte i (null when it cannot be had).
template <class Byte, class Room>
bool read_body(std::size_t count, std::size_t per_line, Byte byte, Room room) {
    for (std::size_t i = 0; i < count; ++i) {
        // A line feed is expected between full lines, and one more after the last byte. With 80
        // per line, 80 bytes take only the closing one, 81 bytes take one before the last byte and
        // one after it, and an empty body is a single line feed.
        if (i > 0 && i % per_line == 0 && !dbu_dump_expect('\n')) return false;
        const int b = byte();
        if (b < 0) return false;
        // The place is asked for only after the byte has been read and checked, which is what lets
        // room_at grow the buffer step by step.
        unsigned char* at = room(i);
        if (at == nullptr) return false;
        *at = static_cast<unsigned char>(b);
    }
    return dbu_dump_expect('\n') != 0;
}

// Grows a malloc'ed buffer to `want` bytes.
bool grow(void** buffer, std::size_t* size, std::size_t want) {
    // A null buffer is allocated whatever the size says, so a caller may start with a null pointer
    // and an unset buffer.
    if (*buffer != nullptr && *size >= want) return true;
    // The replacement has to follow realloc's contract: keep the old contents, and leave the old
    // block alone when it returns null. On failure the pointer and size are unchanged, so the
    // caller still owns a valid buffer.
    void* p = g.realloc_fn ? g.realloc_fn(*buffer, want) : std::realloc(*buffer, want);
    if (p == nullptr) {
        fail("Out of memory, cannot gettext\n");
        return false;
    }
    *buffer = p;
    *size = want;
    return true;
}

// Room for byte i of a value of `count` bytes stored at offset `base`: the
// buffer doubles as bytes arrive, up to what the whole value needs.
unsigned char* room_at(void** buffer, std::size_t* size, std::size_t base, std::size_t i,
                       std::size_t need) {
    // For a binary value of 3,000,000 bytes, base is 4 and need is 3,000,004. The buffer starts at
    // 1,048,580 bytes, doubles to 2,097,160 when byte 1,048,576 arrives, and the next step is held
    // at 3,000,004. Any address given out earlier may be stale after such a step.
    if (base + i >= *size) {
        const std::size_t want = std::min(std::max(*size * 2, base + i + 1), need);
        if (!grow(buffer, size, want)) return nullptr;
    }
    return static_cast<unsigned char*>(*buffer) + base + i;
}

// Expects the kind letter; 1 for the null form ("<kind>n" LF consumed), 0
// when a present form follows (its second letter pushed back), -1 failure.
int null_form(int kind) {
    if (!dbu_dump_expect(kind)) return -1;
    // One character decides between the forms. When it is not 'n' it goes back, since each caller
    // checks its own second letter: ':' for line fields, 'x' for text, 'i' for binary.
    const int c = dbu_dump_getc();
    if (c == 'n') return dbu_dump_expect('\n') ? 1 : -1;
    dbu_dump_ungetc(c);
    return 0;
}

}  // namespace

// --- where the text goes and comes from ------------------------------------

void dbu_dump_set_output_fd(int fd) {
    // Also ends output to a string. Bytes still in the buffer go to whichever descriptor is set
    // when the buffer is written, so flush before changing it.
    g.out_fd = fd;
    g.out_str = nullptr;
}

// The string has to outlive the writing; passing null returns to the descriptor set before.
void dbu_dump_set_output_string(std::string* out) { g.out_str = out; }

// Has to follow the last write when the output is a descriptor, since only this sends what is left
// in the buffer. It returns 0 if anything failed earlier, so its result speaks for the whole dump.
// For a string there is nothing left to send.
int dbu_dump_flush() {
    if (g.failed) return 0;
    return g.out_str != nullptr || drain() ? 1 : 0;
}

// Starts afresh: bytes read ahead from the previous descriptor and a pushed back byte are lost, so
// the input should be changed only between whole dumps. The failure flag stays as it is.
void dbu_dump_set_input_fd(int fd) {
    g.from_mem = false;
    g.in_fd = fd;
    g.in_pos = g.in_len = 0;
    g.in_eof = false;
    g.pushback = kNoPushback;
}

// Reads the caller's memory in place. A null pointer counts as empty input whatever size is given.
void dbu_dump_set_input_memory(const void* data, std::size_t size) {
    g.from_mem = true;
    g.mem = static_cast<const unsigned char*>(data);
    g.mem_size = data != nullptr ? size : 0;
    g.mem_pos = 0;
    g.pushback = kNoPushback;
}

// Needed wherever a result is ambiguous: dbu_dump_get_keyword_line returns null both for a missing
// keyword and for a failure, and only this flag tells them apart.
int dbu_dump_failed() { return g.failed ? 1 : 0; }

// --- writer -------------------------------------------------------------------------

int dbu_dump_put_version(const char* value) { return emit_line("version ", value) ? 1 : 0; }
int dbu_dump_put_platform(const char* value) { return emit_line("platform ", value) ? 1 : 0; }
int dbu_dump_put_schema(const char* value) { return emit_line("schemaversion ", value) ? 1 : 0; }

// Starts the count that dbu_dump_put_tblend writes, so the two calls have to enclose the records
// of exactly one section.
int dbu_dump_put_table(const char* name) {
    if (g.failed) return 0;
    g.records = 0;
    return emit_line("table ", name) ? 1 : 0;
}

// Closes the section with its name and count, such as "tblend bind (2)" after two records. The
// count comes from the dbu_dump_put_re calls since dbu_dump_put_table.
int dbu_dump_put_tblend(const char* name) {
    if (g.failed) return 0;
    Msg_Print(MSG_PLAIN, "%d records.\n", g.records);
    return emit("tblend ") && emit(name, std::strlen(name)) && emit(" (") &&
                   emit_number(static_cast<uint64_t>(g.records)) && emit(")\n")
               ? 1
               : 0;
}

int dbu_dump_put_rs() { return emit("rs\n") ? 1 : 0; }

// The record is counted here and not at its start, so the total stands for records that were
// brought to their end.
int dbu_dump_put_re() {
    if (g.failed) return 0;
    count_record();
    return emit("re\n") ? 1 : 0;
}

// The text goes out unchecked, so it must hold a number without a line break. Null gives "in", and
// "-5" gives "i:-5".
int dbu_dump_put_int(const char* text) {
    return (text == nullptr ? emit("in\n") : emit_line("i:", text)) ? 1 : 0;
}

int dbu_dump_put_float(const char* text) {
    return (text == nullptr ? emit("fn\n") : emit_line("f:", text)) ? 1 : 0;
}

// Changes the caller's buffer: line breaks are squeezed out in place, which is why the text is not
// const. Null gives the null form, while an empty text gives "s:".
int dbu_dump_put_string(char* text) {
    if (g.failed) return 0;
    if (text == nullptr) return emit("sn\n") ? 1 : 0;
    // A CR would be dropped by the reader, so it goes like a LF does.
    char* w = text;
    for (const char* r = text; *r != '\0'; ++r)
        if (*r != '\n' && *r != '\r') *w++ = *r;
    // w lags behind the end only if something was removed, and then it points at an old character
    // that is not NUL. "a", LF, "b" leaves w at index 2 on the old 'b', which becomes the new end.
    // If nothing was removed, w already stands on the terminator.
    if (*w != '\0') {
        *w = '\0';
        Msg_Print(MSG_WARNING,
                  "Newline encountered in string attribute, removing newline (new value %s).\n",
                  text);
    }
    return emit_line("s:", text) ? 1 : 0;
}

// For text with a known length and no terminator. Text without a line break or NUL is written
// directly. Otherwise a copy goes through dbu_dump_put_string, so the caller's bytes stay
// unchanged and the value ends at its first NUL.
int dbu_dump_put_string_n(const char* text, std::size_t count) {
    if (g.failed) return 0;
    bool plain = true;
    for (std::size_t i = 0; i < count && plain; ++i)
        plain = text[i] != '\n' && text[i] != '\r' && text[i] != '\0';
    if (plain) return emit("s:") && emit(text, count) && emit("\n", 1) ? 1 : 0;
    // Rare: the warning names the new value, which ends at a NUL.
    std::string copy(text, count);
    return dbu_dump_put_string(copy.data());
}

// Only a null pointer gives the null form. A count of 0 with a pointer is an empty value, written
// as "tx0", an empty line and "te", so the reader can tell the two apart.
int dbu_dump_put_text(const char* bytes, std::size_t count) {
    if (bytes == nullptr) return emit("tn\n") ? 1 : 0;
    return emit("tx") && emit_number(count) && emit("\n", 1) &&
                   dbu_dump_put_escaped(bytes, count) && emit("te\n")
               ? 1
               : 0;
}

// Takes a value in its stored form: a 4-byte big-endian length and then the bytes. Bytes stored
// beyond that length are left out: 00 00 00 02 AB CD 00 00 is written as the two bytes AB CD.
int dbu_dump_put_binary(const unsigned char* value, std::size_t stored_size) {
    if (g.failed) return 0;
    if (value == nullptr || stored_size == 0) return emit("bn\n") ? 1 : 0;
    const uint32_t len = stored_size >= 4 ? vrx::load_be32(value) : 0;
    // The size is tested first, so the subtraction is reached only with at least 4 bytes and
    // cannot wrap round.
    if (stored_size < 4 || len > stored_size - 4) {
        // The flag is set by hand because fail takes only a fixed text and this message carries
        // numbers.
        g.failed = true;
        Msg_Print(MSG_ERROR, "Damaged binary value (length %u in %zu stored bytes), aborting\n",
                  static_cast<unsigned>(len), stored_size);
        return 0;
    }
    return put_binary_bytes(value + 4, len);
}

int dbu_dump_put_escaped(const void* bytes, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    // The longest piece is a leading line feed and 80 bytes that all need two characters, which
    // makes 161.
    char chunk[2 * 80 + 2];
    for (std::size_t i = 0; i < count;) {
        std::size_t n = 0;
        // The line feed goes in front of every line but the first, and the one after the loop
        // closes the last. That gives the layout read_body expects, including a single line feed
        // for an empty value.
        if (i > 0) chunk[n++] = '\n';
        // A line is measured in source bytes, not in characters written, so a line full of escapes
        // is 160 characters long. The reader counts in the same way, and the 80 has to match the
        // one it passes to read_body.
        const std::size_t end = std::min(count, i + 80);
        for (; i < end; ++i) {
            const unsigned char b = p[i];
            if (b == '\\') {
                chunk[n++] = '\\';
                chunk[n++] = '\\';
            } else if (b < 0x20) {
                chunk[n++] = '\\';
                chunk[n++] = static_cast<char>(b + 0x20);
            } else {
                chunk[n++] = static_cast<char>(b);
            }
        }
        if (!emit(chunk, n)) return 0;
    }
    return emit("\n", 1) ? 1 : 0;
}

// Writes two letters for each byte, 40 bytes to a line. The 40 has to match the per_line given
// with digit_byte in the reader.
int dbu_dump_put_digits(const void* bytes, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    // Exactly a leading line feed and 80 letters.
    char chunk[2 * 40 + 1];
    for (std::size_t i = 0; i < count;) {
        std::size_t n = 0;
        if (i > 0) chunk[n++] = '\n';
        const std::size_t end = std::min(count, i + 40);
        for (; i < end; ++i) {
            chunk[n++] = static_cast<char>('A' + (p[i] >> 4));
            chunk[n++] = static_cast<char>('A' + (p[i] & 0x0F));
        }
        if (!emit(chunk, n)) return 0;
    }
    return emit("\n", 1) ? 1 : 0;
}

// --- reader -------------------------------------------------------------------------

int dbu_dump_getc() {
    // After a failure everything reads as the end of input, so the loops that stop there come to
    // an end without each testing the flag.
    if (g.failed) return DBU_DUMP_EOF;
    if (g.pushback != kNoPushback) {
        const int c = g.pushback;
        g.pushback = kNoPushback;
        return c;
    }
    int c;
    // Dropping every carriage return makes a dump with CR LF line ends read the same as one with
    // LF alone.
    do {
        c = raw_byte();
    } while (c == '\r');
    return c;
}

void dbu_dump_ungetc(int c) { g.pushback = c; }

int dbu_dump_expect(int c) {
    // The byte is consumed even when it does not match. The flag is tested as well because a
    // failed input yields DBU_DUMP_EOF, which would otherwise satisfy a caller expecting just
    // that.
    if (dbu_dump_getc() == c && !g.failed) return 1;
    illegal();
    return 0;
}

int dbu_dump_expect_string(const char* text) {
    for (const char* p = text; *p != '\0'; ++p)
        if (!dbu_dump_expect(static_cast<unsigned char>(*p))) return 0;
    return 1;
}

// Returns null without a failure when the keyword is not there, but only the first differing
// character goes back; those already matched are gone. An optional line can therefore be tried
// only if what may stand in its place begins with another letter, as "version", "platform",
// "schemaversion" and "table" do.
const char* dbu_dump_get_keyword_line(const char* keyword, int separator) {
    if (g.failed) return nullptr;
    for (const char* k = keyword; *k != '\0'; ++k) {
        const int c = dbu_dump_getc();
        if (c != static_cast<unsigned char>(*k)) {
            dbu_dump_ungetc(c);
            return nullptr;
        }
    }
    // A separator of 0 means that the value follows the keyword directly.
    if (separator != 0) {
        const int c = dbu_dump_getc();
        if (c != separator) {
            dbu_dump_ungetc(c);
            return nullptr;
        }
    }
    std::size_t n = 0;
    for (;;) {
        const int c = dbu_dump_getc();
        if (c == DBU_DUMP_EOF || c == 0) {  // a NUL would cut the value
            illegal();
            return nullptr;
        }
        // Tested before the length, so a value of exactly kValueMax characters still ends cleanly
        // at its line feed.
        if (c == '\n') break;
        if (n == kValueMax) {  // the rest of a long line stays unread
            dbu_dump_ungetc(c);
            break;
        }
        g.value[n++] = static_cast<char>(c);
    }
    g.value[n] = '\0';
    return g.value;
}

const char* dbu_dump_get_version() { return dbu_dump_get_keyword_line("version", ' '); }
const char* dbu_dump_get_platform() { return dbu_dump_get_keyword_line("platform", ' '); }
const char* dbu_dump_get_schema() { return dbu_dump_get_keyword_line("schemaversion", ' '); }

// The name has to match in full, so a section that is missing or out of order fails here. The
// count starts again for this section.
int dbu_dump_get_table(const char* name) {
    if (g.failed) return 0;
    g.records = 0;
    return dbu_dump_expect_string("table ") && dbu_dump_expect_string(name) && dbu_dump_expect('\n')
               ? 1
               : 0;
}

// Only the keyword is checked and the rest of the line is skipped. The number printed is the count
// of records read since dbu_dump_get_table, not the one in the text.
int dbu_dump_get_tblend(const char* /*name*/) {
    if (!dbu_dump_expect_string("tblend")) return 0;
    for (;;) {
        const int c = dbu_dump_getc();
        if (c == '\n') break;
        if (c == DBU_DUMP_EOF) {
            illegal();
            return 0;
        }
    }
    Msg_Print(MSG_PLAIN, "%d records.\n", g.records);
    return 1;
}

// Gives 1 when a record starts, 0 when the section ends and -1 on bad data. At the end of a
// section the 't' goes back, because dbu_dump_get_tblend wants to read the whole word.
int dbu_dump_get_rs() {
    const int c = dbu_dump_getc();
    if (c == 'r') return dbu_dump_expect('s') && dbu_dump_expect('\n') ? 1 : -1;
    if (c == 't' && !g.failed) {
        dbu_dump_ungetc(c);
        return 0;
    }
    illegal();
    return -1;
}

int dbu_dump_get_re() {
    if (g.failed) return 0;
    count_record();
    return dbu_dump_expect('r') && dbu_dump_expect('e') && dbu_dump_expect('\n') ? 1 : 0;
}

// Gives 1 for a value, 0 for null with the buffer untouched, and -1 on failure. The size includes
// the terminator and must be at least 1: a size of 12 takes up to 11 characters, and a twelfth is
// bad data.
int dbu_dump_get_field(int kind, char* buffer, std::size_t size) {
    const int null = null_form(kind);
    if (null != 0) return null > 0 ? 0 : -1;
    if (!dbu_dump_expect(':')) return -1;
    std::size_t n = 0;
    for (;;) {
        const int c = dbu_dump_getc();
        if (c == '\n') break;
        // Never cut: too long, or a NUL inside, is bad data.
        if (c == DBU_DUMP_EOF || c == 0 || n + 1 >= size) {
            illegal();
            return -1;
        }
        buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = '\0';
    return 1;
}

int dbu_dump_get_int(char* buffer, std::size_t size) {
    return dbu_dump_get_field('i', buffer, size);
}
int dbu_dump_get_float(char* buffer, std::size_t size) {
    return dbu_dump_get_field('f', buffer, size);
}
int dbu_dump_get_string(char* buffer, std::size_t size) {
    return dbu_dump_get_field('s', buffer, size);
}

// Returns the length, or -1; a null value gives 0 with is_null set, so test is_null before taking
// 0 for an empty text. The buffer is the caller's malloc'ed block, reused and grown from call to
// call, and is not touched for null.
int32_t dbu_dump_get_text(char** buffer, std::size_t* size, int* is_null, std::size_t limit) {
    const int null = null_form('t');
    if (null < 0) return -1;
    if (null > 0) {
        *is_null = 1;
        return 0;
    }
    std::size_t len = 0;
    if (!dbu_dump_expect('x') || !read_length(&len)) return -1;
    if (len > limit) {
        illegal();
        return -1;
    }
    // Growing may move the block, so the local pointer is stored back before the result is tested.
    // After a failure halfway the caller would otherwise hold a freed address.
    void* buf = *buffer;
    const std::size_t need = len + 1;
    const bool ok = grow(&buf, size, std::min(len, kReserveMax) + 1) &&
                    read_body(len, 80, escaped_byte,
                              [&](std::size_t i) { return room_at(&buf, size, 0, i, need); });
    *buffer = static_cast<char*>(buf);
    if (!ok) return -1;
    (*buffer)[len] = '\0';
    if (!dbu_dump_expect_string("te\n")) return -1;
    *is_null = 0;
    return static_cast<int32_t>(len);
}

// Builds the stored form that dbu_dump_put_binary takes: the length in 4 big-endian bytes and then
// the value. The length returned does not include those 4 bytes.
int32_t dbu_dump_get_binary(unsigned char** buffer, std::size_t* size, int* is_null,
                            std::size_t limit) {
    const int null = null_form('b');
    if (null < 0) return -1;
    void* buf = *buffer;
    // Unlike text, a null value still fills the buffer, with a length of 0, so the caller has a
    // valid stored form in both cases.
    if (null > 0) {
        const bool ok = grow(&buf, size, 4);
        *buffer = static_cast<unsigned char*>(buf);
        if (!ok) return -1;
        vrx::store_be32(*buffer, 0);
        *is_null = 1;
        return 0;
    }
    std::size_t len = 0;
    if (!dbu_dump_expect('i') || !read_length(&len)) return -1;
    if (len > limit) {
        illegal();
        return -1;
    }
    const std::size_t need = len + 4;
    // The body is stored from offset 4, which leaves the place for the length that is written once
    // the body is complete.
    const bool ok = grow(&buf, size, std::min(len, kReserveMax) + 4) &&
                    read_body(len, 40, digit_byte,
                              [&](std::size_t i) { return room_at(&buf, size, 4, i, need); });
    *buffer = static_cast<unsigned char*>(buf);
    if (!ok) return -1;
    vrx::store_be32(*buffer, static_cast<uint32_t>(len));
    if (!dbu_dump_expect_string("be\n")) return -1;
    *is_null = 0;
    return static_cast<int32_t>(len);
}

// For a body whose length the caller already knows. The buffer needs count + 1 bytes, the last for
// the terminator.
int dbu_dump_get_escaped(char* buffer, std::size_t count) {
    auto* out = reinterpret_cast<unsigned char*>(buffer);
    if (!read_body(count, 80, escaped_byte, [&](std::size_t i) { return out + i; })) return 0;
    buffer[count] = '\0';
    return 1;
}

// The buffer needs exactly count bytes, and no terminator is added.
int dbu_dump_get_digits(unsigned char* buffer, std::size_t count) {
    return read_body(count, 40, digit_byte, [&](std::size_t i) { return buffer + i; }) ? 1 : 0;
}

int dbu_dump_parse_int(const char* text, int32_t* out) {
    const char* end = text + std::strlen(text);
    const auto r = std::from_chars(text, end, *out);
    // The whole text has to be one number in range. from_chars takes no leading space or plus
    // sign, and the test of r.ptr refuses something like "12x". A refusal marks the input as
    // failed, so nothing more is read from it.
    if (r.ec != std::errc() || r.ptr != end || text == end) {
        illegal();
        return 0;
    }
    return 1;
}

int dbu_dump_parse_float(const char* text, double* out) {
    const char* end = text + std::strlen(text);
    // from_chars ignores the locale, so the decimal sign is a point whatever the program's
    // settings.
    const auto r = std::from_chars(text, end, *out);
    if (r.ec != std::errc() || r.ptr != end || text == end) {
        illegal();
        return 0;
    }
    return 1;
}

// --- section layouts ----------------------------------------------------------

namespace {

// Shorthands for the rows below.
constexpr DbuWhen A = DBU_ALWAYS;
constexpr DbuPut P = DBU_PUT_PLAIN, N = DBU_PUT_NULLABLE;

// In these tables the order of the rows is the order of the lines in a record. The text holds no
// column names, so moving, adding or removing a row changes the format for reader and writer
// alike.
constexpr DbuField kAttrib[] = {
    {"id", 'i', A, P, DBU_LOAD_INT},          {"name", 's', A, P, DBU_LOAD_VARCHAR},
    {"modify_time", 'i', A, P, DBU_LOAD_INT}, {"textval", 't', A, N, DBU_LOAD_TEXT_ZERO_EMPTY},
    {"binval", 'b', A, N, DBU_LOAD_BINARY},   {"strval", 't', A, N, DBU_LOAD_VARCHAR},
    {"intval", 'i', A, N, DBU_LOAD_INT},      {"floatval", 'f', A, N, DBU_LOAD_FLOAT},
    {"is_attr_of", 'i', A, P, DBU_LOAD_INT},  {"has_attype", 'i', A, P, DBU_LOAD_INT},
};
// How many fields a record has depends on the version line: four for "4.0.1", six for "4.3.0",
// which lacks only wa_time, and all seven for "4.5.0".
constexpr DbuField kBind[] = {
    {"has_asm", 'i', A, P, DBU_LOAD_INT},
    {"has_bound_bs", 'i', A, P, DBU_LOAD_INT},
    {"has_child", 'i', A, P, DBU_LOAD_INT},
    {"has_parent", 'i', A, P, DBU_LOAD_INT},
    {"create_time", 'i', DBU_NOT_40_EXACT, P, DBU_LOAD_INT_NOW},
    {"sync_time", 'i', DBU_NOT_40_EXACT, P, DBU_LOAD_INT_0},
    {"wa_time", 'i', DBU_NOT_40_TO_44, P, DBU_LOAD_INT_0},
};
constexpr DbuField kBsite[] = {
    {"id", 'i', A, P, DBU_LOAD_INT},
    {"tag", 's', A, N, DBU_LOAD_VARCHAR},
    {"info", 's', A, N, DBU_LOAD_VARCHAR},
    {"ui_info", 't', A, N, DBU_LOAD_TEXT},
    {"is_bsite_of", 'i', A, P, DBU_LOAD_INT},
    {"has_bstype", 'i', A, P, DBU_LOAD_INT},
    {"has_next_bs", 'i', A, DBU_PUT_NEG_NULL, DBU_LOAD_NEXT_BS},
};
// A dump without a schema number, or with one below 102, has 15 of these fields, one with 102 to
// 104 has 17, and from 105 on all 27 are there.
constexpr DbuField kCompver[] = {
    {"id", 'i', A, P, DBU_LOAD_INT},
    {"status", 's', A, P, DBU_LOAD_VARCHAR},
    {"create_time", 'i', A, P, DBU_LOAD_INT},
    {"modify_time", 'i', A, P, DBU_LOAD_INT},
    {"owner", 's', A, P, DBU_LOAD_VARCHAR},
    {"is_asm", 'i', A, P, DBU_LOAD_INT},
    {"is_model", 'i', A, P, DBU_LOAD_INT},
    {"subsystem", 's', A, P, DBU_LOAD_VARCHAR},
    {"cvtype", 's', A, P, DBU_LOAD_VARCHAR},
    {"name", 's', A, P, DBU_LOAD_VARCHAR},
    {"version", 's', A, P, DBU_LOAD_VARCHAR},
    {"release", 'i', DBU_SCHEMA_102, N, DBU_LOAD_INT},
    {"is_product", 'i', DBU_SCHEMA_102, N, DBU_LOAD_INT},
    {"ui_info", 't', A, N, DBU_LOAD_TEXT_ZERO},
    {"has_cvtype", 'i', A, P, DBU_LOAD_INT},
    {"has_model", 'i', A, P, DBU_LOAD_INT},
    {"has_super_type", 'i', A, N, DBU_LOAD_INT},
    {"acc_key_0", 'i', DBU_SCHEMA_105, N, DBU_LOAD_INT},
    {"acc_key_1", 'i', DBU_SCHEMA_105, N, DBU_LOAD_INT},
    {"acc_key_2", 'i', DBU_SCHEMA_105, N, DBU_LOAD_INT},
    {"acc_key_3", 'i', DBU_SCHEMA_105, N, DBU_LOAD_INT},
    {"acc_key_4", 'i', DBU_SCHEMA_105, N, DBU_LOAD_INT},
    {"acc_key_5", 'i', DBU_SCHEMA_105, N, DBU_LOAD_INT},
    {"acc_key_6", 'i', DBU_SCHEMA_105, N, DBU_LOAD_INT},
    {"acc_key_7", 'i', DBU_SCHEMA_105, N, DBU_LOAD_INT},
    {"acc_key_8", 'i', DBU_SCHEMA_105, N, DBU_LOAD_INT},
    {"acc_key_9", 'i', DBU_SCHEMA_105, N, DBU_LOAD_INT},
};
// The writer of this release writes control empty.
constexpr DbuField kControl[] = {
    {"id", 'i', A, P, DBU_LOAD_INT},
    {"nextid", 'i', A, P, DBU_LOAD_INT},
    {"info", 't', A, N, DBU_LOAD_VARCHAR_EMPTY_NULL},
};
// Sections of releases 4.0 to 4.5, read and discarded: only the kinds count.
constexpr DbuField old(char kind) { return {"", kind, A, P, DBU_LOAD_NONE}; }
// These still need the right kinds in the right order, since the reader has to parse each field to
// find the next section.
constexpr DbuField kElement[] = {old('i'), old('i'), old('i'), old('s'), old('s'),
                                 old('t'), old('i'), old('i'), old('i'), old('i')};
constexpr DbuField kProduct[] = {old('i'), old('i'), old('i'), old('i'),
                                 old('i'), old('t'), old('t'), old('i')};
constexpr DbuField kRelate[] = {
    {"name", 's', A, P, DBU_LOAD_VARCHAR},
    {"from_cv", 'i', A, P, DBU_LOAD_INT},
    {"to_cv", 'i', A, P, DBU_LOAD_INT},
    {"create_time", 'i', DBU_SCHEMA_100, P, DBU_LOAD_INT_0},
};
constexpr DbuField kRelease[] = {
    {"id", 'i', A, P, DBU_LOAD_INT},
    {"name", 's', A, N, DBU_LOAD_VARCHAR},
};
// A NULL attr_value is written as "" (a plain string) and loads as NULL.
constexpr DbuField kAcckeys[] = {
    {"acc_key", 'i', A, P, DBU_LOAD_INT},
    {"attr_name", 's', A, P, DBU_LOAD_VARCHAR},
    {"attr_value", 's', A, P, DBU_LOAD_VARCHAR_EMPTY_NULL},
};

// Sections stand in the dump in this order. The reader and writer walk the array, and
// DbuDump::sections uses the same index, so a new row has to go where its section stands in the
// text.
constexpr DbuSection kSections[] = {
    {"attrib", kAttrib, A, false, "attribute_qid", "attribcursor", "attrib_qid"},
    {"bind", kBind, A, false, "", "bindcursor", "insert_bind"},
    {"bsite", kBsite, A, false, "", "bsitecursor", "insert_bsite"},
    {"compver", kCompver, A, false, "", "compvercursor", "insert_compver"},
    {"control", kControl, A, false, "", "", "insert_control"},
    {"element", kElement, DBU_ONLY_40_TO_45, true, "", "", ""},
    {"product", kProduct, DBU_ONLY_40_TO_45, true, "", "", ""},
    {"relate", kRelate, A, false, "", "relatecursor", "insert_relate"},
    {"release", kRelease, DBU_SCHEMA_102, false, "misc_qid", "misccursor", "misc2_qid"},
    {"acckeys", kAcckeys, DBU_SCHEMA_105, false, "", "acckeyscursor", "insert_acckeys"},
};

// Each row's kind, writer's rule and loader's rule fit one another.
constexpr bool field_agrees(const DbuField& f, bool discarded) {
    if (discarded) return f.load == DBU_LOAD_NONE && f.put == DBU_PUT_PLAIN;
    // The two rules belong together: a column written with one has to be loaded with the other.
    if ((f.put == DBU_PUT_NEG_NULL) != (f.load == DBU_LOAD_NEXT_BS)) return false;
    switch (f.load) {
        case DBU_LOAD_NONE:
            return false;
        case DBU_LOAD_INT:
        case DBU_LOAD_NEXT_BS:
            return f.kind == 'i';
        case DBU_LOAD_INT_0:
        case DBU_LOAD_INT_NOW:  // a default only where a dump can leave the field out
            return f.kind == 'i' && f.when != DBU_ALWAYS;
        case DBU_LOAD_FLOAT:
            return f.kind == 'f';
        case DBU_LOAD_BINARY:
            return f.kind == 'b';
        case DBU_LOAD_VARCHAR:
        case DBU_LOAD_VARCHAR_EMPTY_NULL:
            return f.kind == 's' || f.kind == 't';
        case DBU_LOAD_TEXT_ZERO:
        case DBU_LOAD_TEXT:
        case DBU_LOAD_TEXT_ZERO_EMPTY:
            return f.kind == 't';
    }
    // Reached only by a rule without a case above, so a row that uses a new rule stops the build
    // until that rule is given its case here.
    return false;
}

constexpr bool sections_agree() {
    for (const DbuSection& s : kSections) {
        // The record reader has DBU_DUMP_MAX_FIELDS buffers and cells and uses the field's index
        // as the slot, so a longer section would run past their ends.
        if (s.fields.size() > DBU_DUMP_MAX_FIELDS || s.fields.empty()) return false;
        for (const DbuField& f : s.fields)
            if (!field_agrees(f, s.discarded)) return false;
    }
    return true;
}
static_assert(sections_agree(), "a dump column's kind and rules disagree");

// A version begins with a release when its first three characters match.
bool begins_with_any(const std::string& version, std::initializer_list<const char*> releases) {
    for (const char* r : releases)
        if (version.compare(0, 3, r) == 0) return true;
    return false;
}

// A present 'i', 'f' or 's' field's text into the slot's buffer, a NUL
// behind it; never cut.
bool read_line_field(std::size_t slot, std::string_view* out) {
    if (!dbu_dump_expect(':')) return false;
    void* buf = g.cell[slot];
    std::size_t* size = &g.cell_size[slot];
    constexpr std::size_t kNeed = DBU_DUMP_FIELD_MAX + 1;
    // Starts small and doubles as characters arrive. A buffer already grown by an earlier record
    // is kept as it is.
    bool ok = grow(&buf, size, 32);
    std::size_t n = 0;
    while (ok) {
        const int c = dbu_dump_getc();
        if (c == '\n') break;
        if (c == DBU_DUMP_EOF || c == 0 || n == DBU_DUMP_FIELD_MAX) {
            illegal();
            ok = false;
            break;
        }
        unsigned char* at = room_at(&buf, size, 0, n, kNeed);
        if (at == nullptr)
            ok = false;
        else {
            *at = static_cast<unsigned char>(c);
            ++n;
        }
    }
    if (ok) {
        // The terminator gets its room in the same way, because the text may have filled the
        // buffer exactly: 32 characters use up the first 32 bytes, and the NUL at index 32 makes
        // it grow to 64.
        unsigned char* at = room_at(&buf, size, 0, n, kNeed);
        ok = at != nullptr;
        if (ok) *at = 0;
    }
    g.cell[slot] = static_cast<char*>(buf);
    // The view is made last, since every growth step before it could have moved the buffer.
    if (ok) *out = std::string_view(g.cell[slot], n);
    return ok;
}

// Turns the text of an 'i' or 'f' cell into its number and leaves the text in place. The rules are
// those of dbu_dump_parse_int and dbu_dump_parse_float, applied to a view.
bool parse_cell(const DbuField& f, DbuCell* c) {
    const char* b = c->bytes.data();
    const char* e = b + c->bytes.size();
    std::from_chars_result r{};
    if (f.kind == 'i')
        r = std::from_chars(b, e, c->i);
    else
        r = std::from_chars(b, e, c->f);
    if (r.ec != std::errc() || r.ptr != e || b == e) {
        illegal();
        return false;
    }
    return true;
}

// The cell's bytes are a view into the slot's buffer and hold only until that slot is read again,
// which the next record does. For null the view stays empty.
bool read_cell(const DbuField& f, std::size_t slot, DbuCell* c) {
    int is_null = 0;
    c->bytes = {};
    switch (f.kind) {
        case 't': {
            const int32_t n =
                dbu_dump_get_text(&g.cell[slot], &g.cell_size[slot], &is_null, DBU_DUMP_FIELD_MAX);
            if (n < 0) return false;
            if (!is_null) c->bytes = std::string_view(g.cell[slot], static_cast<std::size_t>(n));
            break;
        }
        case 'b': {
            auto* buf = reinterpret_cast<unsigned char*>(g.cell[slot]);
            const int32_t n =
                dbu_dump_get_binary(&buf, &g.cell_size[slot], &is_null, DBU_DUMP_FIELD_MAX);
            g.cell[slot] = reinterpret_cast<char*>(buf);
            if (n < 0) return false;
            // The view covers the 4 length bytes as well, so it is the stored form and not just
            // the value.
            if (!is_null)
                c->bytes = std::string_view(g.cell[slot], static_cast<std::size_t>(n) + 4);
            break;
        }
        default: {
            const int null = null_form(f.kind);
            if (null < 0) return false;
            is_null = null;
            if (!is_null && !read_line_field(slot, &c->bytes)) return false;
            // Strings are done once their text is read; whole numbers and floats are converted
            // here, so a bad number fails while its record is being read.
            if (!is_null && f.kind != 's' && !parse_cell(f, c)) return false;
        }
    }
    c->state = is_null ? DbuValue::NUL : DbuValue::SET;
    return true;
}

bool write_field(const DbuField& f, const DbuValue& v) {
    // Any state but SET is written as null, so a field the record does not carry comes out in the
    // null form.
    const bool null = v.state != DbuValue::SET;
    switch (f.kind) {
        case 'i':
            return dbu_dump_put_int(null ? nullptr : v.bytes.c_str());
        case 'f':
            return dbu_dump_put_float(null ? nullptr : v.bytes.c_str());
        case 's':
            return null ? dbu_dump_put_string(nullptr)
                        : dbu_dump_put_string_n(v.bytes.data(), v.bytes.size());
        case 't':
            // An empty string still has a non-null data pointer, so an empty text is written as
            // present and not as null.
            return dbu_dump_put_text(null ? nullptr : v.bytes.data(), v.bytes.size());
        default:
            if (null) return emit("bn\n");
            // A DbuValue holds the bytes without the length in front, so this goes round
            // dbu_dump_put_binary, which would take the first four for a length.
            return put_binary_bytes(reinterpret_cast<const unsigned char*>(v.bytes.data()),
                                    v.bytes.size());
    }
}

}  // namespace

std::span<const DbuSection> dbu_dump_sections() { return kSections; }

// The number counts only if the text begins with '0', and it ends at the first other character:
// "0102" gives 102, "0105b" gives 105 and "102" gives -1. With -1 every field and section that
// depends on the schema is taken as absent.
int32_t dbu_dump_schema_number(const DbuHeader& header) {
    if (!header.has_schema || header.schema.empty() || header.schema[0] != '0') return -1;
    int64_t v = 0;
    for (char c : header.schema) {
        if (c < '0' || c > '9') break;
        // Held at INT32_MAX after each digit, so a long row of digits can overflow neither v nor
        // the result.
        v = std::min<int64_t>(v * 10 + (c - '0'), INT32_MAX);
    }
    return static_cast<int32_t>(v);
}

// The one place that decides which sections and fields a dump has. Reader and writer both ask it,
// so they agree on the layout for a given header.
bool dbu_dump_present(DbuWhen when, const DbuHeader& header) {
    const std::string& v = header.version;
    switch (when) {
        case DBU_ALWAYS:
            return true;
        case DBU_NOT_40_EXACT:
            // Only these two exact versions lack the field; "4.0.2" has it. An empty version
            // matches no release and is treated like a later one.
            return v != "4.0" && v != "4.0.1";
        case DBU_NOT_40_TO_44:
            return !begins_with_any(v, {"4.0", "4.1", "4.2", "4.3", "4.4"});
        case DBU_ONLY_40_TO_45:
            return begins_with_any(v, {"4.0", "4.1", "4.2", "4.3", "4.4", "4.5"});
        case DBU_SCHEMA_100:
            return dbu_dump_schema_number(header) >= 100;
        case DBU_SCHEMA_102:
            return dbu_dump_schema_number(header) >= 102;
        case DBU_SCHEMA_105:
            return dbu_dump_schema_number(header) >= 105;
    }
    return false;
}

// Gives 1 for a record, 0 at the end of the section and -1 on failure. The cells are views into
// shared buffers, so they have to be used or copied before the next call.
int dbu_dump_read_cells(const DbuSection& section, const DbuHeader& header,
                        std::span<DbuCell> out) {
    const int r = dbu_dump_get_rs();
    if (r <= 0) return r;
    if (out.size() < section.fields.size()) {
        fail("Too many fields in a dump section, aborting\n");
        return -1;
    }
    for (std::size_t i = 0; i < section.fields.size(); ++i) {
        const DbuField& f = section.fields[i];
        // Reset first, so a field that this dump does not have keeps the cell's defaults and
        // nothing is left from the record before.
        out[i] = DbuCell{};
        if (!dbu_dump_present(f.when, header)) continue;
        if (!read_cell(f, i, &out[i])) return -1;
    }
    return dbu_dump_get_re() ? 1 : -1;
}

// Copies every cell into the record's own strings, so records can be collected while the shared
// buffers are reused.
int dbu_dump_read_record(const DbuSection& section, const DbuHeader& header, DbuRecord* out) {
    DbuCell cells[DBU_DUMP_MAX_FIELDS];
    const int r = dbu_dump_read_cells(section, header, cells);
    if (r <= 0) return r;
    out->assign(section.fields.size(), DbuValue{});
    for (std::size_t i = 0; i < section.fields.size(); ++i) {
        DbuValue& v = (*out)[i];
        v.state = cells[i].state;
        std::string_view b = cells[i].bytes;
        // Takes off the stored length, so that a binary value holds only its own bytes, which is
        // the form write_field expects.
        if (section.fields[i].kind == 'b' && v.state == DbuValue::SET) b.remove_prefix(4);
        v.bytes.assign(b.data(), b.size());
    }
    return 1;
}

int dbu_dump_write_record(const DbuSection& section, const DbuHeader& header,
                          const DbuRecord& record) {
    if (!dbu_dump_put_rs()) return 0;
    for (std::size_t i = 0; i < section.fields.size(); ++i) {
        const DbuField& f = section.fields[i];
        if (!dbu_dump_present(f.when, header)) continue;
        // A record shorter than the section is filled up with default values, so the number of
        // lines always fits the layout.
        if (!write_field(f, i < record.size() ? record[i] : DbuValue{})) return 0;
    }
    return dbu_dump_put_re();
}

// Gives 1 with a header, 0 when the input does not begin with a version line and -1 on failure.
// The platform and schema lines may be missing, but those present have to come in this order.
int dbu_dump_read_header(DbuHeader* out) {
    *out = DbuHeader{};
    const char* v = dbu_dump_get_version();
    if (v == nullptr) return g.failed ? -1 : 0;
    out->has_version = true;
    // Copied at once, because the next keyword line uses the same buffer.
    out->version = v;
    if (const char* p = dbu_dump_get_platform()) {
        out->has_platform = true;
        out->platform = p;
    }
    if (const char* s = dbu_dump_get_schema()) {
        out->has_schema = true;
        out->schema = s;
    }
    // A null result above may mean a missing line or bad data, so the flag has the last word.
    return g.failed ? -1 : 1;
}

// Reads a whole dump into memory, with the same three results as dbu_dump_read_header. After -1,
// `out` holds whatever was read up to the failure.
int dbu_dump_read_dump(DbuDump* out) {
    *out = DbuDump{};
    const int h = dbu_dump_read_header(&out->header);
    if (h <= 0) return h;
    for (const DbuSection& sec : kSections) {
        // The list is added before the section is tested for presence, so an absent section leaves
        // an empty one and the indexes stay in step with kSections.
        auto& records = out->sections.emplace_back();
        if (!dbu_dump_present(sec.when, out->header)) continue;
        if (!dbu_dump_get_table(sec.table)) return -1;
        for (;;) {
            DbuRecord rec;
            const int r = dbu_dump_read_record(sec, out->header, &rec);
            if (r < 0) return -1;
            if (r == 0) break;
            records.push_back(std::move(rec));
        }
        if (!dbu_dump_get_tblend(sec.table)) return -1;
    }
    return 1;
}

// The header decides what is written: records of a section that its version or schema does not
// have are left out. The end of the text may still be in the buffer afterwards, so dbu_dump_flush
// has to follow when writing to a descriptor.
int dbu_dump_write_dump(const DbuDump& dump) {
    const DbuHeader& h = dump.header;
    if (h.has_version && !dbu_dump_put_version(h.version.c_str())) return 0;
    if (h.has_platform && !dbu_dump_put_platform(h.platform.c_str())) return 0;
    if (h.has_schema && !dbu_dump_put_schema(h.schema.c_str())) return 0;
    for (std::size_t s = 0; s < std::size(kSections); ++s) {
        const DbuSection& sec = kSections[s];
        if (!dbu_dump_present(sec.when, h)) continue;
        if (!dbu_dump_put_table(sec.table)) return 0;
        // A dump with fewer lists than sections is accepted; the remaining sections are written as
        // empty tables with a count of 0.
        if (s < dump.sections.size()) {
            for (const DbuRecord& rec : dump.sections[s])
                if (!dbu_dump_write_record(sec, h, rec)) return 0;
        }
        if (!dbu_dump_put_tblend(sec.table)) return 0;
    }
    return 1;
}

// Null brings std::realloc back.
void dbu_dump::set_realloc(Realloc_t fn) { g.realloc_fn = fn; }

void dbu_dump::reset_for_tests() { g.reset_for_tests(); }
