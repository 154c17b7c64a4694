// The engine start daemon's account file: one line per account,
//     user:pbkdf2-sha256:<iterations>:<salt hex>:<hash hex>
// Blank lines and lines starting with '#' are skipped. The parser works on
// the file's bytes and refuses anything it does not know, naming the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t ESD_PBKDF2_MIN_ITER = 100000;
inline constexpr uint32_t ESD_PBKDF2_MAX_ITER = 10000000;
inline constexpr size_t ESD_SALT_MIN = 8;
inline constexpr size_t ESD_SALT_MAX = 64;
inline constexpr size_t ESD_HASH_LEN = 32;  // SHA-256
inline constexpr size_t ESD_USER_MAX = 255;
inline constexpr size_t ESD_LINE_MAX = 1024;
inline constexpr size_t ESD_ACCOUNTS_MAX = 10000;

struct EsdAccount {
    std::string user;
    uint32_t iterations = 0;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> hash;
};

// 1 with the accounts in *out, or 0 with the reason in *error ("line N:
// ..."). A user may appear once.
int esd_accounts_parse(const char* data, size_t len, std::vector<EsdAccount>* out,
                       std::string* error);
// The file text of the accounts, one line each.
std::string esd_accounts_format(const std::vector<EsdAccount>& accounts);
// A user name the file can hold: 1-255 printable bytes, no ':' or blank.
bool esd_user_ok(const std::string& user);
