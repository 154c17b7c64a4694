// Service control on Linux (svcctl.h): records in the registry store, a
// detached start with inherited locks, and state files that only count while
// the service's lock is held.
#include "services/svcctl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ntsupport/ntsys.h"
#include "registry/regstore.h"

// Registers, starts, queries, stops and deletes background services on Linux. A service's
// definition sits in the registry store; its running state sits in small files beside it: a lock,
// a start lock, a state number and a pid. The process launched by svcctl_start inherits both
// locks, so liveness follows from the kernel's lock and ends with the process even after a crash.
// That process calls svcctl_report, which writes the state and drops the start lock, while the
// wait calls block on one lock or the other. Callers open a manager handle first, then create or
// open a service through it.
extern char** environ;

// A handle carries no open key or descriptor, so calls look up the record and files anew and see
// what other processes have changed.
struct svcctl_handle {
    bool manager = false;
    std::string name;  // services only
};

namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* kNameVar = "VRX_SERVICE_NAME";
constexpr const char* kStartFdVar = "VRX_SERVICE_START_FD";
constexpr std::size_t kNameMax = 256;

// The name becomes a registry key and a file name: printable ASCII without
// separators, not beginning with '.'.
bool valid_name(const char* name) {
    // Refusing a leading '.' also keeps names apart from the temporary .svcXXXXXX files of
    // write_number.
    if (name == nullptr || *name == '\0' || *name == '.') return false;
    std::size_t n = 0;
    for (const char* p = name; *p; ++p, ++n) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x7f || c == '/' || c == '\\' || n >= kNameMax) return false;
    }
    return true;
}

bool is_local(const char* machine) {
    if (machine == nullptr) return true;
    std::string_view m = machine;
    while (!m.empty() && m.front() == '\\') m.remove_prefix(1);
    return m.empty() || m == "." || ntsys_equal_nocase(m, "localhost") ||
           ntsys_names_this_computer(m);
}

std::string key_of(const std::string& name) { return kServicesKey + name; }

std::string services_dir() {
    std::string dir = regstore_dir() + "/services";
    // An existing directory is fine. ENOENT means the parent is missing, so that is made and the
    // directory tried again; other failures surface when a file in it is opened.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno == ENOENT) {
        ::mkdir(regstore_dir().c_str(), 0700);
        ::mkdir(dir.c_str(), 0700);
    }
    return dir;
}

std::string file_of(const std::string& name, const char* suffix) {
    return services_dir() + "/" + name + suffix;
}

