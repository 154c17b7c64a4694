// The compile driver for method attributes (see amac.h): writes a method's
// source into a private directory, runs the outside compiler on it with an
// argument vector, keeps the object code as a memory file and adds it to
// the object set as attr:n.
//
// A module found stale while one of its functions runs (its code segment
// locked) leaves the name table and call cache at once but stays in its slot
// until its last call ends; the fresh load takes another slot. An idle one
// is removed at once, so that its reload takes the same slot.
#define VRX_MODULE_PATH "src/pel/engine/amac"
#include "pel/engine/amac/amac.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/byteorder.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/os/mfil.h"
#include "foundation/value/interp_seam.h"
#include "foundation/value/script_calls.h"
#include "foundation/wendal/wd_proc.h"
#include "foundation/wendal/wd_tmpdir.h"
#include "objmodel/am/am_loader.h"
#include "pel/interp/exec.h"
#include "pel/interp/interp.h"
#include "pel/interp/omgr.h"
#include "pel/obj/olib.h"

namespace {

// Standard error gets at most this much of the compiler's own output.
constexpr size_t kErrShown = 64 * 1024;

struct Retired {
    int32_t objid;
    uint32_t generation;
};

std::vector<Retired>& retired() {
    static std::vector<Retired> r;
    return r;
}

std::string module_name(int32_t n) { return "attr:" + std::to_string(n); }
std::string memfile_name(int32_t n) { return std::string(mfil_memprefix()) + module_name(n); }

OSET* objset() { return exec_peek_objset(); }

bool running(OSET* set, int32_t objid) {
    OMOD* m = omgr_module(set, objid);
    return m != nullptr && m->segs[OSID_INST].lock > 0;
}

// Frees the modules kept for calls that have since ended.
void sweep(OSET* set) {
    auto& r = retired();
    for (size_t i = 0; i < r.size();) {
        const Retired e = r[i];
        if (omgr_generation(set, e.objid) != e.generation || omgr_module(set, e.objid) == nullptr) {
            r.erase(r.begin() + static_cast<long>(i));
        } else if (!running(set, e.objid)) {
            omgr_delmod(set, e.objid);
            r.erase(r.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

// Unloads attr:n: out of the name table and call cache now, out of its
// slot once no call runs in it.
void unload(OSET* set, int32_t n) {
    const std::string name = module_name(n);
    const int32_t id = getobjid(set, name.c_str());
    if (id < 0) return;
    interp_uncache_module(name.c_str());
    if (running(set, id)) {
        set->names.erase(name);
        retired().push_back({id, omgr_generation(set, id)});
    } else {
        omgr_delmod(set, id);
    }
    mfil_remove(memfile_name(n).c_str());
}

// Stores the image bytes as the memory file of attr:n and adds the module.
int32_t store_and_add(MTXID mtx, int32_t n, const unsigned char* image, size_t size) {
    OSET* set = objset();
    if (set == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3001, {module_name(n).c_str()});
        return -1;
    }
    sweep(set);
    unload(set, n);
    const std::string mem = memfile_name(n);
    if (size > INT32_MAX || !mfil_put_bulk(mem.c_str(), image, static_cast<int32_t>(size)))
        return -1;
    const std::string name = module_name(n);
    if (!amac_load_module(mtx, mem.c_str(), name.c_str())) {
        mfil_remove(mem.c_str());
        return -1;
    }
    return getobjid(set, name.c_str());
}

// The private directory of one compilation, removed with what it holds.
class Workdir {
  public:
    bool make() {
        const char* base = wendal_PrivateTempDir();
        if (base == nullptr) return false;
        std::string tmpl = std::string(base) + "/qvXXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) return false;
        dir_ = tmpl;
        return true;
    }
    std::string file(const char* ext) const { return dir_ + "/qv" + ext; }
    ~Workdir() {
        if (dir_.empty()) return;
        for (const char* ext : {".qv", ".qo", ".err"}) unlink(file(ext).c_str());
        rmdir(dir_.c_str());
    }

  private:
    std::string dir_;
};

int create_private(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_file(const std::string& path, std::string* out, size_t limit) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[8192];
    bool ok = true;
    while (out->size() < limit) {
        const ssize_t r = read(fd, buf, std::min(sizeof buf, limit - out->size()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        out->append(buf, static_cast<size_t>(r));
    }
    close(fd);
    return ok;
}

std::string product_home() {
    const char* h = std::getenv("VRX_HOME");
    return h != nullptr ? h : "/usr/local/vrx";
}

// The include folders the scripts give; none when the call fails.
std::vector<std::string> include_folders() {
    std::vector<std::string> out;
    vrx::ScopedMtx m;
    if (m.id() == MTXID_BAD) return out;
    char** list = nullptr;
    const int tag = etag_new();
    if (script_call_va(SC_EISACS_INCL_PATH_ARGS, m.id(), interp_result::string_array(&list)) &&
        list != nullptr) {
        for (char** p = list; *p != nullptr; ++p) out.emplace_back(*p);
    } else {
        // Without folders the compile goes on; the failed lookup is no error.
        if (tag != 0) emi_clear(tag);
    }
    if (tag != 0) etag_free(tag);
    return out;
}

// Runs the compiler; its output goes to err_path. The exit status, -1 when
// it could not be started.
int run_compiler(const std::string& qv, const std::string& qo, const std::string& err_path) {
    const std::string home = product_home();
    std::vector<std::string> args;
    args.push_back(home + "/bin/vrx_pel");
    args.emplace_back("-a");
    for (const std::string& d : include_folders()) args.push_back("-I" + d);
    args.emplace_back("-I");
    args.push_back(home + "/include");
    args.emplace_back("-o");
    args.push_back(qo);
    args.push_back(qv);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int err = create_private(err_path);
    if (err < 0) return -1;
    const pid_t pid =
        wendal_Process_Forkexec(argv[0], argv.data(), err, err, WENDAL_LAUNCH_DEFAULT);
    close(err);
    if (pid < 0) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1500, {args[0].c_str()});
        return -1;
    }
    const int status = wendal_Process_WaitPid(pid);
    if (status < 0) return -1;
    return (status >> 8) & 0xff;
}

void report_failure(const std::string& err_path) {
    std::string out;
    read_file(err_path, &out, kErrShown);
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fputs("Pelmar compile failed!!\n", stderr);
    std::fflush(stderr);
}

class Driver final : public am_method_loader {
  public:
    int32_t find_module(ATTRID at, int32_t mod_time) override {
        return amac_find_module(at.id, 0, mod_time);
    }
    int32_t load_code(MTXID mtx, std::span<const unsigned char> code, ATTRID at) override {
        return amac_load_code(mtx, code.data(), code.size(), at.id, 0);
    }
    int32_t compile(MTXID mtx, const char* source, ATTRID at) override {
        return amac_compile(mtx, source, at.id, 0);
    }
    int call(MTXID mtx, int32_t object, const char* function, std::span<const dval> args,
             dval* result) override {
        return amac_call(mtx, object, function, args, result);
    }
    std::span<const unsigned char> module_code(int32_t object) override {
        return amac_module_code(object);
    }
    void drop(int32_t n) override { amac_drop(n); }
};

}  // namespace

int amac_install() {
    am_set_method_loader(std::make_shared<Driver>());
    return 1;
}

int32_t amac_compile(MTXID mtx, const char* source, int32_t n, int32_t /*key2*/) {
    if (source == nullptr) return -1;
    Workdir work;
    if (!work.make()) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1500, {"qv"});
        return -1;
    }
    const std::string qv = work.file(".qv");
    const std::string qo = work.file(".qo");
    const int fd = create_private(qv);
    if (fd < 0) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1500, {qv.c_str()});
        return -1;
    }
    const bool written = write_all(fd, source, std::strlen(source));
    if (close(fd) != 0 || !written) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1500, {qv.c_str()});
        return -1;
    }
    const std::string err = work.file(".err");
    const int status = run_compiler(qv, qo, err);
    if (status != 0) {
        report_failure(err);
        return -1;
    }
    std::string image;
    if (!read_file(qo, &image, static_cast<size_t>(INT32_MAX)) || image.empty()) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1502, {qo.c_str()});
        return -1;
    }
    return store_and_add(mtx, n, reinterpret_cast<const unsigned char*>(image.data()),
                         image.size());
}

