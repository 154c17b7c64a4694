// Reading the proxy settings: the first line of etc/fw.cfg holds a SOCKS
// marker followed by ip:port[:user[:password]]. Values that the proxy
// exchange could not carry (a port beyond 16 bits, a user or password
// beyond its one length byte) are refused rather than cut. The password
// never reaches a trace and is wiped when replaced.
#define VRX_MODULE_PATH "src/rfc/rfc_fw"
#include "rfc/rfc/rfc_fw.h"

#include <string.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/utf8file.h"
#include "foundation/prod/prod.h"

namespace {

// Turns the first line of fw.cfg into the layer's proxy settings. rfc_init_firewall clears the
// settings in the shared state, reads the line and hands it to rfc_fw_parse_line, which touches no
// state and reports a status, the values and where the password stands. Only the status
// RFC_FW_PROXY leads to the settings being stored; any other outcome leaves them cleared, so the
// layer goes on without a proxy. The raw line and the parsed copy of the password are zeroed once
// they have been used.
constexpr size_t kLineMax = 1023;
constexpr size_t kFieldMax = 512;
constexpr size_t kCredMax = 255;

struct Marker {
    const char* text;
    int kind;
};
// The first entry of this table found in the line wins, not the marker that stands first in the
// line. Matching is by exact case, so "Socks5:" is no marker.
constexpr Marker kMarkers[] = {{"SOCKS5:", 3}, {"socks5:", 3}, {"SOCKS4:", 2},
                               {"socks4:", 2}, {"SOCKS:", 1},  {"socks:", 1}};

// Cuts the text up to the next ':' off *rest. Without a ':' it takes all that is left and leaves
// *rest empty, so further calls give empty fields: "h:1080" yields "h", "1080", "" and "", which
// is how a missing user and password come out empty.
std::string_view next_field(std::string_view* rest) {
    const size_t c = rest->find(':');
    const std::string_view f = rest->substr(0, c);
    if (c == std::string_view::npos) {
        rest->remove_prefix(rest->size());
    } else {
        rest->remove_prefix(c + 1);
    }
    return f;
}

// clear() alone only sets the length to zero and leaves the characters in memory, so they are
// overwritten first, with a call the compiler may not drop.
void wipe(std::string* s) {
    if (!s->empty()) explicit_bzero(s->data(), s->size());
    s->clear();
}

}  // namespace

void rfc_fw_parse_line(std::string_view line, RfcFwLine* out) {
    *out = RfcFwLine();
    // This check comes before any search, so a line that was cut off while reading is refused and
    // not parsed as if it were whole.
    if (line.size() > kLineMax) {
        out->status = RFC_FW_REFUSED;
        out->why = "its first line is longer than 1023 characters";
        return;
    }
    size_t at = std::string_view::npos;
    for (const Marker& m : kMarkers) {
        at = line.find(m.text);
        if (at != std::string_view::npos) {
            out->marker_kind = m.kind;
            at += std::strlen(m.text);
            break;
        }
    }
    if (at == std::string_view::npos) return;
    std::string_view rest = line.substr(at);
    // The marker's own ':' is already behind rest, so this asks for the one between address and
    // port: "SOCKS5:h" ends here.
    if (rest.find(':') == std::string_view::npos) {
        out->status = RFC_FW_NO_COLON;
        return;
    }
    const std::string_view ip = next_field(&rest);
    const std::string_view port = next_field(&rest);
    const std::string_view user = next_field(&rest);
    // rest is always the tail of line, so the difference in size is the offset of the password.
    // For "socks5:h:1080:u:pw" that is 18 - 2 = 16. It is recorded before the checks below, so
    // that the caller can mask the password of a line they refuse.
    const size_t pw_at = line.size() - rest.size();
    const std::string_view password = next_field(&rest);
    out->password_at = pw_at;
    out->password_len = password.size();
    // Set ahead of the checks, so each early return below only has to supply its reason; the
    // status changes once all of them have passed.
    out->status = RFC_FW_REFUSED;
    if (ip.empty() || ip.size() > kFieldMax) {
        out->why = "the proxy address is empty or longer than 512 characters";
        return;
    }
    int p = 0;
    // The limit of five digits keeps p at 99999 or less, so it cannot overflow. Once digits is
    // false it stays so and p stops growing. "70000" passes as digits and is then refused by the
    // range check.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
        if (c < '0' || c > '9') digits = false;
        if (digits) p = p * 10 + (c - '0');
    }
    if (!digits || p < 1 || p > 65535) {
        out->why = "the proxy port is not a number from 1 to 65535";
        return;
    }
    if (user.size() > kCredMax) {
        out->why = "the proxy user id is longer than 255 bytes";
        return;
    }
    if (password.size() > kCredMax) {
        out->why = "the proxy password is longer than 255 bytes";
        return;
    }
    out->status = RFC_FW_PROXY;
    out->proxy.kind = out->marker_kind;
    out->proxy.ip.assign(ip);
    out->proxy.port = p;
    out->proxy.user.assign(user);
    // string_view::copy writes no terminator, hence the next line. With 255 bytes allowed, the
    // array has to hold 256.
    password.copy(out->proxy.password, password.size());
    out->proxy.password[password.size()] = '\0';
}

