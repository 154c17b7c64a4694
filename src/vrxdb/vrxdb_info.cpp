// Info: the KEY=value files of a database directory, the fact reader
// vrxdb_info and the info subcommand's get and set. Files are read and
// rewritten by lines, so a value may hold blanks; a rewrite goes through a
// private temporary file renamed over the old one, which stays whole when
// anything fails.
#include "vrxdb/vrxdb_info.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "db/dbutil/dbutil.h"
#include "db/dbutil/stvdbut.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/winsvc.h"
#include "rfc/services/prodadm.h"
#include "vrxdb/dbside/stvdbin.h"
#include "vrxdb/parser/parser.h"
#include "vrxdb/vrxdbut.h"

namespace {

// Reads and changes the attributes of a database directory by key number. vrxdb_info is the
// centre: it works out PROTECT, ACTIVE, SIZE and SCHEMA live and takes the other keys from the
// file that kFiles names. SIZE asks for ACTIVE and ACTIVE asks for DATABASE, each through
// info_text, which calls vrxdb_info again. vrxdb_info_get turns words into numbers and prints the
// values; vrxdb_info_set checks the new value, compares it with the current one and then writes to
// the database, the control tables or the file. g_info holds the one piece of shared state, a
// replaceable rename.
constexpr const char* kNeedAdmin = "unknown (Need to be admin user to get this information)";
constexpr const char* kUnableToConnect =
    "Unable to connect to the database %s.\nThe database might have been deleted from the "
    "server or\nthe database server might not be running.\n\n";

// The keywords by number, upper-case as printed.
constexpr const char* kKeys[] = {"VERSION",  "PLATFORM", "HOSTNAME", "DBPATH",
                                 "DATABASE", "PROTECT",  "ACTIVE",   "FILELIMIT",
                                 "CASE",     "SIZE",     "SCHEMA",   "ORHOST"};
// Must equal the length of kKeys, whose order must follow the VRXDB_INFO numbers and the numbers
// in the word tables, because a number is used directly as the index.
constexpr int kKeyCount = 12;

// The file-backed keys and their file.
struct FileRow {
    int number;
    const char* file;
};
// PROTECT, ACTIVE and SIZE have no row, since vrxdb_info answers them itself. The SCHEMA row is
// not reached there either, because its case returns first.
constexpr FileRow kFiles[] = {
    {VRXDB_INFO_VERSION, "DBINFO"},       {VRXDB_INFO_PLATFORM, "DBINFO"},
    {VRXDB_INFO_HOSTNAME, "DBINFO"},      {VRXDB_INFO_ORHOST, "DBINFO"},
    {VRXDB_INFO_DBPATH, "DBINFO"},        {VRXDB_INFO_DATABASE, "DBINFO"},
    {VRXDB_INFO_SCHEMA, "DBINFO"},        {VRXDB_INFO_CASE, "dbmode.inf"},
    {VRXDB_INFO_FILELIMIT, "dbmode.inf"},
};

const FileRow* file_row(int number) {
    for (const FileRow& r : kFiles)
        if (r.number == number) return &r;
    return nullptr;
}

// The words of info get (number -1 is all) and info set.
struct WordRow {
    const char* word;
    int number;
};
// "all" must stay first: vrxdb_info_get takes row 0 when no keyword is given.
constexpr WordRow kGetWords[] = {
    {"all", -1},     {"version", 0}, {"platform", 1}, {"hostname", 2},  {"dbpath", 3},
    {"database", 4}, {"protect", 5}, {"active", 6},   {"filelimit", 7}, {"case", 8},
    {"size", 9},     {"schema", 10}, {"orhost", 11},
};
// Lies outside the range of kKeys, so it must be handled before a number is used as an index or
// passed to vrxdb_info.
constexpr int kNextCvid = 100;
// The words missing here, such as platform, database and size, can be read but not set.
constexpr WordRow kSetWords[] = {
    {"version", 0}, {"hostname", 2},          {"dbpath", 3},  {"filelimit", 7},
    {"case", 8},    {"next_cvid", kNextCvid}, {"schema", 10}, {"orhost", 11},
};

template <std::size_t N>
const WordRow* find_word(const WordRow (&rows)[N], const char* word) {
    // The first row that the parser accepts wins, so the order of a table matters if a word could
    // fit two rows.
    for (const WordRow& r : rows)
        if (Parser_lookup_alias(word, r.word)) return &r;
    return nullptr;
}

struct InfoState {
    std::function<int(const char*, const char*)> rename_fn;
    void reset_for_tests() { *this = InfoState{}; }
};
InfoState g_info;

int do_rename(const char* from, const char* to) {
    // An empty function means the real rename.
    if (g_info.rename_fn) return g_info.rename_fn(from, to);
    return std::rename(from, to);
}

// The line's value when its first word begins with KEY=.
bool line_value(const std::string& line, const std::string& key, std::string& value) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // The comparison is exact in case, and the next character must be '='. "VERSIONS=1" therefore
    // does not answer for VERSION.
    if (line.compare(i, key.size(), key) != 0) return false;
    i += key.size();
    if (i >= line.size() || line[i] != '=') return false;
    ++i;
    // Blanks after the '=' read as missing, as blanks before it do.
    if (i < line.size() && (line[i] == ' ' || line[i] == '\t')) return false;
    std::size_t end = line.size();
    // Blanks and a carriage return at the end are dropped, blanks inside are kept: "HOSTNAME=my
    // box \r" gives "my box". Nothing after the '=' gives an empty value that still counts as
    // found.
    while (end > i && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r'))
        --end;
    value.assign(line, i, end - i);
    return true;
}

// Gives the line without its newline. False means the end was reached with nothing read, so an
// empty line is true and a last line without a newline is not lost.
bool read_line(std::FILE* f, std::string& line) {
    line.clear();
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
    }
    return any;
}

