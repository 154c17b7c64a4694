// The administrator and change-user posts over the router posts, with the
// keyless obfuscation of crypt kind 1. Texts are composed and parsed in
// std::string whose storage is wiped before it goes; the Parts' sizes stay
// at the C boundary, and a text that does not fit fails rather than being
// cut.
#include "rfc/services/prodadm.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/dbutil/dbutil.h"
#include "foundation/crypt/crypt.h"
#include "foundation/os/msg.h"
#include "foundation/os/winsvc.h"
#include "foundation/prod/admin_record.h"
#include "rfc/services/posts.h"

namespace {

// Keeps the administrator's and the change-user account's name and password as encoded router
// posts. Saving joins the parts into one text, encodes it and posts it; reading fetches the post,
// decodes it and splits it again, so the composing and parsing functions must agree on the
// separators. RouterAdminSource offers the same reading path to the admin record module once
// prodadm_use_router_source has run. Two results live in process-wide state: the cached
// administrator name and the last change-user name. The user domains text is posted as it is,
// without encoding.
constexpr const char* kAdminPost = PRODADM_ADMIN_POST;
constexpr const char* kChangeUserPost = "change_user_info2";
constexpr const char* kDomainsPost = "user_domains_info";
// The read rooms include the terminating zero, so an administrator post may have 2048 characters
// and a change-user post 511. Longer ones make read_post fail.
constexpr size_t kAdminReadRoom = 2049;
constexpr size_t kChangeReadRoom = 512;
constexpr size_t kDecodeCapacity = 2048;
constexpr size_t kChangeUserNameRoom = 128;

// A string whose storage is wiped when it goes.
struct Secret {
    // Copying is disabled so that passing a Secret around cannot leave a second copy behind.
    std::string s;
    Secret() = default;
    explicit Secret(std::string v) : s(std::move(v)) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(); }
    void wipe() {
        // The whole capacity is wiped, not just the current length, because a shortened string
        // still holds its old bytes behind the new end.
        if (s.capacity() != 0) explicit_bzero(s.data(), s.capacity());
        s.clear();
    }
};

struct State {
    char* cached = nullptr;  // domain\0user\0\0 (the password wiped)
    size_t cached_size = 0;
    // prod_GetChangeUserName returns a pointer to this buffer, so its next call overwrites the
    // name.
    char change_user[kChangeUserNameRoom] = {};
};

State& st() {
    static State s;
    return s;
}

// Reads a post of at most room - 1 bytes; errno 2 when missing or too long.
bool read_post(const char* name, size_t room, Secret* out) {
    std::vector<char> buf(room);
    size_t size = room;
    const int ok = posts_GetMessage(name, buf.data(), &size, POSTS_FLAG_READ);
    if (ok) out->s.assign(buf.data());
    explicit_bzero(buf.data(), buf.size());
    if (!ok) {
        errno = ENOENT;
        return false;
    }
    return true;
}

// Obfuscated text back to its bytes (capacity 2048), the decoder's errno
// kept on failure.
bool decode(const std::string& text, Secret* out) {
    crypt_conf* conf = crypt_get_conf(CRYPT_KIND_1);
    if (conf == nullptr) return false;
    Secret work;
    work.s = text;
    // The text is decoded in place. The storage is enlarged to at least the capacity that
    // crypt_decrypt is told about, while size carries the encoded length in and the decoded length
    // out.
    work.s.resize(std::max(text.size(), kDecodeCapacity));
    size_t size = text.size();
    const int ok = crypt_decrypt(conf, work.s.data(), &size, kDecodeCapacity);
    // Saved before crypt_free, which might change errno.
    const int err = errno;
    crypt_free(conf);
    if (!ok) {
        errno = err;
        return false;
    }
    out->s.assign(work.s.data(), size);
    // The terminating zero travels encoded too.
    if (const size_t nul = out->s.find('\0'); nul != std::string::npos) out->s.resize(nul);
    return true;
}

struct AdminFields {
    Secret domain, user, password;
};

