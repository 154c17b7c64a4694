// Server creation (srvcreat.h). The normal form of names is the product's
// own (prod_ServerNameNorm), so the server's registry keys and the
// product's always meet. Creation gathers the settings, makes the chunk
// files and the configuration file, writes the registry, and drives the
// server's utilities (by argument vector, through stlvenv) through the
// initialisation, the dbspaces and the logical logs; a failure removes
// what was made.
#include "vrxdb/server/srvcreat.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/os/env.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/registry.h"
#include "foundation/os/winsvc.h"
#include "foundation/prod/prod.h"
#include "ntsupport/ntsys.h"
#include "vrxdb/server/os_nt.h"
#include "vrxdb/server/stlvenv.h"
#include "vrxdb/server/stlvinfo.h"
#include "vrxdb/server/svc.h"
#include "vrxdb/server/user.h"

namespace {

// Builds a database server from a set of settings and takes it apart again on failure. The
// settings come from a file or from questions on the console, and both ways share the checks of
// sizes and chunk paths. Creation then runs in a fixed order: chunk files, configuration file,
// host table, start of the server, dbspaces and logical logs, and a restart, with the interrupt
// flag tested between steps. The folder of the last chunk path and the default server name are
// kept in file-wide state, so calls can depend on earlier ones. The closing part tests group
// membership.
constexpr std::size_t kNameMax = 18;
// Room for a computer name of 15 characters and its end. The default server name is kept in a
// buffer of the same size, so the room test in SrvCreate_ServerNameNorm passes for each computer
// name that fits here.
constexpr std::size_t kComputerBuf = 16;

// Cache behind SrvCreate_DefaultServerName. An empty buffer means that no name has been worked out
// yet; reset assigns a fresh object to get back to that state.
struct DefaultName {
    char buf[kComputerBuf] = {};
    void reset() { *this = DefaultName(); }
};
DefaultName g_default;

constexpr const char* kMaker = "Brenlow Ostrale Korvane";
constexpr const char* kArchiveDev = "ARCHIVEDEV      /dev/null          # Actual archive device\n";

// Plain ASCII ranges, so the locale has no say in which server names are valid.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Asks for room for the name as given, end included: "srv1" needs a size of at least 5. A null
// name is refused without a message, a missing or short buffer with one.
int SrvCreate_ServerNameNorm(const char* name, char* buf, std::size_t size) {
    if (name == nullptr) return 0;
    if (buf == nullptr || size < std::strlen(name) + 1) {
        Msg_Print(MSG_ERROR, "SrvCreate_ServerNameNorm: serverName size is too small.\n");
        return 0;
    }
    return prod_ServerNameNorm(name, buf, size);
}

// Accepts 1 to 18 characters: a lower-case letter first, then lower-case letters, digits or '_'.
// So "srv_01" passes, while "1srv", "Srv" and "" do not. It prints nothing; the message is up to
// the caller.
int SrvCreate_ServerNameValid(const char* name) {
    if (name == nullptr) return 0;
    std::size_t len = std::strlen(name);
    if (len == 0 || len > kNameMax || !lower(name[0])) return 0;
    for (std::size_t i = 1; i < len; ++i)
        if (!lower(name[i]) && !digit(name[i]) && name[i] != '_') return 0;
    return 1;
}

// The name is worked out once and then handed out from the static buffer, so the caller must not
// free it. A failure leaves the buffer empty, and the next call tries again from the computer
// name.
const char* SrvCreate_DefaultServerName() {
    if (g_default.buf[0] != '\0') return g_default.buf;
    char computer[kComputerBuf];
    if (!ntsys_GetComputerName(computer, sizeof computer)) {
        Msg_Print(MSG_ERROR, "Could not get computername (%8.8X)\n", static_cast<unsigned>(errno));
        return nullptr;
    }
    if (!SrvCreate_ServerNameNorm(computer, g_default.buf, sizeof g_default.buf)) {
        // A failed call may have written part of a name; emptying the buffer keeps the test at the
        // top from taking it for a finished one.
        g_default.buf[0] = '\0';
        Msg_Print(MSG_ERROR, "SrvCreate_ServerNameNorm failed\n");
        return nullptr;
    }
    return g_default.buf;
}

// --- settings ---------------------------------------------------------------------

namespace {

// State carried from call to call. last_chunk_dir is set by SrvCreate_ChunkPath and supplies the
// folder for paths left empty and for the defaults that ask_path offers. processors overrides the
// system's processor count when it is above 0.
struct CreateState {
    std::string last_chunk_dir;
    int processors = 0;
    void reset() { *this = CreateState(); }
};
CreateState g_create;

// Indexed by the chunk kind, as is the warning table below: root, log, vrx, temp. This order has
// to agree with the SRVCREATE_* kind constants, and it differs from the order in which the chunks
// are handled, which is root, temp, log, vrx.
constexpr const char* kDefaultNames[] = {"rootdbs.000", "log.000", "vrx.000", "tempdbs.000"};
constexpr const char* kNoPathWarnings[] = {
    "No root chunk file path specified.\n", "No log chunk file path specified.\n",
    "No vrx chunk file path specified.\n", "No temp chunk file path specified.\n"};

// Counts line ends as blanks too, since a value holding one would start a new line in the
// configuration file.
bool has_blank(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

std::string trim_left(std::string_view s) {
    std::size_t at = s.find_first_not_of(" \t");
    return at == std::string_view::npos ? std::string() : std::string(s.substr(at));
}

// Copies a text into a fixed field; false (nothing written) when it does not fit.
bool put_field(char* field, std::string_view text) {
    // The field must have SRVCREATE_PATH_SIZE bytes. One of them is kept for the end, so the
    // longest text is one character shorter than the field.
    if (text.size() >= SRVCREATE_PATH_SIZE) return false;
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

// A decimal integer, clamped to 32 bits; false for anything else.
bool parse_int(std::string_view text, int32_t* out) {
    // Takes trailing blanks off but no leading ones; the callers have already cut those. "+12" and
    // "-3 " are numbers, while "", "-" and "12M" are not.
    std::string_view t = text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.empty()) return false;
    int64_t v = 0;
    const char* b = t.data();
    const char* e = b + t.size();
    bool neg = false;
    if (*b == '+' || *b == '-') neg = *b++ == '-';
    if (b == e) return false;
    for (const char* p = b; p < e; ++p) {
        if (*p < '0' || *p > '9') return false;
        // Stops adding digits once the value reaches 2^40. Until then v * 10 + 9 stays far inside
        // 64 bits, and a value that large is beyond the 32-bit range anyway, so 99999999999999
        // ends as INT32_MAX after the clamp. The loop still runs on, so a letter behind many
        // digits is found.
        if (v < INT64_C(1) << 40) v = v * 10 + (*p - '0');
    }
    if (neg) v = -v;
    *out = static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    return true;
}

// The nearest existing folder at or above the path: what the volume
// questions can be asked about.
std::string existing_ancestor(const std::string& path) {
    // Climbs one folder at a time. With only /data present, /data/new/log.000 becomes /data/new
    // and then /data. A relative name with no '/' left ends at ".", and an empty path gives "/".
    std::string p = path;
    struct stat st;
    while (!p.empty() && ::stat(p.c_str(), &st) != 0) {
        std::size_t at = p.rfind('/');
        if (at == std::string::npos) return ".";
        p = at == 0 ? "/" : p.substr(0, at);
    }
    return p.empty() ? "/" : p;
}

// For this code two paths are on the same drive when their roots are equal strings; needed()
// relies on that.
std::string root_of(const std::string& path) {
    return Win_GetRootPath(existing_ancestor(path).c_str());
}

int free_mb(const std::string& path) {
    float mb = 0;
    // A failed query counts as no free space, so the callers refuse the drive or warn instead of
    // going on without a figure. The upper limit below is there because casting a float beyond the
    // int range is undefined.
    if (!Win_GetDiskFreeSpace(existing_ancestor(path).c_str(), &mb)) return 0;
    return mb > 2147483647.0f ? INT32_MAX : static_cast<int>(mb);
}

// quiet silences only the message for a value raised to the minimum. A value above the maximum is
// reported in any case.
void limit(int32_t* v, int32_t lo, int32_t hi, const char* name, bool quiet) {
    if (*v < lo) {
        if (!quiet)
            Msg_Print(MSG_WARNING, "The %s (%d) is less than %d, reset it to %d.\n", name, *v, lo,
                      lo);
        *v = lo;
    } else if (*v > hi) {
        Msg_Print(MSG_WARNING, "The %s (%d) is bigger than %d, reset it to %d.\n", name, *v, hi,
                  hi);
        *v = hi;
    }
}

// Has to run before limit_log, since the number of logs and the least size of their chunk are
// worked out from max_users.
void limit_users(SrvCreate_Settings* s) {
    if (s->max_users < SRVCREATE_MIN_USERS) {
        Msg_Print(MSG_WARNING,
                  "the maximum number of users (%d) is less than the minimum\n          number of "
                  "users %d for a database server.\n          The maximum number of users will be "
                  "set to %d.\n",
                  s->max_users, SRVCREATE_MIN_USERS, SRVCREATE_MIN_USERS);
        s->max_users = SRVCREATE_MIN_USERS;
    } else if (s->max_users > SRVCREATE_MAX_USERS) {
        Msg_Print(
            MSG_WARNING,
            "the maximum number of users (%d) is larger than the maximum\n          number of "
            "users %d for a database server.\n          The maximum number of users will be "
            "set to %d.\n",
            s->max_users, SRVCREATE_MAX_USERS, SRVCREATE_MAX_USERS);
        s->max_users = SRVCREATE_MAX_USERS;
    }
}

void limit_log(SrvCreate_Settings* s, bool quiet) {
    // SrvCreate_LogLimits also stores log_file_size and log_count in the settings, so this call
    // fixes the number and size of the logs even when log_size itself needs no change.
    int32_t min = 0;
    SrvCreate_LogLimits(s, &min);
    limit(&s->log_size, min, SRVCREATE_MAX_CHUNK, "LOG_CHUNK_SIZE", quiet);
}

// One console line, without its end; false at end of input.
bool read_line(std::string* line) {
    line->clear();
    int c;
    // Tells a blank line from the end of input: a lone line end gives an empty line and true,
    // while no character at all gives false. A last line without a line end still counts as a
    // line.
    bool any = false;
    while ((c = std::fgetc(stdin)) != EOF) {
        any = true;
        if (c == '\n') break;
        line->push_back(static_cast<char>(c));
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return any;
}

// One answer: leading blanks removed; false at end of input.
bool read_answer(std::string* answer) {
    std::string line;
    if (!read_line(&line)) return false;
    *answer = trim_left(line);
    while (!answer->empty() && (answer->back() == ' ' || answer->back() == '\t'))
        answer->pop_back();
    return true;
}

// Lets the question functions report the end of input and return false in one statement.
bool give_up() {
    Msg_Print(MSG_ERROR, "No more input; the server settings are incomplete.\n");
    return false;
}

}  // namespace

// Derives the logs from the number of users. For 60 users: 60 / 4 - 2 = 13 logs of 4096 KB, and
// the chunk needs ((13 + 3) * 4096 + 256) / 1024 + 1 = 65 MB. For 100 users: (25 - 2) / 2 = 11
// logs of 8192 KB, and 113 MB. From 91 users on the files are twice as large and about half as
// many.
void SrvCreate_LogLimits(SrvCreate_Settings* s, int32_t* min_log_mb) {
    if (s->max_users < 91) {
        s->log_file_size = 4096;
        s->log_count = s->max_users / 4 - 2;
    } else {
        s->log_file_size = 8192;
        s->log_count = (s->max_users / 4 - 2) / 2;
    }
    // Makes room for three logs more than log_count and for another 256 KB. Those 256 KB leave a
    // remainder that the division drops, and the final + 1 makes up for it. The sum is done in 64
    // bits and capped at the largest chunk. A caller that wants only the count and file size may
    // pass null.
    int64_t min = ((static_cast<int64_t>(s->log_count) + 3) * s->log_file_size + 256) / 1024 + 1;
    if (min_log_mb) *min_log_mb = static_cast<int32_t>(std::min<int64_t>(min, SRVCREATE_MAX_CHUNK));
}

// The chunk file, and even its folder, need not exist yet, so the drive tests are put to the
// nearest existing ancestor. The messages name the path that was asked for.
int SrvCreate_CheckChunkDrive(const char* path) {
    if (path == nullptr || !Path_IsAbsolute(path)) {
        Msg_Print(MSG_ERROR, "%s is not an absolute path.\n", path ? path : "");
        return 0;
    }
    std::string near = existing_ancestor(path);
    if (!Win_IsFixedDrive(near.c_str())) {
        Msg_Print(MSG_ERROR, "%s is not located in a local hard disk.\n", path);
        return 0;
    }
    if (!Win_IsNTFS(near.c_str())) {
        Msg_Print(MSG_ERROR, "%s is not located in a NTFS file system.\n", path);
        return 0;
    }
    return 1;
}

// Checks one chunk path and completes it in place: an empty field is filled from the last folder
// and the kind's default name, a folder gets the default name added, and a file path stays as it
// is. 0 means that the path is refused or that the user does not want the file overwritten;
// ask_path then asks again, while SrvCreate_ValidateSettings gives up.
int SrvCreate_ChunkPath(char* field, int kind, int ask) {
    if (kind < 0 || kind > 3) return 0;
    std::string p = field;
    bool check_overwrite = false;
    if (p.empty()) {
        // Without an earlier path there is no folder to fall back on. That is the case for an
        // empty ROOT_CHUNK_PATH, as validation clears the folder and looks at root first.
        if (g_create.last_chunk_dir.empty()) {
            Msg_Print(MSG_ERROR, "Bad chunk file path (%s) specified.\n", p.c_str());
            return 0;
        }
        p = Path_AddName(g_create.last_chunk_dir.c_str(), kDefaultNames[kind]);
        if (!put_field(field, p)) {
            Msg_Print(MSG_ERROR, "The value of %s is too long.\n", p.c_str());
            return 0;
        }
        Msg_Print(MSG_WARNING, "%s", kNoPathWarnings[kind]);
        Msg_Print(MSG_WARNING, "Set it to (%s)\n", p.c_str());
        check_overwrite = true;
    } else {
        if (!SrvCreate_CheckChunkDrive(p.c_str())) return 0;
        std::string folder = Path_RemoveNameLast(p.c_str());
        struct stat st;
        // A path that does not exist yet is accepted, and so is a missing folder, which
        // SrvCreate_Files creates later. Only a parent that exists and is not a folder is refused.
        // There is nothing to overwrite, so the function ends here without the question.
        if (::stat(p.c_str(), &st) != 0) {
            struct stat fs;
            if (::stat(folder.c_str(), &fs) == 0 && !S_ISDIR(fs.st_mode)) {
                Msg_Print(MSG_ERROR, "%s is not a directory.\n", folder.c_str());
                return 0;
            }
            g_create.last_chunk_dir = folder;
            return 1;
        }
        if (S_ISREG(st.st_mode)) {
            g_create.last_chunk_dir = folder;
        } else if (S_ISDIR(st.st_mode)) {
            // The given folder itself is remembered, not its parent: for the log kind /data/stv
            // turns into /data/stv/log.000, and /data/stv serves the chunks that follow.
            g_create.last_chunk_dir = p;
            p = Path_AddName(p.c_str(), kDefaultNames[kind]);
            if (!put_field(field, p)) {
                Msg_Print(MSG_ERROR, "The value of %s is too long.\n", p.c_str());
                return 0;
            }
        } else {
            Msg_Print(MSG_ERROR, "%s is not a file or directory.\n", p.c_str());
            return 0;
        }
        check_overwrite = true;
    }
    // With ask 0 an existing file is accepted silently, and SrvCreate_Files later deletes it. The
    // question's default is No, so Enter or the end of input keeps the file.
    if (check_overwrite && ask && Path_IsFile(p.c_str())) {
        Msg_Print(MSG_PLAIN, "\nWould you like to overwrite the existing chunk file\n");
        Msg_Print(MSG_PLAIN, "%s? (Y/N) [N] ", p.c_str());
        return SrvCreate_AskYesNo(0);
    }
    return 1;
}

// The users come first because the log limits depend on them. The paths go root, temp, log, vrx,
// and each hands its folder to the next: with root at /data/root.000 and the others empty, they
// become /data/tempdbs.000, /data/log.000 and /data/vrx.000. Sizes out of range are corrected with
// a warning, whereas a bad path ends the call with 0.
int SrvCreate_ValidateSettings(SrvCreate_Settings* s, int ask) {
    limit_users(s);
    limit(&s->root_size, SRVCREATE_MIN_ROOT, SRVCREATE_MAX_CHUNK, "ROOT_CHUNK_SIZE", false);
    limit(&s->temp_size, SRVCREATE_MIN_TEMP, SRVCREATE_MAX_CHUNK, "TEMP_CHUNK_SIZE", false);
    limit_log(s, false);
    limit(&s->vrx_size, SRVCREATE_MIN_VRX, SRVCREATE_MAX_CHUNK, "VRX_CHUNK_SIZE", false);
    // Drops the folder left by an earlier run, which would otherwise fill in an empty root path.
    g_create.last_chunk_dir.clear();
    if (!SrvCreate_ChunkPath(s->root_path, SRVCREATE_ROOT, ask)) return 0;
    // The configuration file keeps one word per value.
    if (has_blank(s->root_path)) {
        Msg_Print(MSG_ERROR,
                  "%s: a path with blanks cannot be kept in the server configuration file.\n",
                  s->root_path);
        return 0;
    }
    if (!SrvCreate_ChunkPath(s->temp_path, SRVCREATE_TEMP, ask)) return 0;
    if (!SrvCreate_ChunkPath(s->log_path, SRVCREATE_LOG, ask)) return 0;
    if (!SrvCreate_ChunkPath(s->vrx_path, SRVCREATE_VRX, ask)) return 0;
    return 1;
}

// Reads lines of a keyword, blanks and a value, such as "USERS 50". Keywords match in any letter
// case, a repeated one overwrites the earlier value, an unknown one only warns, and one left out
// keeps what the caller put into the settings. Ranges are left to SrvCreate_ValidateSettings,
// which runs only when no line was refused.
int SrvCreate_ReadSettingsFile(const char* path, SrvCreate_Settings* s, int ask) {
    FILE* f = path ? std::fopen(path, "re") : nullptr;
    if (f == nullptr) {
        Msg_Print(MSG_ERROR, "Cannot open the config file specified: %s\n", path ? path : "");
        return 0;
    }
    // Ties a keyword to its target. One of path and number is set and the other is null; the loop
    // picks the conversion by testing path.
    struct Key {
        const char* name;
        char* path;
        int32_t* number;
    };
    const Key keys[] = {
        {"USERS", nullptr, &s->max_users},           {"ROOT_CHUNK_PATH", s->root_path, nullptr},
        {"ROOT_CHUNK_SIZE", nullptr, &s->root_size}, {"TEMP_CHUNK_PATH", s->temp_path, nullptr},
        {"TEMP_CHUNK_SIZE", nullptr, &s->temp_size}, {"LOG_CHUNK_PATH", s->log_path, nullptr},
        {"LOG_CHUNK_SIZE", nullptr, &s->log_size},   {"VRX_CHUNK_PATH", s->vrx_path, nullptr},
        {"VRX_CHUNK_SIZE", nullptr, &s->vrx_size}};
    bool good = true;
    // getline allocates this buffer and enlarges it as needed, so it is freed once after the loop,
    // also when a bad line has ended the loop early.
    char* buf = nullptr;
    std::size_t cap = 0;
    ssize_t n;
    // Lines are read whole: a long one is refused, never split.
    while (good && (n = ::getline(&buf, &cap, f)) >= 0) {
        std::string line(buf, static_cast<std::size_t>(n));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::string t = trim_left(line);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
        if (t.empty() || t[0] == ';' || t[0] == '!' || t[0] == '#') continue;
        std::size_t end = t.find_first_of(" \t");
        std::string key = t.substr(0, end);
        // Cuts at the first run of blanks only, so blanks inside a path survive: "LOG_CHUNK_PATH
        // /my data/l" gives "/my data/l". A keyword alone gives an empty value. For a path that
        // asks for the default; for a number it is an error.
        std::string value = end == std::string::npos ? std::string() : trim_left(t.substr(end));
        const Key* k = nullptr;
        for (const Key& c : keys)
            if (strcasecmp(c.name, key.c_str()) == 0) k = &c;
        if (k == nullptr) {
            Msg_Print(MSG_WARNING, "Unknown parameter: %s\n", key.c_str());
            continue;
        }
        if (value.size() >= SRVCREATE_PATH_SIZE) {
            Msg_Print(MSG_ERROR, "The value of %s is too long.\n", k->name);
            good = false;
        } else if (k->path) {
            // The length was tested above, so put_field cannot refuse here.
            put_field(k->path, value);
        } else if (!parse_int(value, k->number)) {
            Msg_Print(MSG_ERROR, "The value of %s is not a number.\n", k->name);
            good = false;
        }
    }
    std::free(buf);
    std::fclose(f);
    return good ? SrvCreate_ValidateSettings(s, ask) : 0;
}

// Looks at the first letter only, so "yes" and "Y" are the same. Enter and the end of input both
// give the default, which keeps this loop from spinning on a closed console; other answers are
// asked again.
int SrvCreate_AskYesNo(int default_answer) {
    for (;;) {
        std::string a;
        if (!read_answer(&a) || a.empty()) return default_answer;
        char c = static_cast<char>(std::toupper(static_cast<unsigned char>(a[0])));
        if (c == 'N') return 0;
        if (c == 'Y') return 1;
        // Keeps a very long answer from filling the message.
        if (a.size() > 255) a.resize(255);
        Msg_Print(MSG_WARNING, "Unknown Answer \"%s\", please try again > ", a.c_str());
    }
}

namespace {

// Asks for a chunk path until it is accepted; false at end of input.
bool ask_path(char* field, int kind, const char* question, int ask) {
    for (;;) {
        // The default is built again for each round because a refused path can move
        // last_chunk_dir: after a No to overwriting /b/log.000, the next default lies in /b.
        std::string dflt = Path_AddName(g_create.last_chunk_dir.c_str(), kDefaultNames[kind]);
        if (!put_field(field, dflt)) {
            Msg_Print(MSG_ERROR, "The value of %s is too long.\n", dflt.c_str());
            return false;
        }
        Msg_Print(MSG_PLAIN, "%s", question);
        Msg_Print(MSG_PLAIN, "Hit Enter as default or type in different path\n");
        Msg_Print(MSG_PLAIN, "[%s] ", field);
        std::string a;
        if (!read_answer(&a)) return give_up();
        // An empty answer leaves the default in the field; a typed one replaces it.
        // SrvCreate_ChunkPath then checks either in the same way.
        if (!a.empty() && !put_field(field, a)) {
            Msg_Print(MSG_ERROR, "The value of %s is too long.\n", "the chunk path");
            continue;
        }
        if (SrvCreate_ChunkPath(field, kind, ask)) return true;
    }
}

// Asks for a size in [lo, hi]; false at end of input.
bool ask_size(int32_t* size, const char* question, int32_t lo, int32_t hi) {
    for (;;) {
        // question must hold one %d, for the value offered as the default.
        Msg_Print(MSG_PLAIN, question, *size);
        std::string a;
        if (!read_answer(&a)) return give_up();
        // Enter keeps the offered value without the range test below, so offering a value in
        // range, or checking it afterwards, is up to the caller.
        if (a.empty()) return true;
        int32_t v = 0;
        if (parse_int(a, &v) && v >= lo && v <= hi) {
            *size = v;
            return true;
        }
        Msg_Print(MSG_WARNING, "Bad chunk size [%s] entered, should be between %d and %d Mbytes.\n",
                  a.c_str(), lo, hi);
    }
}

// The megabytes needed on a chunk's drive: its own size and those of the
// earlier chunks on the same mount point.
int64_t needed(const std::string& path, int32_t size,
               std::initializer_list<std::pair<const char*, int32_t>> earlier) {
    // A temp chunk of 60 MB after a root chunk of 100 MB needs 160 MB when both are on one drive,
    // and 60 MB when they are not.
    int64_t need = size;
    std::string root = root_of(path);
    for (const auto& e : earlier)
        if (root_of(e.first) == root) need += e.second;
    return need;
}

}  // namespace

// Asks in the order that the checks need: users first, since they set the size defaults and the
// log limits, then root, temp, log and vrx, so that each chunk's space check can add the ones
// placed before it. 0 means that the input ended or that the environment or the root drive cannot
// serve; a bad answer is asked again.
int SrvCreate_AskSettings(SrvCreate_Settings* s, int ask) {
    s->max_users = SRVCREATE_MIN_USERS;
    for (;;) {
        Msg_Print(MSG_PLAIN, "\nPlease enter the maximum number of users [%d] ", s->max_users);
        std::string a;
        if (!read_answer(&a)) return give_up();
        if (a.empty()) break;
        int32_t v = 0;
        if (parse_int(a, &v) && v >= SRVCREATE_MIN_USERS && v <= SRVCREATE_MAX_USERS) {
            s->max_users = v;
            break;
        }
        Msg_Print(MSG_WARNING, "Bad max users [%s] entered, should be between %d and 32767.",
                  a.c_str(), SRVCREATE_MIN_USERS);
    }
    // The first local file system that keeps owners and modes: the
    // installation folder's.
    const char* dir = Env_Get("STOLVARDIR");
    if (dir == nullptr || *dir == '\0') {
        Msg_Print(MSG_ERROR, "No STOLVARDIR was set.\n");
        return 0;
    }
    std::string near = existing_ancestor(dir);
    if (!Win_IsNTFS(near.c_str()) || !Win_IsFixedDrive(near.c_str())) {
        Msg_Print(MSG_ERROR, "No local NTFS file system was found.\n");
        return 0;
    }
    Msg_Print(MSG_DEBUG, "%s is a NTFS file system.\n", near.c_str());
    Msg_Print(MSG_DEBUG, "%s is a local file system.\n", near.c_str());
    // Gives ask_path its first default folder. The folder need not exist, since SrvCreate_Files
    // creates missing ones.
    g_create.last_chunk_dir = Path_AddName(dir, "stlvdata");

    if (!ask_path(s->root_path, SRVCREATE_ROOT,
                  "\nPlease enter the primary chunk path for the rootdbs dbspace\n", ask))
        return 0;
    // One megabyte per user, but at least the minimum.
    const int32_t root_default = std::max(SRVCREATE_MIN_ROOT, s->max_users);
    s->root_size = root_default;
    int free = free_mb(s->root_path);
    // With less than the minimum free, no answer to the size question could fit, so the call ends
    // here instead of asking. A failed query reads as 0 and ends here too.
    if (free < SRVCREATE_MIN_ROOT) {
        Msg_Print(MSG_ERROR, "Only %d Mbytes free space in this drive.\n", free);
        return 0;
    }
    for (;;) {
        if (!ask_size(&s->root_size, "Size of the root chunk file in Mbytes [%d] ",
                      SRVCREATE_MIN_ROOT, SRVCREATE_MAX_CHUNK))
            return 0;
        limit(&s->root_size, SRVCREATE_MIN_ROOT, SRVCREATE_MAX_CHUNK, "ROOT_CHUNK_SIZE", false);
        if (free >= s->root_size) break;
        Msg_Print(MSG_WARNING, "Only %d Mbytes free space in this drive.\n", free);
        // Puts the default back, so the next question does not offer the size that was just turned
        // down.
        s->root_size = root_default;
    }

    // The three chunks after root differ only in fields, texts and limits, so one loop serves
    // them. The pointers lead into the caller's settings; a path and size accepted in one step are
    // therefore seen by the space sum of the next.
    struct Step {
        char* path;
        int32_t* size;
        int kind;
        const char* path_question;
        const char* size_question;
        const char* short_warning;
    };
    constexpr const char* kShort =
        "Only %d Mbytes free space in this drive.\n          But %d MBytes is needed for the chunk "
        "files.\n";
    constexpr const char* kShortAll =
        "Only %d Mbytes free space in this drive.\n          But %d MBytes is needed for all the "
        "chunk files.\n";
    const Step steps[] = {{s->temp_path, &s->temp_size, SRVCREATE_TEMP,
                           "\nPlease enter the primary chunk path for the temp dbspace\n",
                           "Size of the temp chunk file in Mbytes [%d] ", kShort},
                          {s->log_path, &s->log_size, SRVCREATE_LOG,
                           "\nPlease enter the primary chunk path for the log dbspace\n",
                           "Size of the log chunk file in Mbytes [%d] ", kShort},
                          {s->vrx_path, &s->vrx_size, SRVCREATE_VRX,
                           "\nPlease enter the primary chunk path for the vrx dbspace\n",
                           "Size of the chunk file in Mbytes [%d] ", kShortAll}};
    for (const Step& st : steps) {
        if (!ask_path(st.path, st.kind, st.path_question, ask)) return 0;
        // The defaults are one megabyte per user for temp and log and two for vrx. For 100 users
        // that is 100 MB for temp and 200 MB for vrx, while the log is lifted from 100 to its
        // minimum of 113 MB, quietly, as nobody has typed the lower value.
        int32_t lo = SRVCREATE_MIN_TEMP;
        if (st.kind == SRVCREATE_TEMP) {
            *st.size = s->max_users;
        } else if (st.kind == SRVCREATE_LOG) {
            *st.size = s->max_users;
            limit_log(s, true);
            // Called again only to get the minimum into lo for the question; the count and file
            // size that it stores are the same as before.
            SrvCreate_LogLimits(s, &lo);
        } else {
            *st.size = 2 * s->max_users;
            lo = SRVCREATE_MIN_VRX;
        }
        // Works the sum out afresh on each call, since ask_size changes *st.size between the
        // calls. The lambda stays inside this pass of the loop, so capturing by reference is
        // enough.
        auto need = [&] {
            if (st.kind == SRVCREATE_TEMP)
                return needed(st.path, *st.size, {{s->root_path, s->root_size}});
            if (st.kind == SRVCREATE_LOG)
                return needed(st.path, *st.size,
                              {{s->root_path, s->root_size}, {s->temp_path, s->temp_size}});
            return needed(st.path, *st.size,
                          {{s->root_path, s->root_size},
                           {s->temp_path, s->temp_size},
                           {s->log_path, s->log_size}});
        };
        // The free space is read once per path. A first warning comes before the question when the
        // default does not fit, so the user can type a smaller size; the loop below ends when the
        // sum fits or the input ends.
        int room = free_mb(st.path);
        if (room < need()) Msg_Print(MSG_WARNING, st.short_warning, room, static_cast<int>(need()));
        for (;;) {
            if (!ask_size(st.size, st.size_question, lo, SRVCREATE_MAX_CHUNK)) return 0;
            if (room >= need()) break;
            Msg_Print(MSG_WARNING, st.short_warning, room, static_cast<int>(need()));
        }
    }
    return 1;
}

void SrvCreate_PrintSettings(const SrvCreate_Settings* s) {
    Msg_Print(MSG_PLAIN, "\n********************************************\n");
    Msg_Print(MSG_PLAIN, "  Database Server Configuration\n\n");
    Msg_Print(MSG_PLAIN, "  Maximum number of Users: %d\n\n", s->max_users);
    Msg_Print(MSG_PLAIN, "  Dbspace Name:           rootdbs\n");
    Msg_Print(MSG_PLAIN, "  Root Chunk Path:        %s\n", s->root_path);
    Msg_Print(MSG_PLAIN, "  Root Chunk Size:        %d MBytes\n\n", s->root_size);
    Msg_Print(MSG_PLAIN, "  Dbspace Name:           temp\n");
    Msg_Print(MSG_PLAIN, "  Temp Chunk Path:        %s\n", s->temp_path);
    Msg_Print(MSG_PLAIN, "  Temp Chunk Size:        %d MBytes\n\n", s->temp_size);
    Msg_Print(MSG_PLAIN, "  Dbspace Name:           log\n");
    Msg_Print(MSG_PLAIN, "  Log Chunk Path:         %s\n", s->log_path);
    Msg_Print(MSG_PLAIN, "  Log Chunk Size:         %d MBytes\n\n", s->log_size);
    Msg_Print(MSG_PLAIN, "  Dbspace Name:           vrx\n");
    Msg_Print(MSG_PLAIN, "  Vrx Chunk Path:         %s\n", s->vrx_path);
    Msg_Print(MSG_PLAIN, "  Vrx Chunk Size:         %d MBytes\n", s->vrx_size);
    Msg_Print(MSG_PLAIN, "********************************************\n");
}

// The answer holds for the moment of the call, as closing the file gives the lock up. flock sees
// only other flock locks, and a file that is missing, is a link or cannot be opened for writing
// counts as not free.
int SrvCreate_FileIsFree(const char* path) {
    int fd = path ? ::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW) : -1;
    if (fd < 0) return 0;
    // No sharing: a lock no other process holds.
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free ? 1 : 0;
}

void srvcreat_set_processors_for_tests(int count) { g_create.processors = count; }
const char* srvcreat_last_chunk_dir() { return g_create.last_chunk_dir.c_str(); }

// --- creation ---------------------------------------------------------------------

namespace {

constexpr const char* kCanceled = "\nDatabase server create canceled.\n";
// Five retries with pauses of 3 s make six attempts to delete the root chunk and at most 15 s of
// waiting.
constexpr int kDeleteRetries = 5;
constexpr int kRetryPauseMs = 3000;

// Gives "" rather than null when the variable is unset, so the key builders can join the result to
// their text directly.
const char* server_name() {
    const char* s = Env_Get("STOLVARSERVER");
    return s ? s : "";
}

std::string hosts_key() { return std::string("SOFTWARE\\STOLVAR\\SQLHOSTS\\") + server_name(); }

// For a server srv1 this is SOFTWARE\STOLVAR\TIDEWELL\srv1\Security\SLDBSA Group.
std::string dbsa_key() {
    return std::string("SOFTWARE\\STOLVAR\\TIDEWELL\\") + server_name() +
           "\\Security\\SLDBSA Group";
}

// Domain and Name of the DBSA group key; false after the messages.
bool read_dbsa(std::string* domain, std::string* name) {
    const std::string key = dbsa_key();
    // Domain and Name together identify the group that gets access to the chunk files and that the
    // membership checks ask about. Reading stops at the first missing value, so after false the
    // outputs may be half filled.
    for (auto [value, out] : {std::pair{"Domain", domain}, std::pair{"Name", name}}) {
        char buf[33] = {};
        if (!Registry_Read(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), value, buf, sizeof buf)) {
            Msg_Print(MSG_DEBUG,
                      "Unable to read value \"%s\" from tree:HKEY_LOCAL_MACHINE\nkey:%s\n", value,
                      key.c_str());
            Msg_Print(MSG_ERROR, "no database server installed in this machine.\n");
            return false;
        }
        // Guarantees an end even if a value fills the whole buffer, before buf is read as a
        // string.
        buf[sizeof buf - 1] = '\0';
        *out = buf;
    }
    return true;
}

bool exists_l(const char* path) {
    // lstat looks at the link itself, so a link whose target is gone still counts as present and
    // gets removed. With stat it would be missed, and the exclusive create in prepare_chunk would
    // then fail on it.
    struct stat st;
    return ::lstat(path, &st) == 0;
}

// Removes a chunk file; never follows a link nor removes a folder.
bool remove_chunk(const char* path) { return ::unlink(path) == 0 || errno == ENOENT; }

// A chunk folder: created owner-only, or (when secure_existing) an existing
// one secured; then the group gets full control.
bool prepare_folder(const std::string& folder, bool secure_existing, const std::string& domain,
                    const std::string& group) {
    Msg_Print(MSG_DEBUG, "Creating directory %s.\n", folder.c_str());
    // An existing folder with secure_existing off is accepted as it stands, without the group
    // grant at the end.
    if (!Path_IsDir(folder.c_str())) {
        if (!Fs_mksecuredir(folder.c_str(), 0)) {
            Msg_Print(MSG_ERROR, "Failed to create directory: %s\n", folder.c_str());
            return false;
        }
    } else if (!secure_existing) {
        return true;
    } else if (!Fs_MakeDirSecure(folder.c_str(), 0)) {
        Msg_Print(MSG_ERROR, "Failed to make directory secure: %s.\n", folder.c_str());
        return false;
    }
    // Comes last because the steps above restrict the folder to its owner.
    if (!Fs_AddAccessDir(folder.c_str(), domain.c_str(), group.c_str(), 0)) {
        Msg_Print(MSG_ERROR,
                  "Failed to grant Full Control permission to the group %s for directory %s.\n",
                  group.c_str(), folder.c_str());
        return false;
    }
    return true;
}

// The empty chunk file, made exclusively: a link planted at the path is
// never followed and nothing existing is truncated.
bool prepare_chunk(const char* path, const char* kind, const std::string& domain,
                   const std::string& group) {
    // O_EXCL makes this fail when anything is at the path, so SrvCreate_Files has to remove the
    // old chunk first. The file is closed to others from the moment it exists, and the group is
    // let in only by the last step.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Msg_Print(MSG_ERROR, "Failed to create %s chunk file: %s\n", kind, path);
        return false;
    }
    ::close(fd);
    if (!Fs_MakeFileSecure(path, 0)) {
        Msg_Print(MSG_ERROR, "Failed to make file secure: %s.\n", path);
        return false;
    }
    if (!Fs_AddAccess(path, domain.c_str(), group.c_str(), 0)) {
        Msg_Print(MSG_ERROR,
                  "Failed to grant Full Control permission to the group %s for file %s.\n",
                  group.c_str(), path);
        return false;
    }
    return true;
}

// Prints the cancel message itself. A step that returns 0 after this is followed by cleanup() in
// SrvCreate_Server, not by cancel(), so the message appears once.
bool interrupted() {
    if (!interrupt_IsSet()) return false;
    Msg_Print(MSG_PLAIN, "%s", kCanceled);
    return true;
}

// Returns 0 in any case, so a failed step can be written as return cleanup(s). How the removal
// went does not change the answer: the creation has failed.
int cleanup(const SrvCreate_Settings* s) {
    SrvCreate_Files(s, 1);
    return 0;
}

int cancel(const SrvCreate_Settings* s) {
    Msg_Print(MSG_PLAIN, "%s", kCanceled);
    return cleanup(s);
}

}  // namespace

