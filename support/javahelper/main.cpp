// javahelper: our program in the place of the Java runtime and the
// product's helper classes. Started as jre/bin/javaw (or java) with
// "-cp <path> <class> args...", it speaks length-prefixed pipe frames (five
// ASCII digits, then the bytes) on standard input and output. Keys,
// ciphers, the password store and signatures are real cryptography
// (OpenSSL's libcrypto); README.md states the formats. Every buffer that
// held a key or password is wiped before it goes.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The largest length that five decimal digits can state. write_frame and the encrypting path of
// cipher check against it, while read_frame needs no check because its five digits cannot exceed
// it.
constexpr size_t kFrameMax = 99999;
// Checked when a password is written to the store, not when one is read back.
constexpr size_t kPasswordMax = 39;
// First byte of a key frame, before the kRaw key bytes, so a key travels as 33 bytes. makekey
// writes it and raw_key insists on it.
constexpr unsigned char kKeyFormat = 1;
constexpr size_t kRaw = 32;
// Part of the HKDF info, so both sides must use the same text: changing one character gives
// another AES key, and ciphertext made before the change fails its tag check.
constexpr const char* kLabel = "vrx QVNP password v1";

// A byte string that wipes itself.
struct Secret {
    std::string b;
    Secret() = default;
    explicit Secret(std::string s) : b(std::move(s)) {}
    // Deleting the copies also suppresses the implicit moves, so a Secret stays where it was built
    // and is handed on by reference to its string b.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() {
        // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is
        // about to be freed.
        if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    }
};

// Exit status 2 stands for malformed frames, keys or arguments, and 1 for an operation that failed
// or was refused. The text goes to standard error, so it cannot be mistaken for a frame on
// standard output.
[[noreturn]] void fail(int code, const char* what) {
    std::fprintf(stderr, "javahelper: %s\n", what);
    std::exit(code);
}

// Loops because a pipe may deliver fewer bytes than asked for. End of input before n bytes counts
// as failure, the same as a read error.
bool read_all(int fd, char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Repeats after a partial write until all n bytes are out. It serves both the output frames and
// the temporary store file.
bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One frame from standard input. *eof (when given) tells a clean end
// before the frame began; otherwise a missing frame exits 2.
bool read_frame(std::string* out, bool* eof = nullptr) {
    char head[5];
    ssize_t r;
    do {
        // Reads a single byte first, so that end of input here means no frame had begun. Once one
        // byte has arrived, a missing remainder is an error even when eof was given.
        r = read(0, head, 1);
    } while (r < 0 && errno == EINTR);
    // This is the one false return, and it needs eof. Callers that pass no eof may therefore
    // ignore the result: they either get a frame or the process exits.
    if (r == 0 && eof != nullptr) {
        *eof = true;
        return false;
    }
    if (r != 1 || !read_all(0, head + 1, 4)) fail(2, "bad frame: short length");
    size_t n = 0;
    for (char c : head) {
        if (c < '0' || c > '9') fail(2, "bad frame: length is not five digits");
        // Builds the length digit by digit: "00042" gives 0, 0, 0, 4, then 4 * 10 + 2 = 42.
        // "00000" is a valid empty frame.
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    out->assign(n, '\0');
    if (n > 0 && !read_all(0, out->data(), n)) fail(2, "bad frame: short body");
    return true;
}

void write_frame(const std::string& b) {
    if (b.size() > kFrameMax) fail(2, "answer too long for a frame");
    // Six bytes, because snprintf adds a terminating NUL after the five digits. The NUL is not
    // sent.
    char head[6];
    std::snprintf(head, sizeof head, "%05zu", b.size());
    if (!write_all(1, head, 5) || !write_all(1, b.data(), b.size())) fail(1, "write failed");
}

// ---- QVNP: keys and the password cipher ----

std::string raw_key(const std::string& k, const char* which) {
    if (k.size() != 1 + kRaw || static_cast<unsigned char>(k[0]) != kKeyFormat) {
        fail(2, which);
    }
    return k.substr(1);
}

void makekey() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &key) <= 0) {
        fail(1, "key generation failed");
    }
    EVP_PKEY_CTX_free(ctx);
    Secret pub(std::string(1 + kRaw, '\0')), priv(std::string(1 + kRaw, '\0'));
    size_t n = kRaw;
    pub.b[0] = static_cast<char>(kKeyFormat);
    priv.b[0] = static_cast<char>(kKeyFormat);
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(&pub.b[1]), &n) <= 0 ||
        n != kRaw) {
        fail(1, "key generation failed");
    }
    // The length argument is both input and output: it must hold the buffer size before each call
    // and is compared with kRaw afterwards.
    n = kRaw;
    if (EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(&priv.b[1]), &n) <= 0 ||
        n != kRaw) {
        fail(1, "key generation failed");
    }
    EVP_PKEY_free(key);
    // The caller tells the two frames apart by order alone: public key first, private key second.
    write_frame(pub.b);
    write_frame(priv.b);
}