// The administrator text's parse rules.
void parse_admin(const std::string& text, AdminFields* f) {
    // "CORP\ann pw x" gives the domain CORP, the user ann and the password "pw x". "\ann pw" and
    // ".\ann pw" give an empty domain. Without a blank, user and password stay empty and
    // read_admin still reports success.
    std::string rest;
    const size_t bs = text.find('\\');
    if (bs == std::string::npos) {
        rest = text;
    } else if (bs == 0 || (bs == 1 && text[0] == '.')) {
        rest = text.substr(bs + 1);
    } else {
        f->domain.s = text.substr(0, bs);
        rest = text.substr(bs + 1);
    }
    const size_t blank = rest.find(' ');
    if (blank != std::string::npos) {
        f->user.s = rest.substr(0, blank);
        f->password.s = rest.substr(blank + 1);
    }
    explicit_bzero(rest.data(), rest.capacity());
}

// Reads and parses the administrator post: 0, or -1 with errno.
int read_admin(AdminFields* f) {
    Secret raw, text;
    if (!read_post(kAdminPost, kAdminReadRoom, &raw)) return -1;
    if (!decode(raw.s, &text)) return -1;
    parse_admin(text.s, f);
    return 0;
}

// Steps over index zero-ended texts that lie back to back. There is no end check, so info must
// hold at least index + 1 of them.
const char* field(const char* info, int index) {
    const char* p = info;
    for (int i = 0; i < index; ++i) p += std::strlen(p) + 1;
    return p;
}

// The text and its zero, obfuscated.
int encode(const std::string& text, std::string* value) {
    // Two characters for each byte, the zero included, and one for the terminator: "abc" needs 2 *
    // 4 + 1 = 9.
    const size_t capacity = 2 * (text.size() + 1) + 1;
    std::vector<char> enc(capacity);
    const int ok = dbu_encrypt_password(enc.data(), capacity, text.c_str());
    if (ok) value->assign(enc.data());
    explicit_bzero(enc.data(), enc.size());
    return ok;
}

// The text obfuscated, then posted.
int post_encoded(const char* name, const std::string& text) {
    Secret value;
    return encode(text, &value.s) && posts_PostMessage(name, value.s.c_str(), POSTS_FLAG_POST);
}

class RouterAdminSource final : public AdminRecordSource {
  public:
    // Returns 1 or 0, unlike read_admin with its 0 or -1, and leaves out untouched on failure. The
    // strings copied into out are no longer wiped by AdminFields.
    int read(AdminRecord& out) override {
        AdminFields f;
        if (read_admin(&f) != 0) return 0;
        out.domain = f.domain.s;
        out.user = f.user.s;
        out.password = f.password.s;
        return 1;
    }
};

}  // namespace

int prodadm_ReadAdminInfo(char* buffer, size_t size) {
    AdminFields f;
    if (read_admin(&f) != 0) return -1;
    // The three extra bytes are the zeros after domain, user and password: CORP, ann and pw need 4
    // + 3 + 2 + 3 = 12. The size needed is at least 3, so it cannot be confused with 0 for success
    // or -1 for failure.
    const size_t need = f.domain.s.size() + f.user.s.size() + f.password.s.size() + 3;
    if (need > size || buffer == nullptr) return static_cast<int>(need);
    char* p = buffer;
    for (const Secret* s : {&f.domain, &f.user, &f.password}) {
        std::memcpy(p, s->s.c_str(), s->s.size() + 1);
        p += s->s.size() + 1;
    }
    return 0;
}

// The result points into info, so it lives as long as the caller's buffer. A null info is refused
// here; the cache serves prodadm_GetAdminUser alone.
int prodadm_GetAdminDomain(const char* info, const char** out) {
    if (out == nullptr || info == nullptr) {
        errno = EINVAL;
        return 0;
    }
    *out = field(info, 0);
    return 1;
}