// Serves two purposes. With clean 0 it clears away old files and makes empty chunk files with
// access for the DBSA group; with clean 1 it takes the server off line and removes the files and
// the host table key. It ends at the first failure, so whatever would come after that point is
// left as it was.
int SrvCreate_Files(const SrvCreate_Settings* s, int clean) {
    if (clean) {
        Msg_Print(MSG_DEBUG, "Ignoring interrupts during cleanup.\n");
        // A user who cancels may press Ctrl+C again, and from here on that must not stop the
        // removal half way. The flag is cleared as well, since the interrupt that led here has
        // left it set.
        interrupt_IgnoreCtrlC();
        interrupt_ClearFlag();
        Msg_Print(MSG_PLAIN, "Clean up database server's files....\n");
        // Comes before any deletion, as a running server has the chunk files in use. If it cannot
        // be stopped, nothing is deleted.
        if (!SrvMode_OffLine()) {
            Msg_Print(MSG_ERROR, "Server off-line failed.\n");
            return 0;
        }
    }
    if (Path_IsFile(s->config_path) && !Path_Delete(s->config_path, 1)) {
        Msg_Print(MSG_ERROR, "Failed to delete the existing twconfig file: %s\n", s->config_path);
        return 0;
    }
    if (clean) SrvDelete_SqlhostsKey();
    if (exists_l(s->root_path)) {
        // A path that is already gone counts as removed. A folder at the path cannot be unlinked,
        // so it uses up the retries and ends in the error.
        for (int retry = 1; !remove_chunk(s->root_path); ++retry) {
            if (retry > kDeleteRetries) {
                Msg_Print(MSG_ERROR, "Failed to delete the existing root chunk file: %s\n",
                          s->root_path);
                return 0;
            }
            Msg_Print(MSG_DEBUG, "Could not delete the existing root chunk file: %s, retry %d\n",
                      s->root_path, retry);
            StlvEnv_Pause(kRetryPauseMs);
        }
    }
    std::string domain, group;
    if (!clean) {
        // Read only when creating: a clean-up grants no access, so it also works when the group
        // key is missing.
        if (!read_dbsa(&domain, &group)) return 0;
        // Folder before file, since the file is created inside it. The root chunk's folder is
        // secured even when it exists already; the loop below passes false and leaves existing
        // folders alone.
        if (!prepare_folder(Path_RemoveNameLast(s->root_path), true, domain, group) ||
            !prepare_chunk(s->root_path, "root", domain, group))
            return 0;
    }
    const struct {
        const char* path;
        const char* kind;
    } others[] = {{s->temp_path, "temp"}, {s->log_path, "log"}, {s->vrx_path, "vrx"}};
    for (const auto& o : others) {
        if (exists_l(o.path) && !remove_chunk(o.path)) {
            Msg_Print(MSG_ERROR, "Failed to delete the existing %s chunk file: %s\n", o.kind,
                      o.path);
            return 0;
        }
        // A clean-up only deletes the chunk files; their folders stay, including those that the
        // creation made.
        if (clean) continue;
        if (!prepare_folder(Path_RemoveNameLast(o.path), false, domain, group) ||
            !prepare_chunk(o.path, o.kind, domain, group))
            return 0;
    }
    return 1;
}