// Creates the file if needed, so a probe has something to lock even before the first start.
// O_CLOEXEC keeps the lock out of unrelated programs; svcctl_start clears the flag in the one
// child that must inherit it.
int open_lock(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Whether some process holds the lock file exclusively.
bool held(const std::string& path) {
    int fd = open_lock(path);
    if (fd < 0) return false;
    // A shared lock fails only against an exclusive holder, so concurrent probes do not take one
    // another for a running service.
    bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

bool live(const std::string& name) { return held(file_of(name, ".lock")); }

// Blocks until nobody holds the lock file exclusively.
int wait_free(const std::string& path) {
    int fd = open_lock(path);
    if (fd < 0) return SVC_ERR_STORE;
    // Sleeps until the exclusive holder's last descriptor goes, by close or by process exit. A
    // signal merely restarts the wait, and the shared mode lets several waiters through together.
    while (::flock(fd, LOCK_SH) != 0)
        if (errno != EINTR) {
            ::close(fd);
            return SVC_ERR_STORE;
        }
    ::close(fd);
    return SVC_OK;
}

// Writes a temporary file in the same directory and renames it over the target, so read_number
// finds the old number or the new one, not half a line.
bool write_number(const std::string& path, long value) {
    std::string tmp = services_dir() + "/.svcXXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    std::string text = std::to_string(value) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

long read_number(const std::string& path, long fallback) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fallback;
    char buf[32];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    long v = 0;
    // from_chars needs no terminator and stops at the newline: "4711\n" gives 4711. An empty or
    // non-numeric file gives the fallback.
    if (n <= 0 || std::from_chars(buf, buf + n, v).ec != std::errc()) return fallback;
    return v;
}

// --- the record ---------------------------------------------------------------

class Key {
  public:
    ~Key() {
        if (k_) regstore_close_key(k_);
    }
    // For one open or create call per object: a second one would overwrite the first key without
    // closing it.
    HKEY* out() { return &k_; }
    HKEY get() const { return k_; }

  private:
    HKEY k_ = nullptr;
};

// Denied access and a corrupt store file both come back as SVC_ERR_STORE.
int to_svc(int rc) { return rc == REGSTORE_NOT_FOUND ? SVC_ERR_DOES_NOT_EXIST : SVC_ERR_STORE; }

bool read_sz(HKEY k, const char* value, std::string& out) {
    uint32_t size = 0;
    // This call only asks for the length. A failure code counts only when no size came back, since
    // a too-small buffer also reports the size it needs.
    if (regstore_query_value(k, value, nullptr, nullptr, &size) != REGSTORE_OK && size == 0)
        return false;
    std::string buf(size + 1, '\0');
    uint32_t got = size + 1;
    if (regstore_query_value(k, value, nullptr, buf.data(), &got) != REGSTORE_OK) return false;
    out = buf.c_str();
    return true;
}

bool marked(HKEY k) {
    uint32_t v = 0, size = 4, type = 0;
    // A missing value, another type or zero all mean not marked.
    return regstore_query_value(k, "DeleteFlag", &type, &v, &size) == REGSTORE_OK &&
           type == REG_DWORD && v != 0;
}

void remove_files(const std::string& name) {
    for (const char* s : {".state", ".pid", ".lock", ".starting"})
        ::unlink(file_of(name, s).c_str());
}

// The record goes first, so a refusal by the store leaves the files in place. Callers check live
// beforehand: unlinking a running service's lock file would let a second start lock a fresh one.
int remove_record(const std::string& name) {
    int rc = regstore_delete_key(HKEY_LOCAL_MACHINE, key_of(name).c_str());
    if (rc != REGSTORE_OK) return to_svc(rc);
    remove_files(name);
    return SVC_OK;
}

// Splits a command line: blanks and tabs separate, double quotes group, a
// backslash before a quote makes it literal. No shell is involved.
std::vector<std::string> split(std::string_view line) {
    std::vector<std::string> out;
    std::string cur;
    // in_word tells an empty word from no word: "" yields an empty argument, a run of blanks
    // yields nothing.
    bool in_word = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Other backslashes stay as they are: a\b keeps its backslash, while \"x\" becomes "x"
        // with literal quotes.
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
            cur += '"';
            in_word = true;
            ++i;
        } else if (c == '"') {
            // Quotes may open in mid-word: a"b c"d is the single word ab cd. One left open groups
            // up to the end of the line.
            quoted = !quoted;
            in_word = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (in_word) out.push_back(cur);
            cur.clear();
            in_word = false;
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (in_word) out.push_back(cur);
    return out;
}

// Runs before the fork, so that svcctl_start can report a missing program itself. An empty result
// means not found.
std::string resolve(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (true) {
        std::size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        // An empty PATH entry means the current directory: with /a::/b and program x, the
        // candidates are /a/x, ./x and /b/x.
        std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (::access(cand.c_str(), X_OK) == 0) return cand;
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

bool service_handle(SvcHandle h) { return h != nullptr && !h->manager; }

}  // namespace

int svcctl_open_manager(const char* machine, uint32_t /*access*/, SvcHandle* out) {
    if (out == nullptr) return SVC_ERR_INVALID_DATA;
    *out = nullptr;
    if (!is_local(machine)) return SVC_ERR_NO_MACHINE;
    *out = new svcctl_handle{true, {}};
    return SVC_OK;
}

int svcctl_open_service(SvcHandle manager, const char* name, uint32_t /*access*/, SvcHandle* out) {
    if (out == nullptr) return SVC_ERR_INVALID_DATA;
    *out = nullptr;
    if (manager == nullptr || !manager->manager) return SVC_ERR_INVALID_HANDLE;
    if (name == nullptr) return SVC_ERR_INVALID_DATA;
    if (!valid_name(name)) return SVC_ERR_INVALID_NAME;
    Key k;
    int rc = regstore_open_key(HKEY_LOCAL_MACHINE, key_of(name).c_str(), KEY_READ, k.out());
    if (rc != REGSTORE_OK) return to_svc(rc);
    // A marked service goes once it has stopped.
    if (marked(k.get()) && !live(name)) {
        // svcctl_delete could only mark the record while the process lived, so the removal falls
        // to an open after it has ended.
        remove_record(name);
        return SVC_ERR_DOES_NOT_EXIST;
    }
    *out = new svcctl_handle{false, name};
    return SVC_OK;
}

int svcctl_close(SvcHandle handle) {
    if (handle == nullptr) return SVC_ERR_INVALID_HANDLE;
    // Frees the handle only; a running service is not affected.
    delete handle;
    return SVC_OK;
}

int svcctl_create(SvcHandle manager, const SvcConfig& c, SvcHandle* out) {
    if (out) *out = nullptr;
    if (manager == nullptr || !manager->manager) return SVC_ERR_INVALID_HANDLE;
    if (c.name == nullptr || c.image_path == nullptr) return SVC_ERR_INVALID_DATA;
    if (!valid_name(c.name)) return SVC_ERR_INVALID_NAME;
    std::string key = key_of(c.name);
    Key k;
    uint32_t disposition = 0;
    int rc =
        regstore_create_key(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS, k.out(), &disposition);
    if (rc != REGSTORE_OK) return to_svc(rc);
    // A service marked for deletion still has its key, so its name stays taken until the record is
    // removed.
    if (disposition != REG_CREATED_NEW_KEY) return SVC_ERR_EXISTS;
    auto sz = [&](const char* name, uint32_t type, const char* v) {
        return regstore_set_value(k.get(), name, type, v, static_cast<uint32_t>(std::strlen(v)));
    };
    auto dword = [&](const char* name, uint32_t v) {
        return regstore_set_value(k.get(), name, REG_DWORD, &v, 4);
    };
    rc = sz("ImagePath", REG_EXPAND_SZ, c.image_path);
    if (!rc) rc = sz("DisplayName", REG_SZ, c.display_name ? c.display_name : c.name);
    if (!rc) rc = dword("Type", c.service_type);
    if (!rc) rc = dword("Start", c.start_type);
    if (!rc) rc = dword("ErrorControl", c.error_control);
    if (!rc && c.account) rc = sz("ObjectName", REG_SZ, c.account);
    if (!rc && c.dependencies && *c.dependencies) {
        // Measures a list of strings ended by an empty one: "A\0BC\0\0" gives n = 2 + 3 = 5, and n
        // + 1 = 6 includes the final NUL.
        std::size_t n = 0;
        while (c.dependencies[n] != '\0') n += std::strlen(c.dependencies + n) + 1;
        rc = regstore_set_value(k.get(), "DependOnService", REG_MULTI_SZ, c.dependencies,
                                static_cast<uint32_t>(n + 1));
    }
    if (rc) {
        // A half-written record left here would make a retry fail with SVC_ERR_EXISTS.
        regstore_delete_key(HKEY_LOCAL_MACHINE, key.c_str());
        return to_svc(rc);
    }
    remove_files(c.name);  // leftovers of an earlier service of that name
    if (out) *out = new svcctl_handle{false, c.name};
    return SVC_OK;
}

int svcctl_delete(SvcHandle service) {
    if (!service_handle(service)) return SVC_ERR_INVALID_HANDLE;
    Key k;
    int rc = regstore_open_key(HKEY_LOCAL_MACHINE, key_of(service->name).c_str(), KEY_ALL_ACCESS,
                               k.out());
    if (rc != REGSTORE_OK) return to_svc(rc);
    if (marked(k.get())) return SVC_ERR_MARKED_FOR_DELETE;
    if (!live(service->name)) return remove_record(service->name);
    uint32_t one = 1;
    rc = regstore_set_value(k.get(), "DeleteFlag", REG_DWORD, &one, 4);
    return rc ? to_svc(rc) : SVC_OK;
}

// Success means that the process was created, not that the service came up: a failed execve ends
// the child and frees its locks. Use svcctl_wait_start_done and then svcctl_query to learn the
// outcome.
int svcctl_start(SvcHandle service, int argc, const char* const* argv) {
    if (!service_handle(service)) return SVC_ERR_INVALID_HANDLE;
    if (argc < 0 || (argc > 0 && argv == nullptr)) return SVC_ERR_INVALID_DATA;
    const std::string& name = service->name;
    std::string image;
    {
        Key k;
        int rc = regstore_open_key(HKEY_LOCAL_MACHINE, key_of(name).c_str(), KEY_READ, k.out());
        if (rc != REGSTORE_OK) return to_svc(rc);
        if (marked(k.get())) return SVC_ERR_MARKED_FOR_DELETE;
        if (!read_sz(k.get(), "ImagePath", image)) return SVC_ERR_INVALID_DATA;
    }
    std::vector<std::string> words = split(image);
    if (words.empty()) return SVC_ERR_INVALID_DATA;
    std::string program = resolve(words[0]);
    if (program.empty()) return SVC_ERR_NOT_FOUND;
    for (int i = 0; i < argc; ++i)
        if (argv[i]) words.emplace_back(argv[i]);

    int lock = open_lock(file_of(name, ".lock"));
    if (lock < 0) return SVC_ERR_STORE;
    // Taking the lock is both the test for a running service and the claim on the name, so two
    // starts cannot both pass.
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock);
        return SVC_ERR_ALREADY_RUNNING;
    }
    int starting = open_lock(file_of(name, ".starting"));
    if (starting < 0 || ::flock(starting, LOCK_EX | LOCK_NB) != 0) {
        if (starting >= 0) ::close(starting);
        ::close(lock);
        return SVC_ERR_STORE;
    }
    ::unlink(file_of(name, ".pid").c_str());
    // Done under the lock and before the fork, so this write cannot overwrite a state that the
    // child reports.
    write_number(file_of(name, ".state"), SVC_START_PENDING);

    // Everything the children need is made before the fork.
    std::vector<char*> args;
    // The pointers reach into words, which must not change from here on. args[0] keeps the
    // spelling from ImagePath, while execve gets the resolved path.
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        std::string_view v = *e;
        // Drops inherited copies, so a service that starts another one does not pass on its own
        // name or descriptor number.
        if (v.starts_with(std::string(kNameVar) + "=") ||
            v.starts_with(std::string(kStartFdVar) + "="))
            continue;
        env_text.emplace_back(v);
    }
    env_text.push_back(std::string(kNameVar) + "=" + name);
    env_text.push_back(std::string(kStartFdVar) + "=" + std::to_string(starting));
    std::vector<char*> envp;
    // Pointers are taken after the last push_back, because growth of env_text would move the
    // strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        ::close(starting);
        ::close(lock);
        return SVC_ERR_STORE;
    }
    // The middle process starts a session and exits, so the service is detached from the caller's
    // terminal and the caller has only the middle process to reap.
    pid_t mid = ::fork();
    if (mid == 0) {
        ::setsid();
        // A flock belongs to the open file description, which fork shares, so the service keeps
        // both locks when the other processes close their copies. An explicit unlock in any of
        // them would release it for all.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::fcntl(lock, F_SETFD, 0);
            ::fcntl(starting, F_SETFD, 0);
            int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                ::dup2(null_fd, 0);
                ::dup2(null_fd, 1);
                ::dup2(null_fd, 2);
                // If the caller had a standard descriptor closed, open may return that very
                // number, which must then stay open.
                if (null_fd > 2) ::close(null_fd);
            }
            // Blocked and ignored signals survive execve; a SIGTERM blocked by the caller would
            // otherwise keep svcctl_stop from reaching the service.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int s = 1; s < 32; ++s)
                if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
            ::execve(program.c_str(), args.data(), envp.data());
            ::_exit(127);
        }
        // A failed second fork sends -1, which the parent's pid > 0 test turns into SVC_ERR_STORE.
        int32_t p = pid;
        ssize_t w = ::write(pipefd[1], &p, sizeof p);
        ::_exit(w == sizeof p ? 0 : 1);
    }
    ::close(pipefd[1]);
    int32_t pid = -1;
    bool got = mid > 0 && ::read(pipefd[0], &pid, sizeof pid) == sizeof pid && pid > 0;
    ::close(pipefd[0]);
    if (mid > 0)
        while (::waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
        }
    ::close(starting);
    ::close(lock);
    if (!got) {
        write_number(file_of(name, ".state"), SVC_STOPPED);
        return SVC_ERR_STORE;
    }
    write_number(file_of(name, ".pid"), pid);
    return SVC_OK;
}

