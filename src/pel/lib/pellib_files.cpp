// The pellib rows on files, directories, libraries and host. Scan lists
// live in a context of each scan's own, reopened at every call; the
// library and module lists live in the library's temporary context. Texts
// come back in module buffers, which the bridge copies at once.
#include "pel/lib/pellib_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/os/f64.h"
#include "foundation/os/i18n_locale.h"
#include "foundation/os/path.h"
#include "foundation/os/winsvc.h"
#include "foundation/util/regexp.h"
#include "foundation/value/decl.h"
#include "foundation/value/dval.h"
#include "foundation/wendal/wd_ident.h"
#include "pel/interp/exec.h"
#include "pel/interp/omgr.h"
#include "pel/lib/pellib_shared.h"
#include "pel/obj/dsym.h"
#include "pel/obj/fsym.h"
#include "pel/obj/oimg.h"
#include "pel/obj/oseg.h"
#include "pel/obj/tspc.h"
#include "rfc/crypt/crypt.h"

namespace {

// Answers script questions about files, directories, the host and the loaded object set. Path
// queries run through one stat helper and give -1 or an empty text on failure; texts are parked in
// this record, where the next text result replaces them. Directory scans build their list in one
// of the two contexts held here, and reopening a context drops its former list. Name scans use the
// first, both kinds of stat scan share the second. Module queries find an object by name, then
// read its segments.
struct FilesState {
    MTXID scan_mtx = MTXID_BAD;
    MTXID scan_ext_mtx = MTXID_BAD;
    std::string text;  // the last text result
    int verbose = 0;
};
FilesState& st() {
    static FilesState s;
    return s;
}

// The pointer is good until the next text result. Taking the argument by value lets callers pass
// temporaries.
const char* keep(std::string s) {
    st().text = std::move(s);
    return st().text.c_str();
}

// Ends the process, so code after a failed allocation need not handle a nil pointer.
[[noreturn]] void out_of_memory(const char* fn, const char* what) {
    std::fprintf(stderr, "%s: %s() failed.\n", fn, what);
    std::exit(EXIT_FAILURE);
}

// A nil-ended list of texts in a context of its own, growing by a quarter
// when one short of full.
class ScanList {
  public:
    // Closing the slot's old context releases the list of the previous scan together with
    // everything allocated beside it. There is no destructor: the context must stay open after
    // this object is gone, because the returned list lives in it.
    ScanList(MTXID* slot, const char* fn) : fn_(fn) {
        if (*slot != MTXID_BAD) mtx_close(*slot);
        *slot = mtx_open(__FILE__, __LINE__);
        if (*slot == MTXID_BAD) out_of_memory(fn_, "mtx_open");
        mtx_ = *slot;
        cap_ = 100;
        items_ = static_cast<char**>(mtx_alloc(mtx_, cap_ * sizeof(char*)));
        if (items_ == nullptr) out_of_memory(fn_, "mtx_alloc");
        // The end marker is set at once, so a scan that finds nothing still returns a proper empty
        // list.
        items_[0] = nullptr;
    }
    MTXID mtx() const { return mtx_; }
    void add(const std::string& text) {
        // Keeps room for the new entry and the end marker. With a capacity of 100 the array grows
        // to 125 when the 99th entry is added.
        if (count_ + 1 >= cap_ - 1) {
            const size_t grown = cap_ + cap_ / 4;
            auto* p = static_cast<char**>(mtx_realloc(mtx_, items_, grown * sizeof(char*)));
            if (p == nullptr) out_of_memory(fn_, "mtx_realloc");
            items_ = p;
            cap_ = grown;
        }
        // Copied with its NUL into the context, since the caller's text is gone when the scan
        // returns.
        auto* copy = static_cast<char*>(mtx_copy(mtx_, text.c_str(), text.size() + 1));
        if (copy == nullptr) out_of_memory(fn_, "mtx_copy");
        items_[count_++] = copy;
        items_[count_] = nullptr;
    }
    CCallStrList list() const { return {items_}; }