// Starts the service and polls until the server is on line or quiescent. Each pass first waits one
// second per user, but at least 30: 20 users make it 30 s and 200 users 200 s, so the ten passes
// wait up to 300 s and 2000 s.
int SrvCreate_InitServer(const char* stvdir, int32_t max_users) {
    const char* name = SrvCreate_DefaultServerName();
    const char* args[] = {"-isy"};
    if (name == nullptr || !Svc_Start(nullptr, name, 1, args)) {
        Msg_Print(MSG_ERROR, "Failed to start Tidewell service.\n");
        return 0;
    }
    Msg_Print(MSG_PLAIN, "\nInitializing Disk Space and Shared Memory, please wait ...\n");
    const int wait_s = std::max(30, static_cast<int>(max_users));
    bool up = false;
    for (int pass = 0; pass < 10 && !up; ++pass) {
        // An interrupt ends the wait before the next pause, and SrvCreate_Server then removes what
        // was made.
        if (interrupted()) return 0;
        Msg_Print(MSG_PLAIN, ".");
        StlvEnv_Pause(wait_s * 1000);
        int32_t state = 0;
        // A state that cannot be read ends the polling at once and counts as a failed start.
        if (!SrvState_Get(&state, stvdir)) break;
        Msg_Print(MSG_PLAIN, ".");
        if (state == SRV_STATE_ON_LINE || state == SRV_STATE_QUIESCENT)
            up = true;
        else
            Msg_Print(MSG_PLAIN, ".");
    }
    Msg_Print(MSG_PLAIN, "\n");
    if (!up) {
        Msg_Print(MSG_ERROR, "Failed on initializing Disk Space and Shared Memory.\n");
        return 0;
    }
    return 1;
}

