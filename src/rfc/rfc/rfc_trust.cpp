// The trust file and the trust rule. A file that someone other than its
// owner (this user or root) could have written is not read at all: it would
// let them grant privileges. 0.0.0.0/0 trusts every TCP peer, the old
// behaviour, for sites that need it.
#define VRX_MODULE_PATH "src/rfc/rfc_trust"
#include "rfc/rfc/rfc_trust.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/utf8file.h"
#include "foundation/prod/prod.h"
#include "rfc/rfc/rfc_addr.h"

namespace {

// Longest line kept. The reader goes on to the newline of a longer line without storing more, so
// the next line still starts in the right place. The warning texts below spell out 255 and 1024,
// so change them together with these constants.
constexpr size_t kLineMax = 255;
constexpr size_t kEntriesMax = 1024;
constexpr uint32_t kLoopback = 0x7F000001u;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Returns a view into the caller's bytes, without a copy. Counting '\r' as blank lets files with
// CRLF line ends parse like the others.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Four groups of 1-3 digits, each at most 255.
bool parse_ipv4(std::string_view t, uint32_t* out) {
    uint32_t ip = 0;
    for (int g = 0; g < 4; ++g) {
        // The scan takes up to four digits so that a fourth one is seen and refused by n > 3; v
        // stays at 9999 or less and cannot overflow.
        size_t n = 0;
        uint32_t v = 0;
        while (n < t.size() && n < 4 && t[n] >= '0' && t[n] <= '9') v = v * 10 + (t[n++] - '0');
        if (n == 0 || n > 3 || v > 255) return false;
        ip = (ip << 8) | v;
        t.remove_prefix(n);
        if (g < 3) {
            if (t.empty() || t.front() != '.') return false;
            t.remove_prefix(1);
        }
    }
    // Trailing text refuses the whole address, and *out is written on success only.
    if (!t.empty()) return false;
    *out = ip;
    return true;
}

}  // namespace

int rfc_trust_parse_line(std::string_view line, RfcNet* out) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return 0;
    const size_t slash = line.find('/');
    uint32_t ip = 0;
    // Without a slash, find gives npos and substr takes the whole line. Blanks next to the slash
    // are refused, since only the ends of the line were trimmed.
    if (!parse_ipv4(line.substr(0, slash), &ip)) return -1;
    int bits = 32;
    if (slash != std::string_view::npos) {
        const std::string_view b = line.substr(slash + 1);
        if (b.empty() || b.size() > 2) return -1;
        bits = 0;
        for (char c : b) {
            if (c < '0' || c > '9') return -1;
            bits = bits * 10 + (c - '0');
        }
        if (bits > 32) return -1;
    }
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its zero mask separately. For /24 the
    // shift is 8 and the mask 0xFFFFFF00.
    const uint32_t mask = bits == 0 ? 0u : ~0u << (32 - bits);
    out->net = ip & mask;
    out->mask = mask;
    return 1;
}

// Rebuilds both lists from nothing. The interface addresses come first, so they stand even when
// the file is absent or refused; each early return below leaves the network list empty.
void rfc_load_trust() {
    RfcState& st = rfc_state();
    st.trusted.clear();
    st.own_ifaddrs.clear();
    std::vector<std::string> ifs;
    int err = 0;
    if (rfc_resolver().if_addrs(&ifs, &err)) {
        for (const auto& text : ifs) {
            uint32_t ip = 0;
            if (parse_ipv4(text, &ip)) st.own_ifaddrs.push_back(ip);
        }
    }
    const char* home = prod_GetHome();
    if (home == nullptr || *home == '\0') return;
    const std::string etc = Path_AddName(home, "etc");
    const std::string path = Path_AddName(etc.c_str(), "rfc_trust.cfg");
    FILE* f = utf8_fopen(path.c_str(), "r");
    if (f == nullptr) {
        // A missing file is the normal case and stays silent.
        if (errno != ENOENT) {
            Msg_Print(MSG_WARNING, "%s cannot be read (%s); no networks are trusted.\n",
                      path.c_str(), std::strerror(errno));
        }
        return;
    }
    struct stat sb {};
    // The check is made on the open stream, not on the path, so the file examined is the one that
    // is read.
    if (fstat(fileno(f), &sb) != 0 || (sb.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        (sb.st_uid != geteuid() && sb.st_uid != 0)) {
        std::fclose(f);
        Msg_Print(MSG_WARNING,
                  "%s is ignored: it can be written by others or is owned by neither this user "
                  "nor root.\n",
                  path.c_str());
        return;
    }
    std::string line;
    int number = 0;
    bool too_long = false, eof = false;
    while (!eof) {
        line.clear();
        too_long = false;
        int c;
        while (true) {
            c = std::getc(f);
            if (c == EOF) {
                eof = true;
                break;
            }
            if (c == '\n') break;
            if (line.size() < kLineMax) {
                line.push_back(static_cast<char>(c));
            } else {
                too_long = true;
            }
        }
        // The newline that ends the file leaves one empty read, which is no line. A last line
        // without a newline has text in it and is still parsed.
        if (eof && line.empty() && !too_long) break;
        ++number;
        if (too_long) {
            Msg_Print(MSG_WARNING, "%s, line %d is longer than 255 bytes and is ignored.\n",
                      path.c_str(), number);
            continue;
        }
        RfcNet net;
        const int r = rfc_trust_parse_line(line, &net);
        if (r < 0) {
            Msg_Print(MSG_WARNING,
                      "%s, line %d ('%s') is not an IPv4 address or network and is ignored.\n",
                      path.c_str(), number, line.c_str());
            continue;
        }
        if (r == 0) continue;
        // Blank, comment and bad lines were passed over above and take no room; the 1025th valid
        // entry ends the reading.
        if (st.trusted.size() >= kEntriesMax) {
            Msg_Print(MSG_WARNING, "%s holds more than 1024 entries; line %d and after ignored.\n",
                      path.c_str(), number);
            break;
        }
        st.trusted.push_back(net);
    }
    std::fclose(f);
}

int rfc_claim_lists_peer(std::string_view claim, uint32_t ip) {
    RfcAddrParts parts;
    if (!rfc_split_addr(claim, &parts)) return 0;
    // Parts that are not dotted IPv4 addresses are passed over, and a claim that cannot be split
    // lists nobody.
    for (const std::string& text : parts.ips) {
        uint32_t listed = 0;
        if (parse_ipv4(text, &listed) && listed == ip) return 1;
    }
    return 0;
}

int rfc_sender_is_source(std::string_view sender, uint32_t ip, uint16_t port) {
    RfcAddrParts parts;
    if (!rfc_split_addr(sender, &parts) || parts.port != port) return 0;
    return rfc_claim_lists_peer(sender, ip);
}

void rfc_set_trust_seam(std::function<int(uint32_t ip, int datagram)> seam) {
    rfc_state().trust_seam = std::move(seam);
}

int rfc_datagram_accepted(uint32_t ip) { return ip == kLoopback ? 1 : 0; }

int rfc_peer_trusted(uint32_t ip, int datagram) {
    if (rfc_state().trust_seam) return rfc_state().trust_seam(ip, datagram);
    if (ip == kLoopback) return 1;
    if (datagram) return 0;
    const RfcState& st = rfc_state();
    for (uint32_t own : st.own_ifaddrs) {
        // Other 127/8 addresses stand for other hosts in tests.
        if (own == ip && (own >> 24) != 127) return 1;
    }
    for (const RfcNet& n : st.trusted) {
        if ((ip & n.mask) == n.net) return 1;
    }
    return 0;
}