int prodadm_GetAdminUser(const char* info, const char** out) {
    if (out == nullptr) {
        errno = EINVAL;
        return 0;
    }
    if (info == nullptr) {
        State& s = st();
        if (s.cached == nullptr) {
            // The first call asks for the size, the second fills the buffer. If the post has grown
            // in between, the second returns the new size, and the call fails with the cache still
            // empty.
            const int need = prodadm_ReadAdminInfo(nullptr, 0);
            if (need <= 0) return 0;
            auto* buf = static_cast<char*>(std::calloc(static_cast<size_t>(need), 1));
            if (buf == nullptr) {
                std::fprintf(stderr, "Malloc failed - size (%d)\n", need);
                return 0;
            }
            if (prodadm_ReadAdminInfo(buf, static_cast<size_t>(need)) != 0) {
                explicit_bzero(buf, static_cast<size_t>(need));
                std::free(buf);
                return 0;
            }
            // No call reads the password from the cache.
            char* pw = const_cast<char*>(field(buf, 2));
            explicit_bzero(pw, std::strlen(pw));
            // Cached once everything has succeeded, and kept until prodadm_FreeAdminInfo. Saving
            // new administrator data does not refresh it.
            s.cached = buf;
            s.cached_size = static_cast<size_t>(need);
        }
        info = s.cached;
    }
    *out = field(info, 1);
    return 1;
}

int prodadm_GetAdminPassword(const char* info, const char** out) {
    if (out == nullptr || info == nullptr) {
        errno = EINVAL;
        return 0;
    }
    *out = field(info, 2);
    return 1;
}

// Ends the life of the pointers that prodadm_GetAdminUser and prod_GetAdminUserName took from the
// cache. A second call does nothing, and the next lookup reads the post again.
void prodadm_FreeAdminInfo() {
    State& s = st();
    if (s.cached != nullptr) {
        // cached_size is needed because the buffer holds several zero-ended texts; strlen would
        // stop after the domain.
        explicit_bzero(s.cached, s.cached_size);
        std::free(s.cached);
    }
    s.cached = nullptr;
    s.cached_size = 0;
}

int prodadm_CheckAdmin() {
    std::vector<char> buf(1024);
    const int r = prodadm_ReadAdminInfo(buf.data(), buf.size());
    if (r != 0) {
        explicit_bzero(buf.data(), buf.size());
        if (r > 0) {
            Msg_Print(MSG_ERROR, "data buffer for admin user info is too small\n");
        } else {
            Msg_Print(MSG_ERROR, "admin user info lookup failed. Check if the router is running\n");
        }
        return 0;
    }
    // Domain and user are copied out first, so the buffer with the password can be wiped before
    // the account check starts.
    const std::string domain = field(buf.data(), 0), user = field(buf.data(), 1);
    explicit_bzero(buf.data(), buf.size());
    errno = 0;
    return OS_CheckUser(domain.c_str(), user.c_str());
}

int prodadm_AdminPostValue(const char* domain, const char* user, const char* password,
                           std::string* value) {
    const std::string d = domain != nullptr ? domain : "";
    const std::string u = user != nullptr && *user != '\0' ? user : "vrx_root";
    // parse_admin splits at the first backslash and at the first blank after it, so neither may
    // occur in the part before. The password may contain both.
    if (d.find('\\') != std::string::npos || u.find(' ') != std::string::npos) {
        errno = EINVAL;
        return 0;
    }
    // The backslash is written even for an empty domain, as in "\vrx_root pw". Otherwise a
    // backslash in the password would be taken for the end of the domain.
    Secret text(d + "\\" + u + " " + (password != nullptr ? password : ""));
    return encode(text.s, value);
}

int prodadm_SaveAdminInfo(const char* domain, const char* user, const char* password) {
    Secret value;
    return prodadm_AdminPostValue(domain, user, password, &value.s) &&
           posts_PostMessage(kAdminPost, value.s.c_str(), POSTS_FLAG_POST);
}

// The name belongs to the cache and must not be freed by the caller.
const char* prod_GetAdminUserName() {
    const char* user = nullptr;
    return prodadm_GetAdminUser(nullptr, &user) ? user : nullptr;
}

