// The file-backed registry store (see regstore.h).
//
// Each call reads the machine's file whole under a shared flock, or, for a
// change, under an exclusive flock re-reads it, changes the tree in memory and
// writes a new file beside it that replaces the old one by rename. The lock
// is taken on a separate "<machine>.lock": a lock on the data file itself
// would be lost by the rename, and two writers could then both win and one
// update be lost. Handles name a key by machine and path only; nothing is
// cached between calls, so other processes' writes are always seen.
//
// Reading a file is one pass: names and plain text values stay views into
// the text read, and every key keeps an index of its values and subkeys by
// case-folded name, so a call costs one read of the file plus constant time
// per lookup, whatever the size of a key.
//
// File format (one item per line, blank lines between sections):
//   VRX Registry 1
//   [HKEY_LOCAL_MACHINE\Path\To\Key]
//   "Name"="text"          @="default value"      "N"=dword:0000001f
//   "B"=hex:01,ff          hex(2): expandable text  hex(7): string list
//   hex(1): text that holds control characters
// Names and text escape only '\\' and '"'. Anything else is a corrupt file.
//
// Divisions, in order: names (the case fold, paths, machines), the tree and
// its index, text form (writing, then reading), files and locks, the calls.
#include "registry/regstore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "ntsupport/ntsys.h"

struct regstore_key {
    bool sentinel = false;
    std::string machine;             // file id: "local" or the lower-cased name
    std::vector<std::string> comps;  // key path below the hive
    uint32_t access = 0;
};

regstore_key regstore_hklm_sentinel{true, "local", {}, KEY_ALL_ACCESS | REG_DELETE};

namespace {

constexpr std::string_view kHeader = "VRX Registry 1";
constexpr std::string_view kHive = "HKEY_LOCAL_MACHINE";
constexpr int kWriteFault = 29;

thread_local std::string g_detail;

// --- names -----------------------------------------------------------------

// The store's one case fold (ASCII A-Z only), for comparing and for the
// index. The platform sits below the foundation's shared one.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool eq_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Folds A-Z in eight bytes at once: marks the bytes from 'A' to 'Z' (high
// bit clear) and sets their 0x20 bit.
uint64_t fold8(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    uint64_t low7 = x & ~highs;
    uint64_t from_a = low7 + ones * (0x80 - 'A');
    uint64_t past_z = low7 + ones * (0x80 - 'Z' - 1);
    uint64_t upper = from_a & ~past_z & ~x & highs;
    return x | (upper >> 2);
}

// A hash of the folded name: names equal ignoring case hash alike.
uint32_t fold_hash(std::string_view s) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = (h ^ fold8(w)) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    if (i < s.size()) {
        uint64_t w = 0;
        std::memcpy(&w, s.data() + i, s.size() - i);
        h = (h ^ fold8(w)) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    h *= 0xc4ceb9fe1a85ec53ull;
    return static_cast<uint32_t>(h >> 32);
}

bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20) return true;
    return false;
}

// Splits a key path at '\'; a leading or trailing '\' is ignored. Empty
// components and control characters are refused. The parts point into `p`.
bool split_path(std::string_view p, std::vector<std::string_view>* out) {
    out->clear();
    while (!p.empty() && p.front() == '\\') p.remove_prefix(1);
    while (!p.empty() && p.back() == '\\') p.remove_suffix(1);
    if (p.empty()) return true;
    if (has_control(p)) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t bs = p.find('\\', start);
        std::string_view comp =
            p.substr(start, bs == std::string_view::npos ? p.size() - start : bs - start);
        if (comp.empty()) return false;
        out->push_back(comp);
        if (bs == std::string_view::npos) break;
        start = bs + 1;
    }
    return true;
}

bool split_path(const char* path, std::vector<std::string>* out) {
    std::vector<std::string_view> parts;
    if (!split_path(path ? std::string_view(path) : std::string_view(), &parts)) return false;
    out->assign(parts.begin(), parts.end());
    return true;
}

