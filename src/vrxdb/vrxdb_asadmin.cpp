// The second run as the administrator. There is no logon on this system:
// the record's user must be an account of this computer, the child takes
// its groups, group and user before it executes this program again with
// the original argument vector, and the password is never used. A record
// naming root gives no second run (it would start itself forever): the
// backup goes on in this process.
#define VRX_MODULE_PATH "src/vrxdb/vrxdb"
#include "vrxdb/vrxdb_asadmin.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/vrx_assert.h"
#include "foundation/os/msg.h"
#include "foundation/prod/prod.h"
#include "foundation/wendal/wd_proc.h"
#include "ntsupport/vrxnt.h"
#include "rfc/services/prodadm.h"
#include "vrxdb/cmd/vrxdb_steps.h"
#include "vrxdb/server/os_nt.h"

namespace {

constexpr std::size_t kCommandMax = 4097;
constexpr std::size_t kInfoSize = 1025;

struct AsAdminState {
    std::string program;
    bool in_process = false;
};
AsAdminState g_asadmin;

std::string self_program() {
    if (!g_asadmin.program.empty()) return g_asadmin.program;
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

const char* admin_name() {
    const char* n = prod_GetAdminUserName();
    return n != nullptr && *n != '\0' ? n : "vrx_root";
}

// This computer's names for a domain: none, ".", or the computer itself.
bool local_domain(const char* domain) {
    if (domain == nullptr || *domain == '\0' || std::strcmp(domain, ".") == 0) return true;
    const char* computer = prod_GetComputerName();
    return computer != nullptr && strcasecmp(domain, computer) == 0;
}

}  // namespace

namespace vrxdb_asadmin_testing {
void set_program(const std::string& path) { g_asadmin.program = path; }
}  // namespace vrxdb_asadmin_testing

// Through the loader: a library without the function says so and answers
// 0, and the backup then runs in this process.
int vrxdb_is_system_account() { return g_asadmin.in_process ? 0 : OS_IsSystemAccount(); }

int vrxdb_logon_admin(const char* domain, const char* user, const char* password,
                      VrxdbAdminToken* token) {
    VRX_ASSERT(user);
    (void)password;
    const passwd* pw = local_domain(domain) ? getpwnam(user) : nullptr;
    if (pw == nullptr) {
        Msg_Print(MSG_ERROR, "LogonUser failed. Domain:%s USER:%s.\n",
                  domain != nullptr ? domain : "", user);
        return 0;
    }
    if (token != nullptr) *token = {pw->pw_uid, pw->pw_gid, pw->pw_name};
    return 1;
}

int vrxdb_get_admin_user(VrxdbAdminToken* token) {
    std::vector<char> info(kInfoSize);
    const int r = prodadm_ReadAdminInfo(info.data(), info.size());
    int ok = 0;
    // Root switches without a password: none is read.
    const char *user = nullptr, *domain = nullptr, *password = nullptr;
    if (r < 0) {
        Msg_Print(MSG_ERROR, "Cannot get admin user name.\n");
    } else if (r > 0) {
        Msg_Print(MSG_ERROR, "Not enough buffer to get admin user info.\n");
    } else if (!prodadm_GetAdminUser(info.data(), &user) || user == nullptr || *user == '\0') {
        Msg_Print(MSG_ERROR, "Cannot get admin user name.\n");
    } else if (!prodadm_GetAdminDomain(info.data(), &domain) || domain == nullptr) {
        Msg_Print(MSG_ERROR, "Cannot get admin user domain.\n");
    } else if (!vrxdb_logon_admin(domain, user, password, token)) {
        Msg_Print(MSG_ERROR, "Cannot check password for admin user (%s).\n", user);
    } else {
        ok = 1;
    }
    // The record holds the password: it goes at once.
    explicit_bzero(info.data(), info.size());
    return ok;
}

int vrxdb_exec_as_admin(int argc, const char* const* argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return 0;
    // The text is only checked and shown; the second run gets the vector.
    std::string line = wendal_QuoteArg(argv[0]);
    for (int i = 1; i < argc; ++i) {
        if (line.size() + std::strlen(argv[i]) + 1 > kCommandMax) {
            Msg_Print(MSG_ERROR, "Command (%s %s) is too long.\n", line.c_str(), argv[i]);
            return 0;
        }
        line += " ";
        line += argv[i];
    }
    Msg_Print(MSG_DEBUG, "Execute as vrx_root: %s\n", line.c_str());
    VrxdbAdminToken token;
    if (!vrxdb_get_admin_user(&token)) {
        Msg_Print(MSG_ERROR, "couldn't log on as vrx_root %d", errno);
        return 0;
    }
    if (token.uid == 0) {
        g_asadmin.in_process = true;
        const int rc = vrxdb_cmd_backup(argc, argv);
        g_asadmin.in_process = false;
        return rc;
    }
    const std::string program = self_program();
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) args.push_back(const_cast<char*>(argv[i]));
    args.push_back(nullptr);
    // Everything the child needs is looked up before it starts.
    int ngroups = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(ngroups));
    while (getgrouplist(token.user.c_str(), token.gid, groups.data(), &ngroups) < 0) {
        groups.resize(static_cast<std::size_t>(ngroups) * 2);
        ngroups = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(ngroups));
    const passwd* pw = getpwuid(token.uid);
    const std::string home = pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "/";
    std::vector<std::string> env_text;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view v = *e;
        if (v.starts_with("HOME=") || v.starts_with("USER=") || v.starts_with("LOGNAME=")) continue;
        env_text.emplace_back(v);
    }
    env_text.push_back("HOME=" + home);
    env_text.push_back("USER=" + token.user);
    env_text.push_back("LOGNAME=" + token.user);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    errno = ENOENT;
    const pid_t pid = program.empty() ? -1
                                      : wendal::spawn_as_user(program, args.data(), token.uid,
                                                              token.gid, groups, envp.data());
    if (pid < 0) {
        Msg_Print(MSG_ERROR, "Cannot execute as admin user (%s), error is %d.\n", admin_name(),
                  errno);
        return 0;
    }
    int status = 0;
    pid_t w = -1;
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (w < 0) {
        Msg_Print(MSG_ERROR, "wait for child process failed.\n");
        return 0;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}