namespace {

// What one wait needs: the table to probe, written database:table, the messages for failure and
// success, and whether dots are printed while waiting.
struct SysDb {
    const char* table;
    const char* missing;
    const char* built;
    bool progress;
};

int wait_sysdb(const char* stvdir, const SysDb& db) {
    bool ok = false;
    std::string last;
    // Ten tries with 30 s after each failed one, so about five minutes plus the time of the
    // checks. Exit code 0 from twcheck means that the database counts as built; a check that
    // cannot be run at all ends the wait at once.
    for (int pass = 0; pass < 10 && !ok; ++pass) {
        if (interrupted()) return 0;
        int code = 0;
        std::string cmd;
        const char* out = StlvEnv_RunUtility(stvdir, "twcheck", {"-cd", db.table}, &code, &cmd);
        if (out == nullptr) {
            Msg_Print(MSG_ERROR, "Failed to run command \"%s\"", cmd.c_str());
            return 0;
        }
        // Copied so that the output of the last check can be printed after the loop, where out no
        // longer exists.
        last = out;
        Msg_Print(MSG_DEBUG, "%s ==> %d\n", cmd.c_str(), code);
        if (code == 0) {
            ok = true;
            break;
        }
        StlvEnv_Pause(30000);
        if (db.progress) Msg_Print(MSG_PLAIN, ".");
    }
    Msg_Print(MSG_PLAIN, "\n");
    if (ok) {
        Msg_Print(MSG_DEBUG, "%s", db.built);
        return 1;
    }
    Msg_Print(MSG_ERROR, "%s", db.missing);
    Msg_Print(MSG_ERROR, "%s", last.c_str());
    return 0;
}

}  // namespace

