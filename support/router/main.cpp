// router: a stand-in for the service that keeps registrations of running
// processes, posted messages and the help address. It serves module
// "router" over RFC through the native request handler; it writes its
// address to <home>/etc/_router.adr once it listens, and removes that file
// when SIGTERM or SIGINT ends it. Values and tokens never reach its output.
// --admin posts the product administrator's record at start, since a fresh
// installation has no other writer of it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/value/dval.h"
#include "foundation/value/interp_seam.h"
#include "foundation/wendal/wd_signal.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_native.h"
#include "rfc/services/prodadm.h"

namespace {

// The optional posts and tokens files are loaded into the global g, then functions registered
// under "router" answer requests out of it. Registrations live in memory only, keyed by process
// address, and on_event drops them when RFC reports that the process is gone. Posts also live in
// memory, but with --persist each change rewrites the whole posts file. Main loops in Rfc_wait
// until the signal handler sets g_stop, and then cleans up.
const char kUsage[] =
    "usage: router [--home DIR] [--port N] [--posts FILE [--persist]] [--tokens FILE]\n"
    "              [--help-url URL] [--admin USER]\n"
    "Serves the router's calls over RFC; DIR defaults to $VRX_HOME. Its address is\n"
    "written to DIR/etc/_router.adr once it listens. --admin posts the administrator\n"
    "record for USER (no domain, no password) at start.\n";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// persist is only accepted together with posts_file, so save_posts always has a target. adr_file
// and self are filled once RFC listens and are needed again at the end, to decide whether the
// address file is still this router's.
struct Router {
    std::string home, posts_file, tokens_file, help_url = "http://localhost:8080", admin;
    int port = 0;
    bool persist = false;
    std::map<std::string, Pairs> regs;  // address -> pairs
    std::map<std::string, std::string> posts;
    std::vector<std::string> tokens;
    std::string adr_file, self;
};

Router g;
// Kept apart from g so that the signal handler touches nothing but this flag; the main loop reads
// it between waits.
volatile bool g_stop = false;

void on_stop(int) { g_stop = true; }

// Turns the flat list name, value, name, value into pairs: {"a", "1", "b"} gives just ("a", "1").
// Order and repeated names are kept.
Pairs to_pairs(const std::vector<std::string>& flat) {
    Pairs p;
    // A name without its value is left out.
    for (size_t i = 0; i + 1 < flat.size(); i += 2) p.emplace_back(flat[i], flat[i + 1]);
    return p;
}

// Name and value must both be equal, and have may hold more than want. An empty want is held by
// everything, so locate_new with an empty list returns every registered address.
bool holds_all(const Pairs& have, const Pairs& want) {
    return std::all_of(want.begin(), want.end(), [&](const auto& w) {
        return std::find(have.begin(), have.end(), w) != have.end();
    });
}

// An existing name keeps its place and gets the new value; a new name goes to the end. If the name
// occurs twice, as register_new allows, only the first one changes.
void set_pair(Pairs* p, const std::string& name, const std::string& value) {
    for (auto& kv : *p) {
        if (kv.first == name) {
            kv.second = value;
            return;
        }
    }
    p->emplace_back(name, value);
}

// A file of secrets that others can read is refused.
bool private_file(const std::string& path) {
    struct stat sb {};
    if (stat(path.c_str(), &sb) != 0) {
        std::fprintf(stderr, "router: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // The mask covers all group and other permissions: 0600 gives 0 and passes, while 0640 leaves
    // 040 and is refused.
    if ((sb.st_mode & 077) != 0) {
        std::fprintf(stderr, "router: %s can be read by others (make it 0600)\n", path.c_str());
        return false;
    }
    return true;
}

// Undoes escape: a backslash and n become a newline, and a backslash before another character
// yields that character. A single backslash at the very end is kept as it is.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            ++i;
            out += s[i] == 'n' ? '\n' : s[i];
        } else {
            out += s[i];
        }
    }
    return out;
}

// Keeps a post on one line of the posts file, which is read line by line. The backslash has to be
// doubled as well, or a text holding a real backslash and n would come back as a newline.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Appends to lines without clearing it. Blank lines are dropped and a carriage return at the end
// is cut off. An empty file succeeds with nothing added; false means that the file could not be
// opened.
bool read_lines(const std::string& path, std::vector<std::string>* lines) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines->push_back(line);
    }
    return true;
}

