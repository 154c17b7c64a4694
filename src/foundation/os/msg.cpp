// Message output: formatting into a growing buffer, the replaceable sink and
// the default sink's routing by type. Short messages never touch the heap;
// long ones double the buffer, and when the heap runs short the buffer
// shrinks until a message (possibly cut) can still be sent.
#include "foundation/os/msg.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/util/utf.h"

namespace {

// Formats a message, or reads one piecewise from a file, and hands each finished text with its
// type to the current sink through send. Msg_Print and Msg_PrintW share format_and_send, which
// owns the buffer and its growth; the file printers cut their input into fixed stack buffers and
// call send directly. The sink, the allocator pair and the debug flag live in this one struct, so
// a change made by Msg_SetOutput or set_allocator affects the messages that follow. The default
// sink reads the debug flag from the environment once and then relies on the stored value.
struct MsgState {
    Msg_Output_t sink = Msg_DefaultOutput;
    bool debug_known = false;
    bool debug = false;
    msg::Alloc_t alloc = std::malloc;
    msg::Free_t free = std::free;

    // Assigning a fresh value brings back the member initialisers above, so a field added later is
    // reset as well, provided it has an initialiser.
    void reset_for_tests() { *this = MsgState{}; }
};

MsgState g_msg;

// Counted in characters, so the wide buffer takes twice the bytes. It is also the limit below
// which format_and_send stops asking the heap for a smaller buffer.
constexpr size_t kStackChars = 1024;

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::u16string_view in) { return vrx::utf16_to_utf8(in); }

// UTF-8 to UTF-16; a bad sequence becomes U+FFFD (utf.h).
std::u16string to_utf16(std::string_view in) {
    std::u16string out;
    vrx::utf8_to_utf16(in, false, out);
    return out;
}

