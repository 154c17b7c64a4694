// Ownership check and repair of a database directory on POSIX owners and
// modes: the administrator's account comes from the administrator record
// (its domain has no meaning here), the owner from stat, and protection is
// the file-security calls' owner-only rule. The tree calls walk without
// following symbolic links, so a link planted inside the directory never
// hands its target to the administrator.
#define VRX_MODULE_PATH "src/dbi/dbfperm"
#include "db/dbi/dbfperm.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "foundation/os/winsvc.h"
#include "foundation/prod/admin_record.h"
#include "foundation/wendal/wd_ident.h"

namespace {

bool admin_uid(const std::string& user, uid_t* uid) {
    int32_t id = 0;
    if (!wendal_lookup_uid(user.c_str(), &id)) return false;
    *uid = static_cast<uid_t>(id);
    return true;
}

void line(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

}  // namespace

int dbfperm_is_secure(const char* dir) {
    AdminRecord rec;
    if (!admin_record_read(rec)) {
        line("Cannot get admin user data!!\n");
        return 0;
    }
    if (rec.user.empty()) {
        line("Cannot get admin user name!!\n");
        return 0;
    }
    uid_t admin = 0;
    if (!admin_uid(rec.user, &admin)) {
        line("Cannot get SID for admin user!!\n");
        return 0;
    }
    struct stat st {};
    if (dir == nullptr || stat(dir, &st) != 0) {
        std::fprintf(stderr, "GetFileSecurity failed for file [%s] with error #%x.\n",
                     dir ? dir : "", static_cast<unsigned>(errno));
        std::fflush(stderr);
        return 0;
    }
    // Root stands where the Administrators group stood.
    if (st.st_uid != admin && st.st_uid != 0) return 0;
    return Fs_IsDirSecure(dir, 1) ? 1 : 0;
}

int dbfperm_make_secure(const char* dir) {
    AdminRecord rec;
    if (!admin_record_read(rec) || rec.user.empty()) {
        line("Cannot get vrx user name!!\n");
        return 0;
    }
    if (!Sc_SetDirTreeOwner(dir, "", rec.user.c_str())) {
        std::fprintf(stderr, "Cannot make vrx user as the owner of %s!!\n", dir ? dir : "");
        std::fflush(stderr);
        return 0;
    }
    return Fs_MakeDirTreeSecure(dir, 1) ? 1 : 0;
}