bool valid_machine_name(std::string_view m) {
    if (m.empty() || m.size() > 63) return false;
    auto alnum = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (!alnum(m[0])) return false;
    for (char c : m.substr(1))
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// The file id of a machine name, or 53.
int machine_id(const char* machine, std::string* id) {
    std::string_view m = machine ? std::string_view(machine) : std::string_view();
    if (m.size() >= 2 && m[0] == '\\' && m[1] == '\\') m.remove_prefix(2);
    if (m.empty() || m == "." || eq_nocase(m, "localhost") || ntsys_names_this_computer(m)) {
        *id = "local";
        return REGSTORE_OK;
    }
    if (!valid_machine_name(m)) return REGSTORE_NO_MACHINE;
    id->clear();
    for (char c : m) id->push_back(lower(c));
    return REGSTORE_OK;
}

std::string data_path(const std::string& id) { return regstore_dir() + "/" + id + ".reg"; }
std::string lock_path(const std::string& id) { return regstore_dir() + "/" + id + ".lock"; }

int errno_code(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
            return REGSTORE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return REGSTORE_DENIED;
        default:
            return kWriteFault;
    }
}

// --- the tree --------------------------------------------------------------

// Where each name sits in a key's list of values or subkeys, by folded
// hash: open addressing, at most half full.
class NameIndex {
  public:
    // The position of `name` (hash `h`) or -1; `name_at(pos)` gives the name
    // stored at a position.
    template <typename NameAt>
    long find(std::string_view name, uint32_t h, NameAt name_at) const {
        if (slots_.empty()) return -1;
        std::size_t mask = slots_.size() - 1;
        for (std::size_t s = h & mask;; s = (s + 1) & mask) {
            const Slot& e = slots_[s];
            if (e.pos == 0) return -1;
            if (e.hash == h && eq_nocase(name_at(e.pos - 1), name)) return e.pos - 1;
        }
    }
    void add(std::size_t pos, uint32_t h) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        place(Slot{h, static_cast<uint32_t>(pos + 1)});
        ++count_;
    }
    void clear() {
        slots_.clear();
        count_ = 0;
    }

  private:
    struct Slot {
        uint32_t hash = 0;
        uint32_t pos = 0;  // position + 1; 0 is an empty slot
    };
    void place(Slot e) {
        std::size_t mask = slots_.size() - 1;
        std::size_t s = e.hash & mask;
        while (slots_[s].pos != 0) s = (s + 1) & mask;
        slots_[s] = e;
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 8 : old.size() * 2, Slot{});
        for (const Slot& e : old)
            if (e.pos != 0) place(e);
    }
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

// Names and data are views: into the file's text or into the tree's own
// strings, which live as long as the tree.
struct Value {
    std::string_view name;
    std::string_view data;
    uint32_t type = REG_SZ;
    uint32_t hash = 0;
};

struct Node {
    std::string_view name;
    uint32_t hash = 0;
    std::vector<Value> values;
    std::vector<Node*> kids;
    NameIndex value_index;
    NameIndex kid_index;

    Node* kid(std::string_view n) const {
        long i = kid_index.find(n, fold_hash(n), [this](std::size_t p) { return kids[p]->name; });
        return i < 0 ? nullptr : kids[static_cast<std::size_t>(i)];
    }
    Value* value(std::string_view n, uint32_t h) {
        long i = value_index.find(n, h, [this](std::size_t p) { return values[p].name; });
        return i < 0 ? nullptr : &values[static_cast<std::size_t>(i)];
    }
    Value* value(std::string_view n) { return value(n, fold_hash(n)); }