  private:
    const char* fn_;
    MTXID mtx_ = MTXID_BAD;
    char** items_ = nullptr;
    size_t cap_ = 0;
    size_t count_ = 0;
};

// An id without an account gives an empty name, not the number.
std::string user_name(uint32_t uid) {
    const WendalPasswd* pw = wendal_getpwuid(static_cast<int32_t>(uid));
    return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
}
std::string group_name(uint32_t gid) {
    const WendalGroup* gr = wendal_getgrgid(static_cast<int32_t>(gid));
    return gr != nullptr && gr->gr_name != nullptr ? gr->gr_name : "";
}

// Builds "mode links owner group size mtime name", such as "33188 1 ann staff 1024 86400 a.txt",
// with the mode in decimal. The name comes last, so spaces in it don't shift the fields before it.
std::string entry_line(const f64_stat_t& s, const char* name) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d %d ", static_cast<int>(s.mode), static_cast<int>(s.nlink));
    std::string line = buf;
    line += user_name(s.uid) + " " + group_name(s.gid);
    std::snprintf(buf, sizeof buf, " %lld %d ", static_cast<long long>(s.size),
                  static_cast<int>(s.mtime));
    return line + buf + name;
}

// Lists the entries whose names match the expression, in the order the directory yields them. The
// last path component is what gets matched, never the full path.
CCallStrList scan(const char* dir, const char* expr, int mode /* 0 names, 1 stat, 2 lstat */) {
    FilesState& s = st();
    const char* fn = mode == 0 ? "Pellib_scan_dir" : "Pellib_scan_dir_ext";
    ScanList out(mode == 0 ? &s.scan_mtx : &s.scan_ext_mtx, fn);
    // Compiled in the list's context, so it is released with the list at the next scan. A bad
    // expression gives an empty list before any directory is opened.
    regexp* re = regexp_compile(out.mtx(), expr != nullptr ? expr : "");
    if (re == nullptr) return out.list();
    const std::string d = dir != nullptr ? dir : "";
    // With lstat a symbolic link is described itself; with stat its target is.
    auto stat_fn = mode == 2 ? f64_lstat : f64_stat;
    DIR* dp = opendir(d.c_str());
    if (dp == nullptr) {
        f64_stat_t fs{};
        // When the path can't be opened as a directory but can be examined, such as a plain file,
        // the stat modes return one line for it. The expression is not applied here.
        if (mode != 0 && stat_fn(d.c_str(), &fs) == 0) {
            out.add(entry_line(fs, Path_GetNameLast(d.c_str())));
        }
        return out.list();
    }
    while (const dirent* e = readdir(dp)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (!regexp_exec(re, e->d_name)) continue;
        if (mode == 0) {
            out.add(e->d_name);
            continue;
        }
        f64_stat_t fs{};
        // An entry that can't be examined is left out without an error, for example a link whose
        // target is missing when stat is used.
        if (stat_fn((d + "/" + e->d_name).c_str(), &fs) == 0) out.add(entry_line(fs, e->d_name));
    }
    closedir(dp);
    return out.list();
}

bool stat_of(const char* path, f64_stat_t* fs) {
    return path != nullptr && f64_stat(path, fs) == 0;
}