// Counts 16-bit units up to the terminator; a surrogate pair counts as two. The pointer must not
// be null.
size_t u16len(const char16_t* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// The sink needs no null test here, because Msg_SetOutput puts the default in place of a null one.
void send(const void* text, unsigned int type) { g_msg.sink(text, type); }

// The growth algorithm shared by the narrow and the wide entry. `fmt` formats
// into (buffer, size in characters) and answers as vsnprintf does: the length
// the whole text needs, or a negative value for a formatter error.
template <class Ch, class Fmt, class Oom>
void format_and_send(unsigned int type, Fmt&& fmt, Oom&& on_oom) {
    Ch stack_buf[kStackChars];
    Ch* buf = stack_buf;
    Ch* heap = nullptr;
    size_t size = kStackChars;
    // Once set, the next formatting result is accepted even if cut. Without it the loop would
    // double the size again and go back to the request that has just failed.
    bool shrunk = false;
    for (;;) {
        // Makes the buffer a valid empty string even when the formatter fails without writing, as
        // the wide one does; the final send still passes this buffer on.
        buf[0] = 0;
        const int r = fmt(buf, size);
        if (r < 0) {
            buf[size - 1] = 0;
            // Leaving the loop leads to the final send, so after this notice the sink also gets
            // whatever the formatter left, under the caller's type.
            send("Error forming error message\n", MSG_ERROR);
            break;
        }
        // The length excludes the terminator: at size 1024 a result of 1023 fits, while 1024 needs
        // a larger buffer. A text of 3000 characters passes through 1024 and 2048 and fits at
        // 4096.
        if (static_cast<size_t>(r) < size || shrunk) break;  // whole, or cut to the shrunk size
        size_t want = size * 2;
        // The old text need not be kept, since the formatter writes it anew. Freeing first also
        // means that the two buffers never occupy the heap together.
        if (heap != nullptr) g_msg.free(heap);
        heap = static_cast<Ch*>(g_msg.alloc(want * sizeof(Ch)));
        while (heap == nullptr) {
            // A failed request for 2048 is followed by 1843, 1658, 1492, 1342, 1207, 1086 and 977.
            // Only when 977 fails too is the message given up and its format reported in its
            // place.
            if (want < kStackChars) {
                send("Not enough memory to create entire error message.\n", MSG_ERROR);
                send("Format of error message:  ", MSG_ERROR);
                on_oom();
                send("\n\n", MSG_ERROR);
                return;
            }
            want = static_cast<size_t>(static_cast<double>(want) * 0.9);
            shrunk = true;
            heap = static_cast<Ch*>(g_msg.alloc(want * sizeof(Ch)));
        }
        buf = heap;
        size = want;
    }
    send(buf, type);
    // The buffer must outlive the call to the sink, so it is freed only here. A sink that wants to
    // keep the text has to copy it.
    if (heap != nullptr) g_msg.free(heap);
}

// Parses one conversion of a 16-bit format and appends its output. `p` points
// just after the '%'. Answers false for a conversion it cannot form.
bool format_one_w(const char16_t*& p, va_list& ap, std::string& out) {
    // One conversion rebuilt from the caller's literal format: only flags,
    // width, precision, length and a known conversion letter ever get in.
    std::string conv_fmt = "%";
    // Narrowing is lossless because the callers pass only characters they have already matched as
    // ASCII.
    auto take = [&](char16_t c) {
        conv_fmt += static_cast<char>(c);
        ++p;
    };
    // Kept apart from the rebuilt format because strings, characters and pointers are padded by
    // the pad lambda, while numbers leave their padding to snprintf.
    bool left = false;
    while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
        if (*p == u'-') left = true;
        take(*p);
    }
    long width = -1;
    if (*p == u'*') {
        const int w = va_arg(ap, int);
        // As in printf, a negative width argument means left alignment: -8 gives width 8 with left
        // set, and the rebuilt format reads "%-8".
        if (w < 0) left = true;
        width = w < 0 ? -static_cast<long>(w) : w;
        conv_fmt += std::to_string(w);
        ++p;
    } else if (*p >= u'0' && *p <= u'9') {
        width = 0;
        while (*p >= u'0' && *p <= u'9') {
            width = width * 10 + (*p - u'0');
            // Testing after each digit stops a long run of digits before the multiplication can
            // overflow.
            if (width > 1 << 20) return false;
            take(*p);
        }
    }
    long prec = -1;
    if (*p == u'.') {
        take(*p);
        prec = 0;
        if (*p == u'*') {
            const int v = va_arg(ap, int);
            if (v < 0) {
                conv_fmt.pop_back();  // a negative precision counts as none
            } else {
                prec = v;
                conv_fmt += std::to_string(v);
            }
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') {
                prec = prec * 10 + (*p - u'0');
                if (prec > 1 << 20) return false;
                take(*p);
            }
        }
    }
    std::string len;
    while (*p == u'h' || *p == u'l' || *p == u'j' || *p == u'z' || *p == u't' || *p == u'L') {
        len += static_cast<char>(*p);
        ++p;
    }
    const char16_t conv = *p;
    // The format ended inside a conversion. Returning before the increment keeps p on the
    // terminator.
    if (conv == 0) return false;
    ++p;
    char tmp[512];
    // The width counts UTF-16 units, not the UTF-8 bytes being appended: a two-byte letter that is
    // one unit gets four spaces at width 5. The fill is blank even when the 0 flag was given.
    auto pad = [&](std::string s, size_t units) {
        if (width > 0 && static_cast<size_t>(width) > units) {
            const std::string fill(static_cast<size_t>(width) - units, ' ');
            s = left ? s + fill : fill + s;
        }
        out += s;
    };
    switch (conv) {
        case u'%':
            out += '%';
            return true;
        case u's': {
            if (len == "h") {
                const char* s = va_arg(ap, const char*);
                std::string v = s != nullptr ? s : "(null)";
                if (prec >= 0 && static_cast<size_t>(prec) < v.size()) v.resize(prec);
                pad(v, to_utf16(v).size());
            } else {
                const char16_t* s = va_arg(ap, const char16_t*);
                std::u16string v = s != nullptr ? std::u16string(s) : u"(null)";
                // Precision is counted in 16-bit units and applied before the conversion. The
                // string is read to its end first, so it needs a terminator even when a precision
                // is given.
                if (prec >= 0 && static_cast<size_t>(prec) < v.size()) v.resize(prec);
                pad(to_utf8(v), v.size());
            }
            return true;
        }
        case u'c': {
            // A char16_t is promoted to int when passed through an ellipsis, so it has to be
            // fetched as int.
            const char16_t c = static_cast<char16_t>(va_arg(ap, int));
            pad(to_utf8(std::u16string_view(&c, 1)), 1);
            return true;
        }
        case u'd':
        case u'i':
        case u'o':
        case u'u':
        case u'x':
        case u'X': {
            conv_fmt += len;
            conv_fmt += static_cast<char>(conv);
            int r;
            // The length picks the type fetched from the argument list, and a wrong size would
            // upset the arguments after it. Short and char types arrive promoted to int; snprintf
            // narrows them again through the copied modifier.
            if (len == "ll" || len == "j") {
                r = std::snprintf(tmp, sizeof tmp, conv_fmt.c_str(), va_arg(ap, long long));
            } else if (len == "l" || len == "z" || len == "t") {
                r = std::snprintf(tmp, sizeof tmp, conv_fmt.c_str(), va_arg(ap, long));
            } else {
                r = std::snprintf(tmp, sizeof tmp, conv_fmt.c_str(), va_arg(ap, int));
            }
            if (r < 0) return false;
            // Widths above the scratch size are padded by hand.
            out += std::string_view(tmp, std::min<size_t>(static_cast<size_t>(r), sizeof tmp - 1));
            return static_cast<size_t>(r) < sizeof tmp;
        }
        case u'e':
        case u'E':
        case u'f':
        case u'F':
        case u'g':
        case u'G':
        case u'a':
        case u'A': {
            conv_fmt += len == "L" ? "L" : "";
            conv_fmt += static_cast<char>(conv);
            const int r =
                len == "L"
                    ? std::snprintf(tmp, sizeof tmp, conv_fmt.c_str(), va_arg(ap, long double))
                    : std::snprintf(tmp, sizeof tmp, conv_fmt.c_str(), va_arg(ap, double));
            // Output that does not fit is refused rather than cut: "%.600f" of 1.0 needs 602
            // characters and fails, with nothing appended.
            if (r < 0 || static_cast<size_t>(r) >= sizeof tmp) return false;
            out += std::string_view(tmp, static_cast<size_t>(r));
            return true;
        }
        case u'p': {
            const int r = std::snprintf(tmp, sizeof tmp, "%p", va_arg(ap, void*));
            if (r < 0) return false;
            pad(std::string(tmp, static_cast<size_t>(r)), static_cast<size_t>(r));
            return true;
        }
        default:
            return false;  // %n and unknown conversions
    }
}