bool parent_exists(const char* path, bool print) {
    const char* p = Path_RemoveNameLast(path);
    // No parent part in the path means the current directory.
    const std::string parent = p != nullptr && *p != '\0' ? p : ".";
    if (!Path_IsDir(parent.c_str())) {
        if (print) Msg_Print(MSG_ERROR, "Parent directory does not exist: %s.\n", parent.c_str());
        return false;
    }
    return true;
}

bool path_checks(const char* path) {
    // The parent is checked first, so a wrong directory higher up gets its own message.
    if (!parent_exists(path, true)) return false;
    if (!Path_IsThere(path)) {
        Msg_Print(MSG_ERROR, "Database path does not exist: %s.\n", path);
        return false;
    }
    return true;
}

void put(char* value, std::size_t size, const std::string& text) {
    if (value == nullptr || size == 0) return;
    // Text that does not fit is cut without notice, always leaving room for the terminator: with
    // size 4, "NONE" becomes "NON".
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(value, text.data(), n);
    value[n] = '\0';
}

bool is_none(const char* v) { return v != nullptr && strcasecmp(v, "NONE") == 0; }

// Opens the database of the directory for SCHEMA when none is open: 1 and
// whether it was opened here, or 0 after a message.
int open_for_schema(const char* path, bool* opened) {
    *opened = false;
    // An open database is used as it is, and opened stays false so that close_opened leaves it
    // open for its owner.
    if (dbu_is_open()) return 1;
    char name[256] = {};
    if (!Stvdbut_get_database_name(path, name, sizeof name)) {
        Msg_Print(MSG_ERROR, "Cannot get database name for %s\n", path);
        return 0;
    }
    // The connection is set up from the path before dbu_open_db opens the database by its name.
    if (!Stvdbut_init_db_connection(path)) {
        Msg_Print(MSG_ERROR, "Cannot determine the size of database %s.\n", path);
        return 0;
    }
    if (!dbu_open_db(name, 0)) {
        Msg_Print(MSG_ERROR, "Could not open database %s.\n", name);
        return 0;
    }
    *opened = true;
    return 1;
}

void close_opened(bool opened) {
    if (!opened) return;
    // The name is copied before the close, for use in the warning after it.
    const std::string name = dbu_current_name();
    // A failed close is only a warning; the value already read or written stands.
    if (!dbu_close()) Msg_Print(MSG_WARNING, "Could not close database %s.\n", name.c_str());
}