// The AES-256 key both sides derive: X25519, then HKDF-SHA256 with the
// label and the encrypting and decrypting sides' public keys as info.
void derive(const std::string& own_priv, const std::string& peer_pub, const std::string& enc_pub,
            const std::string& dec_pub, unsigned char out[32]) {
    // Both strings must hold at least kRaw bytes, as raw_key guarantees, since the OpenSSL calls
    // below are given a fixed length and not the size of the string.
    const auto* up = reinterpret_cast<const unsigned char*>(own_priv.data());
    const auto* pp = reinterpret_cast<const unsigned char*>(peer_pub.data());
    EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, up, kRaw);
    EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pp, kRaw);
    if (mine == nullptr || theirs == nullptr) fail(2, "bad key");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    unsigned char shared[32];
    size_t sl = sizeof shared;
    if (ctx == nullptr || EVP_PKEY_derive_init(ctx) <= 0 ||
        EVP_PKEY_derive_set_peer(ctx, theirs) <= 0 || EVP_PKEY_derive(ctx, shared, &sl) <= 0) {
        fail(1, "key agreement failed");
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(mine);
    EVP_PKEY_free(theirs);
    // The label has a fixed length and each public key is 32 bytes, so plain joining is
    // unambiguous. The order of the keys makes the two directions differ: A to B and B to A share
    // one X25519 secret but get different AES keys.
    Secret info(std::string(kLabel) + enc_pub + dec_pub);
    EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    size_t ol = 32;
    if (kdf == nullptr || EVP_PKEY_derive_init(kdf) <= 0 ||
        EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(kdf, shared, static_cast<int>(sl)) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(kdf, reinterpret_cast<const unsigned char*>(info.b.data()),
                                    static_cast<int>(info.b.size())) <= 0 ||
        EVP_PKEY_derive(kdf, out, &ol) <= 0) {
        fail(1, "key derivation failed");
    }
    EVP_PKEY_CTX_free(kdf);
    OPENSSL_cleanse(shared, sizeof shared);
}