// Formats a 16-bit format into UTF-8; false on a conversion it cannot form.
bool format_w(const char16_t* format, va_list& ap, std::string& out) {
    const char16_t* p = format;
    while (*p != 0) {
        const char16_t* start = p;
        while (*p != 0 && *p != u'%') ++p;
        // Literal text is converted as one run up to the next '%', which keeps surrogate pairs
        // together. The argument list is passed by reference, so each conversion continues where
        // the previous one stopped.
        out += to_utf8(std::u16string_view(start, static_cast<size_t>(p - start)));
        if (*p == 0) break;
        ++p;
        if (!format_one_w(p, ap, out)) return false;
    }
    return true;
}

void write_narrow(FILE* f, const char* prefix, const char* text) {
    // fputs writes the text as it stands, so a '%' inside a finished message is not read as a
    // conversion.
    if (prefix != nullptr) std::fputs(prefix, f);
    std::fputs(text, f);
}

void write_wide(FILE* f, const char* prefix, const char16_t* text) {
    if (prefix != nullptr) std::fputs(prefix, f);
    const std::string s = to_utf8(std::u16string_view(text, u16len(text)));
    std::fwrite(s.data(), 1, s.size(), f);
}

}  // namespace

void Msg_Print(unsigned int type, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    format_and_send<char>(
        type,
        [&](char* buf, size_t size) {
            va_list c;
            // The lambda runs once for each buffer size and vsnprintf uses up the list it is
            // given, so each attempt needs a copy that starts at the first argument.
            va_copy(c, ap);
            const int r = std::vsnprintf(buf, size, format, c);
            va_end(c);
            return r;
        },
        [&] { send(format, MSG_ERROR); });
    va_end(ap);
}

void Msg_PrintW(unsigned int type, const char16_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string utf8;
    // The arguments are consumed once, before any buffer is chosen; the retries below merely copy
    // the finished text into a larger buffer.
    const bool ok = format_w(format, ap, utf8);
    va_end(ap);
    const std::u16string text = to_utf16(utf8);
    format_and_send<char16_t>(
        type,
        [&](char16_t* buf, size_t size) -> int {
            if (!ok) return -1;
            const size_t n = std::min(text.size(), size - 1);
            std::memcpy(buf, text.data(), n * sizeof(char16_t));
            buf[n] = 0;
            // Reports the full length even when the copy was cut, which is what asks for growth.
            // The cap keeps the value from turning negative and being taken for a formatter error.
            return static_cast<int>(std::min<size_t>(text.size(), 0x7FFFFFFF));
        },
        [&] {
            const std::string f = to_utf8(std::u16string_view(format, u16len(format)));
            send(f.c_str(), MSG_ERROR);
        });
}

void Msg_SetOutput(Msg_Output_t sink) { g_msg.sink = sink != nullptr ? sink : Msg_DefaultOutput; }