    // Removes the value or subkey at `pos`; the index is built again.
    void erase_value(std::size_t pos) {
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(pos));
        value_index.clear();
        for (std::size_t i = 0; i < values.size(); ++i) value_index.add(i, values[i].hash);
    }
    void erase_kid(const Node* k) {
        for (std::size_t i = 0; i < kids.size(); ++i) {
            if (kids[i] == k) {
                kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        kid_index.clear();
        for (std::size_t i = 0; i < kids.size(); ++i) kid_index.add(i, kids[i]->hash);
    }
};

// One machine's keys. Not copied or moved: the nodes point into it.
struct Tree {
    std::string text;               // the file as read
    std::deque<std::string> owned;  // every other name and data
    std::deque<Node> nodes;
    Node root;

    Tree() = default;
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    std::string_view keep(std::string_view s) { return owned.emplace_back(s); }

    // `name` must live as long as the tree.
    Node* add_kid(Node& parent, std::string_view name) {
        Node& k = nodes.emplace_back();
        k.name = name;
        k.hash = fold_hash(name);
        parent.kid_index.add(parent.kids.size(), k.hash);
        parent.kids.push_back(&k);
        return &k;
    }

    // Creates what is missing; new names are copied unless they already live
    // as long as the tree.
    template <typename Path>
    Node* make_node(const Path& comps, bool* created, bool copy_names) {
        Node* n = &root;
        if (created) *created = false;
        for (const auto& c : comps) {
            Node* k = n->kid(c);
            if (k == nullptr) {
                k = add_kid(*n, copy_names ? keep(c) : std::string_view(c));
                if (created) *created = true;
            }
            n = k;
        }
        return n;
    }

    // A value set again keeps its place and its first spelling. Without
    // `copy`, `name` and `data` must live as long as the tree.
    void set_value(Node& n, std::string_view name, uint32_t type, std::string_view data,
                   bool copy) {
        uint32_t h = fold_hash(name);
        if (copy) data = keep(data);
        if (Value* v = n.value(name, h)) {
            v->type = type;
            v->data = data;
            return;
        }
        n.value_index.add(n.values.size(), h);
        n.values.push_back(Value{copy ? keep(name) : name, data, type, h});
    }
};

template <typename Path>
Node* find_node(Node& root, const Path& comps) {
    Node* n = &root;
    for (const auto& c : comps) {
        n = n->kid(c);
        if (n == nullptr) return nullptr;
    }
    return n;
}

// --- text form: writing ----------------------------------------------------

void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

void append_hex(std::string& out, std::string_view prefix, std::string_view data) {
    static const char* digits = "0123456789abcdef";
    out += prefix;
    for (std::size_t i = 0; i < data.size(); ++i) {
        auto b = static_cast<unsigned char>(data[i]);
        if (i) out.push_back(',');
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
}

void append_data(std::string& out, uint32_t type, std::string_view data) {
    switch (type) {
        case REG_SZ:
            if (has_control(data)) return append_hex(out, "hex(1):", data);
            return append_quoted(out, data);
        case REG_DWORD: {
            uint32_t v = 0;
            std::memcpy(&v, data.data(), data.size() < 4 ? data.size() : 4);
            static const char* digits = "0123456789abcdef";
            out += "dword:";
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(digits[(v >> sh) & 15]);
            return;
        }
        case REG_EXPAND_SZ:
            return append_hex(out, "hex(2):", data);
        case REG_MULTI_SZ:
            return append_hex(out, "hex(7):", data);
        default:
            return append_hex(out, "hex:", data);
    }
}

void format_node(const Node& n, std::string& path, std::string& out, bool print_self) {
    if (print_self) {
        out += "\n[";
        out += kHive;
        if (!path.empty()) {
            out += '\\';
            out += path;
        }
        out += "]\n";
        for (const auto& v : n.values) {
            if (v.name.empty())
                out += '@';
            else
                append_quoted(out, v.name);
            out += '=';
            append_data(out, v.type, v.data);
            out += '\n';
        }
    }
    for (const Node* k : n.kids) {
        std::size_t keep = path.size();
        if (!path.empty()) path += '\\';
        path += k->name;
        format_node(*k, path, out, true);
        path.resize(keep);
    }
}

std::string format_store(const Tree& t) {
    std::string out;
    out.reserve(t.text.size() + t.text.size() / 8 + 256);
    out += kHeader;
    out += '\n';
    std::string path;
    format_node(t.root, path, out, !t.root.values.empty());
    return out;
}

// --- text form: reading ----------------------------------------------------

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_hex(std::string_view s, std::string* out) {
    out->clear();
    if (s.empty()) return true;
    out->reserve(s.size() / 3 + 1);
    std::size_t i = 0;
    while (true) {
        if (i + 2 > s.size()) return false;
        int hi = hexval(s[i]), lo = hexval(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        if (i == s.size()) return true;
        if (s[i] != ',') return false;
        ++i;
    }
}

// Reads a quoted text at the start of s into *out: a view into s when it
// holds no escape, else a string of the tree. Returns the characters used, 0
// when it is not a well-formed quoted text or holds a control character.
std::size_t parse_quoted(std::string_view s, Tree& t, std::string_view* out) {
    if (s.empty() || s[0] != '"') return 0;
    std::size_t i = 1;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            *out = s.substr(1, i - 1);
            return i + 1;
        }
        if (c == '\\') break;
        if (static_cast<unsigned char>(c) < 0x20) return 0;
        ++i;
    }
    if (i >= s.size()) return 0;
    std::string text(s.substr(1, i - 1));
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            *out = t.keep(text);
            return i + 1;
        }
        if (static_cast<unsigned char>(c) < 0x20) return 0;
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return 0;
            c = s[++i];
        }
        text.push_back(c);
    }
    return 0;
}