std::string strip_one_slash(const char* text) {
    std::string s = text != nullptr ? text : "";
    // A lone "/" is kept, and only one slash goes: "/a//" becomes "/a/".
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

OSET* objset() { return exec_peek_objset(); }

// The base type of a TSPC record's prototype cell, or 0.
uint32_t tspec_bt(OSEG* tspcs, OSEG* data, int32_t ref) {
    // Takes two steps: the reference finds the type record, and that record holds the index of its
    // prototype cell in the data segment.
    const auto* t = static_cast<TSPC*>(oseg_elem_ref(tspcs, ref));
    const auto* p = t ? static_cast<const dval*>(oseg_elem_ref(data, tspc_dvalinx(t))) : nullptr;
    if (p == nullptr) return 0;
    const uint32_t bt = dval_get_basetype(p);
    // A number past the last known type is reported as 0, which callers treat as a failure.
    return bt <= BT_LAST ? bt : 0;
}

int add_lib(const char* lib) {
    if (lib == nullptr || *lib == '\0') return 0;
    const std::string path = Path_IsAbsolute(lib) ? lib : Path_MakeAbsolute(lib);
    return omgr_addlib(exec_get_objset(), path.c_str());
}

// Signed-message results: the shared buffer is wiped as soon as the text
// is copied out, and the copy is wiped at the next call.
const char* signed_result(int ok, char* buf) {
    FilesState& s = st();
    // The old text is wiped before the assignment, which could otherwise leave its tail behind or
    // release its memory with the content intact. explicit_bzero is used because a plain memset
    // may be optimised away.
    explicit_bzero(s.text.data(), s.text.size());
    s.text.assign(ok ? buf : "");
    // The buffer is wiped after a failure too, when part of a message may already be in it.
    explicit_bzero(buf, PELLIB_TEXT_MAX);
    return s.text.c_str();
}

}  // namespace

CCallStrList Pellib_scan_dir(const char* dir, const char* expr) { return scan(dir, expr, 0); }
CCallStrList Pellib_scan_dir_ext(const char* dir, const char* expr) { return scan(dir, expr, 1); }
CCallStrList Pellib_lscan_dir_ext(const char* dir, const char* expr) { return scan(dir, expr, 2); }

int32_t Pellib_file_mtime(const char* path) {
    f64_stat_t fs{};
    return stat_of(path, &fs) ? fs.mtime : -1;
}
int32_t Pellib_file_atime(const char* path) {
    f64_stat_t fs{};
    return stat_of(path, &fs) ? fs.atime : -1;
}
int32_t Pellib_file_size(const char* path) {
    f64_stat_t fs{};
    if (!stat_of(path, &fs)) return -1;
    // A size past the word gives the largest word, never a wrapped one.
    return fs.size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(fs.size);
}
const char* Pellib_file_size_str(const char* path) {
    f64_stat_t fs{};
    // Gives the full size as text: 5000000000 stays exact here, while Pellib_file_size stops at
    // 2147483647.
    return keep(stat_of(path, &fs) ? std::to_string(fs.size) : "-1");
}
int32_t Pellib_file_mode(const char* path) {
    f64_stat_t fs{};
    // The low 16 bits hold the file type and the permissions, so a regular file with mode 0644
    // gives 33188.
    return stat_of(path, &fs) ? (fs.mode & 0xFFFF) : -1;
}
const char* Pellib_file_owner(const char* path) {
    f64_stat_t fs{};
    return keep(stat_of(path, &fs) ? user_name(fs.uid) : "");
}
const char* Pellib_file_group(const char* path) {
    f64_stat_t fs{};
    return keep(stat_of(path, &fs) ? group_name(fs.gid) : "");
}
const char* Pellib_file_info(const char* path) {
    f64_stat_t fs{};
    if (!stat_of(path, &fs)) return keep("");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d %d ", static_cast<int>(fs.mode), static_cast<int>(fs.nlink));
    // The first half is copied into line here, which frees buf for the second half.
    std::string line = buf + user_name(fs.uid) + " " + group_name(fs.gid);
    std::snprintf(buf, sizeof buf, " %lld %ld", static_cast<long long>(fs.size),
                  static_cast<long>(fs.mtime));
    return keep(line + buf);
}

int32_t Pellib_get_errno() { return errno; }

const char* Pellib_get_errtxt(int32_t no) {
    // The errno the script asks about stays as it is for the next query.
    const int saved = errno;
    // A number below 1 or without a known text falls back to the current errno, so 0 asks for the
    // last error.
    const char* text = no >= 1 ? strerrordesc_np(no) : nullptr;
    if (text == nullptr) text = strerrordesc_np(saved);
    if (text == nullptr) text = "Unknown error";
    const char* r = keep(text);
    errno = saved;
    return r;
}

