// Database names and the server connection set-up over the registry, the
// product installation and the administrator record, and the helpers that
// run the product's outside programs (the client `vrx`, the loader and the
// decompressor) from argument vectors.
//
// The set-up is remembered per server: a second set-up for the same server
// succeeds at once, one for another server runs again, so no connection can
// reach a server through another server's host entry or settings.
#define VRX_MODULE_PATH "src/dbutil/stvdbut"
#include "db/dbutil/stvdbut.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/process_pipe.h"
#include "foundation/os/registry.h"
#include "foundation/os/utf8file.h"
#include "foundation/prod/admin_record.h"
#include "foundation/prod/prod.h"
#include "ntsupport/ntsys.h"

namespace {

// Room for 1024 bytes and the terminator. It sizes the name, server and host buffers of the set-up
// and the buffer for registry text read back for comparison.
constexpr size_t kNameSize = 1025;
constexpr const char* kProductName = "Brenlow Ostrale Korvane";
constexpr const char* kSqlhostsKey = "SOFTWARE\\STOLVAR\\SQLHOSTS";
constexpr const char* kStolvarKey = "SOFTWARE\\STOLVAR";

// Shared by the whole module. setup_done and setup_server belong together and describe only the
// last server set up successfully, so setting up A, then B, then A again runs the full work three
// times.
struct StvdbutState {
    bool setup_done = false;
    std::string setup_server;
    int quiet = 0;
    stvdbut::Hooks hooks;
    stvdbut::RegistryCounts counts;

    // Assigning a fresh object also drops the hooks, the counters and the quiet flag, so a new
    // field is covered as long as it has a default value.
    void reset_for_tests() { *this = StvdbutState{}; }
};
StvdbutState g_st;

// Messages of the set-up are kept back while a quiet open runs it.
#define SAY(type, ...)                                  \
    do {                                                \
        if (!g_st.quiet) Msg_Print(type, __VA_ARGS__); \
    } while (0)

// Sets the quiet flag for one block and puts the previous value back on every way out, including
// the early returns. Copying is disabled because a second object would restore the saved value at
// the wrong time.
class QuietScope {
  public:
    explicit QuietScope(int quiet) : saved_(g_st.quiet) { g_st.quiet = quiet; }
    ~QuietScope() { g_st.quiet = saved_; }
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;

  private:
    int saved_;
};

// Clears the whole capacity and not just the current length, so bytes left from an earlier, longer
// text go too. explicit_bzero is used because an ordinary memset on data that is about to be
// dropped may be optimised away.
void wipe(std::string& s) {
    if (s.capacity() != 0) explicit_bzero(s.data(), s.capacity());
    s.clear();
}

// --- registry, counted for the tests -------------------------------------------

bool reg_key_exists(const std::string& key) {
    ++g_st.counts.reads;
    return Registry_KeyExists(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ) != 0;
}

bool reg_value_exists(const std::string& key, const char* value) {
    ++g_st.counts.reads;
    return Registry_ValueExists(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ, value) != 0;
}

// Whatever the result, a buffer of non-zero size ends up terminated: it is emptied before the
// read, and its last byte is forced to zero afterwards because values are stored without a
// terminator. A text that fills the buffer exactly therefore loses its last byte.
bool reg_read(const std::string& key, const char* value, char* buffer, size_t size) {
    ++g_st.counts.reads;
    if (size == 0) return false;
    buffer[0] = '\0';
    const bool ok = Registry_Read(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), value, buffer,
                                  static_cast<uint32_t>(size)) != 0;
    buffer[size - 1] = '\0';
    return ok;
}

// Success and newness are separate answers: a key that was already there gives true with *created
// false. Callers use *created to decide whether the key can hold any values yet.
bool reg_create(const std::string& key, bool* created) {
    ++g_st.counts.writes;
    uint32_t disposition = 0;
    const bool ok = Registry_Create(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS,
                                    &disposition) != 0;
    if (created != nullptr) *created = ok && disposition == REG_CREATED_NEW_KEY;
    return ok;
}