// The value of a number as text; false after a message.
bool info_text(const char* path, int number, std::string& out) {
    // Holds 1024 bytes and the terminator; a longer value arrives cut.
    std::vector<char> buf(1025);
    if (!vrxdb_info(path, number, buf.data(), buf.size())) return false;
    out = buf.data();
    return true;
}

}  // namespace

namespace vrxdb_info_testing {
void set_rename(std::function<int(const char*, const char*)> fn) {
    g_info.rename_fn = std::move(fn);
}
}  // namespace vrxdb_info_testing

// Starts at the file's current position and stops after the first match, leaving the file just
// behind that line.
int vrxdb_info_scan_key(std::FILE* file, const char* key, std::string& value) {
    value.clear();
    if (file == nullptr) {
        Msg_Print(MSG_ERROR, "Cannot open database info file\n");
        return 0;
    }
    const std::string k = key != nullptr ? key : "";
    std::string line;
    while (read_line(file, line)) {
        if (line_value(line, k, value)) return 1;
    }
    value.clear();
    return 0;
}

int vrxdb_info_read_key(std::FILE* file, const char* key, std::string& value) {
    // Tries from the current position first, which suits keys read in file order. Of several lines
    // with the same key, the first one after that position wins.
    if (vrxdb_info_scan_key(file, key, value)) return 1;
    if (file == nullptr) return 0;
    // The key may stand before the starting position, so one more pass runs from the top.
    std::rewind(file);
    return vrxdb_info_scan_key(file, key, value);
}

int vrxdb_info_write_value(const char* file, const char* key, const char* value,
                           const char* db_folder) {
    // The "e" makes the descriptor close on exec, so a child program does not inherit it.
    std::FILE* in = std::fopen(file, "re");
    if (in == nullptr) {
        Msg_Print(MSG_ERROR, "Could not open file %s to read\n", file);
        return 0;
    }
    // key must not be null. A null value is written as an empty one.
    const std::string k = key, v = value != nullptr ? value : "";
    // No limit is stored as no line at all, and vrxdb_info reads a missing FILELIMIT as NONE.
    const bool drop = k == "FILELIMIT" && is_none(value);
    std::string text, line, old;
    bool found = false;
    while (read_line(in, line)) {
        // Each line with the key gets the new value, so duplicates end up equal. A line such as
        // "KEY= x" does not match, is kept, and is skipped by the reader as well.
        if (line_value(line, k, old)) {
            found = true;
            if (!drop) text += k + "=" + v + "\n";
            continue;
        }
        text += line + "\n";
    }
    std::fclose(in);
    // A key that was not in the file is added at its end.
    if (!found && !drop) text += k + "=" + v + "\n";

    // The temporary file goes into db_folder because rename cannot cross file systems, so
    // db_folder must be on the same one as file. mkostemp replaces the X characters in this string
    // with the real name.
    std::string tmp = std::string(db_folder) + "/.infoXXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        Msg_Print(MSG_ERROR, "Could not create a temporary file name.\n");
        return 0;
    }
    Msg_Print(MSG_DEBUG, "new_file_name = %s.\n", tmp.c_str());
    bool ok = fchmod(fd, 0600) == 0;
    // write may take only part of the text, so off moves by what was written. An interrupted call
    // is repeated, and a result of 0 counts as failure so the loop cannot run forever.
    for (std::size_t off = 0; ok && off < text.size();) {
        const ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            ok = false;
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    // Some write errors show up only at the close, so its result counts before the old file is
    // replaced.
    if (close(fd) != 0) ok = false;
    if (!ok) {
        Msg_Print(MSG_ERROR, "Could not open temporary file %s.\n", tmp.c_str());
        unlink(tmp.c_str());
        return 0;
    }
    // Until this succeeds the old file is untouched, and each failure up to here removes the
    // temporary file.
    if (do_rename(tmp.c_str(), file) != 0) {
        Msg_Print(MSG_ERROR, "Could not rename file %s\n", file);
        unlink(tmp.c_str());
        return 0;
    }
    // The rename brought in a new file with the temporary one's mode, so the protection has to be
    // applied after it.
    if (!Fs_MakeFileSecure(file, 1)) {
        Msg_Print(MSG_ERROR, "Failed to make file secure: %s.\n", file);
        return 0;
    }
    Msg_Print(MSG_PLAIN, "Changed value of %s to %s\n", key, v.c_str());
    return 1;
}