int rfc_init_firewall() {
    RfcState& st = rfc_state();
    // The old password is zeroed and the settings reset before anything can return, so a second
    // start-up without a usable file does not keep the earlier proxy.
    explicit_bzero(st.proxy.password, sizeof st.proxy.password);
    st.proxy = RfcProxy();
    rfc_trace("initializing Firewall\n");
    const char* home = prod_GetHome();
    std::string path;
    // Without a product home the path stays empty, nothing is opened, and the function leaves
    // through the same branch as for a missing file.
    if (home != nullptr && *home != '\0') {
        const std::string etc = Path_AddName(home, "etc");
        path = Path_AddName(etc.c_str(), "fw.cfg");
    }
    rfc_trace("attempting to open %s\n", path.c_str());
    FILE* f = path.empty() ? nullptr : utf8_fopen(path.c_str(), "r");
    std::string line;
    bool got = false;
    struct stat sb {};
    bool newline = false;
    if (f != nullptr) {
        // Enough to tell a line that is too long; the rest is not read.
        int c;
        // Up to 1025 characters are kept. A line of 1023 characters plus a carriage return makes
        // 1024, still reaches its line feed and is back at 1023 after the trim below; one
        // character more stays over the limit.
        while (line.size() < kLineMax + 2 && (c = std::getc(f)) != EOF) {
            if (c == '\n') {
                newline = true;
                break;
            }
            line.push_back(static_cast<char>(c));
        }
        // An empty first line ended by a line feed counts as read and later parses as having no
        // marker; only a file that gives no character at all is treated like a missing one.
        got = newline || !line.empty();
        // The mode is taken from the open file, so it belongs to the very file that was read. If
        // that fails, mode 0 keeps the warning about readers silent.
        if (fstat(fileno(f), &sb) != 0) sb.st_mode = 0;
        std::fclose(f);
    }
    if (!got) {
        rfc_trace("apparently opening %s failed\n", path.c_str());
        rfc_trace("No %s, or it is empty, not using proxy\n", "fw.cfg");
        return 1;
    }
    // Text mode on the old platform dropped the carriage return.
    if (newline && !line.empty() && line.back() == '\r') line.pop_back();

    RfcFwLine parsed;
    rfc_fw_parse_line(line, &parsed);
    std::string shown = line;
    if (parsed.password_len > 0) shown.replace(parsed.password_at, parsed.password_len, "***");
    rfc_trace("opened %s and read '%s'\n", path.c_str(), shown.c_str());
    // parsed holds its own copies of address, user and password, so the line is no longer needed.
    wipe(&line);
    if (parsed.status == RFC_FW_NO_MARKER) {
        rfc_trace("rfc_init_firewall %s present but not socks4 or 5\n", "fw.cfg");
        rfc_trace("rfc_init_firewall firewall will not be used.\n");
        return 1;
    }
    if (parsed.status == RFC_FW_REFUSED) {
        Msg_Print(MSG_WARNING, "%s: %s; not using a proxy.\n", path.c_str(), parsed.why);
        return 1;
    }
    // The kind is traced before the missing ':' is dealt with, so the trace names the marker even
    // when no proxy results.
    if (parsed.marker_kind == 3) {
        rfc_trace("rfc_init_firewall SOCKS5 set\n");
    } else if (parsed.marker_kind == 2) {
        rfc_trace("rfc_init_firewall SOCKS4 set\n");
    } else {
        rfc_trace("rfc_init_firewall set, unspecified proxy type\n");
    }
    if (parsed.status == RFC_FW_NO_COLON) {
        rfc_trace("rfc_init_firewall missed \":\" separating IP address\n");
        return 1;
    }
    rfc_trace("rfc_init_firewall proxy ip <%s>\n", parsed.proxy.ip.c_str());
    rfc_trace("rfc_init_firewall proxy id <%s>\n", parsed.proxy.user.c_str());
    rfc_trace("rfc_init_firewall proxy port <%d>\n", parsed.proxy.port);
    // Mode 0640 or 0644 brings the warning, 0600 does not. It is only a warning: the proxy is used
    // all the same.
    if (parsed.proxy.password[0] != '\0' && (sb.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        Msg_Print(MSG_WARNING,
                  "%s holds a proxy password and can be read by group or others; make it "
                  "readable by its owner only.\n",
                  path.c_str());
    }
    st.proxy = parsed.proxy;
    explicit_bzero(parsed.proxy.password, sizeof parsed.proxy.password);
    return 1;
}
