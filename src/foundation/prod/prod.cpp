// The product installation (see prod.h): the home and its folders, the
// installation's files, versions and banners, the product's registry key,
// the database server's installation and environment from the registry,
// PATH ordering at start-up and the socket start-up.
//
// Cached values live in one state struct; each is computed at its first use
// and kept (a file created later is not seen), except the release, which is
// looked for again until it is found.
#include "foundation/prod/prod.h"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "foundation/base/ascii_case.h"
#include "foundation/os/env.h"
#include "foundation/os/f64.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/registry.h"
#include "foundation/os/utf8file.h"
#include "foundation/os/winsvc.h"
#include "foundation/prod/pref.h"
#include "foundation/prod/prod_files.h"
#include "foundation/prod/prod_server.h"

namespace {

// Answers questions about the installed product by locating its home folder and reading small text
// files and registry values below it. Nearly everything starts at prod_GetHome: folders and files
// are joined to it, and their contents are kept in the shared state g, whose strings back many of
// the returned pointers. The release text feeds the banners and the registry key, so a change to
// its lookup reaches those too. Branding entries from the preferences can replace the product name
// and, in the printed banner, the version. prod_Init uses the folders to put the two bin
// directories at the head of PATH.
constexpr const char* kProductName = "Brenlow Ostrale Korvane";
constexpr const char* kDefaultRelease = "5.0.1";
constexpr const char* kDefaultBuildnum = "0000";
constexpr const char* kProductKey = "Software\\Vantorel\\CM Korvane";
constexpr std::size_t kRegValueMax = 1024;

// A text computed once: `done` says it was looked for, `value` whether it
// was found.
struct Once {
    bool done = false;
    std::optional<std::string> value;
};

struct ProdState {
    // Unlike the Once members this is no cache: prod_GetHome looks at VRX_HOME first on each call,
    // and this string only backs the pointer it returns after working the home out.
    std::string home;
    Once bindir, dbutildir, utildir, stvbindir;
    Once release, schema, patches, buildnum, copyright, default_dbms, dbms_authent, stvdir;
    std::string banner;
    bool banner_done = false;
    int mode_tty = 0;
    bool init_done = false;
    void reset() { *this = ProdState(); }
};
ProdState g;

// The pointer refers to the string inside the Once, so it lasts until that value is replaced or
// the state is reset.
const char* text_of(const Once& o) { return o.value ? o.value->c_str() : nullptr; }

// The executable's full path, links resolved; empty when it cannot be had.
std::string exe_path() {
    // With a NULL buffer realpath allocates the result, which is why it is copied and freed here.
    char* p = realpath("/proc/self/exe", nullptr);
    if (p == nullptr) return {};
    std::string s = p;
    free(p);
    return s;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A whole text file without its trailing white space; NULL when missing,
// empty or only white space.
char* read_text_file(const std::string& path) {
    int64_t size = f64_filesize(path.c_str());
    // Covers both a file that cannot be measured and an empty one. The extra byte allocated below
    // is for the terminator.
    if (size < 1) return nullptr;
    auto* buf = static_cast<char*>(malloc(static_cast<std::size_t>(size) + 1));
    if (buf == nullptr) return nullptr;
    FILE* f = utf8_fopen(path.c_str(), "r");  // skips a byte-order mark
    if (f == nullptr) {
        free(buf);
        return nullptr;
    }
    // The count read can be smaller than the size, for instance when a byte-order mark was
    // skipped, so the end of the text is taken from n and not from size.
    std::size_t n = fread(buf, 1, static_cast<std::size_t>(size), f);
    fclose(f);
    while (n > 0 && is_blank(buf[n - 1])) --n;
    if (n == 0) {
        free(buf);
        return nullptr;
    }
    buf[n] = '\0';
    return buf;
}

// Turns the malloc'd text of prod_ReadHomeFile into an owned string and frees it, so the cached
// getters have nothing to release.
std::optional<std::string> home_file(const char* dir, const char* file) {
    char* t = prod_ReadHomeFile(dir, file);
    if (t == nullptr) return std::nullopt;
    std::string s = t;
    free(t);
    return s;
}

// A folder below the home, computed once; NULL while the home is unknown.
const char* home_dir(Once& o, const char* a, const char* b) {
    if (o.done) return text_of(o);
    const char* home = prod_GetHome();
    // This return comes before done is set, so an unknown home is not remembered and the next call
    // tries again.
    if (home == nullptr || *home == '\0') return nullptr;
    o.done = true;
    std::string dir = Path_AddName(home, a);
    if (b) dir = Path_AddName(dir.c_str(), b);
    o.value = dir;
    return text_of(o);
}

// The server's settings are kept per computer: the normalized computer name is one level of the
// key path.
std::string server_env_key(const char* norm) {
    return std::string("SOFTWARE\\STOLVAR\\Tidewell\\") + norm + "\\Environment";
}

}  // namespace

// Clears init_done as well, so prod_Init does its work again afterwards. Pointers handed out from
// g before this call are no longer valid.
void prod_reset_for_tests() {
    g.reset();
    prod_names_reset_for_tests();
    prod_server_reset_for_tests();
}

// --- home and folders -------------------------------------------------------------------

const char* prod_GetHome() {
    // A set VRX_HOME wins over the program's location. It is also how later calls find the home,
    // because this function stores its own result there.
    if (const char* h = Env_Get("VRX_HOME")) return h;
    std::string exe = exe_path();
    std::string home;
    if (!exe.empty()) {
        // The first step drops the program's name and the second its folder; a remaining "bin"
        // goes too. So "/opt/vrx/bin/tool" gives "/opt/vrx" after two steps, and
        // "/opt/vrx/bin/util/tool" reaches "/opt/vrx/bin" and needs the third.
        home = Path_RemoveNameLast(exe.c_str());
        home = Path_RemoveNameLast(home.c_str());
        if (vrx::ascii_iequal(Path_GetNameLast(home.c_str()), prodfiles::kBin))
            home = Path_RemoveNameLast(home.c_str());
    } else {
        // Without the executable's path the current directory serves as the home, or an empty text
        // if even that cannot be made absolute.
        const char* abs = Path_MakeAbsolute(".");
        home = abs ? abs : "";
    }
    g.home = home;
    // Children inherit the home found here.
    Env_Set("VRX_HOME", g.home.c_str());
    return g.home.c_str();
}

const char* prod_GetBindir() { return home_dir(g.bindir, prodfiles::kBin, nullptr); }
const char* prod_GetDbutilDir() {
    return home_dir(g.dbutildir, prodfiles::kBin, prodfiles::kDbutil);
}
const char* prod_GetUtilDir() { return home_dir(g.utildir, prodfiles::kBin, prodfiles::kUtil); }
const char* prod_GetStvBindir() {
    return home_dir(g.stvbindir, prodfiles::kStolvar, prodfiles::kServerBin);
}

// The caller owns the returned buffer and releases it with free. NULL stands alike for a missing
// argument, an unknown home and a file without text.
char* prod_ReadHomeFile(const char* dir, const char* file) {
    if (dir == nullptr || file == nullptr) return nullptr;
    const char* home = prod_GetHome();
    if (home == nullptr) return nullptr;
    std::string path = Path_AddName(home, dir);
    path = Path_AddName(path.c_str(), file);
    return read_text_file(path);
}

// Looks in the running program's own folder, whatever VRX_HOME says. The result is released with
// free.
char* prod_ReadExeRelativeFile(const char* file) {
    if (file == nullptr) return nullptr;
    std::string exe = exe_path();
    if (exe.empty()) return nullptr;
    std::string dir = Path_RemoveNameLast(exe.c_str());
    return read_text_file(Path_AddName(dir.c_str(), file));
}

// --- terminal mode ---------------------------------------------------------------------

int prod_GetModeTty() { return g.mode_tty; }
// Besides being reported back, the flag changes lookups: while it is nonzero pref_Get tries the
// "Cli." form of a key first.
int prod_SetModeTty(int flag) { return g.mode_tty = flag; }

// --- names, versions, banners -------------------------------------------------------------

const char* prod_GetProductName() {
    // pref_Get gives NULL until the preferences are built, so the built-in name also serves that
    // stage. An empty entry counts as not set.
    const char* name = pref_Get("Branding", "Product_name");
    return name && *name ? name : kProductName;
}

const char* prod_GetVersion(int kind) {
    switch (kind) {
        case 0:
            // The value is tested instead of done, so a failed search is repeated on the next
            // call. The home's file comes first, then one beside the executable; the default
            // returned below is not stored, since that would end the search.
            if (!g.release.value) {
                g.release.value = home_file(prodfiles::kEtc, prodfiles::kRelease);
                if (!g.release.value) {
                    if (char* t = prod_ReadExeRelativeFile(prodfiles::kRelease)) {
                        g.release.value = t;
                        free(t);
                    }
                }
            }
            return g.release.value ? g.release.value->c_str() : kDefaultRelease;
        case 1:
            if (!g.schema.done) {
                g.schema.done = true;
                g.schema.value = home_file(prodfiles::kEtc, prodfiles::kSchemaVersion);
                // The schema version falls back to the release file under the home and then to the
                // default. Some value is always stored, which makes the dereference in the return
                // valid.
                if (!g.schema.value)
                    g.schema.value = home_file(prodfiles::kEtc, prodfiles::kRelease);
                if (!g.schema.value) g.schema.value = kDefaultRelease;
            }
            return g.schema.value->c_str();
        case 2:
            return prod_server_version();
        case 3:
            if (!g.patches.done) {
                g.patches.done = true;
                g.patches.value = home_file(prodfiles::kEtc, prodfiles::kPatches);
                // Having no patches file is normal and is remembered as an empty text, so callers
                // get no NULL for this kind.
                if (!g.patches.value) g.patches.value = "";
            }
            return g.patches.value->c_str();
        default:
            // Scripts pass the kind: a bad one is an error, not a crash.
            errno = EINVAL;
            return "";
    }
}

const char* prod_GetBuildnum(int kind) {
    // Kind 0 is the only one accepted; others give an empty text with errno EINVAL, as in
    // prod_GetVersion.
    if (kind != 0) {
        errno = EINVAL;
        return "";
    }
    if (!g.buildnum.done) {
        g.buildnum.done = true;
        g.buildnum.value = home_file(prodfiles::kLib, prodfiles::kBuildnum);
        if (!g.buildnum.value) g.buildnum.value = kDefaultBuildnum;
    }
    return g.buildnum.value->c_str();
}

// The line is put together once and kept, so branding entries set after the first call do not
// show. With no branding and no files it ends in "Release 5.0.1.0000 ", the last part being the
// build number.
const char* prod_GetReleaseInfoForPrint() {
    if (!g.banner_done) {
        g.banner_done = true;
        const char* version = pref_Get("Branding", "Product_version");
        if (version == nullptr || *version == '\0') version = prod_GetVersion(0);
        std::string name = prod_GetProductName();
        std::string v = version;
        g.banner = name + " Release " + v + "." + prod_GetBuildnum(0) + " ";
    }
    return g.banner.c_str();
}

char* prod_GetReleaseLine(char* buf, std::size_t size) {
    if (buf == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Built from the constant name and the release alone, so branding and build number do not
    // appear: with the defaults it ends in "Release 5.0.1 ". The closing space belongs to the
    // text.
    std::string line = std::string(kProductName) + " Release " + prod_GetVersion(0) + " ";
    // The size must cover the terminator too. A short buffer is left untouched and reported with
    // ERANGE, not filled with a cut text.
    if (line.size() + 1 > size) {
        errno = ERANGE;
        return nullptr;
    }
    std::memcpy(buf, line.c_str(), line.size() + 1);
    return buf;
}

const char* prod_GetCopyrightInfoForPrint() {
    if (!g.copyright.done) {
        g.copyright.done = true;
        g.copyright.value = home_file(prodfiles::kEtc, prodfiles::kCopyright);
    }
    // NULL when the file is missing or blank, and that answer is kept as well.
    return text_of(g.copyright);
}

const char* prod_GetRestrictedInfoForPrint() {
    return "RESTRICTED RIGHTS LEGEND\n"
           "Use, duplication or disclosure by the Government is subject to\n"
           "restrictions as set forth in the license agreement under which\n"
           "this software is supplied.\n";
}

// The table is static and ends with NULL, which is what prod_GetLegalText loops on; a new line of
// text must go before that entry.
const char* const* prod_GetLegalTextTable() {
    static const char* const kLegal[] = {
        "This software is the property of its maker and is protected by copyright",
        "law and international treaties. It is supplied under a license agreement",
        "and may be used or copied only as that agreement permits.",
        "Unauthorized reproduction or distribution of this software, or of any",
        "part of it, may result in civil and criminal penalties.",
        "All rights not expressly granted are reserved.",
        nullptr,
    };
    return kLegal;
}

char* prod_GetLegalText(char* buf, std::size_t size) {
    if (buf == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::string text;
    for (const char* const* l = prod_GetLegalTextTable(); *l; ++l) {
        text += *l;
        text += '\n';
    }
    // Each line carries its own newline, the last one included, and the terminator comes on top of
    // that.
    if (text.size() + 1 > size) {
        errno = ERANGE;
        return nullptr;
    }
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return buf;
}

const char* prod_GetDefaultDbms() {
    if (!g.default_dbms.done) {
        g.default_dbms.done = true;
        g.default_dbms.value = home_file(prodfiles::kLib, prodfiles::kDefaultDbms);
    }
    // There is no default here: a missing file yields NULL, so callers have to test the result.
    return text_of(g.default_dbms);
}

const char* prod_GetDbmsAuthent() {
    if (!g.dbms_authent.done) {
        g.dbms_authent.done = true;
        g.dbms_authent.value = home_file(prodfiles::kEtc, prodfiles::kDbmsAuthent);
        // A missing file means "external", the same word prod_SetDbmsAuthent writes for flag 0.
        if (!g.dbms_authent.value) g.dbms_authent.value = "external";
    }
    return g.dbms_authent.value->c_str();
}

int prod_SetDbmsAuthent(int flag) {
    if (flag != 0 && flag != 1) {
        errno = EINVAL;
        return 0;
    }
    const char* text = flag ? "database" : "external";
    std::string path = Path_AddName(prod_GetHome(), prodfiles::kEtc);
    path = Path_AddName(path.c_str(), prodfiles::kDbmsAuthent);
    FILE* f = utf8_fopen(path.c_str(), "w");
    if (f == nullptr) {
        Msg_Print(MSG_ERROR, "Unable to open %s.\n", path.c_str());
        return 0;
    }
    bool ok = fwrite(text, 1, std::strlen(text), f) == std::strlen(text);
    // Output is buffered, so a full disk may show only when the file is closed; the write counts
    // as done only if both steps succeed.
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        Msg_Print(MSG_ERROR, "Unable to write %s.\n", path.c_str());
        return 0;
    }
    // The cache is updated only after a successful write, so prod_GetDbmsAuthent answers with the
    // new mode without reading the file again.
    g.dbms_authent.done = true;
    g.dbms_authent.value = text;
    return 1;
}

// --- registry -----------------------------------------------------------------------------

char* prod_GetRegistryKey(char* buf, std::size_t size) {
    if (buf == nullptr) return nullptr;
    // The release is the last level of the key, so each release has its own settings. With no
    // release file found the key ends in "\5.0.1".
    std::string key = std::string(kProductKey) + "\\" + prod_GetVersion(0);
    if (key.size() + 1 > size) {
        errno = ERANGE;
        return nullptr;
    }
    std::memcpy(buf, key.c_str(), key.size() + 1);
    return buf;
}

int prod_GetRegMachineName(char* buf, std::size_t size) {
    if (buf == nullptr) {
        errno = EINVAL;
        return 0;
    }
    char key[kRegValueMax];
    if (!prod_GetRegistryKey(key, sizeof key)) return 0;
    char value[kRegValueMax];
    if (!Registry_Read(nullptr, HKEY_LOCAL_MACHINE, key, "RegMachineName", value, sizeof value))
        return 0;
    std::size_t len = std::strlen(value);
    // The value is measured before copying, so a buffer that is too small gets nothing written to
    // it.
    if (size < len + 1) return 0;
    std::memcpy(buf, value, len + 1);
    return 1;
}

int prod_GetServerPort() {
    char key[kRegValueMax];
    if (!prod_GetRegistryKey(key, sizeof key)) return -1;
    // The value is read as a 32-bit number straight into port. Every failure is reported as -1, so
    // 0 is not a sign of an error.
    int32_t port = 0;
    if (!Registry_Read(nullptr, HKEY_LOCAL_MACHINE, key, "ServerPort", &port, sizeof port))
        return -1;
    return port;
}

const char* prod_GetStvdir() {
    if (g.stvdir.done) return g.stvdir.value->c_str();
    g.stvdir.done = true;
    // The empty text is stored before anything can fail, so each early return below has a value to
    // point to and a failure is remembered as "".
    g.stvdir.value = "";
    const char* norm = prod_GetNormComputerName();
    if (norm == nullptr) {
        // errno is saved first because printing the messages may change it.
        int e = errno;
        Msg_Print(MSG_DEBUG, "GetComputerName() in prod_GetStvdir()\n");
        Msg_Print(MSG_DEBUG, "error no: %d\n", e);
        return g.stvdir.value->c_str();
    }
    char buf[kRegValueMax + 1];
    if (!Registry_Read(nullptr, HKEY_LOCAL_MACHINE, server_env_key(norm).c_str(), "STOLVARDIR", buf,
                       sizeof buf)) {
        Msg_Print(MSG_DEBUG, "Registry_Read failed on key STOLVARDIR\n");
        return g.stvdir.value->c_str();
    }
    g.stvdir.value = buf;
    return g.stvdir.value->c_str();
}

int Prod_Set_Stolvar_Env() {
    const char* norm = prod_GetNormComputerName();
    if (norm == nullptr) {
        int e = errno;
        Msg_Print(MSG_ERROR, "GetComputerName() in Prod_Set_Stolvar_Env()\n");
        Msg_Print(MSG_ERROR, "error no: %d\n", e);
        return 0;
    }
    struct Var {
        const char* name;
        std::size_t max;
    };
    // max is the longest value accepted, without the terminator: STOLVARSERVER gets a buffer of 17
    // bytes for 16 characters.
    static const Var vars[] = {{"STOLVARDIR", 1024},
                               {"STOLVARSERVER", 16},
                               {"TWCONFIG", 1024},
                               {"STOLVARSQLHOSTS", 1024},
                               {"REGMACHINE", 1024}};
    std::string key = server_env_key(norm);
    for (const auto& v : vars) {
        std::string buf(v.max + 1, '\0');
        if (!Registry_Read(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), v.name, buf.data(),
                           static_cast<uint32_t>(buf.size()))) {
            Msg_Print(MSG_DEBUG, "Registry_Read failed on key %s\n", v.name);
            // The loop stops at the first value it cannot read. Variables set in earlier rounds
            // keep their new values, so the order of the table decides what is in place after a
            // failure.
            return 0;
        }
        // An empty server name means the server named after this computer.
        const char* value = buf.c_str();
        if (std::strcmp(v.name, "STOLVARSERVER") == 0 && *value == '\0') value = norm;
        if (!Env_Set(v.name, value)) return 0;
    }
    return 1;
}

// --- start-up -----------------------------------------------------------------------------

int prod_Init() {
    if (g.init_done) return 1;
    g.init_done = true;

    // A mapping file already named in the environment is respected; only an unset variable is
    // filled in.
    if (Env_Get("VRX_LOCALE_MAPPING_FILE") == nullptr) {
        std::string map = Path_AddName(prod_GetHome(), prodfiles::kLocaleMap);
        Env_Set("VRX_LOCALE_MAPPING_FILE", map.c_str());
    }

    const char* p = Env_Get("PATH");
    if (p == nullptr) {
        Msg_Print(MSG_ERROR, "Env_Get(PATH) failed.\n");
        return 0;
    }
    std::string path = p;
    // A missing first or second entry matches nothing.
    std::optional<std::string> first, second;
    if (const char* e = Env_GetPathFirst(path.c_str())) {
        // The first entry is copied before the search goes on, so it does not depend on the
        // pointer outliving the Env_GetPathNext call.
        first = e;
        if (const char* e2 = Env_GetPathNext()) second = e2;
    }

    const char* b = prod_GetBindir();
    const char* s = prod_GetStvBindir();
    if (b == nullptr || s == nullptr) {
        Msg_Print(MSG_ERROR, "prod_GetBindir() failed.\n");
        return 0;
    }
    std::string bindir = b, stvbindir = s;
    auto same = [](const std::optional<std::string>& entry, const std::string& dir) {
        return entry && Path_IsEquivalent(entry->c_str(), dir.c_str());
    };

    // The product's bin folder first, the server's second; only what is
    // missing goes in.
    std::string result = path;
    bool changed = false;
    // Works on result and not on the environment, so that calls can be chained: the second prepend
    // in a pair takes what the first one stored. The || between them keeps that order and stops at
    // the first failure.
    auto prepend = [&](const std::string& list, const std::string& dir) -> bool {
        const char* r = Env_PrependPath(list.c_str(), dir.c_str());
        if (r == nullptr) {
            Msg_Print(MSG_ERROR, "Env_PrependPath(%s, %s) failed.\n", list.c_str(), dir.c_str());
            return false;
        }
        result = r;
        changed = true;
        return true;
    };
    if (same(first, bindir)) {
        if (!same(second, stvbindir)) {
            // The product's folder is first but the server's is not second, so the first entry is
            // cut off and both are put back. "/opt/vrx/bin:/usr/bin" leaves "/usr/bin", then gets
            // the server's folder and last the product's. A path with one entry leaves an empty
            // rest.
            std::size_t sep = path.find_first_of(":;");
            std::string rest = sep == std::string::npos ? std::string() : path.substr(sep + 1);
            if (!prepend(rest, stvbindir) || !prepend(result, bindir)) return 0;
        }
    } else if (same(first, stvbindir)) {
        if (!prepend(path, bindir)) return 0;
    } else {
        // The folder prepended last ends up first, hence the server's folder goes in before the
        // product's.
        if (!prepend(path, stvbindir) || !prepend(result, bindir)) return 0;
    }
    // PATH is set once, after all prepends have succeeded, so a failure above leaves the
    // environment's PATH as it was.
    if (changed && !Env_Set("PATH", result.c_str())) {
        Msg_Print(MSG_ERROR, "Env_Get(PATH, %s) failed.\n", result.c_str());
        return 0;
    }

    LoadDll_Load(bindir.c_str());
    return 1;
}

void etc_StartWinsock() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    // Writing to a socket whose other end has closed raises SIGPIPE, which by default ends the
    // process. Ignored, it lets the write fail with EPIPE, so callers must check their results.
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

// Only the first socket of one is looked for; further ones in it are ignored. A NULL or empty
// argument gives 0.
int etc_FdInSet(const etc_SocketSet* one, const etc_SocketSet* set) {
    if (one == nullptr || set == nullptr || one->sockets.empty()) return 0;
    int fd = one->sockets.front();
    for (int s : set->sockets)
        if (s == fd) return 1;
    return 0;
}
