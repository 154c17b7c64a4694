// Windows services: the support library's lookup and forwarders, the
// file-protection calls and the volume queries (see winsvc.h).
//
// The forwarders keep the library's contract although the functions are
// compiled in: each is looked up by name once, and a missing function (or
// library) is reported and answered with 0, so callers behave as they would
// with the library absent.
#include "foundation/os/winsvc.h"

#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "foundation/mtx/mtx.h"
#include "foundation/os/msg.h"
#include "foundation/wendal/wd_file.h"
#include "ntsupport/volume.h"

namespace {

// Each forwarded row of the function list becomes an enumerator such as k<name>, and the other
// rows expand to nothing. kFnCount is therefore the number of forwarded functions and sizes the
// cache in State.
#define WINSVC_SLOT(ret, name, params, args) k##name,
#define WINSVC_NO_SLOT(ret, name, params, args)
enum Fn { VRXNT_FUNCTIONS(WINSVC_SLOT, WINSVC_NO_SLOT) kFnCount };
#undef WINSVC_SLOT
#undef WINSVC_NO_SLOT

// The module's whole state. Nothing here locks it.
struct State {
    enum Lib { kNotTried, kLoaded, kUnavailable } lib = kNotTried;
    // Indexed by Fn; null means not found so far.
    vrxnt_proc procs[kFnCount] = {};
    std::string root_path;  // Win_GetRootPath's result
    void reset() { *this = State(); }
};
State g;

template <typename T>
T find(Fn fn, const char* name) {
    vrxnt_proc& slot = g.procs[fn];
    // Only a successful lookup fills the slot. A function that was not found is looked up and
    // reported again at its next call.
    if (slot == nullptr) slot = LoadDll_GetProc(name);
    if (slot == nullptr) {
        Msg_Print(MSG_ERROR, "Cannot locate function %s()!!!\n", name);
        return nullptr;
    }
    // The cast is unchecked, so T must be the type belonging to fn; the forwarder macro keeps them
    // together by building both from one name.
    return reinterpret_cast<T>(slot);
}

}  // namespace

namespace winsvc {
void reset_for_tests() { g.reset(); }
}  // namespace winsvc

int LoadDll_Load(const char* dir) {
    // The outcome of the first attempt is kept, failure included, so the directory of a later call
    // has no effect until the state is reset.
    if (g.lib == State::kNotTried) g.lib = vrxnt_Load(dir) ? State::kLoaded : State::kUnavailable;
    if (g.lib == State::kLoaded) return 1;
    errno = ENOENT;
    return 0;
}

