// Automount prefix removal for the paths the security-rule scanner reads.
// The result buffer grows with the path, so no path is ever cut.
#define VRX_MODULE_PATH "src/pel/automnt"
#include "foundation/util/automnt.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "foundation/base/main_thread.h"
#include "foundation/base/vrx_assert.h"

namespace {
automnt_state g_state;

}  // namespace

void automnt_state::reset_for_tests() { *this = automnt_state{}; }
automnt_state& automnt_globals() { return g_state; }

const char* automnt_strip(const char* path) {
    VRX_ASSERT_MAIN_THREAD();
    if (!g_state.loaded) {
        g_state.loaded = true;
        const char* v = std::getenv("AUTOMOUNT_FIX");
        g_state.prefix = v != nullptr ? v : "";
        if (!g_state.prefix.empty() && g_state.prefix.back() != '/') g_state.prefix += '/';
    }
    const std::string& pre = g_state.prefix;
    if (path == nullptr || pre.empty() || std::strncmp(path, pre.data(), pre.size()) != 0)
        return path;
    g_state.result.assign(path + pre.size() - 1);  // from the prefix's final '/'
    return g_state.result.c_str();
}
