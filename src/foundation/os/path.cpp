// Path: path texts in POSIX form behind the system's path API. The work is
// done on std::string by the helpers below; each public operation copies its
// answer into a buffer of its own, so operations may call one another freely
// and a caller's earlier result of another operation stays intact.
//
// Divisions, in order: the std::string helpers (normalising, joining,
// folding, status); texts; tests; file status and times; changing the file
// system; directories of the process; unique names; case mode.
#define VRX_MODULE_PATH "src/os/path"
#include "foundation/os/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/mtx/mtx.h"
#include "foundation/os/env.h"
#include "foundation/os/f64.h"
#include "foundation/os/utf8file.h"
#include "foundation/wendal/wd_ident.h"
#include "foundation/wendal/wd_proc.h"
#include "foundation/wendal/wd_tmpdir.h"

namespace {

// Turns path texts into one normal form and runs queries and file system changes on the result. A
// public call wraps its argument with text_of, normalises or absolutises it, does its work and,
// where it answers with text, stores that through keep. This struct holds what outlives a call:
// the case mode applied to normalised paths, the counter behind unique names, the pushed and saved
// directories, the result buffers and the one status record. A returned pointer therefore lasts
// until the same operation runs again or the state is reset.
struct PathState {
    int case_mode = PATH_CASE_KEEP;
    unsigned long counter = 0;
    std::vector<std::string> stack;
    std::map<int, std::string> storage;
    int next_handle = 1;
    // One result buffer per operation.
    std::map<std::string_view, std::string> results;
    f64_stat_t stat_record{};

