// This computer's names for the Windows-facing layers (see ntsys.h). The
// computer name is derived from gethostname() so that it is stable and needs
// no configuration; 15 characters is what the callers' buffers expect.
#include "ntsupport/ntsys.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr std::size_t kComputerNameMax = 15;

bool host_name(std::string* out) {
    char buf[HOST_NAME_MAX + 1];
    if (gethostname(buf, sizeof buf) != 0) return false;
    // POSIX leaves open whether a name that was cut to fit gets its terminator, so one is set
    // here.
    buf[sizeof buf - 1] = '\0';
    *out = buf;
    return true;
}

// "build7.example.org" gives "build7"; a name without a dot comes back whole.
std::string short_of(const std::string& host) {
    auto dot = host.find('.');
    return dot == std::string::npos ? host : host.substr(0, dot);
}

// The terminator counts, so a 15-character name needs a size of 16. On failure buf is left
// untouched.
int copy_out(const std::string& s, char* buf, std::size_t size) {
    if (buf == nullptr) {
        errno = EINVAL;
        return 0;
    }
    if (s.size() + 1 > size) {
        errno = ERANGE;
        return 0;
    }
    std::memcpy(buf, s.c_str(), s.size() + 1);
    return 1;
}

// Independent of the locale: a byte outside 'A' to 'Z' is returned as it is.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ntsys_computer_name() {
    std::string host;
    if (!host_name(&host)) return {};
    std::string s = short_of(host);
    // The cut comes after the domain is dropped: "averylonghostname.example.org" becomes
    // "averylonghostname" and then "averylonghostna".
    if (s.size() > kComputerNameMax) s.resize(kComputerNameMax);
    return s;
}

std::string ntsys_host_name() {
    std::string host;
    if (!host_name(&host)) return {};
    return host;
}

int ntsys_GetComputerName(char* buf, std::size_t size) {
    std::string host;
    // errno is then the one gethostname left.
    if (!host_name(&host)) return 0;
    std::string s = short_of(host);
    if (s.size() > kComputerNameMax) s.resize(kComputerNameMax);
    return copy_out(s, buf, size);
}

int ntsys_GetHostName(char* buf, std::size_t size) {
    std::string host;
    if (!host_name(&host)) return 0;
    return copy_out(host, buf, size);
}

bool ntsys_equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Up to three spellings match: the full host name, its part before the dot, and that part cut to
// 15 characters. The uncut short form matters only for names longer than 15. If the host name
// cannot be read, no name matches.
bool ntsys_names_this_computer(std::string_view name) {
    if (name.empty()) return false;
    std::string host;
    if (!host_name(&host)) return false;
    std::string shrt = short_of(host);
    std::string comp = shrt.size() > kComputerNameMax ? shrt.substr(0, kComputerNameMax) : shrt;
    return ntsys_equal_nocase(name, host) || ntsys_equal_nocase(name, shrt) ||
           ntsys_equal_nocase(name, comp);
}