int32_t amac_load_code(MTXID mtx, const unsigned char* code, std::size_t code_size, int32_t n,
                       int32_t /*key2*/) {
    // The prefix must say exactly how many bytes follow it.
    if (code == nullptr || code_size < 4 || vrx::load_be32(code) != code_size - 4) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1502, {module_name(n).c_str()});
        return -1;
    }
    return store_and_add(mtx, n, code + 4, code_size - 4);
}

int32_t amac_find_module(int32_t n, int32_t /*key2*/, int32_t time) {
    OSET* set = objset();
    if (set == nullptr) return -1;
    sweep(set);
    const int32_t id = getobjid(set, module_name(n).c_str());
    if (id < 0) return -1;
    if (omgr_modtime(set, id) >= time) return id;
    std::fprintf(stderr, "Warning: Reloading module attr:%d !!!\n", n);
    std::fputs("It may cause unpredictable PElmar errors.\n", stderr);
    std::fflush(stderr);
    unload(set, n);
    return -1;
}

void amac_drop(int32_t n) {
    OSET* set = objset();
    if (set == nullptr) return;
    sweep(set);
    unload(set, n);
}

std::span<const unsigned char> amac_module_code(int32_t objid) {
    OSET* set = objset();
    const char* lib = set ? omgr_modlib(set, objid) : nullptr;
    if (lib == nullptr || !mfil_is_memfile(lib)) return {};
    MFIL* s = mfil_open(lib, "r");
    if (s == nullptr) return {};
    const unsigned char* bulk = mfil_get_bulk(s);
    mfil_close(s);
    if (bulk == nullptr) return {};
    return {bulk, static_cast<size_t>(vrx::load_be32(bulk)) + 4};
}

