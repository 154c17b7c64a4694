// The router client over crfc_call. The router's address is the first word
// of etc/_router.adr under the product home; registration, queries and the
// router's other calls are typed calls with wait 0. Result areas are
// process-wide and valid until the next call of the same kind.
#define VRX_MODULE_PATH "src/rfc/pelrfc"
#include "rfc/crfc/pelrfc.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/os/env.h"
#include "foundation/os/utf8file.h"
#include "foundation/value/dval.h"
#include "rfc/crfc/crfc.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_conn.h"

namespace {

// Shared by the stored address and the read buffer: 255 bytes of text and the terminator, so the
// copy between them needs no further check.
constexpr size_t kAddrRoom = 256;

// Holds what the calls below hand out as pointers, so changing a member here ends the pointers
// given out from it.
struct PelrfcState {
    // An empty string means no address is known. known_router then tries the file again, so a
    // failed first read is not remembered.
    char router[kAddrRoom] = {};
    // Set by pelrfc_init after the router accepted the registration; pelrfc_router_register
    // neither reads nor sets it.
    bool registered = false;
    // query_all's result: texts, pairs, registrations.
    std::vector<std::string> texts;
    // Three layers point at each other: result into regs, regs into pairs, and pairs into texts.
    // Changing an inner layer leaves the outer ones dangling.
    std::vector<std::vector<RouterAttr>> pairs;
    std::vector<std::vector<RouterAttr*>> regs;
    std::vector<RouterAttr**> result;
    // Shared by pelrfc_locate and pelrfc_attributes, so a successful call of one ends the list
    // returned by the other.
    std::vector<std::string> list_texts;
    std::vector<char*> list;
    std::string help_url, host_ip;
};

PelrfcState& ps() {
    static PelrfcState s;
    return s;
}

// name, value, ... for the router: the further pairs, then process, user
// and pid when set.
std::vector<const char*> pair_list(const PelrfcProcInfo* info) {
    // Holds borrowed pointers, so the descriptor must outlive the call. One further pair host=a
    // with process p gives host, a, process, p, nil.
    std::vector<const char*> v;
    if (info != nullptr) {
        for (const RouterAttr* const* a = info->attrs; a != nullptr && *a != nullptr; ++a) {
            v.push_back((*a)->name);
            v.push_back((*a)->value);
        }
        if (info->process != nullptr) v.insert(v.end(), {"process", info->process});
        if (info->user != nullptr) v.insert(v.end(), {"user", info->user});
        if (info->pid != nullptr) v.insert(v.end(), {"pid", info->pid});
    }
    // Added even for a nil descriptor, so the result has at least one entry and its data can be
    // passed on as an empty list.
    v.push_back(nullptr);
    return v;
}

const char* known_router() {
    // The outcome is read from the stored address and not from the return value, which is an empty
    // literal on failure.
    if (ps().router[0] == '\0') pelrfc_read_router_addr();
    return ps().router[0] != '\0' ? ps().router : nullptr;
}

int connect_router(const char* router) {
    if (Rfc_connected(router)) return 1;
    return Rfc_connect(router, nullptr, nullptr);
}

int register_new(const char* router, const PelrfcProcInfo* info) {
    const std::vector<const char*> pairs = pair_list(info);
    // Success needs both a completed call and a true answer from the router; ok starts at 0 so
    // that no answer counts as a refusal.
    int32_t ok = 0;
    const crfc_arg args[] = {crfc_arg::string_list(pairs.data()),
                             crfc_arg::string(Rfc_self_addr())};
    return crfc_call(router, crfc_result::integer(BT_BOOLEAN, &ok), "router", "register_new", args,
                     0) &&
           ok != 0;
}

// A list result copied into the shared list area.
char** keep_list(char** items, int32_t n) {
    PelrfcState& s = ps();
    s.list_texts.assign(items, items + n);
    s.list.clear();
    // Pointers are taken after list_texts is complete, because growing it could move the strings
    // and leave earlier pointers dangling.
    for (std::string& t : s.list_texts) s.list.push_back(t.data());
    s.list.push_back(nullptr);
    return s.list.data();
}

// Gives nil when there is no address, RFC does not start or the call fails, and the earlier list
// then stays as it was. An empty answer gives a list holding just the closing nil.
char** list_call(const char* function, std::span<const crfc_arg> args) {
    const char* router = known_router();
    if (router == nullptr || !crfc_rfc_init()) return nullptr;
    char** items = nullptr;
    int32_t n = 0;
    if (!crfc_call(router, crfc_result::string_list(&items, &n), "router", function, args, 0)) {
        return nullptr;
    }
    return keep_list(items, n);
}

// Returns 0 for a missing address, a failed call and a router's "no" alike, so a caller cannot
// tell them apart.
int bool_call(const char* function, std::span<const crfc_arg> args) {
    const char* router = known_router();
    if (router == nullptr || !crfc_rfc_init()) return 0;
    int32_t ok = 0;
    return crfc_call(router, crfc_result::integer(BT_BOOLEAN, &ok), "router", function, args, 0) &&
           ok != 0;
}

}  // namespace

