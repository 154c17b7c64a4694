// vrx_reg: reads and seeds the file-backed registry store. Installers and
// test fixtures use it to write the keys the product and the database layer
// read; `list` prints the store's own text form, which `import` reads back.
//
//   vrx_reg [-m machine] get KEY NAME
//   vrx_reg [-m machine] set [-t sz|expand_sz|dword|binary|multi_sz] KEY NAME DATA...
//   vrx_reg [-m machine] delete KEY [NAME]
//   vrx_reg [-m machine] list [KEY]
//   vrx_reg [-m machine] import FILE|-
//   vrx_reg computer
//
// Exit status 0, 1 on failure (message on standard error), 2 on misuse.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/ascii_case.h"
#include "foundation/prod/prod.h"
#include "registry/regstore.h"

namespace {

constexpr int kFail = 1;
// Kept apart from kFail so that a script can tell a wrong command line from a store operation that
// failed.
constexpr int kMisuse = 2;

int usage() {
    std::fputs(
        "usage: vrx_reg [-m machine] get KEY NAME\n"
        "       vrx_reg [-m machine] set [-t sz|expand_sz|dword|binary|multi_sz] KEY NAME "
        "DATA...\n"
        "       vrx_reg [-m machine] delete KEY [NAME]\n"
        "       vrx_reg [-m machine] list [KEY]\n"
        "       vrx_reg [-m machine] import FILE|-\n"
        "       vrx_reg computer\n"
        "KEY is HKLM\\path or HKEY_LOCAL_MACHINE\\path.\n",
        stderr);
    return kMisuse;
}

// Turns a store code into words. A corrupt file also gets the store's own detail text, and a code
// not listed here is shown by its number, so no failure is printed without a cause.
std::string reason(int code) {
    switch (code) {
        case REGSTORE_NOT_FOUND:
            return "not found";
        case REGSTORE_DENIED:
            return "access denied";
        case REGSTORE_NO_MACHINE:
            return "no such machine";
        case REGSTORE_BAD_ARG:
            return "invalid name or data";
        case REGSTORE_CORRUPT:
            return std::string("corrupt registry file: ") + regstore_last_detail();
        default:
            return "error " + std::to_string(code);
    }
}

// Prints the message and hands back the exit status, so a command can end with "return fail(...)".
int fail(const std::string& what, int code) {
    std::fprintf(stderr, "vrx_reg: %s: %s\n", what.c_str(), reason(code).c_str());
    return kFail;
}

// "HKLM\path" or "HKEY_LOCAL_MACHINE\path" -> "path"; false for anything else.
bool key_path(const std::string& key, std::string* path) {
    // The root matches without regard to case and must be followed by a backslash or the end.
    // "HKLM\Soft" has n = 4 and a backslash at index 4, so the path is substr(5), "Soft". "HKLMX"
    // is refused, and a bare "HKLM" gives the empty path, the root itself. On false, *path is left
    // as it was.
    for (std::string_view root : {"HKEY_LOCAL_MACHINE", "HKLM"}) {
        std::size_t n = root.size();
        if (vrx::ascii_istarts_with(key, root) && (key.size() == n || key[n] == '\\')) {
            *path = key.size() == n ? std::string() : key.substr(n + 1);
            return true;
        }
    }
    return false;
}

// The value of one hex digit in either case, or -1, which callers must test before using the
// result.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads an unsigned number, decimal or with a 0x prefix. Signs, blanks and empty text are refused,
// and a leading zero does not mean octal: "010" is 10. A bare "0x" takes the decimal branch and
// fails at the x. *out is set only on success.
bool parse_dword(const std::string& s, uint32_t* out) {
    if (s.empty()) return false;
    uint64_t v = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        for (char c : s.substr(2)) {
            int h = hexval(c);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint64_t>(h);
            // Tested after each digit, so v is at most UINT32_MAX before the next multiplication
            // and the 64-bit sum cannot wrap. "0x1F" goes 1, then 1 * 16 + 15 = 31; "0x100000000"
            // is refused at its last digit.
            if (v > UINT32_MAX) return false;
        }
    } else {
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<uint64_t>(c - '0');
            if (v > UINT32_MAX) return false;
        }
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Two hex digits make one byte, with no separators: "0aff" gives the bytes 0a and ff. Empty text
// is valid and gives no bytes. When a digit is bad, *out may already hold the bytes before it, so
// use it only on true.
bool parse_binary(const std::string& s, std::string* out) {
    if (s.size() % 2) return false;
    out->clear();
    for (std::size_t i = 0; i < s.size(); i += 2) {
        int hi = hexval(s[i]), lo = hexval(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// Owns the connection to the machine's root key and closes it on every way out of a command. Keys
// opened below the root are not covered; each command closes those itself.
struct Conn {
    HKEY root = nullptr;
    ~Conn() {
        if (root) regstore_close_key(root);
    }
};

// Returns 0 or, with the message already printed, the exit status, so callers just pass a nonzero
// result on. machine is null when no -m was given.
int connect(const char* machine, Conn* c, const std::string& what) {
    int rc = regstore_connect(machine, HKEY_LOCAL_MACHINE, &c->root);
    return rc ? fail(what, rc) : 0;
}

int cmd_get(const char* machine, const std::string& path, const std::string& name) {
    Conn c;
    if (int rc = connect(machine, &c, "get")) return rc;
    HKEY k = nullptr;
    int rc = regstore_open_key(c.root, path.c_str(), KEY_READ, &k);
    if (rc) return fail("get " + path, rc);
    uint32_t type = 0, size = 0;
    // The first query has no buffer and only learns the size. The second fills a buffer of that
    // size and is skipped if the first failed, so both share one error path after the key is
    // closed.
    rc = regstore_query_value(k, name.c_str(), &type, nullptr, &size);
    std::string data(size, '\0');
    if (rc == 0) rc = regstore_query_value(k, name.c_str(), &type, data.data(), &size);
    regstore_close_key(k);
    if (rc) return fail("get " + path + " " + name, rc);
    // The second query may have changed size, so the buffer is cut to what it reported.
    data.resize(size);
    switch (type) {
        case REG_DWORD: {
            uint32_t v = 0;
            // The four bytes are in the machine's own byte order, as cmd_set stores them.
            std::memcpy(&v, data.data(), 4);
            std::printf("%u\n", v);
            break;
        }
        case REG_BINARY:
            for (unsigned char b : data) std::printf("%02x", b);
            std::printf("\n");
            break;
        case REG_MULTI_SZ: {
            std::size_t i = 0;
            // The strings lie end to end, each closed by a zero, and an empty one ends the list.
            // For "a\0bc\0\0" i goes 0, 2, 5 and stops there. If the last zero is absent, the
            // terminator behind c_str() still stops strlen, and the size test ends the loop.
            while (i < data.size() && data[i] != '\0') {
                std::size_t n = std::strlen(data.c_str() + i);
                std::fwrite(data.data() + i, 1, n, stdout);
                std::fputc('\n', stdout);
                i += n + 1;
            }
            break;
        }
        default:
            // Text is printed without its last byte, taken as the closing zero. The test for empty
            // data is needed because size() - 1 would wrap to a huge length.
            std::fwrite(data.data(), 1, data.empty() ? 0 : data.size() - 1, stdout);
            std::fputc('\n', stdout);
    }
    return 0;
}

// The data is converted in full before the store is touched, so a wrong type name or bad data ends
// as misuse with nothing changed.
int cmd_set(const char* machine, const std::string& type_name, const std::string& path,
            const std::string& name, const std::vector<std::string>& data) {
    uint32_t type;
    std::string bytes;
    if (type_name == "sz" || type_name == "expand_sz") {
        if (data.size() != 1) return usage();
        type = type_name == "sz" ? REG_SZ : REG_EXPAND_SZ;
        bytes = data[0];
    } else if (type_name == "dword") {
        uint32_t v;
        if (data.size() != 1 || !parse_dword(data[0], &v)) return usage();
        type = REG_DWORD;
        bytes.assign(reinterpret_cast<const char*>(&v), 4);
    } else if (type_name == "binary") {
        if (data.size() != 1 || !parse_binary(data[0], &bytes)) return usage();
        type = REG_BINARY;
    } else if (type_name == "multi_sz") {
        // This type alone takes any number of DATA words, including none, which makes an empty
        // list. The words a and bc become the five bytes "a\0bc\0".
        type = REG_MULTI_SZ;
        for (const auto& s : data) {
            if (s.empty()) return usage();  // an empty string would end the list
            bytes += s;
            bytes.push_back('\0');
        }
    } else {
        return usage();
    }
    // Of the commands here only set and import make this call, and both make it before they work
    // on the machine's store. The others go straight to the connection.
    if (int rc = regstore_install_machine(machine)) return fail("set", rc);
    Conn c;
    if (int rc = connect(machine, &c, "set")) return rc;
    HKEY k = nullptr;
    // The only command that creates the key; get, list and the removal of a value fail if it
    // cannot be opened.
    int rc = regstore_create_key(c.root, path.c_str(), KEY_ALL_ACCESS, &k, nullptr);
    if (rc) return fail("set " + path, rc);
    rc = regstore_set_value(k, name.c_str(), type, bytes.data(),
                            static_cast<uint32_t>(bytes.size()));
    regstore_close_key(k);
    return rc ? fail("set " + path + " " + name, rc) : 0;
}

// A null name deletes the key itself. Any other pointer deletes one value, even when the name is
// empty, so the caller must keep "no name" and "empty name" apart.
int cmd_delete(const char* machine, const std::string& path, const std::string* name) {
    Conn c;
    if (int rc = connect(machine, &c, "delete")) return rc;
    if (name == nullptr) {
        int rc = regstore_delete_key(c.root, path.c_str());
        return rc ? fail("delete " + path, rc) : 0;
    }
    HKEY k = nullptr;
    int rc = regstore_open_key(c.root, path.c_str(), KEY_ALL_ACCESS, &k);
    if (rc) return fail("delete " + path, rc);
    rc = regstore_delete_value(k, name->c_str());
    regstore_close_key(k);
    return rc ? fail("delete " + path + " " + *name, rc) : 0;
}

int cmd_list(const char* machine, const std::string& path) {
    Conn c;
    if (int rc = connect(machine, &c, "list")) return rc;
    HKEY k = nullptr;
    int rc = regstore_open_key(c.root, path.c_str(), KEY_READ, &k);
    if (rc) return fail("list " + path, rc);
    std::string text;
    rc = regstore_export(k, &text);
    regstore_close_key(k);
    if (rc) return fail("list " + path, rc);
    // Written by length, so a zero byte in the text would not cut the output short.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

// The whole text is read before the store is touched, so a file that cannot be opened changes
// nothing. "-" reads standard input up to its end.
int cmd_import(const char* machine, const std::string& file) {
    std::string text;
    if (file == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "vrx_reg: import: cannot open %s: %s\n", file.c_str(),
                         std::strerror(errno));
            return kFail;
        }
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (int rc = regstore_install_machine(machine)) return fail("import", rc);
    int rc = regstore_import(machine, text);
    return rc ? fail("import " + file, rc) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t i = 0;
    std::string machine_text;
    const char* machine = nullptr;
    // -m is recognised only in front of the command. machine points into machine_text, which
    // therefore has to live, unchanged, until main returns.
    if (i < args.size() && args[i] == "-m") {
        if (i + 1 >= args.size()) return usage();
        machine_text = args[i + 1];
        machine = machine_text.c_str();
        i += 2;
    }
    if (i >= args.size()) return usage();
    std::string cmd = args[i++];
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    std::string path;

    if (cmd == "computer") {
        // The computer name is that of the local host, so -m makes no sense here and counts as
        // misuse.
        if (!rest.empty() || machine) return usage();
        const char* name = prod_GetNormComputerName();
        if (name == nullptr) {
            std::fprintf(stderr, "vrx_reg: computer: cannot read the computer name\n");
            return kFail;
        }
        std::printf("%s\n", name);
        return 0;
    }
    if (cmd == "get") {
        if (rest.size() != 2 || !key_path(rest[0], &path)) return usage();
        return cmd_get(machine, path, rest[1]);
    }
    if (cmd == "set") {
        std::string type = "sz";
        // -t is looked for only directly before KEY. Once it is removed, rest[0] and rest[1] are
        // KEY and NAME in both forms. The type word itself is checked in cmd_set.
        if (!rest.empty() && rest[0] == "-t") {
            if (rest.size() < 2) return usage();
            type = rest[1];
            rest.erase(rest.begin(), rest.begin() + 2);
        }
        // DATA may be missing at this point, since an empty multi_sz is allowed; cmd_set applies
        // the count each type needs.
        if (rest.size() < 2 || !key_path(rest[0], &path)) return usage();
        std::vector<std::string> data(rest.begin() + 2, rest.end());
        return cmd_set(machine, type, path, rest[1], data);
    }
    if (cmd == "delete") {
        if (rest.empty() || rest.size() > 2 || !key_path(rest[0], &path)) return usage();
        return cmd_delete(machine, path, rest.size() == 2 ? &rest[1] : nullptr);
    }
    if (cmd == "list") {
        // Without KEY the path stays empty, so the listing starts at the root, just as for a bare
        // "HKLM".
        if (rest.size() > 1 || (rest.size() == 1 && !key_path(rest[0], &path))) return usage();
        return cmd_list(machine, path);
    }
    if (cmd == "import") {
        if (rest.size() != 1) return usage();
        return cmd_import(machine, rest[0]);
    }
    return usage();
}