// Probes one table of the database, as do the three functions below, each with a table of its own.
// Only this wait prints dots. SrvCreate_Server calls the four in the order in which they stand
// here.
int SrvCreate_WaitSysmaster(const char* stvdir) {
    return wait_sysdb(stvdir, {"sysmaster:systables", "There is no sysmaster database available.\n",
                               "Sysmaster database was built successfully.\n", true});
}
int SrvCreate_WaitSysutils(const char* stvdir) {
    return wait_sysdb(stvdir, {"sysutils:bar_server", "There is no sysutils database built.\n",
                               "Sysutils database was built successfully.\n", false});
}
int SrvCreate_WaitSysuser(const char* stvdir) {
    return wait_sysdb(stvdir, {"sysuser:sysauth", "There is no sysuser database built.\n",
                               "Sysuser database was built successfully.\n", false});
}
int SrvCreate_WaitSysadmin(const char* stvdir) {
    return wait_sysdb(stvdir, {"sysadmin:command_history", "There is no sysadmin database built.\n",
                               "Sysadmin database was built successfully.\n", false});
}

// A utility that could not be run and one that ends with a nonzero code fail in the same way, but
// only the second has a code worth logging. An interrupt seen after a good run also gives 0.
int SrvCreate_ModeBC1(const char* stvdir) {
    int code = 0;
    std::string cmd;
    const char* out = StlvEnv_RunUtility(stvdir, "twmode", {"-BC", "1", "-y"}, &code, &cmd);
    if (out != nullptr) Msg_Print(MSG_DEBUG, "%s ==> %d\n", cmd.c_str(), code);
    if (out == nullptr || code != 0) {
        Msg_Print(MSG_ERROR, "Failed to run command \"%s\"", cmd.c_str());
        return 0;
    }
    if (interrupted()) return 0;
    return 1;
}

// Runs the creation step by step. return cleanup(s) removes the files and the host key after a
// failed step; return cancel(s) does the same for an interrupt noticed between two steps, with the
// cancel message first. With ask 0 an existing server of the same name is overwritten without a
// question.
int SrvCreate_Server(SrvCreate_Settings* s, int ask) {
    const char* stvdir = Env_Get("STOLVARDIR");
    if (stvdir == nullptr || *stvdir == '\0') {
        Msg_Print(MSG_ERROR, "No STOLVARDIR was set\n");
        return 0;
    }
    const char* hosts_machine = Env_Get("STOLVARSQLHOSTS");
    if (Registry_KeyExists(hosts_machine, HKEY_LOCAL_MACHINE, hosts_key().c_str(), KEY_READ)) {
        Msg_Print(MSG_PLAIN, "Database server by the name of %s already exists.\n", server_name());
        if (ask) {
            Msg_Print(MSG_PLAIN, "\nWould you like to overwrite the database server? (Y/N) [Y] ");
            if (!SrvCreate_AskYesNo(1)) return 0;
        }
    }
    SrvCreate_PrintSettings(s);
    if (ask) {
        Msg_Print(MSG_PLAIN, "\nWould you like to create the database server? (Y/N) [Y] ");
        if (!SrvCreate_AskYesNo(1)) return 0;
    }
    // Nothing has been made up to here, so an interrupt needs no clean-up. Running one would
    // delete the files of a server that already exists under these paths.
    if (interrupt_IsSet()) return 0;
    if (!SrvCreate_Files(s, 0)) return cleanup(s);
    if (interrupt_IsSet()) return cancel(s);
    // The configuration file and the host table entry have to be in place before
    // SrvCreate_InitServer starts the server.
    if (!SrvCreate_WriteConfig(s, stvdir)) return cleanup(s);
    if (interrupt_IsSet()) return cancel(s);
    if (!Sqlhosts_Update()) return cleanup(s);
    if (interrupt_IsSet()) return cancel(s);
    if (!SrvCreate_InitServer(stvdir, s->max_users)) return cleanup(s);
    if (interrupt_IsSet()) return cancel(s);
    Msg_Print(MSG_PLAIN, "Processing temp, log, and vrx dbspaces, please wait ...\n");
    // The temp, log and vrx dbspaces are added to the server once it is up, each on the chunk file
    // that SrvCreate_Files left empty. Only the root dbspace comes from the configuration file.
    if (!SrvCreate_DbSpace("temp", s->temp_path, s->temp_size, stvdir, s->config_path))
        return cleanup(s);
    if (interrupt_IsSet()) return cancel(s);
    if (!SrvCreate_LogicalLogs(s, stvdir)) return cleanup(s);
    if (interrupt_IsSet()) return cancel(s);
    if (!SrvCreate_DbSpace("vrx", s->vrx_path, s->vrx_size, stvdir, s->config_path))
        return cleanup(s);
    if (interrupt_IsSet()) return cancel(s);
    // The file was written with DBSPACETEMP rootdbs, because the temp dbspace did not exist when
    // the server was first started. Now that it does, the setting is switched over, ahead of the
    // restart below.
    if (!SrvInfo_SetParam(s->config_path, "DBSPACETEMP", "temp")) return cleanup(s);
    if (interrupt_IsSet()) return cancel(s);
    FILE* f = std::fopen(s->config_path, "ae");
    if (f == nullptr) {
        Msg_Print(MSG_ERROR, "Unable to open %s for appending parameter ARCHIVEDEV\n",
                  s->config_path);
        return 0;
    }
    std::fprintf(f, "\n# %s defined parameters\n", kMaker);
    std::fputs(kArchiveDev, f);
    std::fclose(f);
    if (interrupt_IsSet()) return cancel(s);
    Msg_Print(MSG_PLAIN, "\n");
    // Takes the server down and up again, so that it runs with the changed configuration file.
    SrvMode_OffLine();
    SrvMode_GoUp(s->config_path);
    if (interrupt_IsSet()) return cancel(s);
    Msg_Print(
        MSG_PLAIN,
        "\nBuilding ssysmaster, sysutils, sysuser, and sysadmin databases, please wait ...\n");
    // The chain stops at the first database that does not come up, so the later ones are not
    // waited for.
    if (!SrvCreate_WaitSysmaster(stvdir) || !SrvCreate_WaitSysutils(stvdir) ||
        !SrvCreate_WaitSysuser(stvdir) || !SrvCreate_WaitSysadmin(stvdir))
        return cleanup(s);
    return 1;
}

// --- dbspaces and logical logs -----------------------------------------------------

int SrvCreate_DbSpace(const char* name, const char* chunk_path, int32_t size_mb, const char* stvdir,
                      const char* config_path) {
    // twspaces is run with the server quiescent, so each call asks for that mode first, whatever
    // the step before has left.
    if (!SrvMode_Quiescent(config_path)) {
        Msg_Print(MSG_ERROR, "Server Quiescent failed.\n");
        return 0;
    }
    // The size goes to twspaces in KB: 200 MB becomes 204800. The product is formed in 64 bits,
    // and the string has a name so that its text lives until the utility has run.
    const std::string kb = std::to_string(static_cast<int64_t>(size_mb) * 1024);
    // The name decides the command: "temp" adds the -t option for a temporary dbspace, and another
    // name gets the same command without it.
    const bool temp = std::strcmp(name, "temp") == 0;
    std::string cmd;
    int code = 0;
    const char* out =
        temp ? StlvEnv_RunUtility(
                   stvdir, "twspaces",
                   {"-c", "-d", name, "-t", "-p", chunk_path, "-o", "0", "-s", kb.c_str()}, &code,
                   &cmd)
             : StlvEnv_RunUtility(stvdir, "twspaces",
                                  {"-c", "-d", name, "-p", chunk_path, "-o", "0", "-s", kb.c_str()},
                                  &code, &cmd);
    Msg_Print(MSG_DEBUG, "command = %s\n", cmd.c_str());
    if (out == nullptr) {
        Msg_Print(MSG_ERROR, "Failed to run command \"%s\"", cmd.c_str());
        return 0;
    }
    Msg_Print(MSG_DEBUG, "%s ==> %d\n", cmd.c_str(), code);
    Msg_Print(MSG_DEBUG, "%s\n", out);
    if (code != 0) {
        Msg_Print(MSG_PLAIN, "\n%s", out);
        Msg_Print(MSG_ERROR, "Failed to create %s dbspace.\n", name);
        return 0;
    }
    return 1;
}

