// Env: cached environment variables, PATH-style lists, expansion and the
// operating-system identity. The cache holds every variable the process read
// or set as one heap text NAME=value, so a value handed out keeps its
// address until that variable changes. The process environment changes only
// through setenv/unsetenv on the main thread (never putenv of a cached text,
// which the cache frees). A mutex guards the cache because message output may
// read a variable from the console-handler thread.
#define VRX_MODULE_PATH "src/os/env"
#include "foundation/os/env.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/main_thread.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/mtx/mtx.h"
#include "foundation/wendal/wd_ident.h"

// Answers variable lookups from a cache of NAME=value texts that fills on demand from the C
// library and environ, and writes changes to both. Public calls check their arguments, take the
// one mutex in EnvState and return pointers into strings held there. Two cursors, one over a copy
// of the environment and one over a path list, live in the same state, so each has a single walk
// in progress. Expansion runs a percent pass and feeds its result to a dollar pass, both through
// Env_Get. The operating-system calls instead ask uname afresh.
extern char** environ;

namespace {

// Holds what outlives a call: the cache, both walks and the last result of the text-building
// functions. A pointer into one of the result strings stays good until the same kind of call runs
// again, because the next result is assigned into the same string.
struct EnvState {
    // Not recursive, so a function holding it must let go before calling another public function
    // that locks; Env_GetFirst and Env_GetPathFirst use an inner block for that.
    std::mutex mu;
    // Stable texts: a unique_ptr keeps each string's buffer in place while the
    // vector moves.
    std::vector<std::unique_ptr<std::string>> cache;
    std::vector<std::string> env_walk;
    std::size_t env_walk_pos = 0;
    bool env_walk_started = false;
    std::string path_result;
    std::string list_walk;
    std::size_t list_pos = 0;
    // Starts true, so Env_GetPathNext without a preceding Env_GetPathFirst reports the end of the
    // list.
    bool list_done = true;
    std::string list_element;
    std::string expand_pass1;
    std::string expand_pass2;
    std::string login;

    // Clears member by member because the mutex makes the struct unassignable. Emptying the cache
    // frees its texts, so pointers handed out earlier are dead afterwards.
    void reset_for_tests() {
        std::lock_guard<std::mutex> lock(mu);
        cache.clear();
        env_walk.clear();
        env_walk_pos = 0;
        env_walk_started = false;
        path_result.clear();
        list_walk.clear();
        list_pos = 0;
        list_done = true;
        list_element.clear();
        expand_pass1.clear();
        expand_pass2.clear();
        login.clear();
    }
};

EnvState& state() {
    static EnvState s;
    return s;
}

// Rejects '=' because a stored text is split at its first '='; a name holding one would be cut
// short and could not match itself.
bool valid_name(const char* name) {
    return name != nullptr && *name != '\0' && std::strchr(name, '=') == nullptr;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Index of the cached entry for the name, exact or ignoring case; -1 if none.
long find_cached(EnvState& s, std::string_view name, bool exact) {
    for (std::size_t i = 0; i < s.cache.size(); ++i) {
        std::string_view n = name_of(*s.cache[i]);
        if (exact ? n == name : equal_ignore_case(n, name)) return static_cast<long>(i);
    }
    return -1;
}

// Caches NAME=value already present in the process environment (no setenv:
// nothing changes). Returns the cached entry or null with errno 7.
std::string* cache_from_environment(EnvState& s, std::string_view name, std::string_view value) {
    // The 2 covers '=' and the terminator: a four-letter name leaves room for a value of 131066
    // bytes.
    if (name.size() + value.size() + 2 > ENV_MAX_TEXT) {
        errno = E2BIG;
        return nullptr;
    }
    auto text = std::make_unique<std::string>();
    text->reserve(name.size() + value.size() + 1);
    text->append(name).push_back('=');
    text->append(value);
    s.cache.push_back(std::move(text));
    return s.cache.back().get();
}

// The cached entry for the name, reading the process environment on a miss.
std::string* lookup(EnvState& s, const char* name) {
    std::string_view want(name);
    // Tries four places in turn: exact in the cache, exact in the environment, then ignoring case
    // in the cache, then ignoring case in environ. The exact environment check has to come before
    // the loose cache match, otherwise a cached PATH would answer for a separate variable named
    // Path.
    long i = find_cached(s, want, true);
    if (i >= 0) return s.cache[static_cast<std::size_t>(i)].get();
    if (const char* v = std::getenv(name)) return cache_from_environment(s, want, v);
    i = find_cached(s, want, false);
    if (i >= 0) return s.cache[static_cast<std::size_t>(i)].get();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        if (equal_ignore_case(entry.substr(0, eq), want)) {
            // Stores the environment's own spelling, not the caller's: asking for path caches
            // PATH=..., which a later Env_Set of PATH finds by exact name and replaces.
            return cache_from_environment(s, entry.substr(0, eq), entry.substr(eq + 1));
        }
    }
    errno = ENOENT;
    return nullptr;
}

// Points into the cached text itself, so the pointer lives as long as the entry. A value may
// contain further '=' because the first one is taken as the split.
const char* value_of(const std::string* entry) { return entry->c_str() + entry->find('=') + 1; }

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_list_separator(char c) { return c == ':' || c == ';'; }

// Appends to an expansion pass, keeping it within the limit (terminator
// included).
bool append_bounded(std::string& out, std::string_view piece) {
    // Checked before appending, so a refused piece leaves out unchanged; the longest accepted
    // result is 131071 bytes.
    if (out.size() + piece.size() + 1 > ENV_MAX_TEXT) return false;
    out.append(piece);
    return true;
}

// Reads digits up to the first other character and clamps to 0..INT_MAX: "15.0-91" gives 15, text
// without a leading number gives 0, and a number too large for long long gives INT_MAX.
int parse_leading_number(const char* text) {
    long long v = 0;
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, v);
    (void)p;
    if (ec == std::errc::result_out_of_range) return INT_MAX;
    if (ec != std::errc()) return 0;
    if (v > INT_MAX) return INT_MAX;
    if (v < 0) return 0;
    return static_cast<int>(v);
}