const char* pelrfc_read_router_addr() {
    PelrfcState& s = ps();
    const char* home = Env_Get("VRX_HOME");
    if (home == nullptr || *home == '\0') {
        std::fprintf(stderr, "Unknown VRX_HOME environment variable.\n");
        return "";
    }
    const std::string path = std::string(home) + "/etc/_router.adr";
    FILE* f = utf8_fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "Cannot open router address file: %s\n", path.c_str());
        return "";
    }
    char buf[kAddrRoom] = {};
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    // A read error clears the stored address, while a missing home or an unopened file returns
    // above and leaves the earlier address in place.
    if (failed) {
        s.router[0] = '\0';
        return "";
    }
    // Blank, tab, line feed or carriage return end the word (CRLF files).
    size_t len = 0;
    // Stopping at 255 leaves room for the terminator, and a longer word is cut there. "host:3000"
    // followed by CR LF gives 9; a file starting with a blank gives 0, an empty address.
    while (len < n && len < kAddrRoom - 1 && buf[len] != ' ' && buf[len] != '\t' &&
           buf[len] != '\n' && buf[len] != '\r' && buf[len] != '\0') {
        ++len;
    }
    std::memcpy(s.router, buf, len);
    // Ends the word explicitly, since the tail of a longer earlier address may still lie behind
    // it.
    s.router[len] = '\0';
    return s.router;
}

const char* pelrfc_router_addr() { return known_router(); }

int pelrfc_router_connected() {
    const char* router = known_router();
    return router != nullptr && Rfc_connected(router);
}

int pelrfc_router_disconnect() {
    const char* router = known_router();
    return router != nullptr && free_conn(router);
}

int pelrfc_init(const PelrfcProcInfo* info) {
    PelrfcState& s = ps();
    // After a successful registration the descriptor is no longer looked at, so other values in a
    // later call change nothing.
    if (s.registered) return 1;
    if (!crfc_rfc_init()) {
        std::fprintf(stderr, "Cannot initialize crfc lib !!\n");
        return 0;
    }
    pelrfc_read_router_addr();
    // Succeeds even without a router address, and registered stays false, so a later call with a
    // process name still registers.
    if (info == nullptr || info->process == nullptr) return 1;
    // The connection comes before the registration. A failure in either leaves registered false,
    // so the caller can try again.
    if (s.router[0] == '\0' || !connect_router(s.router)) return 0;
    if (!register_new(s.router, info)) return 0;
    s.registered = true;
    return 1;
}

int pelrfc_router_register(const PelrfcProcInfo* info) {
    const char* router = pelrfc_read_router_addr();
    if (*router == '\0' || !crfc_rfc_init()) return 0;
    if (!connect_router(router)) return 0;
    // Without a descriptor the call just makes sure of the connection.
    if (info == nullptr) return 1;
    return register_new(router, info);
}

int pelrfc_router_register_unconnected(const PelrfcProcInfo* info) {
    const char* router = known_router();
    if (router == nullptr || !crfc_rfc_init()) return 0;
    return register_new(router, info);
}