int vrxdb_info(const char* path, int number, char* value, std::size_t size) {
    if (path == nullptr) {
        Msg_Print(MSG_ERROR, "NULL database path passed to vrxdb_info()\n");
        return 0;
    }
    if (!path_checks(path)) return 0;
    const char* db_joined = Path_AddName(path, "db");
    if (db_joined == nullptr) {
        Msg_Print(MSG_ERROR, "Path_AddName(%s, %s) returned NULL\n", path, "db");
        return 0;
    }
    // Copied so that the later Path_AddName calls cannot affect it.
    const std::string db = db_joined;
    // A number outside the table succeeds and leaves the buffer untouched, since it is cleared
    // only afterwards.
    if (number < 0 || number >= kKeyCount) return 1;
    // Cleared up front, so the returns below that put nothing leave an empty string.
    put(value, size, "");

    switch (number) {
        case VRXDB_INFO_PROTECT: {
            // Protection is the mere presence of the DBLOCK file; its content is not read.
            const char* lock = Path_AddName(db.c_str(), "DBLOCK");
            put(value, size, lock != nullptr && Path_IsFile(lock) ? "protected" : "unprotected");
            return 1;
        }
        case VRXDB_INFO_ACTIVE: {
            std::string kind;
            if (!info_text(path, VRXDB_INFO_DATABASE, kind)) return 0;
            // The database type is compared exactly, so another spelling of either word counts as
            // not supported.
            if (kind != "stolvar" && kind != "oracle") {
                put(value, size, "UNKNOWN (database type is not supported)");
                return 1;
            }
            // Lack of rights is an answer, not a failure: the text goes into value and the result
            // is 1.
            if (!prodadm_CheckAdmin()) {
                put(value, size, kNeedAdmin);
                return 1;
            }
            switch (Stvdbin_is_active(path)) {
                case 1:
                    put(value, size, "YES (database is active)");
                    break;
                case 2:
                    put(value, size, "NO (database is inactive)");
                    break;
                default:
                    put(value, size, "UNKNOWN (could not determine if database is active)");
                    break;
            }
            return 1;
        }
        case VRXDB_INFO_SIZE: {
            std::string active;
            if (!info_text(path, VRXDB_INFO_ACTIVE, active)) return 0;
            // rfind at position 0 is a prefix test. It is exact in case, so the lower-case
            // "unknown" of kNeedAdmin passes it and the check below gives that text as the size.
            // For an unknown state the size stays empty with a result of 1.
            if (active.rfind("UNKNOWN", 0) == 0) return 1;
            if (!prodadm_CheckAdmin()) {
                put(value, size, kNeedAdmin);
                return 1;
            }
            // The size counts units of 4 KB: 256 gives "1024 KBYTES".
            put(value, size, std::to_string(4 * Stvdbin_get_size(path)) + " KBYTES");
            return 1;
        }
        case VRXDB_INFO_SCHEMA: {
            if (!prodadm_CheckAdmin()) {
                put(value, size, kNeedAdmin);
                return 1;
            }
            // Remembers whether this call opened the database, so that only then it is closed
            // again.
            bool opened = false;
            if (!open_for_schema(path, &opened)) return 0;
            put(value, size, dbu_get_schema_version());
            close_opened(opened);
            return 1;
        }
        default:
            break;
    }

    const FileRow* row = file_row(number);
    // Reached by a key that has neither a case above nor a row in kFiles, as a newly added one
    // would.
    if (row == nullptr) {
        Msg_Print(MSG_ERROR, "UNKNOWN KEYWORD NUMBER %d\n", number);
        return 0;
    }
    const char* joined = Path_AddName(db.c_str(), row->file);
    if (joined == nullptr) {
        Msg_Print(MSG_ERROR, "Path_AddName(%s, %s) returned NULL\n", db.c_str(), "dbmode.inf");
        return 0;
    }
    const std::string file = joined;
    std::FILE* f = std::fopen(file.c_str(), "re");
    if (f == nullptr) {
        Msg_Print(MSG_ERROR, "Cannot open database info file:  %s\n", file.c_str());
        return 0;
    }
    std::string v;
    // The key is the upper-case name from kKeys, so the file must use that spelling.
    const int found = vrxdb_info_read_key(f, kKeys[number], v);
    std::fclose(f);
    if (!found) {
        // A missing limit means there is none. Another missing key succeeds with an empty value
        // and only a debug message.
        if (number == VRXDB_INFO_FILELIMIT) {
            v = "NONE";
        } else {
            Msg_Print(MSG_DEBUG, "Could not find a value for %s in %s.\n", kKeys[number],
                      file.c_str());
        }
    }
    put(value, size, v);
    return 1;
}