const char* join_path(const char* first, const char* second) {
    if (first == nullptr || second == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::size_t a = std::strlen(first), b = std::strlen(second);
    if (a + b + 2 > ENV_MAX_TEXT) {
        errno = E2BIG;
        return nullptr;
    }
    EnvState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.path_result.assign(first);
    // Joining "" and "/bin" gives "/bin", not ":/bin", whose empty element would stand for the
    // current directory.
    if (a > 0 && b > 0) s.path_result.push_back(':');
    s.path_result.append(second);
    return s.path_result.c_str();
}

struct Uname {
    std::string sysname, release, version;
};

Uname read_uname() {
    WendalUtsname u{};
    if (wendal_uname(&u) != 0) return {};
    return {u.sysname, u.release, u.version};
}

}  // namespace

const char* Env_Get(const char* name) {
    if (!valid_name(name)) {
        errno = EINVAL;
        return nullptr;
    }
    EnvState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::string* entry = lookup(s, name);
    return entry ? value_of(entry) : nullptr;
}

const char* Env_GetAnsi(const char* name) { return Env_Get(name); }

const char* Env_GetEntry(const char* name) {
    if (!valid_name(name)) {
        errno = EINVAL;
        return nullptr;
    }
    EnvState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::string* entry = lookup(s, name);
    return entry ? entry->c_str() : nullptr;
}

int Env_Set(const char* name, const char* value) {
    if (!valid_name(name) || value == nullptr) {
        errno = EINVAL;
        return 0;
    }
    std::size_t n = std::strlen(name), v = std::strlen(value);
    if (n + v + 2 > ENV_MAX_TEXT) {
        errno = E2BIG;
        return 0;
    }
    VRX_ASSERT_MAIN_THREAD();
    // Built before the environment or cache is touched: an allocation failure here leaves both as
    // they were, and value may even point into the entry that is erased further down.
    auto text = std::make_unique<std::string>();
    text->reserve(n + v + 1);
    text->append(name, n).push_back('=');
    text->append(value, v);
    EnvState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // The environment first: when it refuses, the cache keeps the old entry.
    if (setenv(name, value, 1) != 0) return 0;
    long i = find_cached(s, name, true);
    if (i >= 0) s.cache.erase(s.cache.begin() + i);
    s.cache.push_back(std::move(text));
    return 1;
}

int Env_SetAnsi(const char* name, const char* value) { return Env_Set(name, value); }

int Env_SetTraditional(const char* text) {
    if (text == nullptr || *text == '\0' || std::strlen(text) + 1 > ENV_MAX_TEXT) {
        errno = E2BIG;
        return 0;
    }
    const char* eq = std::strchr(text, '=');
    if (eq == nullptr) {
        errno = E2BIG;
        return 0;
    }
    // Splits at the first '=', so "A=b=c" sets A to "b=c" and "A=" sets an empty value. Env_Set
    // rejects the empty name that "=x" produces.
    std::string name(text, eq);
    return Env_Set(name.c_str(), eq + 1);
}