int amac_call(MTXID mtx, int32_t objid, const char* function, std::span<const dval> args,
              dval* result) {
    OSET* set = objset();
    if (set == nullptr || omgr_module(set, objid) == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3001, {"attr"});
        return 0;
    }
    PELARGS* a = interp_new_args(mtx);
    if (a == nullptr) return 0;
    for (const dval& v : args) {
        if (!interp_push_dval(a, &v)) {
            interp_free_args(a);
            return 0;
        }
    }
    const int ok = interp_call(mtx, set, objid, nullptr, function, a, 1, result);
    interp_free_args(a);
    sweep(set);
    return ok ? 1 : 0;
}

int amac_load_module(MTXID /*mtx*/, const char* libname, const char* modname) {
    OSET* set = objset();
    if (set == nullptr || libname == nullptr || modname == nullptr) return 0;
    OLIB* lib = olib_open(MTXID_BAD, libname);
    if (lib == nullptr) return 0;
    MFIL* s = nullptr;
    const char* first = olib_next(lib, &s);
    if (first == nullptr) return 0;
    // Every segment is read now: the memory file may be replaced while a
    // retired copy of the module still runs.
    const int ok = omgr_addmod(set, nullptr, libname, modname, mfil_tell(s), 1);
    olib_close(lib);
    return ok && getobjid(set, modname) >= 0 ? 1 : 0;
}

int amac_typecheck(const dval* /*value*/, uint32_t /*type*/) { return 1; }

void amac_reset_for_tests() { retired().clear(); }