// Temporary file beside the target, 0600, then rename.
bool write_file(const std::string& path, const std::string& text) {
    // In the target's own directory, so that the rename stays within one file system and readers
    // see either the old file or the new one.
    std::string tmp = path + ".XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0;
    size_t off = 0;
    // write may take only part of the text, so off moves on by what was written; a result of 0 or
    // less ends the loop as a failure.
    while (ok && off < text.size()) {
        const ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n <= 0) ok = false;
        off += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // close comes first in the expression so that the descriptor is released even when ok is
    // already false.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

// Does nothing without --persist, so callers need not check. A failed rewrite is reported on
// stderr and the posts in memory stay as they are.
void save_posts() {
    if (!g.persist) return;
    std::string text;
    for (const auto& [name, value] : g.posts) text += escape(name) + "=" + escape(value) + "\n";
    if (!write_file(g.posts_file, text)) {
        std::fprintf(stderr, "router: cannot rewrite the posts file %s\n", g.posts_file.c_str());
    }
}

// Addresses are compared by Rfc_addrs_equal and not as text, so the whole map is walked and more
// than one key can match. erase returns the next entry, which keeps the loop valid after a
// removal.
int on_event(void*, const char* address, const char* event) {
    if (std::strcmp(event, "lost") == 0 || std::strcmp(event, "dropped") == 0) {
        for (auto it = g.regs.begin(); it != g.regs.end();) {
            it = Rfc_addrs_equal(it->first.c_str(), address) ? g.regs.erase(it) : std::next(it);
        }
    }
    return 1;
}

void register_functions() {
    const auto reg = [](const char* f, interp_native_fn fn) {
        interp_register("router", f, std::move(fn));
    };
    reg("register_new", [](const interp_call_info& c) {
        // Argument 0 is the flat list and argument 1 the address. An earlier registration of that
        // address is replaced whole, whereas add_new_attrs_new merges into it.
        g.regs[rfc_arg_text(c, 1)] = to_pairs(rfc_arg_list(c, 0));
        return interp_set_int_result(c, BT_BOOLEAN, 1);
    });
    reg("locate_new", [](const interp_call_info& c) {
        const Pairs want = to_pairs(rfc_arg_list(c, 0));
        std::vector<std::string> out;
        for (const auto& [addr, pairs] : g.regs) {
            if (holds_all(pairs, want)) out.push_back(addr);
        }
        return rfc_set_list_result(c, out);
    });
    reg("attributes_new", [](const interp_call_info& c) {
        std::vector<std::string> out;
        // An unknown address gives an empty list, the same as one registered without pairs; find
        // is used so that asking does not create an entry.
        if (auto it = g.regs.find(rfc_arg_text(c, 0)); it != g.regs.end()) {
            for (const auto& [n, v] : it->second) out.insert(out.end(), {n, v});
        }
        return rfc_set_list_result(c, out);
    });
    reg("query_all_new", [](const interp_call_info& c) {
        const Pairs want = to_pairs(rfc_arg_list(c, 0));
        std::vector<std::string> out;
        for (const auto& [addr, pairs] : g.regs) {
            if (!holds_all(pairs, want)) continue;
            // The divider stands only between records. Each record adds at least its address, so a
            // non-empty out means one came before. Two matches give: pairs, "address", A, "== next
            // ==", pairs, "address", B.
            if (!out.empty()) out.push_back("== next ==");
            for (const auto& [n, v] : pairs) out.insert(out.end(), {n, v});
            out.insert(out.end(), {"address", addr});
        }
        return rfc_set_list_result(c, out);
    });
    reg("add_new_attrs_new", [](const interp_call_info& c) {
        // Indexing creates the entry when the address is unknown, so this call can also serve as a
        // first registration.
        Pairs& p = g.regs[rfc_arg_text(c, 1)];
        for (const auto& [n, v] : to_pairs(rfc_arg_list(c, 0))) set_pair(&p, n, v);
        return interp_set_int_result(c, BT_BOOLEAN, 1);
    });
    reg("delete_attrs", [](const interp_call_info& c) {
        // Unlike adding, this must not create an entry: an unknown address is answered with 0. For
        // a known one the answer is 1, even if none of the names was there.
        auto it = g.regs.find(rfc_arg_text(c, 1));
        if (it == g.regs.end()) return interp_set_int_result(c, BT_BOOLEAN, 0);
        for (const std::string& name : rfc_arg_list(c, 0)) {
            std::erase_if(it->second, [&](const auto& kv) { return kv.first == name; });
        }
        return interp_set_int_result(c, BT_BOOLEAN, 1);
    });
    // The flag of the post calls is not used.
    reg("post_message", [](const interp_call_info& c) {
        g.posts[rfc_arg_text(c, 0)] = rfc_arg_text(c, 1);
        save_posts();
        return interp_set_int_result(c, BT_BOOLEAN, 1);
    });
    reg("get_message", [](const interp_call_info& c) {
        auto it = g.posts.find(rfc_arg_text(c, 0));
        // None: an empty reply, so the caller's call fails.
        if (it == g.posts.end()) return 0;
        return interp_set_string_result(c, it->second.c_str());
    });
    reg("del_message", [](const interp_call_info& c) {
        const bool had = g.posts.erase(rfc_arg_text(c, 0)) != 0;
        // The file is rewritten only when something was really removed.
        if (had) save_posts();
        return interp_set_int_result(c, BT_BOOLEAN, had ? 1 : 0);
    });
    reg("get_help_url",
        [](const interp_call_info& c) { return interp_set_string_result(c, g.help_url.c_str()); });
    reg("verify_trusted_client_token", [](const interp_call_info& c) {
        // The token is the third argument. Without a tokens file the list is empty and every
        // answer is 0.
        const std::string token = rfc_arg_text(c, 2);
        const bool known = std::find(g.tokens.begin(), g.tokens.end(), token) != g.tokens.end();
        return interp_set_int_result(c, BT_BOOLEAN, known ? 1 : 0);
    });
}

// Both files are optional, but one that is named must pass private_file and be readable, or the
// start fails.
bool load_files() {
    if (!g.posts_file.empty()) {
        std::vector<std::string> lines;
        if (!private_file(g.posts_file) || !read_lines(g.posts_file, &lines)) return false;
        for (const std::string& l : lines) {
            // Split at the first "=" and unescaped afterwards, so "a=b=c" is the name "a" with the
            // value "b=c". Lines without "=" are skipped, and for a repeated name the last line
            // wins.
            const size_t eq = l.find('=');
            if (eq == std::string::npos) continue;
            g.posts[unescape(l.substr(0, eq))] = unescape(l.substr(eq + 1));
        }
    }
    if (!g.tokens_file.empty()) {
        if (!private_file(g.tokens_file) || !read_lines(g.tokens_file, &g.tokens)) return false;
    }
    return true;
}

int usage_error(const char* why) {
    std::fprintf(stderr, "router: %s\n%s", why, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last matches none of the branches below and ends
        // in the "unknown or incomplete" error.
        const bool has_value = i + 1 < argc;
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--persist") {
            g.persist = true;
        } else if (has_value && a == "--home") {
            g.home = argv[++i];
        } else if (has_value && a == "--port") {
            char* end = nullptr;
            const long p = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || p < 0 || p > 65535) return usage_error("bad port");
            g.port = static_cast<int>(p);
        } else if (has_value && a == "--posts") {
            g.posts_file = argv[++i];
        } else if (has_value && a == "--tokens") {
            g.tokens_file = argv[++i];
        } else if (has_value && a == "--help-url") {
            g.help_url = argv[++i];
        } else if (has_value && a == "--admin") {
            g.admin = argv[++i];
            if (g.admin.empty()) return usage_error("--admin needs a user name");
        } else {
            return usage_error(("unknown or incomplete option " + a).c_str());
        }
    }
    if (g.persist && g.posts_file.empty()) return usage_error("--persist needs --posts");
    if (g.home.empty()) {
        const char* h = std::getenv("VRX_HOME");
        if (h == nullptr || *h == '\0') return usage_error("no --home and no VRX_HOME");
        g.home = h;
    } else {
        // Exported so that code in this process which reads VRX_HOME finds the same directory as
        // g.home.
        setenv("VRX_HOME", g.home.c_str(), 1);
    }
    if (!load_files()) return 1;
    // Comes after load_files so that the record given here replaces one read from the posts file.
    if (!g.admin.empty()) {
        std::string value;
        if (!prodadm_AdminPostValue("", g.admin.c_str(), "", &value)) {
            return usage_error(
                ("--admin: '" + g.admin + "' is no user name the record can hold").c_str());
        }
        g.posts[PRODADM_ADMIN_POST] = value;
        save_posts();
    }

    // 15 is SIGTERM and 2 is SIGINT. Both are caught before the address file is written, so that a
    // stop from then on leaves through the loop and the file is removed.
    wendal_signal(15, on_stop);
    wendal_signal(2, on_stop);
    register_functions();
    Rfc_set_request_handler(rfc_native_request);
    if (!Rfc_init(g.port, 0, 64) || !Rfc_listen(0, on_event, nullptr)) {
        std::fprintf(stderr, "router: cannot start RFC\n");
        emi_flush(0);
        return 1;
    }
    g.self = Rfc_self_addr();
    g.adr_file = g.home + "/etc/_router.adr";
    // write_file leaves the mode at 0600, which suits the posts; the address has to be readable by
    // other users, hence the chmod. The etc directory must exist already, since the temporary file
    // is made in it.
    if (!write_file(g.adr_file, g.self + "\n") || chmod(g.adr_file.c_str(), 0644) != 0) {
        std::fprintf(stderr, "router: cannot write %s\n", g.adr_file.c_str());
        return 1;
    }
    while (!g_stop) {
        // A zero result does not end the router; only g_stop does.
        if (!Rfc_wait(nullptr, 0, 1)) emi_flush(0);
    }
    // Only our own address is taken away: a later router may have written its own.
    std::ifstream in(g.adr_file);
    std::string line;
    if (std::getline(in, line) && line == g.self) unlink(g.adr_file.c_str());
    Rfc_free_all_conns();
    return 0;
}