bool parse_data(std::string_view s, Tree& t, uint32_t* type, std::string_view* data) {
    auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
    if (starts("\"")) {
        *type = REG_SZ;
        return parse_quoted(s, t, data) == s.size();
    }
    if (starts("dword:")) {
        std::string_view d = s.substr(6);
        if (d.size() != 8) return false;
        uint32_t v = 0;
        for (char c : d) {
            int h = hexval(c);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
        }
        *data = t.keep(std::string_view(reinterpret_cast<const char*>(&v), 4));
        *type = REG_DWORD;
        return true;
    }
    struct Prefix {
        std::string_view text;
        uint32_t type;
    };
    static constexpr Prefix prefixes[] = {{"hex:", REG_BINARY},
                                          {"hex(1):", REG_SZ},
                                          {"hex(2):", REG_EXPAND_SZ},
                                          {"hex(7):", REG_MULTI_SZ}};
    for (const auto& p : prefixes) {
        if (starts(p.text)) {
            *type = p.type;
            std::string bytes;
            if (!parse_hex(s.substr(p.text.size()), &bytes)) return false;
            *data = t.keep(bytes);
            return true;
        }
    }
    return false;
}

// Parses store text into `t`; `text` must live as long as `t`. On a bad line
// sets the detail and returns false; `origin` names the text in the detail.
bool parse_store(std::string_view text, const std::string& origin, Tree& t) {
    std::size_t pos = 0;
    int lineno = 0;
    Node* current = nullptr;
    std::vector<std::string_view> comps;
    auto fail = [&](std::string_view line) {
        g_detail = origin + ": line " + std::to_string(lineno) + ": " + std::string(line);
        return false;
    };
    while (pos < text.size()) {
        const void* nlp = std::memchr(text.data() + pos, '\n', text.size() - pos);
        std::size_t nl = nlp ? static_cast<std::size_t>(static_cast<const char*>(nlp) - text.data())
                             : text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nlp ? nl + 1 : text.size();
        ++lineno;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (lineno == 1) {
            if (line != kHeader) return fail(line);
            continue;
        }
        if (line.empty()) continue;
        if (line.front() == '[') {
            if (line.size() < 2 || line.back() != ']') return fail(line);
            std::string_view inner = line.substr(1, line.size() - 2);
            if (inner.size() < kHive.size() || !eq_nocase(inner.substr(0, kHive.size()), kHive))
                return fail(line);
            std::string_view rest = inner.substr(kHive.size());
            if (!rest.empty() && rest.front() != '\\') return fail(line);
            if (!split_path(rest, &comps) || (!rest.empty() && comps.empty())) return fail(line);
            current = t.make_node(comps, nullptr, false);
            continue;
        }
        if (current == nullptr) return fail(line);
        std::string_view name;
        std::size_t used;
        if (line.front() == '@') {
            used = 1;
        } else {
            used = parse_quoted(line, t, &name);
            if (used == 0) return fail(line);
        }
        if (used >= line.size() || line[used] != '=') return fail(line);
        uint32_t type;
        std::string_view data;
        if (!parse_data(line.substr(used + 1), t, &type, &data)) return fail(line);
        t.set_value(*current, name, type, data, false);
    }
    return true;
}