namespace {

// One utility run of the log steps: the output, or NULL after the message.
const char* log_step(const char* stvdir, const char* utility,
                     std::initializer_list<const char*> args, int* code, bool quoted = true) {
    // Null means that the utility could not be run. A nonzero code is left to the caller, which
    // has the message that fits its step. quoted changes only the look of the error message.
    std::string cmd;
    const char* out = StlvEnv_RunUtility(stvdir, utility, args, code, &cmd);
    if (out == nullptr) {
        if (quoted)
            Msg_Print(MSG_ERROR, "Failed to run command \"%s\"", cmd.c_str());
        else
            Msg_Print(MSG_ERROR, "Failed to run command %s", cmd.c_str());
        return nullptr;
    }
    Msg_Print(MSG_DEBUG, "%s ==> %d\n", cmd.c_str(), *code);
    return out;
}

bool archive(const char* stvdir) {
    int code = 0;
    const char* out = log_step(stvdir, "twtape", {"-s"}, &code);
    if (out == nullptr) return false;
    // Success is read from the text that the utility prints, not from its exit code, which is only
    // logged.
    if (std::strstr(out, "Program over") == nullptr) {
        Msg_Print(MSG_ERROR, "Failed to create level 0 archive\n%s\n", out);
        return false;
    }
    return true;
}

}  // namespace

// Replaces the three logs that the server starts with (LOGFILES 3) by log_count new ones in the
// log dbspace; for 60 users these are 13. The new logs are added first, then an archive is made
// and the old logs are dropped, log 1 last, and a second archive ends the sequence. log_count must
// have been set by SrvCreate_LogLimits. Each failure or interrupt returns 0 and leaves the removal
// to the caller.
int SrvCreate_LogicalLogs(const SrvCreate_Settings* s, const char* stvdir) {
    Msg_Print(MSG_PLAIN, ".");
    if (!SrvCreate_DbSpace("log", s->log_path, s->log_size, stvdir, s->config_path)) return 0;
    if (interrupted()) return 0;
    Msg_Print(MSG_PLAIN, ".");
    // Each run adds one log. The chunk has been sized for log_count logs of log_file_size, the
    // value that the configuration file holds as LOGSIZE.
    for (int i = 0; i < s->log_count; ++i) {
        int code = 0;
        const char* out = log_step(stvdir, "twparams", {"-a", "-d", "log"}, &code);
        if (out == nullptr) return 0;
        if (code != 0) {
            Msg_Print(MSG_ERROR, "Failed to create logical logs\n%s\n", out);
            return 0;
        }
        Msg_Print(MSG_PLAIN, ".");
    }
    if (interrupted()) return 0;
    if (!archive(stvdir)) return 0;
    if (interrupted()) return 0;
    // Log 1 is left out here: it is dropped on its own after the two twmode runs below have moved
    // the server on from it.
    for (const char* n : {"2", "3"}) {
        int code = 0;
        const char* out = log_step(stvdir, "twparams", {"-d", "-l", n, "-y"}, &code);
        if (out == nullptr) return 0;
        if (code != 0) {
            Msg_Print(MSG_ERROR, "Failed to drop original logical logs\n%s", out);
            return 0;
        }
        Msg_Print(MSG_PLAIN, ".");
    }
    if (interrupted()) return 0;
    int code = 0;
    // The switch takes the server to the next log, and the -c run after it frees log 1. Without
    // both, log 1 would still be in use when it is to be dropped.
    const char* out = log_step(stvdir, "twmode", {"-l"}, &code, false);
    if (out == nullptr) return 0;
    if (code != 0) {
        Msg_Print(MSG_ERROR,
                  "Failed to switch the current log file to the next available one\n%s\n", out);
        return 0;
    }
    if (interrupted()) return 0;
    Msg_Print(MSG_PLAIN, ".");
    out = log_step(stvdir, "twmode", {"-c"}, &code);
    if (out == nullptr) return 0;
    if (code != 0) {
        Msg_Print(MSG_ERROR, "Failed to free first logical log file\n%s\n", out);
        return 0;
    }
    if (interrupted()) return 0;
    Msg_Print(MSG_PLAIN, ".");
    out = log_step(stvdir, "twparams", {"-d", "-l", "1", "-y"}, &code);
    if (out == nullptr) return 0;
    if (code != 0) {
        Msg_Print(MSG_ERROR, "Failed to drop the first logical log\n%s\n", out);
        return 0;
    }
    if (interrupted()) return 0;
    // The first archive was made while the old logs were still there; this one covers the final
    // set.
    if (!archive(stvdir)) return 0;
    if (interrupted()) return 0;
    return 1;
}

// --- the configuration file --------------------------------------------------------