RouterAttr*** pelrfc_query_all(const PelrfcProcInfo* info) {
    PelrfcState& s = ps();
    // Kept in a named local because args points into it until crfc_call returns.
    const std::vector<const char*> pairs = pair_list(info);
    const crfc_arg args[] = {crfc_arg::string_list(pairs.data())};
    const char* router = known_router();
    if (router == nullptr || !crfc_rfc_init()) return nullptr;
    char** items = nullptr;
    int32_t n = 0;
    if (!crfc_call(router, crfc_result::string_list(&items, &n), "router", "query_all_new", args,
                   0)) {
        return nullptr;
    }
    // Copied after the call succeeded, so a failed query leaves the previous result usable.
    s.texts.assign(items, items + n);
    // Split at "== next =="; a name without its value is left out.
    std::vector<std::vector<size_t>> groups(1);
    // Groups hold indexes into texts: a, 1, == next ==, b, 2 becomes {0, 1} and {3, 4}.
    for (size_t i = 0; i < s.texts.size(); ++i) {
        if (s.texts[i] == "== next ==") {
            groups.emplace_back();
        } else {
            groups.back().push_back(i);
        }
    }
    // An empty answer leaves one empty group, which would read as a registration without pairs;
    // dropping it gives an array with just the closing nil.
    if (groups.size() == 1 && groups[0].empty()) groups.clear();
    s.pairs.assign(groups.size(), {});
    s.regs.assign(groups.size(), {});
    s.result.clear();
    for (size_t g = 0; g < groups.size(); ++g) {
        const std::vector<size_t>& idx = groups[g];
        // Needs a name and a value in reach: with three texts the loop makes one pair and stops at
        // k = 2.
        for (size_t k = 0; k + 1 < idx.size(); k += 2) {
            s.pairs[g].push_back({s.texts[idx[k]].c_str(), s.texts[idx[k + 1]].c_str()});
        }
        // A second pass, because adding to pairs[g] can move its elements and void addresses
        // already taken.
        for (RouterAttr& a : s.pairs[g]) s.regs[g].push_back(&a);
        s.regs[g].push_back(nullptr);
        // Taken once the closing nil is in, as adding it could move the array. The outer vectors
        // got their full size beforehand and do not grow here.
        s.result.push_back(s.regs[g].data());
    }
    s.result.push_back(nullptr);
    return s.result.data();
}

char** pelrfc_locate(const PelrfcProcInfo* info) {
    const std::vector<const char*> pairs = pair_list(info);
    const crfc_arg args[] = {crfc_arg::string_list(pairs.data())};
    return list_call("locate_new", args);
}

char** pelrfc_attributes(const char* id) {
    const crfc_arg args[] = {crfc_arg::string(id)};
    return list_call("attributes_new", args);
}

int pelrfc_add_attrs(const PelrfcProcInfo* info) {
    const std::vector<const char*> pairs = pair_list(info);
    const crfc_arg args[] = {crfc_arg::string_list(pairs.data()),
                             crfc_arg::string(Rfc_self_addr())};
    return bool_call("add_new_attrs_new", args);
}

int pelrfc_delete_attrs(const char* const* names) {
    static const char* const none[] = {nullptr};
    // No names is sent as an empty list, so the router is still asked.
    const crfc_arg args[] = {crfc_arg::string_list(names != nullptr ? names : none),
                             crfc_arg::string(Rfc_self_addr())};
    return bool_call("delete_attrs", args);
}

const char* pelrfc_get_help_url() {
    const char* router = known_router();
    if (router == nullptr || !crfc_rfc_init()) return nullptr;
    char* url = nullptr;
    if (!crfc_call(router, crfc_result::string(&url), "router", "get_help_url", {}, 0)) {
        return nullptr;
    }
    ps().help_url = url;
    return ps().help_url.c_str();
}

int pelrfc_verify_trusted_client_token(const char* first, const char* second, const char* token) {
    static constexpr char kPrefix[] = "TrustedClient:";
    // Compares the 14 characters of the prefix without its terminator. Other tokens and nil are
    // answered with 0 without contacting the router.
    if (token == nullptr || std::strncmp(token, kPrefix, sizeof kPrefix - 1) != 0) return 0;
    const crfc_arg args[] = {crfc_arg::string(first), crfc_arg::string(second),
                             crfc_arg::string(token)};
    return bool_call("verify_trusted_client_token", args);
}

int pelrfc_wait_router(int seconds) {
    const char* router = known_router();
    if (router == nullptr) return 0;
    const int32_t start = rfc_now();
    while (Rfc_connected(router)) {
        // With 0 the loop goes on while Rfc_wait reports input and ends at the first wait that
        // reports none.
        if (!Rfc_wait(RFC_ANY_INPUT, 0, seconds) && seconds <= 0) break;
        if (seconds == -1) break;
        // Time is checked between waits and must exceed the limit: with 5 seconds the loop stops
        // once the difference reaches 6.
        if (seconds > 0 && rfc_now() - start > seconds) break;
    }
    return Rfc_connected(router);
}

const char* pelrfc_host_ip() {
    ps().host_ip = Rfc_hostaddr_from_name(Rfc_host_name());
    return ps().host_ip.c_str();
}

const char* pelrfc_self_addr() { return Rfc_self_addr(); }
int pelrfc_get_dump() { return Rfc_get_dump(); }
void pelrfc_set_dump(int on) { Rfc_set_dump(on); }

// Replacing the state ends every pointer handed out from it; connections to the router are not
// touched.
void pelrfc_reset_for_tests() { ps() = PelrfcState(); }