int svcctl_query(SvcHandle service, SvcStatus* out) {
    if (out == nullptr) return SVC_ERR_INVALID_DATA;
    // Cleared before the handle check, so an invalid handle still leaves zeros in the result.
    std::memset(out, 0, sizeof *out);
    if (!service_handle(service)) return SVC_ERR_INVALID_HANDLE;
    out->service_type = 0x10;  // own process
    uint32_t state = SVC_STOPPED;
    if (live(service->name)) {
        // Stopped only once the process has gone: a service that reported
        // its stop is still ending.
        long s = read_number(file_of(service->name, ".state"), SVC_START_PENDING);
        if (s == SVC_STOPPED) s = SVC_STOP_PENDING;
        state = (s == SVC_RUNNING || s == SVC_STOP_PENDING) ? static_cast<uint32_t>(s)
                                                            : SVC_START_PENDING;
    }
    out->current_state = state;
    out->controls_accepted = state == SVC_RUNNING ? 1u : 0u;  // stop
    return SVC_OK;
}

int svcctl_pid(SvcHandle service, int* pid) {
    if (pid == nullptr) return SVC_ERR_INVALID_DATA;
    *pid = 0;
    if (!service_handle(service)) return SVC_ERR_INVALID_HANDLE;
    // The lock is checked first because the system may have given a dead service's pid to another
    // process.
    if (!live(service->name)) return SVC_ERR_NOT_ACTIVE;
    long p = read_number(file_of(service->name, ".pid"), 0);
    if (p <= 0) return SVC_ERR_NOT_ACTIVE;
    *pid = static_cast<int>(p);
    return SVC_OK;
}