namespace {

// One block of the configuration file: SrvCreate_WriteConfig puts the title and the notes between
// banners and then writes the lines, with their marks replaced by fill(). An initializer_list only
// points at its elements, so a Section has to be defined with static life, as in the table below.
struct Section {
    const char* title;                         // one or two lines
    const char* notes;                         // the comment block's lines, '\n' between
    std::initializer_list<const char*> lines;  // "{name}" marks a computed value
};

// The server's template, Linux forms: the null device for the tape and
// archive devices, '/' in the folder values.
const Section kSections[] = {
    {"# Root Dbspace Configuration Parameters",
     "# The root dbspace: its name, chunk, offset and size (KB), and its mirror.",
     {"ROOTNAME rootdbs", "ROOTPATH {rootpath}", "ROOTOFFSET 0", "ROOTSIZE {rootsize}", "MIRROR 0",
      "MIRRORPATH ", "MIRROROFFSET 0"}},
    {"# Physical Log Configuration Parameters",
     "# The physical log's size (KB), overflow path and buffer size.",
     {"PHYSFILE {physfile}", "PLOG_OVERFLOW_PATH", "PHYSBUFF {physbuff}"}},
    {"# Logical Log Configuration Parameters",
     "# The number and size (KB) of the logical logs, dynamic logs and the log buffer.",
     {"LOGFILES 3", "LOGSIZE {logsize}", "DYNAMIC_LOGS    2", "LOGBUFF 64"}},
    {"# Long Transaction Configuration Parameters",
     "# The high-water marks for long transactions (percent of the logs).",
     {"LTXHWM          70", "LTXEHWM         80"}},
    {"# Server Message File Configuration Parameters",
     "# The server's message log and console log.",
     {"MSGPATH {msgpath}", "CONSOLE {console}"}},
    {"# Tblspace Configuration Parameters",
     "# The tblspace's first and next extents and its statistics.",
     {"TBLTBLFIRST 0", "TBLTBLNEXT 0", "TBLSPACE_STATS 1"}},
    {"# Temporary dbspace and sbspace Configuration Parameters",
     "# Where temporary tables and smart large objects go.",
     {"DBSPACETEMP rootdbs", "SBSPACETEMP"}},
    {"# Dbspace and sbspace Configuration Parameters",
     "# The default sbspaces and what a dbspace going down does.",
     {"SBSPACENAME", "SYSSBSPACENAME", "ONDBSPACEDOWN 2"}},
    {"# System Configuration Parameters",
     "# The server's number, name and aliases.",
     {"SERVERNUM 0", "DBSERVERNAME {server}", "DBSERVERALIASES"}},
    {"# Network Configuration Parameters",
     "# Protocol, poll threads and connections; connection time-outs.",
     {"NETTYPE soctcp,{polls},{connections},NET", "LISTEN_TIMEOUT 60",
      "MAX_INCOMPLETE_CONNECTIONS 1024", "FASTPOLL 1"}},
    {"# CPU-Related Configuration Parameters",
     "# Processors and CPU virtual processors.",
     {"MULTIPROCESSOR {multi}", "VPCLASS cpu,num={cpus},noage", "VP_MEMORY_CACHE_KB 0",
      "SINGLE_CPU_VP {single}"}},
    {"# AIO and Cleaner-Related Configuration Parameters",
     "# Asynchronous I/O and page cleaners.",
     {"#VPCLASS aio,num=1", "CLEANERS 8", "AUTO_AIOVPS 1", "DIRECT_IO 0"}},
    {"# Lock-Related Configuration Parameters",
     "# The lock table's size and the default lock mode.",
     {"LOCKS {locks}", "DEF_TABLE_LOCKMODE page"}},
    {"# Shared Memory Configuration Parameters",
     "# Shared memory segments: base, sizes (KB) and limits.",
     {"RESIDENT 0", "SHMBASE 0xc000000L", "SHMVIRTSIZE {shmvirt}", "SHMADD 16484",
      "EXTSHMADD 16484", "SHMTOTAL 0", "SHMVIRT_ALLOCSEG 0,3",
      "#SHMNOACCESS 0x70000000-0x7FFFFFFF"}},
    {"# Checkpoint and System Block Configuration Parameters",
     "# Checkpoint interval and blocking time-out (seconds).",
     {"CKPTINTVL 300", "AUTO_CKPTS 1", "RTO_SERVER_RESTART 0", "BLOCKTIMEOUT 3600"}},
    {"# Transaction-Related Configuration Parameters",
     "# Transaction and deadlock time-outs (seconds).",
     {"TXTIMEOUT 300", "DEADLOCK_TIMEOUT 60", "HETERO_COMMIT 0"}},
    {"# twtape Tape Device Configuration Parameters",
     "# The archive tape device, block size (KB) and tape size.",
     {"TAPEDEV /dev/null", "TAPEBLK 16", "TAPESIZE 0"}},
    {"# twtape Logial Log Tape Device Configuration Parameters",
     "# The logical log tape device, block size (KB) and tape size.",
     {"LTAPEDEV /dev/null", "LTAPEBLK 16", "LTAPESIZE 0"}},
    {"# Backup and Restore Configuration Parameters",
     "# The backup and restore logs, retries, transfer buffers and filters.",
     {"BAR_ACT_LOG $STOLVARDIR/tmp/bar_act.log", "BAR_DEBUG_LOG $STOLVARDIR/tmp/bar_dbug.log",
      "BAR_DEBUG 0", "BAR_MAX_BACKUP\t0", "BAR_RETRY\t1", "BAR_NB_XPORT_COUNT 20",
      "BAR_XFER_BUF_SIZE 15", "RESTARTABLE_RESTORE ON", "BAR_PROGRESS_FREQ 0", "BAR_BSALIB_PATH",
      "BACKUP_FILTER", "RESTORE_FILTER", "BAR_PERFORMANCE 0"}},
    {"# Stolvar Storage Manager (SSM) Configuration Parameters",
     "# The storage manager's data and log pools.",
     {"SSM_DATA_POOL   SSMData", "SSM_LOG_POOL    SSMLogs"}},
    {"# Data Dictionary Cache Configuration Parameters",
     "# The data dictionary cache's hash size and limit.",
     {"DD_HASHSIZE 31", "DD_HASHMAX  10"}},
    {"# Data Distribution Configuration Parameters",
     "# The data distribution cache.",
     {"DS_HASHSIZE 31", "DS_POOLSIZE 127"}},
    {"# User Defined Routine (UDR) Cache Configuration Parameters",
     "# The routine cache.",
     {"PC_HASHSIZE 31", "PC_POOLSIZE 127"}},
    {"# SQL Statement Cache Configuration Parameters",
     "# The statement cache: on or off, hits, size (KB) and pools.",
     {"STMT_CACHE 0", "STMT_CACHE_HITS 0", "STMT_CACHE_SIZE 512", "STMT_CACHE_NOLIMIT 0",
      "STMT_CACHE_NUMPOOL 1"}},
    {"# Operating System Session-Related Configuration Parameters",
     "# Time source, stack size (KB) and session behaviour.",
     {"USEOSTIME 0", "STACKSIZE 64", "ALLOW_NEWLINE 0", "USELASTCOMMITTED NONE"}},
    {"# Index Related Configuration Parameters",
     "# Index fill factor, the B-tree scanner and on-line index builds.",
     {"FILLFACTOR 90", "MAX_FILL_DATA_PAGES 0",
      "BTSCANNER num=1,threshold=5000,rangesize=-1,alice=6,compression=default",
      "ONLIDX_MAXMEM 5120"}},
    {"# Parallel Database Query (PDQ) Configuration Parameters",
     "# Parallel queries: priority, memory (KB) and scans.",
     {"MAX_PDQPRIORITY 100", "DS_MAX_QUERIES", "DS_TOTAL_MEMORY {dsmem}", "DS_MAX_SCANS 1048576",
      "DS_NONPDQ_QUERY_MEM 128", "DATASKIP"}},
    {"# Optimizer Configuration Parameters",
     "# The optimizer's choices and directives.",
     {"OPTCOMPIND 2", "DIRECTIVES 1", "EXT_DIRECTIVES 0", "OPT_GOAL\t-1", "STX_FOLDVIEW 0",
      "AUTO_REPREPARE 1"}},
    {"# Read-ahead Configuration Parameters",
     "# Pages read ahead and the threshold.",
     {"RA_PAGES     64", "RA_THRESHOLD 16"}},
    {"# SQL Tracing and EXPLAIN Plan Configuration Parameters",
     "# Statement tracing and plan statistics.",
     {"EXPLAIN_STAT 1", "#SQLTRACE level=low,ntraces=1000,size=2,mode=global"}},
    {"# Security Configuration Parameters",
     "# Who may create databases, library paths and administration modes.",
     {"#DBCREATE_PERMISSION stolvar", "#DB_LIBRARY_PATH ", "STX_EXTEND_ROLE 1",
      "SECURITY_LOCALCONNECTION", "UNSECURE_TWSTAT", "ADMIN_USER_MODE_WITH_DBSA",
      "ADMIN_MODE_USERS", "SSL_KEYSTORE_LABEL"}},
    {"# LBAC Configuration Parameters",
     "# Label-based access control caches.",
     {"PLCY_POOLSIZE 127", "PLCY_HASHSIZE 31", "USRC_POOLSIZE 127", "USRC_HASHSIZE 31"}},
    {"# Optical Configuration Parameters", "# Optical storage.", {"STAGEBLOB", "OPCACHEMAX 0"}},
    {"# High Availability and Enterprise Replication Security\n# Configuration Parameters",
     "# Encryption between replicating servers.",
     {"ENCRYPT_HDR", "ENCRYPT_SMX", "ENCRYPT_CDR 0", "ENCRYPT_CIPHERS", "ENCRYPT_MAC",
      "ENCRYPT_MACFILE", "ENCRYPT_SWITCH"}},
    {"# Enterprise Replication (ER) Configuration Parameters",
     "# Replication threads, queues and spaces.",
     {"CDR_EVALTHREADS 1,2", "CDR_DSLOCKWAIT 5", "CDR_QUEUEMEM 4096", "CDR_NIFCOMPRESS 0",
      "CDR_SERIAL 0", "CDR_DBSPACE", "CDR_QHDR_DBSPACE", "CDR_QDATA_SBSPACE",
      "CDR_MAX_DYNAMIC_LOGS 0", "CDR_SUPPRESS_ATSRISWARN"}},
    {"# High Availability Cluster (HDR, SDS, and RSS) \n# Configuration Parameters",
     "# Secondary servers: intervals, time-outs and options.",
     {"DRAUTO 0", "DRINTERVAL 30", "DRTIMEOUT 30", "HA_ALIAS",
      "DRLOSTFOUND $STOLVARDIR/etc/dr.lostfound", "DRIDXAUTO 0", "LOG_INDEX_BUILDS", "SDS_ENABLE",
      "SDS_TIMEOUT 20", "SDS_TEMPDBS", "SDS_PAGING", "UPDATABLE_SECONDARY 0", "TEMPTAB_NOLOG 0"}},
    {"# Logical Recovery Parameters",
     "# Recovery threads on-line and off-line.",
     {"ON_RECVRY_THREADS  1", "OFF_RECVRY_THREADS 10"}},
    {"# Diagnostic Dump Configuration Parameters",
     "# Where and what the server dumps on failure.",
     {"DUMPDIR $STOLVARDIR/tmp", "DUMPSHMEM 1", "DUMPGCORE 0", "DUMPCORE 0", "DUMPCNT 1"}},
    {"# Alarm Program Configuration Parameters",
     "# The program run on events.",
     {"ALARMPROGRAM $STOLVARDIR/etc/alarmprogram.bat", "ALRM_ALL_EVENTS 0",
      "STORAGE_FULL_ALARM 600,3", "#SYSALARMPROGRAM $STOLVARDIR/etc/evidence.bat"}},
    {"# RAS Configuration Parameters",
     "# Log replay speeds.",
     {"RAS_PLOG_SPEED 0", "RAS_LLOG_SPEED 0"}},
    {"# Character Processing Configuration Parameter",
     "# Illegal character sequences.",
     {"EILSEQ_COMPAT_MODE  0"}},
    {"# Statistic Configuration Parameters",
     "# Queue and wait statistics.",
     {"QSTATS 0", "WSTATS 0"}},
    {"# Java Configuration Parameters",
     "# The Java virtual processor's log.",
     {"JVPLOGFILE     $STOLVARDIR/jvp.log"}},
    {"# BUFFERPOOL and LRU Configuration Parameters",
     "# The buffer pool and its LRU queues.",
     {"BUFFERPOOL default,buffers={buffers},lrus=8,lru_min_dirty=50.00,lru_max_dirty=60.50",
      "AUTO_LRU_TUNING 1"}},
};

constexpr const char* kBanner =
    "###################################################################\n";

// Replaces each mark by its value as often as it occurs. For 200 users, "NETTYPE
// soctcp,{polls},{connections},NET" becomes "NETTYPE soctcp,2,204,NET". A mark without an entry in
// v stays in the line as it is, so a new mark in the table also needs an entry in
// SrvCreate_WriteConfig.
std::string fill(std::string_view line, const std::vector<std::pair<std::string, std::string>>& v) {
    std::string out(line);
    for (const auto& [name, value] : v) {
        std::string mark = "{" + name + "}";
        for (std::size_t at; (at = out.find(mark)) != std::string::npos;)
            out.replace(at, mark.size(), value);
    }
    return out;
}

int processors() {
    // A count set by srvcreat_set_processors_for_tests wins. sysconf gives -1 when it cannot tell,
    // which ends as 1 processor.
    if (g_create.processors > 0) return g_create.processors;
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

// Writes two registry values and then the whole configuration file. The checks and the registry
// come first, so when they fail no file has been created. During a creation SrvCreate_Files has
// already deleted the old file; in other cases opening with "w" empties it.
int SrvCreate_WriteConfig(const SrvCreate_Settings* s, const char* stvdir) {
    const char* machine = Env_Get("REGMACHINE");
    const std::string server = server_name();
    const char* twconfig = Env_Get("TWCONFIG");
    if (!StlvEnv_CheckTwconfig(twconfig)) return 0;
    // The configuration file keeps one word per value.
    if (stvdir == nullptr || has_blank(stvdir)) {
        Msg_Print(MSG_ERROR,
                  "%s: a path with blanks cannot be kept in the server configuration file.\n",
                  stvdir ? stvdir : "");
        return 0;
    }
    const std::string key = "SOFTWARE\\STOLVAR\\TIDEWELL\\" + server + "\\Environment";
    // Writes only into a key that is already there: a missing Environment key is an error and is
    // not created here. The length passed includes the end of the text.
    for (auto [name, value] : {std::pair<const char*, std::string>{"TWCONFIG", twconfig},
                               std::pair<const char*, std::string>{"STOLVARSERVER", server}}) {
        if (!Registry_KeyExists(machine, HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS) ||
            !Registry_Write(machine, HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value.c_str(),
                            static_cast<uint32_t>(value.size() + 1))) {
            Msg_Print(MSG_ERROR, "Failed to write %s to %s\n", value.c_str(), key.c_str());
            return 0;
        }
    }
    const int cpus = processors();
    Msg_Print(MSG_DEBUG, "Number of Processors in this system: %d\n", cpus);
    FILE* f = std::fopen(s->config_path, "we");
    if (f == nullptr) {
        Msg_Print(MSG_ERROR, "Unable to create twconfig file: %s\n", s->config_path);
        return 0;
    }
    const int64_t u = s->max_users;
    // Four connections more than users. 200 users give 204 connections and 204 / 200 + 1 = 2 for
    // polls; 195 users give 199 and stay at 1.
    const int64_t conns = u + 4;
    // For 40 users and 44 connections: physfile 512 * 60 = 30720, as fewer than 60 users count as
    // 60; locks 1000 * (44 + 5 * 4) = 64000; shmvirt 40960; dsmem 4 * 1024 = 4096; buffers 40 *
    // 512 = 20480. With 200 users the locks would be 304000 and are capped at 256000. Below 21
    // users the buffers take the smaller factor: 20 * 128 = 2560. The 64-bit user count keeps the
    // products from overflowing.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"rootpath", s->root_path},
        {"rootsize", std::to_string(static_cast<int64_t>(s->root_size) * 1024)},
        {"physfile", std::to_string(512 * std::max<int64_t>(u, 60))},
        {"physbuff", "64"},
        {"logsize", std::to_string(s->log_file_size)},
        {"msgpath", Path_AddName(stvdir, "tidewell.log")},
        {"console", Path_AddName(stvdir, "console.log")},
        {"server", server},
        {"polls", std::to_string(conns / 200 + 1)},
        {"connections", std::to_string(conns)},
        {"multi", cpus > 1 ? "1" : "0"},
        {"cpus", std::to_string(cpus)},
        {"single", cpus > 1 ? "0" : "1"},
        {"locks", std::to_string(std::min<int64_t>(1000 * (conns + 5 * (conns / 10)), 256000))},
        {"shmvirt", std::to_string(u * 1024)},
        {"dsmem", std::to_string((u / 10) * 1024)},
        {"buffers", std::to_string(u < 21 ? u * 128 : u * 512)},
    };
    // The text is put together in memory and written with one call, so there is a single write
    // result to test.
    std::string text = kBanner;
    text +=
        "#\n# The database server's configuration parameters, one a line: the\n"
        "# name, blanks and the value. Written when the server was created.\n#\n";
    text += "# Korvane Server:    " + server + "\n";
    text += kBanner;
    text += "\n";
    for (const Section& sec : kSections) {
        text += kBanner;
        text += sec.title;
        text += "\n";
        text += kBanner;
        text += sec.notes;
        text += "\n";
        text += kBanner;
        text += "\n";
        for (const char* line : sec.lines) text += fill(line, values) + "\n";
        text += "\n";
    }
    text += std::string("# ") + kMaker + " defined parameters\n";
    text += kArchiveDev;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first in the expression so that the file is closed even after a short write.
    // Its result matters too: buffered text may reach the disk only now, and a full disk then
    // shows up here.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        Msg_Print(MSG_ERROR, "Unable to create twconfig file: %s\n", s->config_path);
        return 0;
    }
    return 1;
}