// Text values are stored without their terminator; the empty text as one
// zero byte.
bool reg_write(const std::string& key, const char* value, const char* text) {
    ++g_st.counts.writes;
    const size_t len = std::strlen(text);
    return Registry_Write(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), value, REG_SZ, text,
                          static_cast<uint32_t>(len == 0 ? 1 : len)) != 0;
}

// The key is opened only for the flush and closed before the result is looked at, so the handle is
// released either way. Note that the open call gives 0 on success, while the other Registry_ calls
// used here give non-zero.
bool reg_flush(const std::string& key) {
    ++g_st.counts.flushes;
    HKEY k = nullptr;
    if (Registry_OpenKey(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ, &k) != 0) return false;
    const int rc = regstore_flush_key(k);
    regstore_close_key(k);
    return rc == REGSTORE_OK;
}

// --- this computer ------------------------------------------------------------------

bool computer_name(std::string& name) {
    if (g_st.hooks.computer_name) return g_st.hooks.computer_name(name);
    name = ntsys_computer_name();
    return !name.empty();
}

// A hook replaces the system call completely, and its result is taken as it is. Without a hook an
// empty name counts as failure.
bool host_name(std::string& name) {
    if (g_st.hooks.host_name) return g_st.hooks.host_name(name);
    name = ntsys_host_name();
    return !name.empty();
}

// Gives the first IPv4 address of the host as text. Failure leaves dotted as it was.
bool resolve(const std::string& host, std::string& dotted) {
    if (g_st.hooks.resolve) return g_st.hooks.resolve(host, dotted);
    addrinfo hints{};
    // Asking for AF_INET only is what makes the cast to sockaddr_in below valid; allowing other
    // families would need a check of each result first.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    const bool ok = inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr;
    freeaddrinfo(res);
    if (ok) dotted = text;
    return ok;
}

// For the normalised name "abc" the key is SOFTWARE\STOLVAR\Tidewell\abc\Environment.
std::string env_key(const char* normalised) {
    return std::string("SOFTWARE\\STOLVAR\\Tidewell\\") + normalised + "\\Environment";
}

// Changes only the ASCII letters A to Z, independent of the locale, so the bytes of multi-byte
// characters pass unchanged.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

bool has_text(const char* s) { return s != nullptr && *s != '\0'; }

// The server part of a connection name, or "" when it has none.
std::string server_part(const std::string& name) {
    // Splits at the first "@": "sales@srv1" gives "srv1" and "a@b@c" gives "b@c". Both "sales" and
    // "sales@" give "", so a caller that must tell them apart has to look for the "@" itself.
    const size_t at = name.find('@');
    return at == std::string::npos ? std::string() : name.substr(at + 1);
}

// The program's path below a product folder, which must exist.
bool product_program(const char* dir, const char* name, std::string& out) {
    if (dir == nullptr) {
        Msg_Print(MSG_ERROR, "Path_AddName(%s, %s) failed.\n", "(null)", name);
        return false;
    }
    const std::string folder = dir;
    const char* p = Path_AddName(folder.c_str(), name);
    if (p == nullptr) {
        Msg_Print(MSG_ERROR, "Path_AddName(%s, %s) failed.\n", folder.c_str(), name);
        return false;
    }
    out = p;
    // Checked here so that a missing program is reported with its full path before anything is
    // started. Any answer other than 1 counts as missing.
    if (Path_IsFile(out.c_str()) != 1) {
        Msg_Print(MSG_ERROR, "The file %s does not exist.\n", out.c_str());
        return false;
    }
    return true;
}