// --- files and locks -------------------------------------------------------

class Lock {
  public:
    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
        if (fd_ >= 0) close(fd_);  // closing drops the flock
    }

    // Shared: best effort, since rename already keeps readers consistent;
    // a store that we may not write to still reads.
    void shared(const std::string& id) {
        std::string p = lock_path(id);
        fd_ = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0 && errno == ENOENT) fd_ = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) take(LOCK_SH);
    }

    int exclusive(const std::string& id) {
        std::string p = lock_path(id);
        fd_ = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            return errno_code(errno) == REGSTORE_NOT_FOUND ? REGSTORE_DENIED : errno_code(errno);
        return take(LOCK_EX) ? REGSTORE_OK : kWriteFault;
    }

  private:
    bool take(int op) {
        while (flock(fd_, op) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }
    int fd_ = -1;
};

// Reads the file whole: one read of its size, more only while it grows.
bool read_all(int fd, std::string* out) {
    struct stat st;
    std::size_t cap =
        fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
    out->resize(cap);
    std::size_t got = 0;
    while (true) {
        if (got == out->size()) out->resize(out->size() * 2);
        ssize_t n = read(fd, out->data() + got, out->size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out->resize(got);
    return true;
}

// Loads a machine's tree. A missing local file is an empty store; a missing
// file of another machine means the machine is gone (53).
int load(const std::string& id, Tree& t, mode_t* mode) {
    std::string p = data_path(id);
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return id == "local" ? REGSTORE_OK : REGSTORE_NO_MACHINE;
        return errno_code(errno);
    }
    struct stat st;
    if (mode && fstat(fd, &st) == 0) *mode = st.st_mode & 07777;
    bool ok = read_all(fd, &t.text);
    int e = errno;
    close(fd);
    if (!ok) return errno_code(e);
    if (t.text.empty()) return REGSTORE_OK;
    if (!parse_store(t.text, p, t)) return REGSTORE_CORRUPT;
    return REGSTORE_OK;
}

bool write_fd(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int make_dirs(const std::string& dir) {
    std::string cur;
    std::size_t pos = 0;
    while (pos <= dir.size()) {
        std::size_t sl = dir.find('/', pos);
        if (sl == std::string::npos) sl = dir.size();
        cur = dir.substr(0, sl);
        pos = sl + 1;
        if (cur.empty()) continue;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return errno_code(errno);
    }
    return REGSTORE_OK;
}

// Writes the tree as the machine's new file: temporary file, fsync, rename,
// fsync of the directory. Keeps the old file's mode.
int store(const std::string& id, const Tree& t, mode_t mode) {
    std::string p = data_path(id);
    if (access(p.c_str(), F_OK) == 0 && access(p.c_str(), W_OK) != 0) return REGSTORE_DENIED;
    std::string dir = regstore_dir();
    std::string tmpl = dir + "/." + id + ".reg.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return errno_code(errno) == REGSTORE_NOT_FOUND ? REGSTORE_DENIED : errno_code(errno);
    std::string text = format_store(t);
    bool ok = fchmod(fd, mode) == 0 && write_fd(fd, text) && fsync(fd) == 0;
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && rename(name.data(), p.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        unlink(name.data());
        return errno_code(e) == REGSTORE_NOT_FOUND ? kWriteFault : errno_code(e);
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return REGSTORE_OK;
}

bool store_writable(const std::string& id) {
    std::string dir = regstore_dir();
    if (access(dir.c_str(), W_OK) != 0) return false;
    std::string p = data_path(id);
    return access(p.c_str(), F_OK) != 0 || access(p.c_str(), W_OK) == 0;
}

bool wants_write(uint32_t access) {
    return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | REG_DELETE |
                      WRITE_DAC | WRITE_OWNER)) != 0;
}

// Runs `change` on the machine's tree under the exclusive lock and writes the
// result when `change` says it changed something.
template <typename F>
int modify(const std::string& id, F&& change) {
    if (id == "local") {
        int rc = make_dirs(regstore_dir());
        if (rc != REGSTORE_OK) return rc == REGSTORE_NOT_FOUND ? REGSTORE_DENIED : rc;
    } else if (access(data_path(id).c_str(), F_OK) != 0) {
        return REGSTORE_NO_MACHINE;
    }
    Lock lock;
    int rc = lock.exclusive(id);
    if (rc != REGSTORE_OK) return rc;
    Tree t;
    mode_t mode = 0644;
    rc = load(id, t, &mode);
    if (rc != REGSTORE_OK) return rc;
    bool changed = false;
    rc = change(t, &changed);
    if (rc != REGSTORE_OK || !changed) return rc;
    return store(id, t, mode);
}

int read_tree(const std::string& id, Tree& t) {
    Lock lock;
    lock.shared(id);
    return load(id, t, nullptr);
}

bool is_handle(HKEY k) { return k != nullptr; }

// The machine and full path of `subkey` below `root`.
int resolve(HKEY root, const char* subkey, std::string* id, std::vector<std::string>* comps) {
    if (!is_handle(root)) return REGSTORE_INVALID_HANDLE;
    std::vector<std::string> rel;
    if (!split_path(subkey, &rel)) return REGSTORE_BAD_ARG;
    *id = root->machine;
    *comps = root->comps;
    comps->insert(comps->end(), rel.begin(), rel.end());
    return REGSTORE_OK;
}

// The path as the keys are spelled in the store, as far as they exist.
std::vector<std::string> stored_path(const Node& root, const std::vector<std::string>& comps) {
    std::vector<std::string> out;
    const Node* n = &root;
    for (const auto& c : comps) {
        n = n ? n->kid(c) : nullptr;
        out.push_back(n ? std::string(n->name) : c);
    }
    return out;
}

HKEY new_handle(const std::string& id, std::vector<std::string> comps, uint32_t access) {
    auto* k = new regstore_key;
    k->machine = id;
    k->access = access;
    k->comps = std::move(comps);
    return k;
}

// Normalises data as the value type stores it.
int normalise(uint32_t type, const void* data, uint32_t size, std::string* out) {
    const char* p = static_cast<const char*>(data);
    if (p == nullptr && size != 0) return REGSTORE_BAD_ARG;
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::size_t n = 0;
            while (n < size && p[n] != '\0') ++n;
            out->assign(p, n);
            return REGSTORE_OK;
        }
        case REG_DWORD:
            if (size != 4) return REGSTORE_BAD_ARG;
            out->assign(p, 4);
            return REGSTORE_OK;
        case REG_BINARY:
            out->assign(p, size);
            return REGSTORE_OK;
        case REG_MULTI_SZ: {
            out->clear();
            std::size_t i = 0;
            while (i < size) {
                std::size_t n = 0;
                while (i + n < size && p[i + n] != '\0') ++n;
                if (n == 0) break;  // the empty string ends the list
                out->append(p + i, n);
                out->push_back('\0');
                i += n + 1;
            }
            return REGSTORE_OK;
        }
        default:
            return REGSTORE_BAD_ARG;
    }
}

}  // namespace