int vrxdb_info_get(const char* path, const char* keyword) {
    // A null w is reported only after the path checks, so a bad path is named before a bad
    // keyword.
    const WordRow* w = keyword == nullptr ? &kGetWords[0] : find_word(kGetWords, keyword);
    if (path == nullptr || !path_checks(path)) return 0;
    if (w == nullptr) {
        Msg_Print(MSG_ERROR, "The keyword %s is not valid for vrxdb info\n", keyword);
        return 0;
    }
    std::string v;
    if (w->number < 0) {
        // All values are collected before the first is printed, so a failure leaves no partial
        // list.
        std::vector<std::string> values(kKeyCount);
        for (int n = 0; n < kKeyCount; ++n) {
            if (!info_text(path, n, values[static_cast<std::size_t>(n)])) return 0;
            // ACTIVE comes before SIZE and SCHEMA, so an unknown state ends the loop before those
            // two are tried. The lower-case "unknown" for missing rights does not match, and the
            // list is still printed.
            if (n == VRXDB_INFO_ACTIVE &&
                values[static_cast<std::size_t>(n)].rfind("UNKNOWN", 0) == 0) {
                Msg_Print(MSG_ERROR, kUnableToConnect, path);
                Msg_Print(MSG_PLAIN, "Cannot retrieve attribute values from database %s.\n", path);
                return 0;
            }
        }
        for (int n = 0; n < kKeyCount; ++n)
            Msg_Print(MSG_PLAIN, "%s = %s\n", kKeys[n],
                      values[static_cast<std::size_t>(n)].c_str());
        return 1;
    }
    // Size needs the server as active does: an unknown state fails alike.
    if (w->number == VRXDB_INFO_ACTIVE || w->number == VRXDB_INFO_SIZE) {
        std::string active;
        if (!info_text(path, VRXDB_INFO_ACTIVE, active)) {
            Msg_Print(MSG_ERROR, "Error retrieving value of %s from database %s\n", keyword, path);
            return 0;
        }
        // vrxdb_info reports an unknown state as success, so this test is what turns it into a
        // failure for both words.
        if (active.rfind("UNKNOWN", 0) == 0) {
            Msg_Print(MSG_ERROR, kUnableToConnect, path);
            Msg_Print(MSG_PLAIN, "Cannot retrieve value of %s from database %s.\n", keyword, path);
            return 0;
        }
    }
    if (!info_text(path, w->number, v)) {
        Msg_Print(MSG_ERROR, "Error retrieving value of %s from database %s\n", keyword, path);
        return 0;
    }
    Msg_Print(MSG_PLAIN, "%s\n", v.c_str());
    return 1;
}