int prod_GetQualifiedAdminUserName(char* buffer, size_t size) {
    AdminFields f;
    if (read_admin(&f) != 0) return -1;
    // Room for the backslash and the zero: CORP\ann needs 4 + 3 + 2 = 9. The backslash is counted
    // for an empty domain too, so "ann" asks for 5 bytes and uses 4.
    const size_t need = f.domain.s.size() + f.user.s.size() + 2;
    if (buffer == nullptr || size < need) return static_cast<int>(need);
    const std::string q = f.domain.s.empty() ? f.user.s : f.domain.s + "\\" + f.user.s;
    std::memcpy(buffer, q.c_str(), q.size() + 1);
    return 0;
}

int prodadm_ReadChangeUserInfo(char* user, size_t* user_size, char* password,
                               size_t* password_size) {
    Secret raw, text;
    if (!read_post(kChangeUserPost, kChangeReadRoom, &raw)) return 0;
    if (raw.s.empty()) {
        errno = ENOENT;
        return 0;
    }
    if (!decode(raw.s, &text)) return 0;
    const size_t blank = text.s.find(' ');
    // Without a blank there is no boundary between user and password.
    if (blank == std::string::npos) {
        errno = ENOENT;
        return 0;
    }
    // Both sizes include a zero. "ann pw" has its blank at 3 and a length of 6, so the user needs
    // 4 and the password 6 - 3 = 3.
    const size_t need_user = blank + 1, need_pw = text.s.size() - blank;
    // Both parts are copied or neither is. The sizes are reported in both cases, so a caller can
    // come back with larger buffers.
    const bool fits = user != nullptr && password != nullptr && user_size != nullptr &&
                      password_size != nullptr && need_user <= *user_size &&
                      need_pw <= *password_size;
    if (fits) {
        std::memcpy(user, text.s.data(), blank);
        user[blank] = '\0';
        std::memcpy(password, text.s.data() + blank + 1, need_pw);
    }
    if (user_size != nullptr) *user_size = need_user;
    if (password_size != nullptr) *password_size = need_pw;
    return fits ? 1 : 0;
}

const char* prod_GetChangeUserName() {
    State& s = st();
    size_t user_size = sizeof s.change_user;
    char pw[kChangeReadRoom];
    size_t pw_size = sizeof pw;
    // A name of more than 127 characters does not fit and gives null. The password has to be read
    // along with the name and is wiped at once.
    const int ok = prodadm_ReadChangeUserInfo(s.change_user, &user_size, pw, &pw_size);
    explicit_bzero(pw, sizeof pw);
    return ok ? s.change_user : nullptr;
}

int prod_SaveChangeUserInfo(const char* user, const char* password) {
    // The reader splits at the first blank, so a user name with a blank would come back cut.
    // Blanks in the password are fine.
    if (user == nullptr || std::strchr(user, ' ') != nullptr) {
        errno = EINVAL;
        return 0;
    }
    Secret text(std::string(user) + " " + (password != nullptr ? password : ""));
    return post_encoded(kChangeUserPost, text.s);
}

int prod_ClearChangeUserInfo() { return posts_DelMessage(kChangeUserPost, POSTS_FLAG_READ); }

// A null text posts an empty one; it does not delete the post.
int prodadm_SetUserDomainsInfo(const char* text) {
    return posts_PostMessage(kDomainsPost, text != nullptr ? text : "", POSTS_FLAG_POST);
}

int prodadm_GetUserDomainsInfo(char* buffer, size_t* size) {
    // A text that does not fit also ends here with errno 2, but *size then holds the room it
    // needs.
    if (!posts_GetMessage(kDomainsPost, buffer, size, POSTS_FLAG_READ)) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

void prodadm_use_router_source() {
    // Static, because the admin record module is handed its address and may use it after this
    // function returns.
    static RouterAdminSource source;
    admin_record_set_source(&source);
}