    void reset_for_tests() { *this = PathState(); }
};

// Built on first use, which lets code that runs during static initialisation call the path
// functions too.
PathState& state() {
    static PathState s;
    return s;
}

// The value arrives as a string of its own before the slot is overwritten, so an earlier result of
// the same operation may be passed back in as the argument.
const char* keep(std::string_view op, std::string value) {
    std::string& slot = state().results[op];
    slot = std::move(value);
    return slot.c_str();
}

// A null pointer becomes an empty view, so the functions that go through here treat null and empty
// text alike.
std::string_view text_of(const char* p) { return p ? std::string_view(p) : std::string_view(); }

void apply_case(std::string& s) {
    int mode = state().case_mode;
    if (mode == PATH_CASE_KEEP) return;
    // Only ASCII letters change; the bytes of multi-byte UTF-8 characters lie outside both ranges.
    for (char& c : s) {
        if (mode == PATH_CASE_LOWER && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (mode == PATH_CASE_UPPER && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
}

// '\' becomes '/', and every run of separators one.
std::string separators(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        if (c == '\\') c = '/';
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    return out;
}

bool is_root(std::string_view s) { return s == "/"; }

void trim_trailing(std::string& s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
}

std::optional<std::string> home_of(std::string_view user) {
    // An empty user name means the effective user of the process. The directory is copied into a
    // string, and an entry with a blank home directory yields "/".
    WendalPasswd* pw = user.empty() ? wendal_getpwuid(wendal_geteuid())
                                    : wendal_getpwnam(std::string(user).c_str());
    if (pw == nullptr || pw->pw_dir == nullptr) return std::nullopt;
    return std::string(*pw->pw_dir ? pw->pw_dir : "/");
}

// Joins without the absolute-name warning (the caller decides).
std::string join_plain(std::string_view path, std::string_view name) {
    // Exactly one separator ends up between the parts: "/usr/" and "/lib/" give "/usr/lib". With
    // an empty path the name loses its leading slashes and becomes relative, which add_name has to
    // handle itself.
    std::string r(path);
    if (!r.empty() && r.back() != '/') r.push_back('/');
    while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.remove_prefix(1);
    r.append(name);
    trim_trailing(r);
    return r;
}

std::string normalize(std::string_view in) {
    // Separators come first so that "~\x" is also seen as a home path. With the home directory
    // /home/ann, "~/a//b/" becomes "/home/ann/a/b". Dots are left alone here; fold_dots deals with
    // them.
    std::string s = separators(in);
    if (!s.empty() && s[0] == '~') {
        std::size_t slash = s.find('/');
        std::string_view user = std::string_view(s).substr(
            1, slash == std::string::npos ? std::string::npos : slash - 1);
        std::string rest_with_slash = slash == std::string::npos ? "" : s.substr(slash);
        std::optional<std::string> home = home_of(user);
        if (home) {
            s = join_plain(*home, slash == std::string::npos ? "" : s.substr(slash + 1));
        } else {
            // For an unknown user the tilde part is dropped and the rest kept: "~nobody/x" turns
            // into "/x" if there is no such user, and a bare "~nobody" into empty text.
            s = rest_with_slash;
        }
        // The home directory comes from the user database and may itself hold backslashes or
        // doubled slashes.
        s = separators(s);
    }
    trim_trailing(s);
    // Case is changed last, so the user lookup above works with the name as it was written, while
    // the inserted home directory is still converted.
    apply_case(s);
    return s;
}

// Looks at the text as given and accepts either slash. A leading '~' does not count, so callers
// that want it expanded normalise first.
bool is_absolute(std::string_view s) { return !s.empty() && (s[0] == '/' || s[0] == '\\'); }

std::string add_name(std::string_view path, std::string_view name) {
    if (is_absolute(name)) {
        if (path.empty()) return normalize(name);  // nothing to add it to
        // A view need not end in a zero, so both are copied for the %s output. After the warning
        // the name is still joined, without its leading slashes.
        std::string p(path), n(name);
        std::fprintf(stderr, "Warning: Cannot add absolute path %s to %s !!!\n", n.c_str(),
                     p.c_str());
    }
    return normalize(join_plain(path, name));
}

std::string current_dir() {
    std::vector<char> buf(PATH_MAX);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        // Only ERANGE means that the buffer was too small. Other errors give empty text, which
        // callers test for as failure.
        if (errno != ERANGE) return "";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

// Folds "." and ".." of an absolute path; ".." at the root is dropped.
std::string fold_dots(std::string_view abs) {
    // Folding works on the text alone and does not consult links: "/a/./b/../c" gives "/a/c" even
    // if b is a link to somewhere else. The views point into the argument and are used only within
    // this call.
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= abs.size()) {
        std::size_t j = abs.find('/', i);
        if (j == std::string_view::npos) j = abs.size();
        std::string_view part = abs.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (auto p : parts) out.append("/").append(p);
    // No parts left means the root, as for "/.." or "/a/..".
    return out.empty() ? "/" : out;
}

std::optional<std::string> make_absolute(std::string_view in) {
    // Normalising first expands a leading '~', which may already make the path absolute. Empty
    // input yields the current directory, and nullopt is returned only when that directory is
    // needed and cannot be read.
    std::string n = normalize(in);
    if (!is_absolute(n)) {
        std::string cwd = current_dir();
        if (cwd.empty()) return std::nullopt;
        n = join_plain(cwd, n);
    }
    std::string r = fold_dots(separators(n));
    // The current directory was joined in after normalize had run, so its part has not been
    // through the case mode yet.
    apply_case(r);
    return r;
}

std::string remove_name_last(std::string_view in) {
    std::string n = normalize(in);
    // The root is its own parent. Otherwise "/a/b" gives "/a", "/a" gives "/", and a single
    // relative name gives empty text.
    if (is_root(n)) return n;
    std::size_t pos = n.rfind('/');
    if (pos == std::string::npos) return "";
    if (pos == 0) return "/";
    return n.substr(0, pos);
}

bool is_subpath(std::string_view dir_in, std::string_view path_in) {
    std::string d = normalize(dir_in), p = normalize(path_in);
    if (d.empty()) return true;
    if (p.compare(0, d.size(), d) != 0) return false;
    // A matching prefix must end at a separator, so "/usr/lib" does not contain "/usr/library".
    // The first test admits the root, whose own last character is the slash. A path counts as
    // lying within itself.
    return d.back() == '/' || p.size() == d.size() || p[d.size()] == '/';
}

bool lstat_of(const std::string& n, struct stat* st) {
    return !n.empty() && lstat(n.c_str(), st) == 0;
}

// Status as Path_Stat takes it: following links, else the link itself.
bool stat_of(const std::string& n, struct stat* st) {
    if (n.empty()) {
        errno = ENOENT;
        return false;
    }
    // A link whose target is gone fails stat but passes lstat, so exists answers true for it.
    return stat(n.c_str(), st) == 0 || lstat(n.c_str(), st) == 0;
}

bool exists(const std::string& n) {
    struct stat st;
    return stat_of(n, &st);
}

// These numbers are what Path_GetType and Path_GetTypeL return: 1 file, 2 directory, 3 link, 0 for
// other kinds. A link shows up only when the status came from lstat.
int kind_of(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return 1;
    if (S_ISDIR(st.st_mode)) return 2;
    if (S_ISLNK(st.st_mode)) return 3;
    return 0;
}

bool hidden_name(std::string_view n) {
    std::size_t pos = n.rfind('/');
    std::string_view last = pos == std::string_view::npos ? n : n.substr(pos + 1);
    return !last.empty() && last[0] == '.' && last != "." && last != "..";
}

bool equal_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

int make_writable(const std::string& n) {
    struct stat st;
    if (n.empty() || stat(n.c_str(), &st) != 0) return 0;
    // The mask keeps the set-id and sticky bits and leaves out the file type bits, which are not
    // part of a chmod mode. Only the owner gains write permission.
    return chmod(n.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0 ? 1 : 0;
}

int delete_tree(const std::string& n, bool force) {
    struct stat st;
    if (!lstat_of(n, &st)) {
        // lstat_of refuses empty text without setting errno, so it is set here.
        if (n.empty()) errno = ENOENT;
        return 0;
    }
    // The link itself goes and its target stays, so a link to a directory never leads the deletion
    // outside the tree.
    if (S_ISLNK(st.st_mode)) return unlink(n.c_str()) == 0 ? 1 : 0;
    if (!S_ISDIR(st.st_mode)) {
        // The result is ignored because removing an entry depends on the permissions of its
        // directory, and unlink reports the real outcome.
        if (force) make_writable(n);
        return unlink(n.c_str()) == 0 ? 1 : 0;
    }
    // Never stand inside what is being removed.
    std::optional<std::string> abs = make_absolute(n);
    std::string cwd = current_dir();
    if (abs && !cwd.empty() && is_subpath(*abs, cwd)) {
        if (chdir(remove_name_last(*abs).c_str()) != 0) return 0;
    }
    // Linux needs a writable (and searchable) directory to remove entries.
    if (force && chmod(n.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return 0;
    // The names are gathered and the directory closed before anything is removed. The listing is
    // thus not disturbed by the deletions, and the recursion does not hold one open directory for
    // each level.
    std::vector<std::string> names;
    DIR* d = opendir(n.c_str());
    if (d == nullptr) return 0;
    while (struct dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    closedir(d);
    for (const auto& name : names) {
        // join_plain neither expands a leading '~' in an entry name nor applies the case mode. The
        // first failure ends the work, leaving the entries already removed gone and the rest in
        // place.
        if (!delete_tree(join_plain(n, name), force)) return 0;
    }
    return rmdir(n.c_str()) == 0 ? 1 : 0;
}

bool chdir_ok(const std::string& dir) { return chdir(dir.c_str()) == 0; }

std::string temp_dir() {
    const char* t = wendal_PrivateTempDir();
    // Without a private temporary directory the current one serves, which may be empty text if it
    // cannot be read.
    return t != nullptr ? std::string(t) : current_dir();
}

}  // namespace

// ---- texts ---------------------------------------------------------------

const char* Path_Normalize(const char* path) { return keep("Normalize", normalize(text_of(path))); }

const char* Path_MakeLcd(const char* path) {
    std::string n = normalize(text_of(path));
    for (char& c : n) {
        // Lower-cases the ASCII letters whatever the case mode says; the mode was already applied
        // by normalize.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return keep("MakeLcd", std::move(n));
}

const char* Path_MakeAbsolute(const char* path) {
    return vrx::oom_boundary<const char*>(nullptr, [path]() -> const char* {
        std::optional<std::string> abs = make_absolute(text_of(path));
        if (!abs) return nullptr;
        return keep("MakeAbsolute", std::move(*abs));
    });
}

const char* Path_AddName(const char* path, const char* name) {
    return keep("AddName", add_name(text_of(path), text_of(name)));
}

const char* Path_Expand(const char* text) {
    // Variables are expanded before normalising, so backslashes or a leading '~' that come out of
    // a variable are handled as well.
    const char* expanded = Env_Expand(text ? text : "");
    if (expanded == nullptr) return nullptr;
    return vrx::oom_boundary<const char*>(
        nullptr, [expanded] { return keep("Expand", normalize(expanded)); });
}

const char* Path_RemoveNameLast(const char* path) {
    return keep("RemoveNameLast", remove_name_last(text_of(path)));
}

const char* Path_GetNameLast(const char* path) {
    std::string n = normalize(text_of(path));
    std::size_t pos = n.rfind('/');
    // The root has nothing after its slash and gives empty text; a path without a slash is
    // returned whole.
    return keep("GetNameLast", pos == std::string::npos ? n : n.substr(pos + 1));
}

const char* Path_GetNameFirst(const char* path) {
    std::string n = normalize(text_of(path));
    // A leading slash is skipped in the search but kept in the answer: "/usr/lib" gives "/usr" and
    // "usr/lib" gives "usr".
    std::size_t from = (!n.empty() && n[0] == '/') ? 1 : 0;
    std::size_t pos = n.find('/', from);
    return keep("GetNameFirst", pos == std::string::npos ? n : n.substr(0, pos));
}

const char* Path_RemoveNameFirst(const char* path) {
    std::string n = normalize(text_of(path));
    std::size_t from = (!n.empty() && n[0] == '/') ? 1 : 0;
    std::size_t pos = n.find('/', from);
    // With a single name there is nothing to go on to, so the answer is empty and errno is set.
    // Otherwise the result is relative: "/usr/lib/x" gives "lib/x".
    if (pos == std::string::npos || pos + 1 >= n.size()) {
        errno = ENOENT;
        return keep("RemoveNameFirst", "");
    }
    return keep("RemoveNameFirst", n.substr(pos + 1));
}

const char* Path_GetSubpath(const char* directory, const char* path) {
    std::string d = normalize(text_of(directory)), p = normalize(text_of(path));
    if (d.empty()) return keep("GetSubpath", p);
    // Empty text is the answer both for a path outside the directory and for the directory itself;
    // Path_IsSubpath tells the two apart.
    if (!is_subpath(d, p)) return keep("GetSubpath", "");
    std::string rest = p.substr(d.size());
    // After "/usr" the rest of "/usr/lib" still starts with a slash, but after the root it does
    // not, so the slash is searched for instead of assumed.
    std::size_t lead = rest.find_first_not_of('/');
    return keep("GetSubpath", lead == std::string::npos ? "" : rest.substr(lead));
}

const char* Path_GetSeparator() { return "/"; }
const char* Path_GetNull() { return "/dev/null"; }

// ---- tests -----------------------------------------------------------------

int Path_IsUNC(const char*) { return 0; }

int Path_IsAbsolute(const char* path) { return is_absolute(text_of(path)) ? 1 : 0; }

// Only separators are cleaned up, so "//" counts as the root while a '~' is not expanded.
int Path_IsRoot(const char* path) { return is_root(separators(text_of(path))) ? 1 : 0; }

int Path_IsSeparated(const char* path) {
    return normalize(text_of(path)).find('/') != std::string::npos ? 1 : 0;
}

int Path_IsIdentical(const char* a, const char* b) {
    // Compares normalised text only: "a//b" equals "a/b", but "a/./b" does not. Path_IsEquivalent
    // also folds dots and resolves relative paths.
    return normalize(text_of(a)) == normalize(text_of(b)) ? 1 : 0;
}

int Path_IsEquivalent(const char* a, const char* b) {
    std::optional<std::string> x = make_absolute(text_of(a)), y = make_absolute(text_of(b));
    return x && y && *x == *y ? 1 : 0;
}

int Path_IsSubpath(const char* directory, const char* path) {
    return is_subpath(text_of(directory), text_of(path)) ? 1 : 0;
}

int Path_IsThere(const char* path) {
    std::string_view p = text_of(path);
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
    return exists(normalize(p)) ? 1 : 0;
}

int Path_GetType(const char* path) {
    std::string n = normalize(text_of(path));
    struct stat st;
    // stat follows links, so a link is reported as what it points to, and a dangling one gives 0.
    // Devices and other kinds also give 0, with errno set to ENOENT.
    int kind = (!n.empty() && stat(n.c_str(), &st) == 0) ? kind_of(st) : 0;
    if (kind == 0) errno = ENOENT;
    return kind;
}

int Path_GetTypeL(const char* path) {
    std::string n = normalize(text_of(path));
    struct stat st;
    int kind = lstat_of(n, &st) ? kind_of(st) : 0;
    if (kind == 0) errno = ENOENT;
    return kind;
}

int Path_IsFile(const char* path) { return Path_GetType(path) == 1 ? 1 : 0; }
int Path_IsDir(const char* path) { return Path_GetType(path) == 2 ? 1 : 0; }
int Path_IsLink(const char* path) { return Path_GetTypeL(path) == 3 ? 1 : 0; }

int Path_IsReadable(const char* path) {
    std::string n = normalize(text_of(path));
    // access judges by the real user and group of the process, not the effective ones.
    return !n.empty() && access(n.c_str(), R_OK) == 0 ? 1 : 0;
}

int Path_IsWritable(const char* path) {
    std::string n = normalize(text_of(path));
    return !n.empty() && access(n.c_str(), W_OK) == 0 ? 1 : 0;
}

int Path_IsExecutable(const char* path) {
    std::string n = normalize(text_of(path));
    return !n.empty() && access(n.c_str(), X_OK) == 0 ? 1 : 0;
}

int Path_IsHidden(const char* path) {
    std::string n = normalize(text_of(path));
    struct stat st;
    return lstat_of(n, &st) && hidden_name(n) ? 1 : 0;
}

int Path_IsValidNameLimit(const char* limit) {
    if (limit == nullptr || equal_ignore_case(limit, "NONE")) return 1;
    std::string_view s(limit);
    std::size_t dot = s.find('.');
    // There must be digits on both sides of one dot: "8.3" passes, while "8." and ".3" do not. A
    // second dot fails the digit test below.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == s.size()) return 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i != dot && !(s[i] >= '0' && s[i] <= '9')) return 0;
    }
    return 1;
}

int Path_CheckNameLimit(const char* path, const char* limit) {
    if (limit == nullptr || equal_ignore_case(limit, "NONE")) return 1;
    int base = 0, ext = 0;
    // This parse is looser than Path_IsValidNameLimit, since sscanf ignores text after the second
    // number and accepts signs. Negative limits count as zero further down.
    if (std::sscanf(limit, "%d.%d", &base, &ext) != 2) {
        errno = EINVAL;
        return 0;
    }
    std::string n = normalize(text_of(path));
    std::size_t i = 0;
    while (i < n.size()) {
        std::size_t j = n.find('/', i);
        if (j == std::string::npos) j = n.size();
        std::string_view name = std::string_view(n).substr(i, j - i);
        i = j + 1;
        if (name.empty()) continue;  // the root
        std::size_t dot = name.find('.');
        // A component that starts with a dot or holds two dots fails, which includes "." and "..".
        // With the limit "8.3", "readme.txt" passes and "readme.html" fails on its four-letter
        // extension.
        if (dot == 0 || (dot != std::string_view::npos && name.find('.', dot + 1) != name.npos)) {
            return 0;
        }
        std::size_t base_len = dot == std::string_view::npos ? name.size() : dot;
        std::size_t ext_len = dot == std::string_view::npos ? 0 : name.size() - dot - 1;
        if (base_len > static_cast<std::size_t>(base < 0 ? 0 : base)) return 0;
        if (ext_len > static_cast<std::size_t>(ext < 0 ? 0 : ext)) return 0;
    }
    return 1;
}

// ---- file status and times ------------------------------------------------------

const f64_stat_t* Path_Stat(const char* path) {
    std::string n = normalize(text_of(path));
    if (n.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    // The caller gets a pointer into the shared state. The time and owner functions go through
    // Path_Stat too, so calling one of them overwrites an earlier record.
    f64_stat_t& st = state().stat_record;
    if (f64_stat(n.c_str(), &st) == 0 || f64_lstat(n.c_str(), &st) == 0) return &st;
    return nullptr;
}

int32_t Path_GetTimeAccess(const char* path) {
    const f64_stat_t* st = Path_Stat(path);
    return st ? st->atime : -1;
}

int32_t Path_GetTimeModify(const char* path) {
    const f64_stat_t* st = Path_Stat(path);
    return st ? st->mtime : -1;
}

int32_t Path_GetTimeCreate(const char* path) {
    const f64_stat_t* st = Path_Stat(path);
    return st ? st->ctime : -1;
}

const char* Path_GetOwner(const char* path) {
    const f64_stat_t* st = Path_Stat(path);
    WendalPasswd* pw = st ? wendal_getpwuid(static_cast<int32_t>(st->uid)) : nullptr;
    // Both a failed status and an owner without a user entry give empty text, not null.
    return keep("GetOwner", pw && pw->pw_name ? pw->pw_name : "");
}

int Path_SetTime(const char* path, int32_t access_time, int32_t modify_time) {
    std::string n = normalize(text_of(path));
    wendal_utimbuf_t times{access_time, modify_time};
    return !n.empty() && utf8_utimbuf(n.c_str(), &times) == 0 ? 1 : 0;
}

int Path_SetTimeAccess(const char* path, int32_t access_time) {
    // The system call sets both times at once, so the one to be kept is read first. A negative
    // value is taken as a failed read, and nothing is changed then.
    int32_t modify = Path_GetTimeModify(path);
    return modify < 0 ? 0 : Path_SetTime(path, access_time, modify);
}

int Path_SetTimeModify(const char* path, int32_t modify_time) {
    int32_t access = Path_GetTimeAccess(path);
    return access < 0 ? 0 : Path_SetTime(path, access, modify_time);
}

// ---- changing the file system -------------------------------------------------

int Path_Create(const char* path, mode_t mode) {
    std::optional<std::string> abs = make_absolute(text_of(path));
    if (!abs) return 0;
    std::string p = *abs;
    // The added slash makes the loop reach the last component too: "/a/b/" yields the prefixes
    // "/a" and "/a/b". For the root the search finds nothing and the loop is skipped.
    if (p.back() != '/') p.push_back('/');
    for (std::size_t pos = p.find('/', 1); pos != std::string::npos; pos = p.find('/', pos + 1)) {
        std::string prefix = p.substr(0, pos);
        if (exists(prefix)) continue;
        if (mkdir(prefix.c_str(), mode) != 0) {
            // The stat below may overwrite errno, so the mkdir error is saved and restored for the
            // caller.
            int err = errno;
            struct stat st;
            // Someone else made it meanwhile: that is as good.
            if (err == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            errno = err;
            return 0;
        }
    }
    struct stat st;
    // Existing prefixes were accepted without looking at their kind, so the end result is checked:
    // a plain file at the full path gives ENOTDIR.
    if (stat(abs->c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return 0;
    }
    return 1;
}

int Path_Delete(const char* path, int force) {
    std::string n = normalize(text_of(path));
    if (n.empty()) {
        errno = ENOENT;
        return 0;
    }
    return delete_tree(n, force != 0);
}

int Path_Destroy(const char* path) { return Path_Delete(path, 1); }

int Path_MakeWritable(const char* path) { return make_writable(normalize(text_of(path))); }

int Path_MakeHidden(const char* path) {
    std::string n = normalize(text_of(path));
    struct stat st;
    if (!lstat_of(n, &st)) return 0;
    // Hiding depends on the leading dot of the name and nothing is renamed here, so this succeeds
    // only for a name that is hidden already. Path_ClearHidden mirrors it.
    if (hidden_name(n)) return 1;
    errno = EINVAL;
    return 0;
}

int Path_ClearHidden(const char* path) {
    std::string n = normalize(text_of(path));
    struct stat st;
    if (!lstat_of(n, &st)) return 0;
    if (!hidden_name(n)) return 1;
    errno = EINVAL;
    return 0;
}

const char* Path_GetAlternate(const char* path) {
    std::string n = normalize(text_of(path));
    if (!exists(n)) return nullptr;
    return keep("GetAlternate", std::move(n));
}

// ---- directories of the process ---------------------------------------------

const char* Path_GetCurrent() { return keep("GetCurrent", current_dir()); }

const char* Path_GetHome(const char* user) {
    std::optional<std::string> home = home_of(text_of(user));
    if (!home) {
        errno = ENOENT;
        return nullptr;
    }
    return keep("GetHome", std::move(*home));
}

int Path_PushCurrent() {
    std::string cwd = current_dir();
    if (cwd.empty()) return 0;
    state().stack.push_back(std::move(cwd));
    return 1;
}

int Path_PopCurrent() {
    PathState& s = state();
    if (s.stack.empty()) {
        errno = ENOENT;
        return 0;
    }
    chdir_ok(s.stack.back());  // a single failed line is ignored
    // The entry goes even if the change of directory failed. A result of 1 therefore says that an
    // entry was there, not that the process has moved.
    s.stack.pop_back();
    return 1;
}

int Path_Pop() {
    PathState& s = state();
    if (s.stack.empty()) {
        errno = ENOENT;
        return 0;
    }
    s.stack.pop_back();
    return 1;
}

int Path_SaveCurrent() {
    std::string cwd = current_dir();
    if (cwd.empty()) return -1;
    PathState& s = state();
    // Handles count up from 1 and are not reused after Path_Free, so a stale handle cannot reach
    // another directory. Stopping at INT_MAX avoids overflow, and -1 marks failure.
    if (s.next_handle == INT_MAX) return -1;
    int handle = s.next_handle++;
    s.storage[handle] = std::move(cwd);
    return handle;
}

int Path_RestoreCurrent(int handle) {
    PathState& s = state();
    auto it = s.storage.find(handle);
    if (it == s.storage.end()) {
        errno = ENOENT;
        return 0;
    }
    // The entry stays stored, so one handle can be restored repeatedly until Path_Free drops it.
    chdir_ok(it->second);
    return 1;
}

int Path_Free(int handle) {
    PathState& s = state();
    if (s.storage.erase(handle) == 0) {
        errno = ENOENT;
        return 0;
    }
    return 1;
}

// ---- unique names -------------------------------------------------------------

const char* Path_MakeUnique(const char* path_template) {
    std::optional<std::string> abs = make_absolute(text_of(path_template));
    if (!abs) return nullptr;
    std::string r = *abs;
    std::vector<std::size_t> stars;
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (r[i] == '*') {
            stars.push_back(i);
            // Each star starts as 'A', the zero digit of the base-26 count that follows. Stars in
            // the directory part are replaced too.
            r[i] = 'A';
        }
    }
    // With six or more stars, the last four carry the low 16 bits of the process id, one hex digit
    // each as 'A' to 'P': 0x1234 becomes "BCDE". Processes whose ids differ in those bits then do
    // not meet on the same name.
    if (stars.size() > 5) {
        unsigned pid = static_cast<unsigned>(wendal_getpid()) & 0xFFFF;
        for (int k = 0; k < 4; ++k) {
            std::size_t at = stars[stars.size() - 4 + static_cast<std::size_t>(k)];
            r[at] = static_cast<char>('A' + ((pid >> (12 - 4 * k)) & 0xF));
        }
        stars.resize(stars.size() - 4);
    }
    PathState& s = state();
    unsigned long c = s.counter++;
    for (std::size_t at : stars) {
        // The leftmost star is the lowest digit: counter 27 writes "BB" into two stars, 1 + 1 *
        // 26.
        r[at] = static_cast<char>('A' + c % 26);
        c /= 26;
    }
    std::string dir = remove_name_last(r);
    if (!exists(dir)) {
        // A directory that has just been made holds no clashing file, so no search is needed.
        // Failure to make it gives empty text here, whereas the other failures return null.
        if (!Path_Create(dir.c_str(), 0700)) return keep("MakeUnique", "");
        apply_case(r);
        return keep("MakeUnique", std::move(r));
    }
    // 26 to the power of the counter stars, saturating.
    unsigned long long limit = 1;
    // The bound stops the product well before 64 bits overflow. Two stars allow 676 names, four
    // allow 456976.
    for (std::size_t i = 0; i < stars.size() && limit < (1ULL << 56); ++i) limit *= 26;
    for (unsigned long long tries = 1; exists(r); ++tries) {
        // Without stars to vary, an existing name fails at once; otherwise the search ends after
        // each combination has been tried.
        if (stars.empty() || tries >= limit) {
            errno = EEXIST;
            return nullptr;
        }
        std::size_t i = 0;
        while (i < stars.size() && r[stars[i]] == 'Z') r[stars[i++]] = 'A';
        // Works like an odometer: "ZB" becomes "AC". If all the stars stood at 'Z' they have
        // wrapped to 'A', so a search that began in the middle still reaches the earlier names.
        if (i < stars.size()) {
            ++r[stars[i]];
            // Moves the shared counter along with the name, so the next call starts beyond the
            // names found taken here.
            ++s.counter;
        }
    }
    apply_case(r);
    return keep("MakeUnique", std::move(r));
}

namespace {

const char* temp_unique(std::string_view op, const char* prefix, int stars) {
    std::string t = "T_" + std::string(static_cast<std::size_t>(stars), '*') + ".TMP";
    // At most two characters of the prefix are used: "ab" gives "ab******.TMP", and "x" keeps the
    // underscore and gives "x_******.TMP".
    if (prefix != nullptr && prefix[0] != '\0') {
        t[0] = prefix[0];
        if (prefix[1] != '\0') t[1] = prefix[1];
    }
    apply_case(t);
    std::string full = add_name(temp_dir(), t);
    const char* r = Path_MakeUnique(full.c_str());
    if (r == nullptr) return nullptr;
    // Copied into the slot of the calling operation, so that a later Path_MakeUnique does not
    // change this answer.
    return keep(op, r);
}

}  // namespace

const char* Path_GetTemp() {
    std::string t = temp_dir();
    apply_case(t);
    return keep("GetTemp", std::move(t));
}

const char* Path_GetTempUniquePrefix(const char* prefix) {
    // Six stars leave two for the counter once the process id has taken four; the long variants
    // pass eight and leave four.
    return temp_unique("GetTempUniquePrefix", prefix, 6);
}
const char* Path_GetTempUnique() { return temp_unique("GetTempUnique", nullptr, 6); }
const char* Path_GetTempUniqueLongPrefix(const char* prefix) {
    return temp_unique("GetTempUniqueLongPrefix", prefix, 8);
}
const char* Path_GetTempUniqueLong() { return temp_unique("GetTempUniqueLong", nullptr, 8); }

// ---- case mode --------------------------------------------------------------------

int Path_SetCaseMode(int mode) {
    // A value outside the range changes nothing. The test takes these two constants as the ends,
    // so a new mode has to lie between them.
    if (mode < PATH_CASE_KEEP || mode > PATH_CASE_UPPER) return 0;
    state().case_mode = mode;
    return 1;
}

int Path_GetCaseMode() { return state().case_mode; }

namespace vrx::path_detail {
// Releases the result buffers, so text pointers obtained earlier must not be used afterwards.
void reset_for_tests() { state().reset_for_tests(); }
}  // namespace vrx::path_detail