int vrxdb_info_set(const char* path, const char* keyword, const char* value) {
    if (!vrxdbut_check_admin_user()) {
        // errno must be read straight after the check, since a call between them could change it
        // and decide wrongly whether the message is printed.
        if (errno == 0)
            Msg_Print(MSG_ERROR, "Must be CM Administrator to set info for a database.\n");
        return 0;
    }
    const WordRow* w = find_word(kSetWords, keyword);
    if (w == nullptr) {
        Msg_Print(MSG_ERROR,
                  "The keyword %s is not valid for vrxdb info when the keyword value is given\n",
                  keyword != nullptr ? keyword : "");
        return 0;
    }
    if (path == nullptr || value == nullptr) return 0;
    const int active = Stvdbin_is_active(path);
    // Active and inactive both allow a change; another answer means the state could not be
    // determined.
    if (active != 1 && active != 2) {
        Msg_Print(MSG_ERROR, kUnableToConnect, path);
        Msg_Print(MSG_PLAIN, "Cannot set value of %s in database %s.\n", keyword, path);
        return 0;
    }
    std::string new_value = value;
    // Must name the same file as the key's row in kFiles, because the current value is read
    // through that table and the new one is written here.
    const char* file_name = "DBINFO";
    if (w->number == kNextCvid) {
        long id = 0;
        const char* end = value + std::strlen(value);
        const auto r = std::from_chars(value, end, id);
        // The id must fit the int passed on: 0, -3 and 2147483648 are refused. from_chars takes no
        // leading blank or plus sign, so " 5" and "+5" are refused too.
        if (r.ec != std::errc() || r.ptr == value || id < 1 || id > INT32_MAX) {
            Msg_Print(MSG_ERROR, "Value '%s' should be a number and greater than 0\n", value);
            return 0;
        }
        if (!Stvdbin_set_next_cvid(path, static_cast<int>(id))) {
            Msg_Print(MSG_ERROR, "Could not set the next cvid to %d\n", static_cast<int>(id));
            return 0;
        }
        // next_cvid ends here because it has no key in kKeys to read back or compare.
        return 1;
    }
    if (w->number == VRXDB_INFO_FILELIMIT) {
        file_name = "dbmode.inf";
        if (is_none(value)) {
            // Spelt as vrxdb_info reports a missing limit, so "none" on a database without one
            // compares equal below and nothing is rewritten.
            new_value = "NONE";
        } else if (!Path_IsValidNameLimit(value)) {
            Msg_Print(MSG_ERROR,
                      "File limit specified is invalid (%s), should be of form "
                      "'<file_length>.<ext_length>' or 'NONE'.\n",
                      value);
            return 0;
        }
    } else if (w->number == VRXDB_INFO_CASE) {
        file_name = "dbmode.inf";
        // Either case is accepted and the value is stored as typed, so changing "lower" to "LOWER"
        // rewrites the file.
        if (strcasecmp(value, "lower") != 0 && strcasecmp(value, "preserve") != 0) {
            Msg_Print(MSG_ERROR, "The value for CASE must be LOWER or PRESERVE\n");
            return 0;
        }
    }
    std::string current;
    if (!info_text(path, w->number, current)) {
        Msg_Print(MSG_ERROR, "Error retrieving value of %s from database %s\n", keyword, path);
        return 0;
    }
    // Equal values end here with success, before the database, the control tables or the file are
    // touched.
    if (current == new_value) {
        Msg_Print(MSG_PLAIN, "%s already has the value %s\n", keyword, value);
        return 1;
    }
    // The schema version lives in the database rather than in a file, so this branch returns
    // before the file code.
    if (w->number == VRXDB_INFO_SCHEMA) {
        bool opened = false;
        if (!open_for_schema(path, &opened)) return 0;
        // The result is kept while the database is closed, so the close happens after a failed
        // change as well.
        const int ok = dbu_set_schema_version(new_value.c_str());
        close_opened(opened);
        return ok ? 1 : 0;
    }
    const char* db_joined = Path_AddName(path, "db");
    if (db_joined == nullptr) {
        Msg_Print(MSG_ERROR, "Path_AddName(%s, %s) returned NULL\n", path, "db");
        return 0;
    }
    const std::string db = db_joined;
    const char* file_joined = Path_AddName(db.c_str(), file_name);
    if (file_joined == nullptr) {
        Msg_Print(MSG_ERROR, "Path_AddName(%s, %s) returned NULL\n", db.c_str(), file_name);
        return 0;
    }
    const std::string file = file_joined;
    const char* key = kKeys[w->number];
    // These two keys are also held in the control tables. The tables go first, so a refusal there
    // leaves DBINFO as it was.
    if (w->number == VRXDB_INFO_VERSION || w->number == VRXDB_INFO_DBPATH) {
        if (!Stvdbin_set_control(path, key, new_value.c_str())) {
            Msg_Print(MSG_ERROR, "Could not update the control tables for %s.\n", key);
            return 0;
        }
    }
    // A missing file is a failure, not a silent success.
    if (!Path_IsFile(file.c_str()) ||
        !vrxdb_info_write_value(file.c_str(), key, new_value.c_str(), db.c_str())) {
        Msg_Print(MSG_ERROR, "Could not set the value of %s to %s.\n", key, new_value.c_str());
        return 0;
    }
    return 1;
}
