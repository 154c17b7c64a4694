// Password obfuscation: a keyless, reversible mapping of any bytes onto
// capital letters, two per byte, so that a credential can sit in records that
// hold printable text. It is NOT encryption: anyone can reverse it. The
// format is fixed by texts already stored, so every program uses the same
// base letter and cycle below.
//
// Byte b at position i becomes the letters
//     CRYPT_BASE + (b & 0x0F) + shift(i),  CRYPT_BASE + (b >> 4) + shift(i)
// with shift(i) = i % CRYPT_CYCLE, so every letter lies in 'A'..'W'.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr char CRYPT_BASE = 'A';
constexpr size_t CRYPT_CYCLE = 8;
constexpr int32_t CRYPT_KIND_1 = 1;  // the only known kind

inline int crypt_shift(size_t pos) { return static_cast<int>(pos % CRYPT_CYCLE); }

// Writes the two letters of byte b at position pos.
inline void crypt_encode_pair(unsigned char b, size_t pos, char out[2]) {
    const int s = crypt_shift(pos);
    out[0] = static_cast<char>(CRYPT_BASE + (b & 0x0F) + s);
    out[1] = static_cast<char>(CRYPT_BASE + (b >> 4) + s);
}

// Decodes the letters of position pos; false when they are no valid pair
// (a character outside 'A'..'Z', or a nibble outside 0..15).
inline bool crypt_decode_pair(char a, char b, size_t pos, unsigned char* out) {
    if (a < 'A' || a > 'Z' || b < 'A' || b > 'Z') return false;
    const int s = crypt_shift(pos);
    const int lo = a - CRYPT_BASE - s;
    const int hi = b - CRYPT_BASE - s;
    if (lo < 0 || lo > 15 || hi < 0 || hi > 15) return false;
    *out = static_cast<unsigned char>(lo | (hi << 4));
    return true;
}

// Conversion context. The work buffer holds a copy of the input while it is
// encoded in place; it is wiped after every use and before it is freed.
struct crypt_conf {
    int32_t kind;
    unsigned char* work;
    size_t work_size;
};

// A context of the given kind; null with errno 22 for any kind but 1, 12
// when memory runs out.
crypt_conf* crypt_get_conf(int32_t kind);
// Wipes and frees; 1, or 0 with errno 22 for null.
int crypt_free(crypt_conf* conf);
// Allocates the first work buffer (256 bytes); 1, or 0 with errno 12.
int crypt_init_buffer(crypt_conf* conf);

// Encodes *size bytes of data in place; *size becomes twice as long. When
// that exceeds the capacity: 0, errno 34, *size set to the room needed and
// the data unchanged.
int crypt_encrypt(crypt_conf* conf, void* data, size_t* size, size_t capacity);
// Decodes *size letters in place; *size becomes half as long. An odd size or
// a text that is no encoding gives 0 with errno 22, buffer and size unchanged.
int crypt_decrypt(crypt_conf* conf, void* text, size_t* size, size_t capacity);