// The pointers lead into the strings of args, so args must outlive the result and must not be
// changed or grown while it is in use. The closing null pointer marks the end of the argument
// vector.
std::vector<char*> vector_of(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (std::string& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

}  // namespace

// --- names ----------------------------------------------------------------------------------

bool stvdbut_valid_name_part(const std::string& part) {
    if (part.empty() || part == "." || part == "..") return false;
    // The byte must be unsigned: as a signed char, the bytes of non-ASCII characters would be
    // negative, fall below 0x20 and be refused. Spaces and "@" are accepted.
    for (unsigned char c : part) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

int stvdbut_valid_connection_name(const char* connection_name) {
    if (connection_name == nullptr) return 0;
    const std::string name = connection_name;
    const size_t at = name.find('@');
    // Without an "@", at is npos and substr takes the whole name, so "sales" passes as a database
    // alone. With an "@" both sides are needed: "sales@" and "@srv1" are refused.
    if (!stvdbut_valid_name_part(name.substr(0, at))) return 0;
    if (at != std::string::npos && !stvdbut_valid_name_part(name.substr(at + 1))) return 0;
    return 1;
}

// Joins the last component of the path and the server with "@". A null server gives a name ending
// in "@", such as "sales@", which stvdbut_valid_connection_name refuses.
char* Stvdbut_create_database_name(const char* path, const char* server, char* buffer,
                                   size_t size) {
    Msg_Print(MSG_DEBUG, "Computing database name for %s, server=%s\n", path ? path : "",
              server ? server : "");
    const char* last = path != nullptr ? Path_GetNameLast(path) : nullptr;
    if (last == nullptr || *last == '\0') {
        Msg_Print(MSG_ERROR, "Stvdbut_create_database_name: Bad database path: %s\n",
                  path ? path : "");
        return nullptr;
    }
    const std::string db = last;
    const std::string srv = server != nullptr ? server : "";
    // The two ones stand for the "@" and the terminator: "sales" with "srv1" needs 5 + 1 + 4 + 1 =
    // 11 bytes. Checking first means the name is never cut by snprintf. A null buffer is reported
    // with the same message.
    if (buffer == nullptr || db.size() + 1 + srv.size() + 1 > size) {
        Msg_Print(MSG_ERROR, "Stvdbut_create_database_name: Bufsize too small for database name (%d)\n",
                  static_cast<int>(size));
        return nullptr;
    }
    std::snprintf(buffer, size, "%s@%s", db.c_str(), srv.c_str());
    return buffer;
}

// Reads the file byte by byte and copies into the buffer only at the end, so every failure leaves
// the caller's buffer untouched.
int Stvdbut_get_database_name(const char* path, char* buffer, size_t size) {
    if (path == nullptr || buffer == nullptr || size == 0) return 0;
    const std::string base = path;
    const char* p = Path_AddName(base.c_str(), "db");
    if (p == nullptr) {
        Msg_Print(MSG_ERROR, "PathAddName(%s, %s) returned NULL.\n", base.c_str(), "db");
        return 0;
    }
    const std::string dbdir = p;
    p = Path_AddName(dbdir.c_str(), "stolvardb");
    if (p == nullptr) {
        Msg_Print(MSG_ERROR, "PathAddName(%s, %s) returned NULL.\n", dbdir.c_str(), "stolvardb");
        return 0;
    }
    const std::string file = p;
    FILE* f = utf8_fopen(file.c_str(), "r");
    if (f == nullptr) {
        Msg_Print(MSG_ERROR, "Cannot open file %s.\n", file.c_str());
        return 0;
    }
    std::string word;
    int c;
    // Skips leading white space and leaves c at the first byte of the word, or at EOF for an empty
    // or blank file, which then ends in the empty-word error.
    while ((c = std::fgetc(f)) != EOF && std::isspace(c)) {
    }
    bool too_long = false;
    while (c != EOF && !std::isspace(c)) {
        // Tested before the byte is added, to keep one place for the terminator. With size 4 a
        // third byte still fits (2 + 1 < 4), while a fourth one stops the loop (3 + 1 >= 4). It
        // also bounds the memory used for a file with one endless word.
        if (word.size() + 1 >= size) {
            too_long = true;
            break;
        }
        word += static_cast<char>(c);
        c = std::fgetc(f);
    }
    std::fclose(f);
    if (too_long) {
        Msg_Print(MSG_ERROR, "The database name in file %s does not fit in %d bytes.\n",
                  file.c_str(), static_cast<int>(size));
        return 0;
    }
    if (word.empty()) {
        Msg_Print(MSG_ERROR, "Cannot read from file %s\n", file.c_str());
        return 0;
    }
    std::memcpy(buffer, word.c_str(), word.size() + 1);
    return 1;
}

int Stvdbut_get_server_name(const char* path, char* buffer, size_t size) {
    char name[kNameSize];
    if (!Stvdbut_get_database_name(path, name, sizeof name)) {
        Msg_Print(MSG_ERROR, "Cannot get database name for %s\n", path ? path : "");
        return 0;
    }
    const std::string server = server_part(name);
    // A name without a server part, or one too long for the buffer, gives 0 without a message
    // here; the caller has to report it.
    if (server.empty() || buffer == nullptr || server.size() + 1 > size) return 0;
    std::memcpy(buffer, server.c_str(), server.size() + 1);
    return 1;
}

// --- connection set-up ---------------------------------------------------------------------

int Stvdbut_init_db_connection(const char* path) {
    char name[kNameSize];
    char server[kNameSize];
    if (!Stvdbut_get_database_name(path, name, sizeof name)) {
        Msg_Print(MSG_ERROR, "Could not determine STOLVAR name of database %s.\n", path ? path : "");
        return 0;
    }
    // Reads the file a second time to get the server part, so a name without a server ends here
    // and no default server is tried, unlike in stvdbut_init_db_server_quiet.
    if (!Stvdbut_get_server_name(path, server, sizeof server)) {
        Msg_Print(MSG_ERROR, "Could not determine server name for database %s.\n", path);
        return 0;
    }
    // The full name is checked first, so a refused name stops before the set-up can touch the
    // registry or the client settings.
    if (!stvdbut_valid_connection_name(name) || !Stvdbut_setup_connection(server)) {
        Msg_Print(MSG_ERROR,
                  "Could not create connection initilization structures for database %s.\n", path);
        return 0;
    }
    return 1;
}

int stvdbut_init_db_server(const char* connection_name) {
    return stvdbut_init_db_server_quiet(connection_name, 0);
}

int stvdbut_init_db_server_quiet(const char* connection_name, int quiet) {
    // Covers the nested calls as well, since SAY reads the shared flag. Messages printed directly
    // with Msg_Print still appear. A null name becomes "" and is refused by the check below.
    QuietScope scope(quiet);
    const std::string name = connection_name != nullptr ? connection_name : "";
    if (!stvdbut_valid_connection_name(name.c_str())) {
        SAY(MSG_ERROR, "Could not create connection initilization structures for database %s.\n",
            name.c_str());
        return 0;
    }
    std::string server = server_part(name);
    // Only a name with no "@" at all gets the default server. The host found along with it is not
    // used here; Stvdbut_setup_connection looks it up again.
    if (name.find('@') == std::string::npos) {
        char srv[kNameSize], host[kNameSize];
        if (Stvdbut_dflt_server(srv, sizeof srv, host, sizeof host) == nullptr) {
            SAY(MSG_ERROR, "Could not determine default database server for database %s.\n",
                name.c_str());
            return 0;
        }
        server = srv;
    }
    SAY(MSG_DEBUG, "Server name in stvdbut_init_db_server is %s.\n", server.c_str());
    if (!Stvdbut_setup_connection(server.c_str())) {
        SAY(MSG_ERROR, "Could not create connection initilization structures for database %s.\n",
            name.c_str());
        return 0;
    }
    return 1;
}

// Gathers the administrator, the server's host and the host table entry in that order, and hands
// the client its settings last, so a failure in an earlier step leaves the client settings as they
// were.
int Stvdbut_setup_connection(const char* server) {
    if (!has_text(server)) {
        SAY(MSG_ERROR,
            "A database server was not specified to set up connection information.  Cannot "
            "continue.\n");
        return 0;
    }
    const std::string srv = server;
    // The comparison is exact, so "SRV1" after "srv1" runs the set-up again. For the remembered
    // server nothing is read again: a later change to its host or to the administrator record goes
    // unnoticed until another server is set up.
    if (g_st.setup_done && g_st.setup_server == srv) return 1;
    if (!stvdbut_valid_name_part(srv)) {
        SAY(MSG_ERROR, "The database server name \"%s\" is not valid.\n", srv.c_str());
        return 0;
    }
    AdminRecord admin;
    if (!admin_record_read(admin) || admin.user.empty()) {
        SAY(MSG_ERROR, "Could not determine user name of product administrator.\n");
        return 0;
    }
    // With domain "CORP" and user "dbadmin" this gives CORP\dbadmin; without a domain it is the
    // user name alone.
    std::string user = admin.domain.empty() ? admin.user : admin.domain + "\\" + admin.user;
    SAY(MSG_DEBUG, "%s Admin User: %s\n", kProductName, user.c_str());
    char host[kNameSize];
    if (!Stvdbut_server_host(srv.c_str(), host, sizeof host)) {
        SAY(MSG_ERROR, "Could not determine the hostname for server \"%s\".\n", srv.c_str());
        return 0;
    }
    // The host table entry is written under the lower-case name, while the host lookup above and
    // the client settings below use the name as it was given.
    if (!Stvdbut_update_sqlhosts(lower(srv).c_str(), host)) {
        SAY(MSG_ERROR, "Could not update the sqlhost registry keys.\n");
        return 0;
    }
    const int ok = dbu_set_client_env(srv.c_str(), host, user.c_str(), admin.password.c_str());
    // Cleared before the result is looked at, so the credentials are wiped whether or not the
    // client accepted them.
    admin.wipe();
    wipe(user);
    // Remembered only after success, so a failed set-up is tried again in full by the next call.
    if (ok) {
        g_st.setup_done = true;
        g_st.setup_server = srv;
    }
    return ok;
}

// Takes the server named in this computer's own environment key, or else the registered main
// server. The host is part of the result: without a host buffer or a known host the call fails,
// although server has been filled by then.
char* Stvdbut_dflt_server(char* server, size_t server_size, char* host, size_t host_size) {
    if (server == nullptr || server_size == 0) return nullptr;
    std::string computer;
    if (!computer_name(computer)) {
        // Saved first because printing the message may itself change errno.
        const int err = errno;
        SAY(MSG_ERROR, "GetComputerName() in Stvdbut_dflt_server()\n");
        SAY(MSG_ERROR, "error no: %d\n", err);
        return nullptr;
    }
    std::vector<char> norm(computer.size() + 1);
    if (!prod_ServerNameNorm(computer.c_str(), norm.data(), norm.size())) return nullptr;
    const std::string key = env_key(norm.data());
    // A key that exists but whose value cannot be read does not end the search; it goes on to the
    // main server.
    if (reg_key_exists(key) && reg_read(key, "STOLVARSERVER", server, server_size)) {
        SAY(MSG_DEBUG, "Local machine is STOLVAR Tidewell server.\n");
    } else if (prod_GetRegMachineName(server, server_size)) {
        // The registered name is looked up by the product layer, past the counted helpers above,
        // so the read is counted by hand. It is counted whether or not a name was found.
        ++g_st.counts.reads;
        SAY(MSG_DEBUG, "Using main server, %s, as default for server.\n", server);
    } else {
        ++g_st.counts.reads;
        SAY(MSG_DEBUG, "Cannot get default server from the registry.\n");
        return nullptr;
    }
    if (host == nullptr || !Stvdbut_server_host(server, host, host_size)) {
        SAY(MSG_ERROR, "Could not determine the hostname for server \"%s\".\n", server);
        return nullptr;
    }
    return server;
}

int Stvdbut_server_host(const char* server, char* buffer, size_t size) {
    if (!has_text(server) || buffer == nullptr || size == 0) return 0;
    const std::string srv = server;
    if (!stvdbut_valid_name_part(srv)) {
        SAY(MSG_ERROR, "The database server name \"%s\" is not valid.\n", srv.c_str());
        return 0;
    }
    const std::string key = std::string(kSqlhostsKey) + "\\" + srv;
    // Once the server has its own key, HOST must be readable: a damaged entry is an error and does
    // not fall back to the main server. The fallback below is only for a server with no key yet,
    // as on its first set-up.
    if (reg_key_exists(key)) {
        if (!reg_read(key, "HOST", buffer, size)) {
            SAY(MSG_ERROR, "Could not read the value HOST from key %s\n", key.c_str());
            SAY(MSG_ERROR, "Could not determine the hostname for the server named %s.\n",
                srv.c_str());
            return 0;
        }
        return 1;
    }
    SAY(MSG_DEBUG,
        "The key %s in HKEY_LOCAL_MACHINE does not exist.  Cannot determine the hostname.\n",
        key.c_str());
    SAY(MSG_DEBUG,
        "The installation for server \"%s\" is not complete.  Check to see if \"%s\" is a valid "
        "%s server for your system.\n",
        srv.c_str(), srv.c_str(), kProductName);
    ++g_st.counts.reads;
    if (!prod_GetRegMachineName(buffer, size)) {
        SAY(MSG_ERROR, "Cannot get name of main database server computer.\n");
        return 0;
    }
    return 1;
}

// Brings the server's entry up to date and writes only what differs. A repeated call with the same
// host makes 10 counted reads (3 keys, 4 value checks, 3 values) and no write or flush. A new
// entry below existing parents makes 3 reads, 5 writes (the key and 4 values) and 1 flush.
int Stvdbut_update_sqlhosts(const char* server, const char* host) {
    if (!has_text(server) || host == nullptr) return 0;
    const std::string srv = server;
    if (!stvdbut_valid_name_part(srv)) {
        SAY(MSG_ERROR, "The database server name \"%s\" is not valid.\n", srv.c_str());
        return 0;
    }
    // Parents come before children, and the server's own key must stay last: the code after the
    // loop relies on both its index and its created flag.
    const std::string keys[] = {kStolvarKey, kSqlhostsKey, std::string(kSqlhostsKey) + "\\" + srv};
    bool created = false;
    for (const std::string& key : keys) {
        // Reset on each pass so that after the loop it speaks only of the server's own key.
        // Otherwise a newly made parent could make an existing entry look new.
        created = false;
        if (reg_key_exists(key)) continue;
        if (!reg_create(key, &created)) {
            SAY(MSG_ERROR, "Could not open or create the registry key %s in HKEY_LOCAL_MACHINE.\n",
                key.c_str());
            return 0;
        }
    }
    const std::string& key = keys[2];
    struct Wanted {
        const char* name;
        const char* value;
        // Set for a value that is only a default: an existing OPTIONS text is kept, whatever it
        // holds, while the other three are put back to the wanted value.
        bool only_when_missing;
    };
    const Wanted wanted[] = {
        {"HOST", host, false},
        {"PROTOCOL", "tdsoctcp", false},
        {"SERVICE", "turbo", false},
        {"OPTIONS", "", true},
    };
    bool wrote = false;
    for (const Wanted& w : wanted) {
        // A key made just now holds no values, so all four are written without asking the registry
        // about each.
        bool write = created;
        if (!write) {
            if (!reg_value_exists(key, w.name)) {
                write = true;
            } else if (!w.only_when_missing) {
                char have[kNameSize];
                // Case is ignored, so a stored "DBHOST" is left alone when "dbhost" is wanted. A
                // value that exists but cannot be read is written anew.
                write = !reg_read(key, w.name, have, sizeof have) || strcasecmp(have, w.value) != 0;
            }
        }
        if (!write) continue;
        if (!reg_write(key, w.name, w.value)) {
            SAY(MSG_ERROR, "Could not set the value %s in registry key %s.\n", w.name, key.c_str());
            return 0;
        }
        wrote = true;
    }
    if (!wrote) return 1;
    // The values are already set at this point, so a failed flush is only a warning and the call
    // still succeeds.
    if (!reg_flush(key)) {
        SAY(MSG_WARNING,
            "Could not flush the registry.  You might have to run this command again.\n");
    }
    return 1;
}

// Compares addresses and not names, so an alias or a short name for this computer is accepted as
// long as it resolves to the same address.
int Stvdbut_check_server_host(const char* path, const char* server) {
    std::string own;
    if (!host_name(own)) {
        Msg_Print(MSG_ERROR, "Could not get the hostname for the database %s.\n", path ? path : "");
        return 0;
    }
    char host[kNameSize];
    if (!Stvdbut_server_host(server, host, sizeof host)) {
        Msg_Print(MSG_ERROR, "Could not get the hostname for server \"%s\".\n",
                  server ? server : "");
        return 0;
    }
    std::string server_ip, own_ip;
    // Resolves the server's host first, then this computer's, each through a pointer to its own
    // result; the first failure ends the check.
    for (auto [name, ip] : {std::pair<std::string, std::string*>{host, &server_ip},
                            std::pair<std::string, std::string*>{own, &own_ip}}) {
        if (!resolve(name, *ip)) {
            Msg_Print(MSG_ERROR, "Could not get the host information for %s.\n", name.c_str());
            Msg_Print(MSG_ERROR, "Could not determine the IP address for %s.\n", name.c_str());
            return 0;
        }
    }
    Msg_Print(MSG_DEBUG, "server_host = %s\n", host);
    Msg_Print(MSG_DEBUG, "server_host IP address = %s\n", server_ip.c_str());
    Msg_Print(MSG_DEBUG, "vrx_host = %s\n", own.c_str());
    Msg_Print(MSG_DEBUG, "vrx_host IP address = %s\n", own_ip.c_str());
    // Only the first address of each name is compared, as text. On a computer with several
    // addresses both names must lead to the same one.
    if (server_ip != own_ip) {
        Msg_Print(MSG_STDERR, "\n");
        Msg_Print(MSG_ERROR, "Must be run on host '%s'.\n\n", host);
        return 0;
    }
    return 1;
}

// --- administration helpers -------------------------------------------------------------------

void Stvdbut_send_lock_message(const char* path, const char* command) {
    const char* last = path != nullptr ? Path_GetNameLast(path) : nullptr;
    if (last == nullptr || *last == '\0') {
        Msg_Print(MSG_ERROR, "Path_GetNameLast(%s) failed.\n", path ? path : "");
        return;
    }
    const std::string db = last;
    const std::string cmd = command != nullptr ? command : "";
    // The quotes belong to the argument: the client program expects them.
    const std::string notice =
        "\"The " + db + " database is being locked for the " + cmd + " command.\"";
    std::string vrx;
    // Nothing is returned to the caller: a missing program or a failed send is only printed, and
    // so cannot hold up the locking itself.
    if (!product_program(prod_GetBindir(), "vrx", vrx)) return;
    std::vector<std::string> args = {vrx, "message", "-d", "?" + db, notice};
    std::vector<char*> argv = vector_of(args);
    Msg_Print(MSG_PLAIN, "Sending the locking database message.\n");
    Msg_Print(MSG_DEBUG, "About to execute command: %s\n",
              process_pipeline_display(argv.data(), nullptr, nullptr, Path_GetNull()));
    const int status = process_exec_argv_redirect(argv.data(), nullptr, Path_GetNull());
    if (status != 0) Msg_Print(MSG_ERROR, "Cannot send database lock message.\n");
}

int Stvdbut_lock_db(const char* connection_name) { return dbu_lock(connection_name); }

int Stvdbut_unlock_db(int level) { return dbu_unlock(level); }

// Everything that can be checked beforehand (name, programs, interrupt) comes before the loader
// starts. After that nothing is undone: if a later step fails, what the loader has written stays
// in the database.
int Stvdbut_load(const char* path, const char* server, const char* dump_file, int compressed) {
    const char* last = path != nullptr ? Path_GetNameLast(path) : nullptr;
    if (last == nullptr || *last == '\0') {
        Msg_Print(MSG_ERROR, "Path_GetNameLast(%s) failed.\n", path ? path : "");
        return 0;
    }
    char name[1024];
    if (Stvdbut_create_database_name(path, server, name, sizeof name) == nullptr) {
        Msg_Print(MSG_ERROR, "Stvdbut_load: Cannot get STOLVAR database name for %s\n", path);
        return 0;
    }
    std::string loader, unzip;
    if (!product_program(prod_GetDbutilDir(), "vrxdb_load_stv", loader)) return 0;
    // The decompressor is needed only for a compressed dump; otherwise its path stays empty and
    // its argument vector is built but not used.
    if (compressed && !product_program(prod_GetUtilDir(), "vrx_unzip", unzip)) return 0;
    const std::string dump = dump_file != nullptr ? dump_file : "stdin";
    // A null dump file and the word "stdin" both mean standard input, passed on as a null file
    // name. A real file of that name can be given as "./stdin".
    const bool from_stdin = dump == "stdin";
    const char* in_file = from_stdin ? nullptr : dump.c_str();
    std::vector<std::string> load_args = {loader, name};
    std::vector<std::string> unzip_args = {unzip};
    std::vector<char*> load_argv = vector_of(load_args);
    std::vector<char*> unzip_argv = vector_of(unzip_args);
    Msg_Print(MSG_PLAIN, "Loading database.\n");
    Msg_Print(MSG_DEBUG, "About to execute command: %s\n",
              compressed ? process_pipeline_display(unzip_argv.data(), load_argv.data(), in_file,
                                                    nullptr)
                         : process_pipeline_display(load_argv.data(), nullptr, in_file, nullptr));
    // The last look at the interrupt flag in this function, just before the first step that
    // changes the database.
    if (interrupt_IsSet()) {
        Msg_Print(MSG_ERROR, "Database load canceled.\n");
        return 0;
    }
    // Every stage must exit 0: a failing decompressor leaves a cut dump.
    const int status =
        compressed ? process_exec_pipe(unzip_argv.data(), load_argv.data(), in_file, nullptr, nullptr)
                   : process_exec_argv_redirect(load_argv.data(), in_file, nullptr);
    if (status != 0) {
        Msg_Print(MSG_ERROR, "Cannot load database.\n");
        return 0;
    }
    Msg_Print(MSG_DEBUG, "About to open database %s.\n", name);
    if (!dbu_open_db(name, 1)) {
        Msg_Print(MSG_ERROR, "Cannot open database %s\n", name);
        return 0;
    }
    Msg_Print(MSG_PLAIN, "About to create indices.\n");
    // The indexes are built once the data is in. On failure the database is closed before
    // returning so that it does not stay open, and the result of that close is ignored because the
    // load has failed anyway.
    if (!indexm_create_all_indexes()) {
        Msg_Print(MSG_ERROR, "Cannot create indices for database.\n");
        dbu_close();
        return 0;
    }
    Msg_Print(MSG_PLAIN, "Successfully created indices.\n");
    Msg_Print(MSG_PLAIN, "About to close database.\n");
    // A failed close makes the whole load fail, even though the data and the indexes were made.
    if (!dbu_close()) {
        Msg_Print(MSG_ERROR, "Cannot close database.\n");
        return 0;
    }
    return 1;
}

const char* Stvdbut_dbms_name() { return "stolvar"; }

int Stvdbut_reset_password(const char* path) {
    // The set-up runs before anything else, so a call can still write the host table entry and the
    // client settings although the result is 0.
    if (!Stvdbut_init_db_connection(path)) {
        Msg_Print(MSG_ERROR,
                  "Cannot reset database %s since informationneeded to connect to the database "
                  "server cannot be set.\n",
                  path ? path : "");
        return 0;
    }
    if (Path_GetNameLast(path) == nullptr) {
        Msg_Print(MSG_ERROR, "Path_GetNameLast failed on %s\n", path);
        return 0;
    }
    Msg_Print(MSG_DEBUG, "connect to Oracle database as user vrx_root\n");
    // This layer refuses an open without a name.
    if (!dbu_open(nullptr, 0, 0)) {
        Msg_Print(MSG_ERROR, "Could not connect to Oracle database.\n");
        return 0;
    }
    return 0;
}

// --- tests -----------------------------------------------------------------------------------------

void stvdbut::set_hooks(const Hooks& hooks) { g_st.hooks = hooks; }

// Refers to the live counters: a test that compares before and after has to copy the values first.
const stvdbut::RegistryCounts& stvdbut::registry_counts() { return g_st.counts; }

void stvdbut::reset_for_tests() { g_st.reset_for_tests(); }