// Sends SIGTERM and returns without waiting for the end; svcctl_wait_stopped does that.
int svcctl_stop(SvcHandle service, SvcStatus* out) {
    SvcStatus local;
    SvcStatus* st = out ? out : &local;
    int rc = svcctl_query(service, st);
    if (rc) return rc;
    if (st->current_state == SVC_STOPPED) return SVC_ERR_NOT_ACTIVE;
    if (st->current_state != SVC_RUNNING) return SVC_ERR_CANNOT_ACCEPT;
    int pid = 0;
    if (svcctl_pid(service, &pid) != SVC_OK) return SVC_ERR_NOT_ACTIVE;
    if (::kill(pid, SIGTERM) != 0) return SVC_ERR_NOT_ACTIVE;
    // If the service has already reported its stop, overwriting that is harmless: svcctl_query
    // shows both numbers as stop pending while the process lives.
    write_number(file_of(service->name, ".state"), SVC_STOP_PENDING);
    st->current_state = SVC_STOP_PENDING;
    st->controls_accepted = 0;
    return SVC_OK;
}

// Returns when the service reports or its process ends, so success does not tell which. With no
// start under way it returns at once.
int svcctl_wait_start_done(const char* name) {
    if (!valid_name(name)) return SVC_ERR_INVALID_NAME;
    return wait_free(file_of(name, ".starting"));
}