int Env_Unset(const char* name) {
    if (!valid_name(name)) {
        errno = EINVAL;
        return 0;
    }
    VRX_ASSERT_MAIN_THREAD();
    EnvState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    long i = find_cached(s, name, true);
    // Dropped before the environment is checked, so a stale text goes away even when the call then
    // reports ENOENT.
    if (i >= 0) s.cache.erase(s.cache.begin() + i);
    if (std::getenv(name) == nullptr) {
        errno = ENOENT;
        return 0;
    }
    if (unsetenv(name) != 0) return 0;
    return 1;
}

// Copies the environment again on each call, so a restart sees changes made since the last one,
// then hands over to Env_GetNext for the first text.
const char* Env_GetFirst() {
    EnvState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.env_walk.clear();
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) s.env_walk.emplace_back(*e);
        s.env_walk_pos = 0;
        s.env_walk_started = true;
    }
    return Env_GetNext();
}

const char* Env_GetNext() {
    EnvState& s = state();
    if (!s.env_walk_started) return Env_GetFirst();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.env_walk_pos >= s.env_walk.size()) {
        errno = ENOENT;
        return nullptr;
    }
    return s.env_walk[s.env_walk_pos++].c_str();
}

const char* Env_PrependPath(const char* list, const char* directory) {
    return join_path(directory, list);
}

const char* Env_PostpendPath(const char* list, const char* directory) {
    return join_path(list, directory);
}

const char* Env_GetPathFirst(const char* list) {
    if (list == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (std::strlen(list) + 1 > ENV_MAX_TEXT) {
        errno = E2BIG;
        return nullptr;
    }
    EnvState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.list_walk.assign(list);
        s.list_pos = 0;
        s.list_done = false;
    }
    return Env_GetPathNext();
}

// Returns elements from one reused string, so each call overwrites the previous element. For
// "a::b;" the results are "a", "", "b" and then null: the position goes 0, 2, 3, 5, and 5 is the
// end.
const char* Env_GetPathNext() {
    EnvState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // A list ending in a separator has no empty last element.
    if (s.list_done || s.list_pos >= s.list_walk.size()) {
        s.list_done = true;
        errno = ENOENT;
        return nullptr;
    }
    std::size_t end = s.list_pos;
    while (end < s.list_walk.size() && !is_list_separator(s.list_walk[end])) ++end;
    s.list_element.assign(s.list_walk, s.list_pos, end - s.list_pos);
    s.list_pos = end < s.list_walk.size() ? end + 1 : end;
    return s.list_element.c_str();
}

namespace {

// Pass 1, percent forms. An unknown name is kept with its '%'; the closing
// '%' may then open the next name.
bool expand_percent(std::string_view in, std::string& out) {
    // With A unset and B set to x, "%A%B%" first copies "%A" and resumes at the second '%', which
    // then opens B, giving "%Ax". Values are appended without being rescanned here.
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t open = in.find('%', i);
        if (open == std::string_view::npos) return append_bounded(out, in.substr(i));
        if (!append_bounded(out, in.substr(i, open - i))) return false;
        std::size_t close = in.find('%', open + 1);
        if (close == std::string_view::npos) return append_bounded(out, in.substr(open));
        std::string name(in.substr(open + 1, close - open - 1));
        const char* value = Env_Get(name.c_str());
        if (value != nullptr) {
            if (!append_bounded(out, value)) return false;
            i = close + 1;
        } else {
            if (!append_bounded(out, in.substr(open, close - open))) return false;
            i = close;
        }
    }
    return true;
}

// Pass 2, $NAME and ${NAME}; an unknown name is dropped with its '$'.
// Returns 0 on success, else the errno.
int expand_dollar(std::string_view in, std::string& out) {
    // The input is the first pass's output, so a '$' that arrived inside a percent value is
    // expanded here, while one inside a dollar value is not.
    std::size_t j = 0;
    while (j < in.size()) {
        std::size_t dollar = in.find('$', j);
        if (dollar == std::string_view::npos) return append_bounded(out, in.substr(j)) ? 0 : E2BIG;
        if (!append_bounded(out, in.substr(j, dollar - j))) return E2BIG;
        std::string name;
        std::size_t k = dollar + 1;
        if (k < in.size() && in[k] == '{') {
            std::size_t close = in.find('}', k + 1);
            // An unclosed brace fails the whole expansion, unlike an unclosed '%', which is kept.
            if (close == std::string_view::npos) return ENOENT;
            name.assign(in.substr(k + 1, close - k - 1));
            j = close + 1;
        } else {
            std::size_t e = k;
            while (e < in.size() && is_name_char(in[e])) ++e;
            name.assign(in.substr(k, e - k));
            j = e;
        }
        // A '$' followed by no name character gives an empty name and disappears: "a$-b" becomes
        // "a-b".
        const char* value = name.empty() ? nullptr : Env_Get(name.c_str());
        if (value != nullptr && !append_bounded(out, value)) return E2BIG;
    }
    return 0;
}

}  // namespace

