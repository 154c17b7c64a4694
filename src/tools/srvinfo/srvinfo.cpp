// Server parameter reader: the configuration file of the database server is
// lines of "<name> <value> [anything]"; lines starting with '#' or white
// space are skipped. Lines are read whole, so the tail of a long comment
// never becomes a record of its own.
#include "tools/srvinfo/srvinfo.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/os/env.h"
#include "foundation/os/msg.h"
#include "foundation/os/utf8file.h"

namespace {

// Holds one open configuration file and its parsed records in a single process-wide state that the
// functions below share. Opening settles the path, reading turns lines into records, and printing
// searches those records alone, so the order is open, read, print. Closing releases the file but
// keeps the records, which the next successful read replaces.
struct SrvinfoState {
    FILE* file = nullptr;
    std::vector<SrvinfoRecord> records;
    srvinfo::Hostname_t hostname = nullptr;
    void reset_for_tests() {
        if (file != nullptr) std::fclose(file);
        *this = SrvinfoState{};
    }
};

SrvinfoState g;

constexpr char kWhite[] = " \t\r\n\v\f";

// strchr also matches the terminating zero, so '\0' is ruled out first; otherwise the end of a
// string would count as white space.
bool is_white(char c) { return c != '\0' && std::strchr(kWhite, c) != nullptr; }

// The buffer starts zeroed and its last byte is held back from the call, so the name stays
// terminated even when it is cut. "db1.local" gives "db1"; a failed look-up gives an empty name.
std::string host_name() {
    char buf[HOST_NAME_MAX + 2] = {};
    const int rc = g.hostname ? g.hostname(buf, sizeof buf - 1) : gethostname(buf, sizeof buf - 1);
    if (rc != 0) return "";
    std::string name = buf;
    return name.substr(0, name.find('.'));
}

FILE* open_at(const std::string& path) { return utf8_fopen(path.c_str(), "r"); }

void parse_line(const std::string& line) {
    if (line.empty() || line[0] == '#' || is_white(line[0])) return;
    const char* p = line.c_str();
    const std::size_t name_len = std::strcspn(p, kWhite);
    SrvinfoRecord rec{std::string(p, name_len), ""};
    p += name_len;
    p += std::strspn(p, kWhite);
    // A '#' right after the gap starts a comment: "PORT # main" gets an empty value, while "PORT
    // 15#2 x" gets "15#2".
    if (*p != '#') rec.value.assign(p, std::strcspn(p, kWhite));
    g.records.push_back(std::move(rec));
}

}  // namespace

int srvinfo_open_config(const char* dir, const char* config) {
    srvinfo_close_config();
    std::string name = config != nullptr ? config : "";
    bool from_host = false;
    if (name.empty()) {
        Msg_Print(MSG_DEBUG, "2nd argument is null, use TWCONFIG environment\n");
        const char* env = Env_Get("TWCONFIG");
        if (env != nullptr) name = env;
    }
    if (name.empty()) {
        Msg_Print(MSG_DEBUG, "TWCONFIG not set, use hostname\n");
        name = host_name();
        from_host = true;
    }
    const std::string path = std::string(dir) + "/etc/" + name;
    g.file = open_at(path);
    // Only a name taken from the host falls back; one given by the caller or by TWCONFIG must open
    // as it stands.
    if (g.file == nullptr && from_host) g.file = open_at(std::string(dir) + "/etc/twconfig");
    if (g.file == nullptr) {
        Msg_Print(MSG_ERROR, "Error opening file %s\n", path.c_str());
        return 0;
    }
    return 1;
}

int srvinfo_read_config() {
    if (g.file == nullptr) return 0;
    g.records.clear();
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t n;
    // getline reuses and grows one buffer across the calls, so it is freed once, after the loop.
    // The last line may lack its '\n', hence the test before stripping.
    while ((n = getline(&line, &cap, g.file)) >= 0) {
        std::string s(line, static_cast<std::size_t>(n));
        if (!s.empty() && s.back() == '\n') s.pop_back();
        parse_line(s);
    }
    std::free(line);
    return 1;
}

int srvinfo_print_param(const char* name) {
    for (const SrvinfoRecord& r : g.records) {
        if (r.name == name) {
            std::fprintf(stdout, "%s\n", r.value.c_str());
            std::fflush(stdout);
            return 1;
        }
    }
    return 0;
}

void srvinfo_close_config() {
    if (g.file != nullptr) std::fclose(g.file);
    // Null marks the file as closed, so closing again, as each open does first, has no effect.
    g.file = nullptr;
}

const std::vector<SrvinfoRecord>& srvinfo_records() { return g.records; }

void srvinfo::set_hostname_hook(Hostname_t hook) { g.hostname = hook; }

void srvinfo::reset_for_tests() { g.reset_for_tests(); }
