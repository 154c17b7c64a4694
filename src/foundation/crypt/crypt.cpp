// Password obfuscation: the context and the in-place conversions. The input
// is never traced or logged; the work copy is wiped as soon as it is used.
#include "foundation/crypt/crypt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kFirstWork = 256;

// explicit_bzero, unlike a plain memset before free, is not optimised away. A null pointer or zero
// length is skipped.
void wipe(void* p, size_t n) {
    if (p != nullptr && n != 0) explicit_bzero(p, n);
}

}  // namespace

crypt_conf* crypt_get_conf(int32_t kind) {
    if (kind != CRYPT_KIND_1) {
        errno = EINVAL;
        return nullptr;
    }
    // Zeroed memory leaves work null and work_size 0, the state crypt_init_buffer and crypt_free
    // take to mean no buffer yet.
    auto* conf = static_cast<crypt_conf*>(std::calloc(1, sizeof(crypt_conf)));
    if (conf == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    conf->kind = kind;
    return conf;
}

int crypt_free(crypt_conf* conf) {
    if (conf == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // The buffer goes first, because conf holds its address and size and is itself wiped next.
    wipe(conf->work, conf->work_size);
    std::free(conf->work);
    wipe(conf, sizeof *conf);
    std::free(conf);
    return 1;
}

int crypt_init_buffer(crypt_conf* conf) {
    if (conf == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // Repeated calls keep the present buffer, even one that crypt_encrypt has enlarged.
    if (conf->work != nullptr) return 1;
    conf->work = static_cast<unsigned char*>(std::calloc(1, kFirstWork));
    if (conf->work == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    conf->work_size = kFirstWork;
    return 1;
}

int crypt_encrypt(crypt_conf* conf, void* data, size_t* size, size_t capacity) {
    // The SIZE_MAX / 2 limit keeps n * 2 from wrapping and slipping past the capacity check.
    if (conf == nullptr || size == nullptr || conf->kind != CRYPT_KIND_1 ||
        (data == nullptr && *size != 0) || *size > SIZE_MAX / 2) {
        errno = EINVAL;
        return 0;
    }
    const size_t n = *size;
    if (n * 2 > capacity) {
        errno = ERANGE;
        *size = n * 2;
        return 0;
    }
    if (n == 0) return 1;
    if (!crypt_init_buffer(conf)) return 0;
    if (n > conf->work_size) {
        // Allocated before the old buffer is released, so on failure the context keeps a matching
        // work and work_size.
        auto* bigger = static_cast<unsigned char*>(std::calloc(1, n));
        if (bigger == nullptr) {
            errno = ENOMEM;
            return 0;
        }
        wipe(conf->work, conf->work_size);
        std::free(conf->work);
        conf->work = bigger;
        conf->work_size = n;
    }
    auto* out = static_cast<char*>(data);
    // The copy is needed because output runs ahead of input: the letters of byte 0 overwrite byte
    // 1. For example, 0x4B at position 1 has shift 1, so nibbles 11 and 4 become M and F at
    // offsets 2 and 3.
    std::memcpy(conf->work, data, n);
    for (size_t i = 0; i < n; ++i) crypt_encode_pair(conf->work[i], i, out + 2 * i);
    wipe(conf->work, n);
    *size = n * 2;
    return 1;
}

int crypt_decrypt(crypt_conf* conf, void* text, size_t* size, size_t /*capacity*/) {
    if (conf == nullptr || size == nullptr || conf->kind != CRYPT_KIND_1 ||
        (text == nullptr && *size != 0) || *size % 2 != 0) {
        errno = EINVAL;
        return 0;
    }
    const size_t n = *size / 2;
    auto* p = static_cast<unsigned char*>(text);
    unsigned char b;
    // Check every pair first, so that a refused text is left as it was.
    for (size_t i = 0; i < n; ++i) {
        if (!crypt_decode_pair(static_cast<char>(p[2 * i]), static_cast<char>(p[2 * i + 1]), i,
                               &b)) {
            errno = EINVAL;
            return 0;
        }
    }
    // Output byte i is written after pair i was read, and i <= 2i.
    for (size_t i = 0; i < n; ++i) {
        // The result can be ignored, since the first pass accepted this same pair.
        crypt_decode_pair(static_cast<char>(p[2 * i]), static_cast<char>(p[2 * i + 1]), i, &b);
        p[i] = b;
    }
    *size = n;
    return 1;
}
