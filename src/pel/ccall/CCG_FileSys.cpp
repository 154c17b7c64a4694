// The FileSys module: owner-only protection of files and directories.
#include "pel/ccall/CCG_FileSys.h"

#include "foundation/os/winsvc.h"

namespace FileSys {
// Offers scripts the file-protection calls through one table whose rows point straight at the
// functions, except Fs_IsNTFS, which passes through this wrapper to Win_IsNTFS and hands back its
// answer unchanged.
int Fs_IsNTFS(const char* path) { return Win_IsNTFS(path); }
}  // namespace FileSys

const CCALL_ENTRY ccg_FileSys_rows[] = {
    CCROW("FileSys", Fs_MakeDirSecure, &Fs_MakeDirSecure),
    CCROW("FileSys", Fs_MakeFileSecure, &Fs_MakeFileSecure),
    CCROW("FileSys", Fs_MakeUnsecure, &Fs_MakeUnsecure),
    CCROW("FileSys", Fs_IsDirSecure, &Fs_IsDirSecure),
    CCROW("FileSys", Fs_IsFileSecure, &Fs_IsFileSecure),
    CCROW("FileSys", Fs_mksecuredir, &Fs_mksecuredir),
    CCROW("FileSys", Fs_IsNTFS, &FileSys::Fs_IsNTFS),
    CCROW_END,
};