const char* Pellib_mapfilename(const char* path) {
    const char* p = Path_Expand(path != nullptr ? path : "");
    return keep(p != nullptr ? p : "");
}

// Works on the text alone: links and ".." are not resolved. Path "/a/b/c" seen from "/a/d/e" gives
// "../../b/c". If either side is not absolute, the path is returned as it is, less one trailing
// slash.
const char* Pellib_rpath(const char* path_in, const char* base_in) {
    const std::string path = strip_one_slash(path_in);
    const std::string base = strip_one_slash(base_in);
    if (path == base) return keep(".");
    if (path.empty() || base.empty() || path[0] != '/' || base[0] != '/') return keep(path);
    size_t i = 0;
    while (i < path.size() && i < base.size() && path[i] == base[i]) ++i;
    // The end of a text counts as a '/' there, so a leading part of the
    // other names a whole directory.
    auto slash_at = [](const std::string& s, size_t k) {
        return k < s.size() ? s[k] == '/' : k == s.size();
    };
    // The common text may end inside a name, so k steps back to a point where both have a
    // boundary. For "/usr/lib" and "/usr/library" the match ends at 8 but k becomes 4, giving
    // "../lib".
    size_t k = i;
    while (k > 0 && !(slash_at(path, k) && slash_at(base, k))) --k;
    // Only the root is shared, so the absolute path is returned instead of a climb to the top.
    if (k == 0) return keep(path);
    std::string r;
    // Each slash from k on stands for one directory of base to climb out of.
    for (size_t j = k; j < base.size(); ++j)
        if (base[j] == '/') r += "../";
    // The slash at k is skipped. When path is itself a parent of base nothing follows, and the
    // result ends in a slash, as in "../".
    if (k + 1 < path.size()) r += path.substr(k + 1);
    return keep(r);
}

const char* Pellib_host_id() {
    WendalUtsname u{};
    if (wendal_uname(&u) < 0) {
        // Saved because printing the message may change errno, which the script can ask for
        // afterwards.
        const int e = errno;
        std::fprintf(stderr, "Error in host_id: uname failed\n%s\n", std::strerror(e));
        errno = e;
        return keep("");
    }
    return keep(u.hostid);
}

