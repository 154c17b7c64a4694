// Account file parser and writer of the engine start daemon stand-in. Pure
// byte work (no cryptography), so the fuzz target and its replay test build
// it alone.
#include "esd/esd_accounts.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace {

// Both letter cases are read; -1 marks any other byte, so from_hex can test the sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make a byte, high half first: "5a" gives 5 << 4 | 10, which is 90. Empty text
// succeeds with no bytes, so the caller must check the size. After a bad digit, out keeps the
// bytes decoded so far.
bool from_hex(std::string_view text, std::vector<unsigned char>* out) {
    if (text.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return true;
}

std::string to_hex(const std::vector<unsigned char>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += kDigits[b >> 4];
        s += kDigits[b & 0x0f];
    }
    return s;
}

// Splits at ':' into exactly n fields.
bool split(std::string_view line, std::string_view* f, size_t n) {
    size_t i = 0;
    for (; i + 1 < n; ++i) {
        const size_t c = line.find(':');
        if (c == std::string_view::npos) return false;
        f[i] = line.substr(0, c);
        line.remove_prefix(c + 1);
    }
    // The loop used up n - 1 colons, so one more here means too many fields. Empty fields pass and
    // are left to the caller's checks.
    if (line.find(':') != std::string_view::npos) return false;
    f[i] = line;
    return true;
}

std::string at(size_t line, const char* what) {
    return "line " + std::to_string(line) + ": " + what;
}

}  // namespace

bool esd_user_ok(const std::string& user) {
    if (user.empty() || user.size() > ESD_USER_MAX) return false;
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, don't compare as negative and fail
    // the blank test.
    for (unsigned char c : user) {
        if (c <= ' ' || c == ':' || c == 0x7f) return false;
    }
    return true;
}

// Stops at the first bad line; out then still holds the accounts of the lines before it, so use it
// only after a 1.
int esd_accounts_parse(const char* data, size_t len, std::vector<EsdAccount>* out,
                       std::string* error) {
    out->clear();
    std::string_view rest(data, len);
    size_t number = 0;
    while (!rest.empty()) {
        // Skipped lines count too, so the number in a message is the line's place in the file.
        ++number;
        const size_t nl = rest.find('\n');
        // Without a final newline nl is npos, and substr takes all that is left.
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Comes before the comment test, so an overlong comment is refused as well.
        if (line.size() > ESD_LINE_MAX) {
            *error = at(number, "line too long");
            return 0;
        }
        if (line.empty() || line[0] == '#') continue;
        std::string_view f[5];
        if (!split(line, f, 5)) {
            *error = at(number, "expected user:pbkdf2-sha256:iterations:salt:hash");
            return 0;
        }
        EsdAccount a;
        a.user.assign(f[0]);
        if (!esd_user_ok(a.user)) {
            *error = at(number, "bad user name");
            return 0;
        }
        if (f[1] != "pbkdf2-sha256") {
            *error = at(number, "unknown scheme");
            return 0;
        }
        // from_chars takes no blank or sign and reports overflow in ec. It stops quietly at a
        // non-digit, so "100000x" is caught only by p falling short of the end.
        const auto [p, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), a.iterations);
        if (f[2].empty() || ec != std::errc() || p != f[2].data() + f[2].size() ||
            a.iterations < ESD_PBKDF2_MIN_ITER || a.iterations > ESD_PBKDF2_MAX_ITER) {
            *error = at(number, "bad iteration count");
            return 0;
        }
        if (!from_hex(f[3], &a.salt) || a.salt.size() < ESD_SALT_MIN ||
            a.salt.size() > ESD_SALT_MAX) {
            *error = at(number, "bad salt");
            return 0;
        }
        if (!from_hex(f[4], &a.hash) || a.hash.size() != ESD_HASH_LEN) {
            *error = at(number, "bad hash");
            return 0;
        }
        for (const EsdAccount& b : *out) {
            if (b.user == a.user) {
                *error = at(number, "user listed twice");
                return 0;
            }
        }
        // Tested before the push: account 10000 is taken and the next one refused.
        if (out->size() >= ESD_ACCOUNTS_MAX) {
            *error = at(number, "too many accounts");
            return 0;
        }
        out->push_back(std::move(a));
    }
    return 1;
}

// Checks nothing itself. Comments and blank lines are not kept in the accounts, so a file parsed
// and written back loses them.
std::string esd_accounts_format(const std::vector<EsdAccount>& accounts) {
    std::string s;
    for (const EsdAccount& a : accounts) {
        s += a.user + ":pbkdf2-sha256:" + std::to_string(a.iterations) + ":" + to_hex(a.salt) +
             ":" + to_hex(a.hash) + "\n";
    }
    return s;
}
