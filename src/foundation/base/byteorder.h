// Explicit big-endian loads and stores for every binary number that is
// stored or sent; no struct overlays, no host byte order on the wire. The
// little-endian pair serves the one peer protocol whose numbers are in the
// sending host's order (x86: little-endian).
#pragma once

#include <cstdint>

namespace vrx {

inline uint16_t load_be16(const unsigned char* p) noexcept {
    return static_cast<uint16_t>((uint16_t{p[0]} << 8) | uint16_t{p[1]});
}

inline uint32_t load_be32(const unsigned char* p) noexcept {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint64_t load_be64(const unsigned char* p) noexcept {
    return (uint64_t{load_be32(p)} << 32) | uint64_t{load_be32(p + 4)};
}

inline void store_be16(unsigned char* p, uint16_t v) noexcept {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline void store_be32(unsigned char* p, uint32_t v) noexcept {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline void store_be64(unsigned char* p, uint64_t v) noexcept {
    store_be32(p, static_cast<uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<uint32_t>(v));
}

inline uint32_t load_le32(const unsigned char* p) noexcept {
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[0]};
}

inline void store_le32(unsigned char* p, uint32_t v) noexcept {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Signed 32-bit values travel as their two's-complement bit pattern.
inline int32_t load_be32s(const unsigned char* p) noexcept {
    return static_cast<int32_t>(load_be32(p));
}

inline void store_be32s(unsigned char* p, int32_t v) noexcept {
    store_be32(p, static_cast<uint32_t>(v));
}

}  // namespace vrx
