// The catalogue table, the formatter of catalogue texts, the position
// prefix and the internal-error printer, with the module's process-wide
// state. The formatter substitutes arguments as plain text: neither the
// texts nor the arguments ever reach a printf-style format.
#define VRX_MODULE_PATH "src/emi/eprivate"
#include "foundation/emi/eprivate.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>

#include "foundation/base/main_thread.h"
#include "foundation/base/vrx_assert.h"

namespace emi_private {
namespace {

// The macros turn each catalogue.def entry into a row, with a null text for EMI_NOTEXT. The
// closing row numbered 0 ends the scan in lookup.
constexpr CatalogueRow kCatalogue[] = {
#define EMI_TEXT(n, t) {n, t},
#define EMI_NOTEXT(n) {n, nullptr},
#include "foundation/emi/catalogue.def"
#undef EMI_TEXT
#undef EMI_NOTEXT
    {0, nullptr},
};

EmiState S;

}  // namespace

EmiState& state() { return S; }

// Leaves out the closing row, so callers see only real entries.
std::span<const CatalogueRow> catalogue() {
    return std::span<const CatalogueRow>(kCatalogue, std::size(kCatalogue) - 1);
}

void EmiState::reset_for_tests() {
    while (Frame* f = top) {
        top = f->next;
        delete f;
    }
    while (Tag* t = tags) {
        tags = t->older;
        delete t;
    }
    for (Handler*& h : handlers) {
        while (Handler* r = h) {
            h = r->prev;
            delete r;
        }
    }
    next_tag = 1;
    // The default records are members of the state, not heap records, so they are only marked
    // uninitialised.
    for (Handler& d : defaults) d.initialised = false;
    cur_file.clear();
    cur_line = 0;
    top_buffer[0] = '\0';
    fail_alloc = 0;
}

// Counts down: with fail_alloc at 2, the next two calls return true and the third false.
bool inject_failure() {
    if (S.fail_alloc > 0) {
        --S.fail_alloc;
        return true;
    }
    return false;
}

std::optional<std::string> lookup(int32_t msgno, size_t argc) {
    if (msgno == 0) return std::nullopt;
    for (const CatalogueRow* r = kCatalogue; r->number != 0; ++r) {
        if (r->number != msgno) continue;
        std::string out;
        // A row without text gets a template naming every argument: number 2910 with two arguments
        // gives "Message 2910 %1 %2", ready for format_text.
        if (r->text == nullptr) {
            out = "Message " + std::to_string(msgno);
            for (size_t i = 1; i <= argc; ++i) out += " %" + std::to_string(i);
            return out;
        }
        // The text ends at its first real newline. A written backslash-n must become a newline
        // here, because format_text would drop the backslash and keep the n; other escapes pass
        // through untouched.
        for (const char* p = r->text; *p != '\0' && *p != '\n'; ++p) {
            if (p[0] == '\\' && p[1] == 'n') {
                out += '\n';
                ++p;
            } else {
                out += *p;
            }
        }
        // An empty text counts as not catalogued.
        if (out.empty()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::string position_prefix() {
    // Only the presence of FILELINE matters; an empty value also turns the prefix on.
    if (std::getenv("FILELINE") == nullptr) return {};
    return S.cur_file + "(" + std::to_string(S.cur_line) + "): ";
}

// Works in one pass and never rescans inserted arguments, so a % or backslash inside an argument
// comes out as it is.
std::string format_text(std::string_view text, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(text.size());
    bool escaped = false;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (escaped) {
            out += c;
            escaped = false;
            ++i;
            continue;
        }
        // The next character is taken literally, so an escaped % starts no argument; a lone
        // backslash at the end is dropped.
        if (c == '\\') {
            escaped = true;
            ++i;
            continue;
        }
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        // A decimal number as the C library's strtol reads it: optional
        // white space and sign; without digits nothing is consumed.
        size_t j = i + 1;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        bool negative = false;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) negative = text[j++] == '-';
        size_t digits_from = j;
        long long n = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
            // Growth stops before n can overflow, while the remaining digits are still consumed.
            // The value is by then far beyond any argument count and ends as TOOBIG.
            if (n < LLONG_MAX / 10) n = n * 10 + (text[j] - '0');
            ++j;
        }
        // Only the % is consumed, so skipped blanks or a sign are still output: "50% off" gives
        // "50<BAD ARG> off".
        if (j == digits_from) {
            out += "<BAD ARG>";
            i += 1;
            continue;
        }
        i = j;
        // Zero is tested before the sign, so %-0 is a BAD ARG and %-1 a NEG ARG. Numbers count
        // from 1: with two arguments, %2 takes args[1] and %3 is TOOBIG.
        if (n == 0) {
            out += "<BAD ARG>";
        } else if (negative) {
            out += "<NEG ARG>";
        } else if (static_cast<unsigned long long>(n) > args.size()) {
            out += "<ARG TOOBIG>";
        } else {
            out += args[static_cast<size_t>(n - 1)];
        }
    }
    return out;
}

// Both fall back to writing the pieces when even the line cannot be built.
void default_line(std::string_view text) {
    try {
        // The copy supplies the terminating NUL that default_output needs and a string_view does
        // not promise.
        std::string line(text);
        default_output(1, 0, line.c_str());
    } catch (const std::bad_alloc&) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputs("\n", stderr);
        std::fflush(stderr);
    }
}

void internal_error(std::string_view text) {
    try {
        // The prefix is built inside the try because it allocates too; the fallback line goes out
        // without it.
        std::string line = position_prefix();
        line += "Internal error: ";
        line += text;
        default_output(1, 0, line.c_str());
    } catch (const std::bad_alloc&) {
        std::fputs("Internal error: ", stderr);
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputs("\n", stderr);
        std::fflush(stderr);
    }
}

}  // namespace emi_private