void Pellib_NFS_sync(const char* path) {
    if (path == nullptr) return;
    // The file must exist and be open to reading and writing; otherwise the call quietly does
    // nothing.
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

int32_t Pellib_is_local_file(const char* path) {
    if (path == nullptr || *path == '\0') return 0;
    std::string p = path;
    struct stat sb {};
    // A file not made yet is local when its nearest existing parent is.
    while (stat(p.c_str(), &sb) != 0) {
        // A removed working directory has no parent to ask.
        if (p == "." || p == "/") return 0;
        // Drops the last component each time: "/a/b/new" becomes "/a/b", then "/a", then "/". A
        // relative name without a slash becomes ".". The loop ends because the text shrinks until
        // one of the two stops is reached.
        const size_t cut = p.find_last_of('/');
        if (cut == std::string::npos) {
            p = ".";
        } else {
            p = cut == 0 ? "/" : p.substr(0, cut);
        }
    }
    return Win_IsFixedDrive(p.c_str()) != 0 ? 1 : 0;
}

const char* Pellib_create_signed_message(const char* key, const char* message) {
    char* buf = pellib_text_buffer();
    const int ok = crypt_create_signed_message(key, message, buf, PELLIB_TEXT_MAX);
    return signed_result(ok, buf);
}

const char* Pellib_read_signed_message(const char* key, const char* signed_message,
                                       int32_t max_len) {
    char* buf = pellib_text_buffer();
    const int ok =
        max_len >= 0 && crypt_read_signed_message(key, signed_message, buf, PELLIB_TEXT_MAX,
                                                  static_cast<unsigned long>(max_len));
    return signed_result(ok, buf);
}

const char* Pellib_unalias_encoding_name(const char* name) {
    const char* r = I18N_UnaliasEncoding(name != nullptr ? name : "");
    return keep(r != nullptr ? r : "");
}

CCallStrList Pellib_get_libraries() {
    OSET* set = objset();
    const MTXID m = pellib_get_tmpmtxid();
    return {set != nullptr && m != MTXID_BAD ? omgr_libnames(set, m) : nullptr};
}
CCallStrList Pellib_get_modules() {
    OSET* set = objset();
    const MTXID m = pellib_get_tmpmtxid();
    return {set != nullptr && m != MTXID_BAD ? omgr_modnames(set, m) : nullptr};
}
int32_t Pellib_have_library(const char* lib) {
    OSET* set = objset();
    return set != nullptr && lib != nullptr ? omgr_havelib(set, lib) : 0;
}
int32_t Pellib_have_module(const char* mod) {
    OSET* set = objset();
    return set != nullptr && mod != nullptr ? omgr_havemod(set, mod) : 0;
}

// Finds the module's object, then looks the name up in its symbol segment with the help of its
// string segment. A missing module, segment or function gives 0; the verbose switch tells the
// first two apart on standard error.
int32_t Pellib_have_function(const char* mod, const char* func) {
    const int verbose = st().verbose;
    OSET* set = objset();
    const int32_t id = set != nullptr && mod != nullptr ? getobjid(set, mod) : -1;
    if (id < 0) {
        if (verbose) std::fputs("getobjid returned OBJID_BAD\n", stderr);
        return 0;
    }
    oimg_set_debug(verbose);
    int found = 0;
    OSEG* fsyms = lockseg(set, id, OSID_FSYM);
    if (fsyms == nullptr) {
        if (verbose) std::fputs("lockseg returned nil fsymseg\n", stderr);
    } else {
        // Each segment locked here must be unlocked on the same path; the strings are released
        // first, in reverse order of locking.
        OSEG* strs = lockseg(set, id, OSID_STRINGS);
        if (strs == nullptr) {
            if (verbose) std::fputs("lockseg returned nil strsseg\n", stderr);
        } else {
            // Reduced to a flag while both segments are locked, so no pointer into them is kept.
            found = fsym_find(fsyms, strs, func != nullptr ? func : "", 0) != nullptr;
            unlockseg(set, id, OSID_STRINGS);
        }
        unlockseg(set, id, OSID_FSYM);
    }
    // The debug switch is turned off again so that later work on objects stays quiet.
    oimg_set_debug(0);
    return found;
}

// Builds the return type followed by the parameter types in brackets, with just "()" when there
// are none. A lookup that fails at any point gives an empty text, never a partial form.
const char* Pellib_function_form(const char* mod, const char* func) {
    OSET* set = objset();
    const int32_t id = set != nullptr && mod != nullptr ? getobjid(set, mod) : -1;
    if (id < 0) return keep("");
    OSEG* fsyms = omgr_seg(set, id, OSID_FSYM);
    OSEG* strs = omgr_seg(set, id, OSID_STRINGS);
    OSEG* ilst = omgr_seg(set, id, OSID_ILST);
    OSEG* dsyms = omgr_seg(set, id, OSID_DSYM);
    OSEG* tspcs = omgr_seg(set, id, OSID_TSPC);
    OSEG* data = omgr_seg(set, id, OSID_DVAL);
    if (!fsyms || !strs || !ilst || !dsyms || !tspcs || !data) return keep("");
    FSYM* f = fsym_find(fsyms, strs, func != nullptr ? func : "", 0);
    if (f == nullptr) return keep("");
    const uint32_t rbt = tspec_bt(tspcs, data, fsym_tspec(f));
    if (rbt == 0) return keep("");
    std::string form = std::string(decl_bt_name(rbt)) + "(";
    // The parameters are a run of entries in the list segment, each a reference to a data symbol,
    // closed by -1.
    int32_t ref = fsym_flst(f);
    for (int n = 0;; ++n) {
        const auto* e = static_cast<const int32_t*>(oseg_elem_ref(ilst, ref));
        if (e == nullptr) return keep("");
        if (*e == -1) break;
        const auto* d = static_cast<DSYM*>(oseg_elem_ref(dsyms, *e));
        const uint32_t bt = d != nullptr ? tspec_bt(tspcs, data, dsym_tspec(d)) : 0;
        if (bt == 0) return keep("");
        if (n > 0) form += ",";
        form += decl_bt_name(bt);
        // References are advanced through the segment helper, not by plain addition.
        ref = oseg_ref_add(ref, 1);
    }
    return keep(form + ")");
}

int32_t Pellib_add_slib(const char* lib) { return add_lib(lib); }
int32_t Pellib_add_qvlib(const char* lib) { return add_lib(lib); }
// Read by Pellib_have_function alone in this group, which passes it on to the object reader for
// the length of its lookup.
void Pellib_set_verbose(int32_t on) { st().verbose = on; }

// The two signed-message rows take the key as an argument and carry CCF_NOTRACE; keep the flag
// when editing them. New rows go above the end marker.
const CCALL_ENTRY pellib_files_rows[] = {
    CCROW("pellib", Pellib_scan_dir, &Pellib_scan_dir),
    CCROW("pellib", Pellib_scan_dir_ext, &Pellib_scan_dir_ext),
    CCROW("pellib", Pellib_lscan_dir_ext, &Pellib_lscan_dir_ext),
    CCROW("pellib", Pellib_file_mtime, &Pellib_file_mtime),
    CCROW("pellib", Pellib_file_atime, &Pellib_file_atime),
    CCROW("pellib", Pellib_file_size, &Pellib_file_size),
    CCROW("pellib", Pellib_file_size_str, &Pellib_file_size_str),
    CCROW("pellib", Pellib_file_mode, &Pellib_file_mode),
    CCROW("pellib", Pellib_file_owner, &Pellib_file_owner),
    CCROW("pellib", Pellib_file_group, &Pellib_file_group),
    CCROW("pellib", Pellib_file_info, &Pellib_file_info),
    CCROW("pellib", Pellib_get_errno, &Pellib_get_errno),
    CCROW("pellib", Pellib_get_errtxt, &Pellib_get_errtxt),
    CCROW("pellib", Pellib_mapfilename, &Pellib_mapfilename),
    CCROW("pellib", Pellib_rpath, &Pellib_rpath),
    CCROW("pellib", Pellib_host_id, &Pellib_host_id),
    CCROW("pellib", Pellib_NFS_sync, &Pellib_NFS_sync),
    CCROW("pellib", Pellib_is_local_file, &Pellib_is_local_file),
    CCROW_F("pellib", Pellib_create_signed_message, &Pellib_create_signed_message, CCF_NOTRACE),
    CCROW_F("pellib", Pellib_read_signed_message, &Pellib_read_signed_message, CCF_NOTRACE),
    CCROW("pellib", Pellib_unalias_encoding_name, &Pellib_unalias_encoding_name),
    CCROW("pellib", Pellib_get_libraries, &Pellib_get_libraries),
    CCROW("pellib", Pellib_get_modules, &Pellib_get_modules),
    CCROW("pellib", Pellib_have_library, &Pellib_have_library),
    CCROW("pellib", Pellib_have_module, &Pellib_have_module),
    CCROW("pellib", Pellib_have_function, &Pellib_have_function),
    CCROW("pellib", Pellib_function_form, &Pellib_function_form),
    CCROW("pellib", Pellib_add_slib, &Pellib_add_slib),
    CCROW("pellib", Pellib_add_qvlib, &Pellib_add_qvlib),
    CCROW("pellib", Pellib_set_verbose, &Pellib_set_verbose),
    CCROW_END,
};

void pellib_files_reset_for_tests() { st() = FilesState{}; }