void cipher(bool encrypt) {
    Secret own_pub, own_priv, peer_pub, data;
    // The four frames are expected in this order: own public key, own private key, peer public
    // key, then the message or ciphertext.
    read_frame(&own_pub.b);
    read_frame(&own_priv.b);
    read_frame(&peer_pub.b);
    read_frame(&data.b);
    const Secret op(raw_key(own_pub.b, "bad own public key")),
        ok(raw_key(own_priv.b, "bad own private key")),
        pp(raw_key(peer_pub.b, "bad peer public key"));
    unsigned char key[32];
    if (encrypt) {
        // The encrypting side puts its own public key first and the decrypting side puts the
        // peer's first, so both pass the same info to HKDF. Swapping the arguments in one branch
        // alone would make decryption fail with a bad tag.
        derive(ok.b, pp.b, op.b, pp.b, key);
    } else {
        derive(ok.b, pp.b, pp.b, op.b, key);
    }
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Secret out;
    int n = 0, m = 0;
    if (encrypt) {
        // Sealing adds 28 bytes, 12 of nonce and 16 of tag, so the longest message that still fits
        // a frame is 99999 - 28 = 99971 bytes.
        if (data.b.size() + 28 > kFrameMax) fail(2, "message too long");
        unsigned char iv[12];
        // The same pair of keys always derives the same AES key, and GCM must not see a nonce
        // twice under one key, so each message gets a fresh random one.
        if (RAND_bytes(iv, sizeof iv) != 1) fail(1, "no random bytes");
        // Layout is nonce, ciphertext, tag. A 5-byte message makes 33 bytes: nonce at 0 to 11,
        // ciphertext at 12 to 16, tag at 17 to 32.
        out.b.assign(12 + data.b.size() + 16, '\0');
        auto* o = reinterpret_cast<unsigned char*>(out.b.data());
        std::memcpy(o, iv, 12);
        if (EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv) != 1 ||
            EVP_EncryptUpdate(c, o + 12, &n, reinterpret_cast<const unsigned char*>(data.b.data()),
                              static_cast<int>(data.b.size())) != 1 ||
            EVP_EncryptFinal_ex(c, o + 12 + n, &m) != 1 ||
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + data.b.size()) != 1) {
            fail(1, "encryption failed");
        }
    } else {
        // Below 28 bytes there is no room for nonce and tag, and the subtraction for clen would
        // wrap around. Exactly 28 bytes is a sealed empty message.
        if (data.b.size() < 28) fail(1, "ciphertext too short");
        const auto* d = reinterpret_cast<const unsigned char*>(data.b.data());
        const size_t clen = data.b.size() - 28;
        out.b.assign(clen, '\0');
        auto* o = reinterpret_cast<unsigned char*>(out.b.data());
        unsigned char tag[16];
        std::memcpy(tag, d + 12 + clen, 16);
        // The nonce is the first 12 bytes of d. The tag has to be set before the final call,
        // because that call does the comparison. DecryptUpdate already yields plaintext, but it is
        // not written out until the final call has accepted the tag.
        if (EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, d) != 1 ||
            EVP_DecryptUpdate(c, o, &n, d + 12, static_cast<int>(clen)) != 1 ||
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
            EVP_DecryptFinal_ex(c, o + n, &m) != 1) {
            // fail does not return, so the cleanup after the branches is not reached from here and
            // the AES key is wiped first.
            EVP_CIPHER_CTX_free(c);
            OPENSSL_cleanse(key, sizeof key);
            fail(1, "decryption failed: bad tag");
        }
    }
    EVP_CIPHER_CTX_free(c);
    OPENSSL_cleanse(key, sizeof key);
    write_frame(out.b);
}

// ---- VrxRCFile: the host password store in $HOME/.vrxrc ----
// One line per host: hex(host) ' ' hex(password).

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
        o.push_back(d[c >> 4]);
        o.push_back(d[c & 15]);
    }
    return o;
}

// Reverses hex and accepts lowercase digits only. An empty string decodes to an empty result and
// counts as success; after a failure out may hold the bytes decoded so far.
bool unhex(const std::string& h, std::string* out) {
    if (h.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        auto v = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        const int a = v(h[i]), b = v(h[i + 1]);
        if (a < 0 || b < 0) return false;
        out->push_back(static_cast<char>(a * 16 + b));
    }
    return true;
}

std::string store_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') fail(1, "HOME is not set");
    return std::string(home) + "/.vrxrc";
}