// Builds both passes in local strings and moves them into the state at the end, so a failed
// expansion leaves the previously returned text intact.
const char* Env_Expand(const char* text) {
    if (text == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return vrx::oom_boundary<const char*>(nullptr, [text]() -> const char* {
        // Values are looked up outside the lock (Env_Get takes it).
        std::string pass1, pass2;
        if (!expand_percent(text, pass1)) {
            errno = E2BIG;
            return nullptr;
        }
        if (int err = expand_dollar(pass1, pass2); err != 0) {
            errno = err;
            return nullptr;
        }
        EnvState& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        s.expand_pass1 = std::move(pass1);
        s.expand_pass2 = std::move(pass2);
        return s.expand_pass2.c_str();
    });
}

int Env_IsAscii(const char* text) {
    if (text == nullptr) return 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p >= 128) return 0;
    }
    return 1;
}

int Env_GetOsSpecific() {
    int code = vrx::env_detail::os_code_of(read_uname().sysname);
    if (code == 0) errno = ENOENT;
    return code;
}

// Folds the specific codes into families: 101 to 103 become 100 and 201 to 211 become 200. A row
// added in os_code_of outside these ranges needs a change here too.
int Env_GetOs() {
    int code = Env_GetOsSpecific();
    if (code >= 101 && code <= 103) return 100;
    if (code >= 201 && code <= 211) return 200;
    return 0;
}

int Env_GetOsVersionMajor() {
    Uname u = read_uname();
    int major = 0, minor = 0;
    vrx::env_detail::os_version_of(vrx::env_detail::os_code_of(u.sysname), u.release.c_str(),
                                   u.version.c_str(), &major, &minor);
    return major;
}

int Env_GetOsVersionMinor() {
    Uname u = read_uname();
    int major = 0, minor = 0;
    vrx::env_detail::os_version_of(vrx::env_detail::os_code_of(u.sysname), u.release.c_str(),
                                   u.version.c_str(), &major, &minor);
    return minor;
}

const char* Env_GetLoginName() {
    WendalPasswd* pw = wendal_getpwuid(wendal_getuid());
    EnvState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Copied so that the result does not depend on the record wendal_getpwuid returned; a missing
    // record or name gives an empty text, not null.
    s.login.assign(pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "");
    return s.login.c_str();
}

const char* utf8_getenv(const char* name) { return Env_Get(name); }

namespace vrx::env_detail {

int os_code_of(std::string_view sysname) {
    struct Row {
        const char* name;
        int code;
    };
    static constexpr Row kRows[] = {
        {"Windows", 101},       {"WindowsNT", 102},     {"Windows95", 103}, {"HP-UX", 201},
        {"SunOS", 202},         {"AIX", 203},           {"IRIX", 204},      {"OSF1", 205},
        {"SINIX-N", 206},       {"SINIX-Y", 207},       {"IRIX64", 208},    {"Linux", 209},
        {"ReliantUNIX-N", 210}, {"ReliantUNIX-Y", 211},
    };
    for (const Row& r : kRows) {
        if (sysname == r.name) return r.code;
    }
    return 0;
}

void os_version_of(int code, const char* release, const char* version, int* major, int* minor) {
    *major = 0;
    *minor = 0;
    if (code == 0) return;
    // Takes the major number from version and the minor from release, so version "7" with release
    // "2" is 7 and 2.
    if (code == 203) {
        *major = parse_leading_number(version ? version : "");
        *minor = parse_leading_number(release ? release : "");
        return;
    }
    const char* r = release ? release : "";
    // Some releases start with a letter: "B.11.31" skips to after the first dot and gives 11 and
    // 31, while "5.15.0" gives 5 and 15. No digit at the start and no dot leaves both at 0.
    if (!(*r >= '0' && *r <= '9')) {
        const char* dot = std::strchr(r, '.');
        if (dot == nullptr) return;
        r = dot + 1;
    }
    *major = parse_leading_number(r);
    const char* p = r;
    while (*p >= '0' && *p <= '9') ++p;
    const char* dot = std::strchr(p, '.');
    if (dot != nullptr) *minor = parse_leading_number(dot + 1);
}

void reset_for_tests() { state().reset_for_tests(); }

}  // namespace vrx::env_detail

// --- the tools' name for the walk -----------------------------------------------

const char* Env_ResetFirst() { return Env_GetFirst(); }
