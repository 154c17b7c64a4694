// The pure parts of the binding-site store: putting an owner's sites in
// list order from their next values, the end markers, and the descriptor
// normalisation of dbbs_set_descriptor.
#define VRX_MODULE_PATH "src/dbi/dbbs"
#include <cstring>
#include <string>
#include <unordered_map>

#include "db/dbi/dbad.h"
#include "db/dbi/dbbs_priv.h"
#include "foundation/os/string.h"

std::vector<BSID> dbbs_list_order(const std::vector<std::pair<BSID, int32_t>>& sites) {
    const size_t n = sites.size();
    std::unordered_map<BSID, size_t> index;
    index.reserve(n);
    for (size_t i = 0; i < n; ++i) index.emplace(sites[i].first, i);
    std::vector<bool> named(n, false);
    for (const auto& s : sites) {
        auto it = index.find(s.second);
        if (it != index.end()) named[it->second] = true;
    }
    std::vector<bool> taken(n, false);
    std::vector<BSID> out;
    out.reserve(n);
    // Each round starts at the first untaken head (any untaken site when a
    // cycle leaves none) and follows next until it leaves the list or meets
    // a taken site, so every id comes out exactly once.
    while (out.size() < n) {
        size_t start = n;
        for (size_t i = 0; i < n && start == n; ++i) {
            if (!taken[i] && !named[i]) start = i;
        }
        for (size_t i = 0; i < n && start == n; ++i) {
            if (!taken[i]) start = i;
        }
        size_t cur = start;
        while (cur < n && !taken[cur]) {
            taken[cur] = true;
            out.push_back(sites[cur].first);
            auto it = index.find(sites[cur].second);
            cur = it == index.end() ? n : it->second;
        }
    }
    return out;
}

int32_t dbbs_end_marker() {
    const int v = dbad_rand();
    return v == 0 ? -1 : -v;
}

bool dbbs_normalise_descriptor(std::string& descriptor) {
    char third[256];
    char head[256];
    const char* d = descriptor.c_str();
    if (!String_GetField(d, "/", 3, third, sizeof third)) return false;
    if (!String_GetFields(d, "/", 1, 2, head, sizeof head)) return false;
    // The rest after the third field (the version part of the pattern) is
    // kept as given.
    const size_t rest_at = std::strlen(head) + 1 + std::strlen(third);
    String_ApplyCaseMode(third);
    std::string out = head;
    out += '/';
    out += third;
    if (rest_at < descriptor.size()) out.append(descriptor, rest_at, std::string::npos);
    descriptor = std::move(out);
    return true;
}