vrxnt_proc LoadDll_GetProc(const char* name) {
    if (name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Loads with no directory if nobody has tried yet; on failure errno is already ENOENT.
    if (!LoadDll_Load(nullptr)) return nullptr;
    return vrxnt_GetProc(name);
}

// --- forwarders -------------------------------------------------------------------

#define WINSVC_FORWARDER(ret, name, params, args) \
    ret name params {                             \
        auto f = find<name##_t>(k##name, #name);  \
        return f ? f args : 0;                    \
    }
#define WINSVC_NOT_FORWARDED(ret, name, params, args)
// Defines one function per forwarded row. The row's name supplies the pointer type, the cache slot
// and the lookup text, and its args are the parenthesised call arguments.
VRXNT_FUNCTIONS(WINSVC_FORWARDER, WINSVC_NOT_FORWARDED)
#undef WINSVC_FORWARDER
#undef WINSVC_NOT_FORWARDED

// --- file protection ---------------------------------------------------------------

int Fs_MakeDirSecure(const char* path, int flag) {
    // Fs_IsDirSecure passes the same kind and last argument as this call, and the two file calls
    // likewise agree with each other.
    return Sc_MakeObjSecure(path, VRXNT_DIR, flag, 1);
}

int Fs_MakeFileSecure(const char* path, int flag) {
    return Sc_MakeObjSecure(path, VRXNT_FILE, flag, 0);
}

int Fs_MakeDirTreeSecure(const char* path, int flag) { return Sc_MakeDirTreeSecure(path, flag); }

int Fs_MakeUnsecure(const char* path) { return Sc_MakeObjUnsecure(path, 0); }

int Fs_IsDirSecure(const char* path, int flag) { return Sc_IsObjSecure(path, VRXNT_DIR, flag, 1); }

int Fs_IsFileSecure(const char* path, int flag) {
    return Sc_IsObjSecure(path, VRXNT_FILE, flag, 0);
}

int Fs_SetDirOwner(const char* path, const char* domain, const char* user) {
    return Sc_SetObjOwner(path, VRXNT_DIR, domain, user);
}

int Fs_SetFileOwner(const char* path, const char* domain, const char* user) {
    return Sc_SetObjOwner(path, VRXNT_FILE, domain, user);
}

int Fs_AddAccessDir(const char* path, const char* domain, const char* account, int mode) {
    return Sc_AddAccessDir(path, domain, account, mode);
}

int Fs_AddAccess(const char* path, const char* domain, const char* account, int mode) {
    return Sc_AddAccess(path, VRXNT_FILE, domain, account, mode, 0);
}

int Fs_mksecuredir(const char* path, int flag) {
    // Created owner-only: the directory is never open to others, not even
    // until it is secured.
    if (path == nullptr || mkdir(path, 0700) != 0) {
        // The code is saved first and put back after printing, since the print may change errno. A
        // directory that already exists also ends here, with EEXIST, and is not secured.
        int e = path == nullptr ? EINVAL : errno;
        Msg_Print(MSG_PLAIN, "CreateDirectory failed (%d).\n", e);
        errno = e;
        return 0;
    }
    // If securing fails, the new directory stays, still with its owner-only mode.
    return Fs_MakeDirSecure(path, flag);
}

// --- volumes -------------------------------------------------------------------------

const char* Win_GetRootPath(const char* path) {
    return vrx::oom_boundary<const char*>("", [path] {
        std::string root;
        // A failed lookup gives "" and also replaces the previous result. The text is copied into
        // g because the local string ends with this call.
        if (!ntvol_mount_point(path, &root)) root.clear();
        g.root_path = root;
        return g.root_path.c_str();
    });
}

int Win_GetDiskFreeSpace(const char* path, float* megabytes) {
    if (megabytes == nullptr) {
        errno = EINVAL;
        return 0;
    }
    Msg_Print(MSG_DEBUG, "Calling GetDiskFreeSpaceEx().\n");
    std::string root;
    uint64_t bytes = 0;
    // The second query runs only if the first succeeded, so errno belongs to the step that failed.
    // *megabytes is written only on success: 1572864 bytes give 1.5.
    if (!ntvol_mount_point(path, &root) || !ntvol_free_bytes(root.c_str(), &bytes)) {
        winerr_Print("GetDiskFreeSpaceEx()", errno);
        return 0;
    }
    *megabytes = static_cast<float>(static_cast<double>(bytes) / (1024.0 * 1024.0));
    return 1;
}

int Win_IsFixedDrive(const char* path) { return ntvol_is_fixed(path); }

int Win_IsNTFS(const char* path) {
    // This call is made for its success or failure alone, so that a bad path is reported; the
    // answer itself comes from wendal_IsNTFS.
    struct statfs sf;
    if (path == nullptr || statfs(path, &sf) != 0) {
        winerr_Print("GetVolumeInformation()", path == nullptr ? EINVAL : errno);
        return 0;
    }
    return wendal_IsNTFS(path);
}

int winerr_Print(const char* label, int code) {
    // Unlike strerror, which makes up a text for any number, this glibc call returns null for an
    // unknown code, and that selects the other message.
    const char* text = strerrordesc_np(code);
    if (text == nullptr) {
        Msg_Print(MSG_DEBUG, "%s: An unknown error occured with error code: %d\n",
                  label ? label : "", code);
        return 1;
    }
    Msg_Print(MSG_DEBUG, "%s: %s\n", label ? label : "", text);
    return 0;
}