// --- the host table ------------------------------------------------------------------

int Sqlhosts_WriteKey(const char* machine, const char* key, const char* host) {
    uint32_t disposition = 0;
    // For the messages only, as %s needs a string where the machine may be null. The registry
    // calls still get the original pointer.
    const char* m = machine ? machine : "";
    if (!Registry_Create(machine, HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, &disposition)) {
        Msg_Print(MSG_ERROR,
                  "Registry_Create() for %s failed on %s.\nMake sure you have the necessary "
                  "privilege to write to the registry on %s.\n",
                  key, m, m);
        return 0;
    }
    if (disposition == REG_CREATED_NEW_KEY)
        Msg_Print(MSG_DEBUG, "New registry key %s created.\n", key);
    else
        Msg_Print(MSG_DEBUG, "Existing key %s opened.\n", key);
    const std::pair<const char*, const char*> values[] = {
        {"HOST", host}, {"OPTIONS", ""}, {"PROTOCOL", "tdsoctcp"}, {"SERVICE", "turbo"}};
    for (const auto& [name, value] : values) {
        if (!Registry_Write(machine, HKEY_LOCAL_MACHINE, key, name, REG_SZ, value,
                            static_cast<uint32_t>(std::strlen(value) + 1))) {
            Msg_Print(MSG_ERROR, "Registry_Write() for %s failed on %s.\n", name, m);
            return 0;
        }
    }
    return 1;
}

int Sqlhosts_Update() {
    const char* regmachine = Env_Get("REGMACHINE");
    const char* hosts = Env_Get("STOLVARSQLHOSTS");
    std::string host;
    char buf[65] = {};
    if (ntsys_GetHostName(buf, sizeof buf)) {
        host = buf;
    } else {
        Msg_Print(MSG_WARNING, "gethostname() failed.\n");
        // The server name stands in when the host name cannot be read, so the entry is still
        // written.
        host = server_name();
    }
    Msg_Print(MSG_DEBUG, "Value of HOST in SQLHOSTS registry: %s\n", host.c_str());
    const std::string key = hosts_key();
    if (!Sqlhosts_WriteKey(regmachine, key.c_str(), host.c_str())) return 0;
    // Unset and empty count as the same machine, so one entry is written when neither variable is
    // set or both agree. The comparison is by text, letter case included; two spellings of one
    // machine lead to two writes of the same entry.
    if (std::strcmp(regmachine ? regmachine : "", hosts ? hosts : "") != 0 &&
        !Sqlhosts_WriteKey(hosts, key.c_str(), host.c_str()))
        return 0;
    return 1;
}

// The counterpart of Sqlhosts_Update: same key, same two machines, same comparison. A change to
// one has to be made in the other, or entries stay behind. Failures only warn, so the clean-up in
// SrvCreate_Files goes on to the chunk files.
void SrvDelete_SqlhostsKey() {
    const char* regmachine = Env_Get("REGMACHINE");
    const char* hosts = Env_Get("STOLVARSQLHOSTS");
    const std::string key = hosts_key();
    Msg_Print(MSG_DEBUG, "Deleting registry key: %s.\n", key.c_str());
    if (!Registry_Delete(regmachine, HKEY_LOCAL_MACHINE, key.c_str()))
        Msg_Print(MSG_WARNING, "Registry_Delete() for %s failed on %s.\n", key.c_str(),
                  regmachine ? regmachine : "");
    if (std::strcmp(regmachine ? regmachine : "", hosts ? hosts : "") != 0 &&
        !Registry_Delete(hosts, HKEY_LOCAL_MACHINE, key.c_str()))
        Msg_Print(MSG_WARNING, "Registry_Delete() for %s failed on %s.\n", key.c_str(),
                  hosts ? hosts : "");
}

// --- the DBSA group ---------------------------------------------------------------------

namespace {

constexpr const char* kServerUser = "stolvar";

bool domain_facts(bool* controller) {
    // An answer below 0 means that the question could not be settled, and it ends the check, as
    // the callers would not know in which kind of group to look. Of the other answers only 1
    // counts as a yes.
    int primary = OS_IsPrimaryDomainController();
    int backup = OS_IsBackupDomainController();
    if (primary < 0 || backup < 0) {
        Msg_Print(MSG_ERROR, "Could not retrieve domain information of the server.\n");
        return false;
    }
    *controller = primary == 1 || backup == 1;
    return true;
}

}  // namespace

// Whether the computer is a domain controller decides where the group from the registry is looked
// up: among the local groups, or in the global groups of the domain. Facts or a group key that
// cannot be read give 0 as well, after their own message.
int SrvCreate_CheckDbsaMember() {
    bool controller = false;
    std::string domain, group;
    if (!domain_facts(&controller) || !read_dbsa(&domain, &group)) return 0;
    int member = 0;
    if (!controller) {
        // Here the domain is only logged; the local lookup needs just the group.
        Msg_Print(MSG_DEBUG, "Machine Name: %s  Group Name: %s\n", domain.c_str(), group.c_str());
        member = User_IsCurrentUserInLocalGroup(group.c_str());
    } else {
        Msg_Print(MSG_DEBUG, "Domain Name: %s  Group Name: %s\n", domain.c_str(), group.c_str());
        member = User_IsCurrentUserInGlobalGroup(group.c_str(), domain.c_str());
    }
    if (!member) {
        Msg_Print(MSG_ERROR,
                  "Do not have the right privileges to run vrxsrv.\n        Need to be a member of "
                  "Stolvar-Admin group\n        Then logout and login for retry.\n");
        return 0;
    }
    return 1;
}

// Asks for two memberships, the DBSA group and the administrators group, and stops at the first
// that is missing. name must not be null, since it is joined to the account: domain SRV and name
// stolvar give SRV\stolvar.
int SrvCreate_CheckNamedServerUser(const char* name) {
    bool controller = false;
    std::string domain, group;
    if (!domain_facts(&controller) || !read_dbsa(&domain, &group)) return 0;
    const std::string account = domain + "\\" + name;
    int admin = 0;
    if (!controller) {
        Msg_Print(MSG_DEBUG, "Machine  Name: %s   Group Name: %s\n", domain.c_str(), group.c_str());
        // The local check takes the account with its domain in front, while the global one below
        // takes the bare name and the domain apart.
        if (!User_IsUserInLocalGroup(account.c_str(), group.c_str())) {
            Msg_Print(MSG_ERROR, "user %s is not in the local \"%s\" group.\n", account.c_str(),
                      group.c_str());
            return 0;
        }
        Msg_Print(MSG_DEBUG, "User %s is in the local \"%s\" group.\n", account.c_str(),
                  group.c_str());
        admin = User_IsUserInAdministratorsGroup(account.c_str(), nullptr);
    } else {
        Msg_Print(MSG_DEBUG, "Domain Name: %s  Group Name: %s\n", domain.c_str(), group.c_str());
        if (!User_IsUserInGlobalGroup(name, group.c_str(), domain.c_str())) {
            Msg_Print(MSG_ERROR, "user %s is not in the %s global \"%s\" group.\n", name,
                      domain.c_str(), group.c_str());
            return 0;
        }
        Msg_Print(MSG_DEBUG, "User %s is in the %s global \"%s\" group.\n", name, domain.c_str(),
                  group.c_str());
        admin = User_IsUserInAdministratorsGroup(account.c_str(), domain.c_str());
    }
    if (!admin) {
        Msg_Print(MSG_ERROR, "user %s is not in the local administrators group.\n",
                  account.c_str());
        return 0;
    }
    Msg_Print(MSG_DEBUG, "User %s is in the local administrators group.\n", account.c_str());
    return 1;
}

int SrvCreate_CheckServerUser() { return SrvCreate_CheckNamedServerUser(kServerUser); }

// Brings back the state of a fresh process: the default server name is worked out again, the last
// chunk folder is empty and the processor override is gone.
void srvcreat_reset_for_tests() {
    g_default.reset();
    g_create.reset();
}