void Msg_DefaultOutput(const void* text, unsigned int type) {
    // The first message to reach this sink settles the flag, whatever its type. Only the presence
    // of the variable counts, and later changes to the environment are not seen.
    if (!g_msg.debug_known) {
        g_msg.debug = std::getenv("VRX_DEBUG") != nullptr;
        g_msg.debug_known = true;
    }
    static const char* const kPrefix[6] = {
        nullptr, nullptr, "WARNING:  ", "ERROR:  ", "FATAL ERROR:  ", nullptr};
    if (type < 6) {
        if (type != MSG_DEBUG || g_msg.debug) {
            write_narrow(type == MSG_PLAIN ? stdout : stderr, kPrefix[type],
                         static_cast<const char*>(text));
        }
    } else if (type < 12) {
        // Wide types share the prefix table once the offset is taken off: type 9 becomes 3 and
        // gets "ERROR:  ".
        const unsigned int t = type - MSG_WIDE;
        if (t != MSG_DEBUG || g_msg.debug) {
            write_wide(t == MSG_PLAIN ? stdout : stderr, kPrefix[t],
                       static_cast<const char16_t*>(text));
        }
    } else {
        std::fprintf(stderr, "Unknown message type = %d.\n", static_cast<int>(type));
        std::fputs(static_cast<const char*>(text), stderr);
    }
    std::fflush(stdout);
    std::fflush(stderr);
}

void Msg_PrintFile(unsigned int type, const char* filename) {
    FILE* f = std::fopen(filename, "re");
    if (f == nullptr) {
        Msg_Print(MSG_ERROR, "Could not open file %s\n", filename);
        return;
    }
    // Full pieces go out under a type without a prefix, so the prefix appears once, before the
    // last piece. A 2000-byte file sent as MSG_WARNING gives 1025 bytes as type 5, then 975 as
    // type 2.
    const unsigned int cont = type == MSG_PLAIN ? MSG_PLAIN : MSG_STDERR;
    constexpr size_t kPiece = 1025;
    char buf[kPiece + 1];
    size_t n = 0;
    int c;
    while ((c = std::getc(f)) != EOF) {
        buf[n++] = static_cast<char>(c);
        if (n == kPiece) {
            buf[n] = 0;
            send(buf, cont);
            n = 0;
        }
    }
    buf[n] = 0;
    // Sent even when nothing is left, so an empty file, or one of exactly 1025 bytes, ends with an
    // empty message of the caller's type.
    send(buf, type);
    std::fclose(f);
}

void Msg_PrintFileW(unsigned int type, const char* filename) {
    FILE* f = std::fopen(filename, "rbe");
    if (f == nullptr) {
        Msg_Print(MSG_ERROR, "Could not open file %s\n", filename);
        return;
    }
    unsigned int cont = MSG_STDERR;
    if (type == MSG_WIDE + MSG_PLAIN) {
        cont = type;
    } else if (type >= MSG_WIDE && type < MSG_WIDE + MSG_STDERR) {
        cont = MSG_WIDE + MSG_STDERR;  // 6, 8, 9, 10; any other type goes on as 5
    }
    constexpr size_t kPiece = 1025;
    char16_t buf[kPiece + 1];
    size_t n = 0;
    int lo;
    while ((lo = std::getc(f)) != EOF) {
        const int hi = std::getc(f);  // a lone last byte stands as its own unit
        // The low byte comes first in the file: 0x41 followed by 0x00 gives 'A'.
        buf[n++] = static_cast<char16_t>(lo | (hi == EOF ? 0 : hi << 8));
        if (n == kPiece) {
            buf[n] = 0;
            // The type tells the sink how wide the characters are, so a piece sent as type 5 must
            // be converted to UTF-8 first.
            if (cont == MSG_STDERR) {
                const std::string s = to_utf8(std::u16string_view(buf, n));
                send(s.c_str(), cont);
            } else {
                send(buf, cont);
            }
            n = 0;
        }
        if (hi == EOF) break;
    }
    buf[n] = 0;
    // The same match for the last piece: narrow and unknown types promise char text, and only 6 to
    // 11 may carry the 16-bit buffer.
    if (type < MSG_WIDE || type >= MSG_WIDE + 6) {
        const std::string s = to_utf8(std::u16string_view(buf, n));
        send(s.c_str(), type);
    } else {
        send(buf, type);
    }
    std::fclose(f);
}

namespace msg {

// Each pointer falls back on its own, so both should be given as a matching pair. A sink must not
// call this while it handles a message, because that message's buffer is freed after the sink
// returns.
void set_allocator(Alloc_t alloc, Free_t free) {
    g_msg.alloc = alloc != nullptr ? alloc : std::malloc;
    g_msg.free = free != nullptr ? free : std::free;
}

void reset_for_tests() { g_msg.reset_for_tests(); }

}  // namespace msg