// The store's lines; a store that is a link, another's or open to others is
// not read.
void load_store(const std::string& path, std::vector<std::string>* lines) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A store that does not exist yet counts as empty: reading then finds no password, and
        // writing creates the file.
        if (errno == ENOENT) return;
        fail(1, "the password store cannot be opened");
    }
    struct stat sb {};
    // Checks the opened descriptor rather than the path, so the file tested is the file read. The
    // mask 077 refuses any group or other permission: 0600 passes, 0640 does not.
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != geteuid() ||
        (sb.st_mode & 077) != 0) {
        close(fd);
        fail(1, "the password store is not a private file of this user");
    }
    Secret text;
    char buf[4096];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0) text.b.append(buf, static_cast<size_t>(r));
    OPENSSL_cleanse(buf, sizeof buf);
    close(fd);
    size_t at = 0;
    while (at < text.b.size()) {
        size_t nl = text.b.find('\n', at);
        if (nl == std::string::npos) nl = text.b.size();
        // Empty lines are skipped, and a last line without a newline is still taken.
        if (nl > at) lines->push_back(text.b.substr(at, nl - at));
        at = nl + 1;
    }
}

// Overwrites the contents but keeps the lengths, so the lines cannot be matched any more. Call it
// after their last use.
void wipe_lines(std::vector<std::string>* lines) {
    for (std::string& l : *lines) OPENSSL_cleanse(l.data(), l.size());
}

void vrxrc(bool write) {
    Secret host, password;
    read_frame(&host.b);
    // The password frame is required for reading too, although its content is then not used.
    read_frame(&password.b);
    const std::string path = store_path();
    std::vector<std::string> lines;
    load_store(path, &lines);
    // The trailing space ends the host part, so host "a" (61) does not match the line of host "ab"
    // (6162). Hex also keeps spaces and newlines in a host or password from breaking the line
    // format.
    const std::string key = hex(host.b) + " ";
    if (!write) {
        Secret found;
        bool hit = false;
        for (const std::string& l : lines) {
            // A matching line whose password part is not valid hex is passed over and the search
            // goes on.
            if (l.compare(0, key.size(), key) == 0 && unhex(l.substr(key.size()), &found.b)) {
                hit = true;
                break;
            }
        }
        wipe_lines(&lines);
        if (!hit) fail(1, "no password stored for this host");
        write_frame(found.b);
        return;
    }
    if (password.b.size() > kPasswordMax) {
        wipe_lines(&lines);
        fail(1, "password longer than 39 bytes");
    }
    Secret text;
    for (const std::string& l : lines) {
        // Keeps the other hosts' lines as they are and drops every line of this host, so the one
        // appended below replaces them.
        if (l.compare(0, key.size(), key) != 0) text.b += l + "\n";
    }
    wipe_lines(&lines);
    text.b += key + hex(password.b) + "\n";
    // The temporary file lies beside the store, so the rename stays within one directory and swaps
    // the new content in as a whole. Readers see either the old store or the new one.
    std::string tmp = path + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);  // 0600, created exclusively
    if (fd < 0) fail(1, "the password store cannot be written");
    // The data is forced to disk before the rename, so that the store's name is not moved to a
    // file whose content may be lost in a crash.
    const bool ok = write_all(fd, text.b.data(), text.b.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        fail(1, "the password store cannot be written");
    }
}

// ---- MacUtilities: signed messages and the sign-on check ----

std::string b64url(const std::string& s) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string o;
    size_t i = 0;
    // Three bytes become four characters. Writing i + 2 < size, not i < size - 2, avoids unsigned
    // wraparound on input shorter than two bytes.
    for (; i + 2 < s.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(s[i]) << 16) |
                           (static_cast<unsigned char>(s[i + 1]) << 8) |
                           static_cast<unsigned char>(s[i + 2]);
        o += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    // One byte left over gives two characters and two bytes give three, with no "=" padding. "M"
    // (77) gives 77 >> 2 = 19, "T", then its low two bits shifted up, 16, "Q".
    if (i + 1 == s.size()) {
        const unsigned v = static_cast<unsigned char>(s[i]) << 16;
        o += {a[v >> 18], a[(v >> 12) & 63]};
    } else if (i + 2 == s.size()) {
        const unsigned v =
            (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
        o += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63]};
    }
    return o;
}

