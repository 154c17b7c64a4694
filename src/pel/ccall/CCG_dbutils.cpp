// The dbutils module: the router posts that name a database's server, and
// the default server.
#include "pel/ccall/CCG_dbutils.h"

#include <vector>

#include "rfc/services/dbutils.h"

namespace dbutils {
namespace {
std::vector<char> g_default;
}  // namespace

const char* getServer(const char* path) {
    const char* post = dbutils_GetServerPost(path);
    return post != nullptr ? post : "";
}
int setServer(const char* path, const char* value) { return dbutils_SetServerPost(path, value); }
int removeServer(const char* path) { return dbutils_RemoveServerPost(path); }
// Asks for the length first, then for the text in a buffer of that size.
const char* getDefaultServer() {
    const int len = dbutils_GetDefaultServer(nullptr, 0);
    if (len < 1) return "";
    g_default.assign(static_cast<size_t>(len) + 1, '\0');
    if (dbutils_GetDefaultServer(g_default.data(), g_default.size()) != 0) return "";
    return g_default.data();
}
}  // namespace dbutils

#define BROW(name) CCROW("dbutils", name, &dbutils::name)
const CCALL_ENTRY ccg_dbutils_rows[] = {
    BROW(getServer), BROW(setServer), BROW(removeServer), BROW(getDefaultServer), CCROW_END,
};