std::string regstore_dir() {
    const char* d = std::getenv("VRX_REGISTRY_DIR");
    std::string dir = (d && *d) ? d : "/var/lib/vrx/registry";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

const char* regstore_last_detail() { return g_detail.c_str(); }

int regstore_connect(const char* machine, HKEY root, HKEY* out) {
    if (out == nullptr) return REGSTORE_BAD_ARG;
    *out = nullptr;
    if (root != HKEY_LOCAL_MACHINE) return REGSTORE_INVALID_HANDLE;
    std::string id;
    int rc = machine_id(machine, &id);
    if (rc != REGSTORE_OK) return rc;
    if (id != "local" && access(data_path(id).c_str(), F_OK) != 0) return REGSTORE_NO_MACHINE;
    auto* k = new regstore_key;
    k->machine = id;
    k->access = KEY_ALL_ACCESS | REG_DELETE;
    *out = k;
    return REGSTORE_OK;
}

int regstore_open_key(HKEY root, const char* subkey, uint32_t access, HKEY* out) {
    if (out == nullptr) return REGSTORE_BAD_ARG;
    *out = nullptr;
    std::string id;
    std::vector<std::string> comps;
    int rc = resolve(root, subkey, &id, &comps);
    if (rc != REGSTORE_OK) return rc;
    Tree tree;
    rc = read_tree(id, tree);
    if (rc != REGSTORE_OK) return rc;
    if (find_node(tree.root, comps) == nullptr) return REGSTORE_NOT_FOUND;
    if (wants_write(access) && !store_writable(id)) return REGSTORE_DENIED;
    *out = new_handle(id, stored_path(tree.root, comps), access);
    return REGSTORE_OK;
}

int regstore_create_key(HKEY root, const char* subkey, uint32_t access, HKEY* out,
                        uint32_t* disposition) {
    if (out == nullptr) return REGSTORE_BAD_ARG;
    *out = nullptr;
    std::string id;
    std::vector<std::string> comps;
    int rc = resolve(root, subkey, &id, &comps);
    if (rc != REGSTORE_OK) return rc;
    bool created = false;
    bool found = false;
    std::vector<std::string> spelled;
    {
        Tree tree;
        rc = read_tree(id, tree);
        if (rc != REGSTORE_OK) return rc;
        found = find_node(tree.root, comps) != nullptr;
        if (found) {
            if (wants_write(access) && !store_writable(id)) return REGSTORE_DENIED;
            spelled = stored_path(tree.root, comps);
        }
    }
    if (!found) {
        rc = modify(id, [&](Tree& t, bool* changed) {
            t.make_node(comps, changed, true);
            created = *changed;
            spelled = stored_path(t.root, comps);
            return REGSTORE_OK;
        });
        if (rc != REGSTORE_OK) return rc;
    }
    *out = new_handle(id, std::move(spelled), access);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return REGSTORE_OK;
}

int regstore_close_key(HKEY key) {
    if (key == nullptr) return REGSTORE_INVALID_HANDLE;
    if (!key->sentinel) delete key;
    return REGSTORE_OK;
}

int regstore_delete_key(HKEY root, const char* subkey) {
    std::string id;
    std::vector<std::string> comps;
    int rc = resolve(root, subkey, &id, &comps);
    if (rc != REGSTORE_OK) return rc;
    if (comps.empty()) return REGSTORE_DENIED;  // the hive itself
    return modify(id, [&](Tree& t, bool* changed) {
        std::vector<std::string> parent_path(comps.begin(), comps.end() - 1);
        Node* parent = find_node(t.root, parent_path);
        Node* n = parent ? parent->kid(comps.back()) : nullptr;
        if (n == nullptr) return REGSTORE_NOT_FOUND;
        if (!n->kids.empty()) return REGSTORE_DENIED;
        parent->erase_kid(n);
        *changed = true;
        return REGSTORE_OK;
    });
}

int regstore_query_value(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size) {
    if (!is_handle(key)) return REGSTORE_INVALID_HANDLE;
    if (data != nullptr && size == nullptr) return REGSTORE_BAD_ARG;
    if ((key->access & KEY_QUERY_VALUE) == 0) return REGSTORE_DENIED;
    Tree tree;
    int rc = read_tree(key->machine, tree);
    if (rc != REGSTORE_OK) return rc;
    Node* n = find_node(tree.root, key->comps);
    if (n == nullptr) return REGSTORE_NOT_FOUND;
    Value* v = n->value(name ? name : "");
    if (v == nullptr) return REGSTORE_NOT_FOUND;
    bool text = v->type == REG_SZ || v->type == REG_EXPAND_SZ || v->type == REG_MULTI_SZ;
    std::size_t need = v->data.size() + (text ? 1 : 0);
    if (need > UINT32_MAX) return REGSTORE_MORE_DATA;
    if (type) *type = v->type;
    if (data != nullptr) {
        if (*size < need) {
            *size = static_cast<uint32_t>(need);
            return REGSTORE_MORE_DATA;
        }
        std::memcpy(data, v->data.data(), v->data.size());
        if (text) static_cast<char*>(data)[v->data.size()] = '\0';
    }
    if (size) *size = static_cast<uint32_t>(need);
    return REGSTORE_OK;
}

int regstore_set_value(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size) {
    if (!is_handle(key)) return REGSTORE_INVALID_HANDLE;
    if ((key->access & KEY_SET_VALUE) == 0) return REGSTORE_DENIED;
    std::string vname = name ? name : "";
    if (has_control(vname)) return REGSTORE_BAD_ARG;
    std::string stored;
    int rc = normalise(type, data, size, &stored);
    if (rc != REGSTORE_OK) return rc;
    return modify(key->machine, [&](Tree& t, bool* changed) {
        Node* n = find_node(t.root, key->comps);
        if (n == nullptr) return REGSTORE_NOT_FOUND;
        t.set_value(*n, vname, type, stored, true);
        *changed = true;
        return REGSTORE_OK;
    });
}

int regstore_delete_value(HKEY key, const char* name) {
    if (!is_handle(key)) return REGSTORE_INVALID_HANDLE;
    if ((key->access & KEY_SET_VALUE) == 0) return REGSTORE_DENIED;
    std::string vname = name ? name : "";
    return modify(key->machine, [&](Tree& t, bool* changed) {
        Node* n = find_node(t.root, key->comps);
        if (n == nullptr) return REGSTORE_NOT_FOUND;
        Value* v = n->value(vname);
        if (v == nullptr) return REGSTORE_NOT_FOUND;
        n->erase_value(static_cast<std::size_t>(v - n->values.data()));
        *changed = true;
        return REGSTORE_OK;
    });
}

int regstore_key_exists(HKEY key) {
    if (!is_handle(key)) return 0;
    Tree tree;
    if (read_tree(key->machine, tree) != REGSTORE_OK) return 0;
    return find_node(tree.root, key->comps) != nullptr ? 1 : 0;
}

int regstore_key_writable(HKEY key) {
    if (!is_handle(key)) return 0;
    return store_writable(key->machine) ? 1 : 0;
}

int regstore_flush_key(HKEY key) { return is_handle(key) ? REGSTORE_OK : REGSTORE_INVALID_HANDLE; }

int regstore_install_machine(const char* machine) {
    std::string id;
    int rc = machine_id(machine, &id);
    if (rc != REGSTORE_OK) return rc;
    rc = make_dirs(regstore_dir());
    if (rc != REGSTORE_OK) return rc == REGSTORE_NOT_FOUND ? REGSTORE_DENIED : rc;
    Lock lock;
    rc = lock.exclusive(id);
    if (rc != REGSTORE_OK) return rc;
    if (access(data_path(id).c_str(), F_OK) == 0) return REGSTORE_OK;
    Tree empty;
    return store(id, empty, 0644);
}

int regstore_export(HKEY key, std::string* out) {
    if (!is_handle(key) || out == nullptr) return REGSTORE_BAD_ARG;
    Tree tree;
    int rc = read_tree(key->machine, tree);
    if (rc != REGSTORE_OK) return rc;
    Node* n = find_node(tree.root, key->comps);
    if (n == nullptr) return REGSTORE_NOT_FOUND;
    *out = std::string(kHeader) + "\n";
    std::string path;
    for (std::size_t i = 0; i < key->comps.size(); ++i) {
        if (i) path += '\\';
        path += key->comps[i];
    }
    format_node(*n, path, *out, !key->comps.empty() || !n->values.empty());
    return REGSTORE_OK;
}

int regstore_import(const char* machine, std::string_view text) {
    std::string id;
    int rc = machine_id(machine, &id);
    if (rc != REGSTORE_OK) return rc;
    Tree in;
    if (!parse_store(text, "input", in)) return REGSTORE_CORRUPT;
    return modify(id, [&](Tree& t, bool* changed) {
        // Merge `in` into `t`, key by key.
        struct Walk {
            static void merge(Tree& t, Node& dst, const Node& src) {
                for (const auto& v : src.values) t.set_value(dst, v.name, v.type, v.data, true);
                for (const Node* k : src.kids) {
                    Node* d = dst.kid(k->name);
                    if (d == nullptr) d = t.add_kid(dst, t.keep(k->name));
                    merge(t, *d, *k);
                }
            }
        };
        Walk::merge(t, t.root, in.root);
        *changed = true;
        return REGSTORE_OK;
    });
}