bool unb64url(const std::string& s, std::string* out) {
    auto v = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    // One character beyond a multiple of four carries just 6 bits, less than a byte, so no encoder
    // output has that length.
    if (s.size() % 4 == 1) return false;
    out->clear();
    unsigned acc = 0;
    int bits = 0;
    for (char c : s) {
        const int x = v(c);
        if (x < 0) return false;
        // Old high bits fall off the unsigned accumulator harmlessly, since just the lowest bits,
        // at most 12 at this point, are still to be used. After "TQ" there are 12 bits: one byte,
        // 77, is output and 4 bits remain.
        acc = (acc << 6) | static_cast<unsigned>(x);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return true;
}

// Gives the 32-byte HMAC-SHA256 as 64 lowercase hex digits. mac_sign and mac_read both pass the
// raw message, not its base64 form.
std::string mac_hex(const std::string& key, const std::string& msg) {
    unsigned char md[32];
    unsigned int ml = sizeof md;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &ml) == nullptr) {
        fail(1, "signing failed");
    }
    return hex(std::string(reinterpret_cast<char*>(md), ml));
}

// Undoes the caller's post-processing: the byte at n/3 is the XOR value
// (it stays unchanged), then the order is reversed back.
std::string undo_post(const std::string& t) {
    std::string o = t;
    if (!o.empty()) {
        // Copied before the loop, because the loop changes the string in place.
        const unsigned char c = static_cast<unsigned char>(o[o.size() / 3]);
        for (char& b : o) {
            const unsigned char y = static_cast<unsigned char>(b);
            // A byte whose XOR would land below 32, a control character, was left alone and is
            // left alone again. With c = "A" (65), "a" (97) turns into 32, a space, while "B" (66)
            // would give 3 and stays. The byte at n/3 gives 0 and so stays as well.
            if ((y ^ c) >= 32) b = static_cast<char>(y ^ c);
        }
    }
    return std::string(o.rbegin(), o.rend());
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Answers pairs of key and message until input ends cleanly before a key. An end between key and
// message is a frame error. The reply is base64url text, a dot and the signature.
void mac_sign() {
    for (;;) {
        Secret key, msg;
        bool eof = false;
        if (!read_frame(&key.b, &eof)) return;
        read_frame(&msg.b);
        const std::string signed_text = b64url(msg.b) + "." + mac_hex(key.b, msg.b);
        write_frame(signed_text);
    }
}

void mac_read() {
    for (;;) {
        Secret key, text, max;
        bool eof = false;
        if (!read_frame(&key.b, &eof)) return;
        read_frame(&text.b);
        read_frame(&max.b);
        const std::string plain = undo_post(text.b);
        // Neither base64url nor hex contains a dot, so the last one separates message and
        // signature. An earlier dot makes unb64url fail.
        const size_t dot = plain.rfind('.');
        Secret msg;
        if (dot == std::string::npos || !unb64url(plain.substr(0, dot), &msg.b)) {
            fail(1, "not a signed message");
        }
        const std::string want = mac_hex(key.b, msg.b);
        const std::string got = plain.substr(dot + 1);
        // CRYPTO_memcmp needs equal lengths, hence the size test before it. Its running time does
        // not depend on where the bytes differ.
        if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
            fail(1, "signature does not match");
        }
        // Digits only: strtoul would take "-1" (or " 12") as a limit.
        errno = 0;
        const unsigned long limit =
            all_digits(max.b) ? std::strtoul(max.b.c_str(), nullptr, 10) : 0;
        // errno catches a number too large for unsigned long. An empty limit is refused, and a
        // message exactly as long as the limit passes.
        if (!all_digits(max.b) || errno != 0 || msg.b.size() > limit) {
            fail(1, "message longer than its maximum");
        }
        write_frame(msg.b);
    }
}

