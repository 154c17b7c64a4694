// The private environment of the client library (stv_env.h).
#include "stvclient/stv_env.h"

#include <cstdlib>
#include <cstring>
#include <map>

namespace stv::env {
namespace {

// Keeps NAME=value pairs in one process-wide map built on first use. put adds or replaces a pair,
// get looks there before asking getenv, and a stored value is overwritten with zeros before its
// string is emptied.
void wipe(std::string& s) noexcept {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

struct Env {
    std::map<std::string, std::string, std::less<>> values;
    ~Env() { clear(); }
    void clear() noexcept {
        for (auto& [k, v] : values) wipe(v);
        values.clear();
    }
};

Env& env() {
    static Env e;
    return e;
}

}  // namespace

bool put(std::string_view s) {
    size_t eq = s.find('=');
    // Only the first '=' splits, so "A=b=c" stores "b=c" under A. "A=" is accepted and stores "",
    // which get then returns without falling back to getenv.
    if (eq == 0 || eq == std::string_view::npos) return false;
    std::string_view name = s.substr(0, eq);
    if (name.find('\0') != std::string_view::npos) return false;
    auto& m = env().values;
    auto it = m.find(name);
    if (it == m.end()) it = m.emplace(std::string(name), std::string()).first;
    wipe(it->second);
    it->second.assign(s.substr(eq + 1));
    return true;
}

std::string get(std::string_view name) {
    auto& m = env().values;
    if (auto it = m.find(name); it != m.end()) return it->second;
    std::string n(name);
    const char* v = std::getenv(n.c_str());
    return v ? std::string(v) : std::string();
}

void wipe_all() noexcept { env().clear(); }

}  // namespace stv::env