int svcctl_wait_stopped(const char* name) {
    if (!valid_name(name)) return SVC_ERR_INVALID_NAME;
    return wait_free(file_of(name, ".lock"));
}

// Runs inside the service process and relies on the environment that svcctl_start built; without
// the name variable it fails with SVC_ERR_DOES_NOT_EXIST.
int svcctl_report(uint32_t state) {
    const char* name = std::getenv(kNameVar);
    if (!valid_name(name)) return SVC_ERR_DOES_NOT_EXIST;
    if (state != SVC_RUNNING && state != SVC_STOPPED) return SVC_ERR_INVALID_DATA;
    // Written before the start descriptor closes, so a waiter released by the close already finds
    // the new state.
    if (!write_number(file_of(name, ".state"), state)) return SVC_ERR_STORE;
    // Waiters on the start learn of it when this descriptor goes.
    if (const char* fd_text = std::getenv(kStartFdVar)) {
        int fd = -1;
        std::string_view t = fd_text;
        // Numbers up to 2 are the standard streams and stay open. The variable is removed
        // afterwards, so a later report cannot close a descriptor that has since reused the
        // number.
        if (std::from_chars(t.data(), t.data() + t.size(), fd).ec == std::errc() && fd > 2)
            ::close(fd);
        ::unsetenv(kStartFdVar);
    }
    return SVC_OK;
}