int sign_on_check() {
    std::string port, text, span;
    read_frame(&port);
    read_frame(&text);
    read_frame(&span);
    if (!all_digits(port) || span != "300000") fail(2, "bad sign-on frames");
    const char* answer = std::getenv("VRX_JAVA_STANDIN_SSO");
    if (answer != nullptr && std::strcmp(answer, "hang") == 0) {
        // pause returns after a handled signal, so it is called again; the process stays until
        // something ends it.
        for (;;) pause();
    }
    // Anything but an exit code (0-255) is a refusal, never a sign-on.
    if (answer == nullptr || !all_digits(answer) || std::strlen(answer) > 3) return 1;
    const int code = std::atoi(answer);
    return code <= 255 ? code : 1;
}

void usage(FILE* f) {
    std::fprintf(f,
                 "usage: javahelper [-cp <path>] <class> [args...]\n"
                 "  com.vantorel.cm.util.QVNP <debug> makekey|encrypt|decrypt\n"
                 "  com.vantorel.cm.util.VrxRCFile <debug> vrxrc_write|vrxrc_read\n"
                 "  com.vantorel.cm.util.MacUtilities -m|-r|-c\n"
                 "  com.vantorel.cm.server.VrxServer getServerProtocol\n"
                 "Frames on standard input and output: five digits, then the bytes.\n");
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "--help") == 0) {
        usage(stdout);
        return 0;
    }
    // Skips the option and its path without using the path. If "-cp" is the last argument, i
    // passes argc and the usage text follows.
    if (i < argc && std::strcmp(argv[i], "-cp") == 0) i += 2;
    if (i >= argc) {
        usage(stderr);
        return 2;
    }
    const std::string cls = argv[i++];
    // For "-cp p com.vantorel.cm.util.QVNP 0 makekey", op is "0" and op2 is "makekey". QVNP and
    // VrxRCFile take their operation from op2, after the debug argument, while the other two
    // classes take it from op.
    const std::string op = i < argc ? argv[i] : "";
    const std::string op2 = i + 1 < argc ? argv[i + 1] : "";
    if (cls == "com.vantorel.cm.util.QVNP") {
        if (op2 == "makekey") {
            makekey();
        } else if (op2 == "encrypt" || op2 == "decrypt") {
            cipher(op2 == "encrypt");
        } else {
            fail(2, "unknown QVNP operation");
        }
        return 0;
    }
    if (cls == "com.vantorel.cm.util.VrxRCFile") {
        if (op2 != "vrxrc_write" && op2 != "vrxrc_read") fail(2, "unknown VrxRCFile operation");
        vrxrc(op2 == "vrxrc_write");
        return 0;
    }
    if (cls == "com.vantorel.cm.util.MacUtilities") {
        if (op == "-m") {
            mac_sign();
        } else if (op == "-r") {
            mac_read();
        } else if (op == "-c") {
            return sign_on_check();
        } else {
            fail(2, "unknown MacUtilities operation");
        }
        return 0;
    }
    if (cls == "com.vantorel.cm.server.VrxServer" && op == "getServerProtocol") {
        // Tests choose the answer and the status.
        const char* proto = std::getenv("VRX_STANDIN_SERVER_PROTOCOL");
        const char* status = std::getenv("VRX_STANDIN_SERVER_EXIT");
        // A plain line rather than a frame. With neither variable set the answer is "http" and the
        // exit status 0.
        std::printf("%s\n", proto != nullptr ? proto : "http");
        return status != nullptr ? std::atoi(status) : 0;
    }
    std::fprintf(stderr, "javahelper: unknown class or operation: %s %s\n", cls.c_str(),
                 op.c_str());
    return 2;
}
