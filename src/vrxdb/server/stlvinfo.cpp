// The configuration file's parameters (stlvinfo.h). Lines are read whole,
// so a long comment never turns into a line of its own. A rewrite goes
// through an exclusively created work file in the same folder that keeps the
// file's mode, and a rename, so the file is replaced whole or not at all.
#include "vrxdb/server/stlvinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/os/msg.h"
#include "foundation/os/path.h"

namespace {

// Null selects the system's rename; only the test hook sets another function.
struct InfoState {
    int (*rename_fn)(const char*, const char*) = nullptr;
};
InfoState g_info;

// The carriage return is included, so a file with CRLF line ends gives values without a stray
// character at the end.
constexpr std::string_view kBlanks = " \t\r\n";

// The result is a view into the argument and lives no longer than it. Text of blanks alone gives
// an empty view.
std::string_view trim(std::string_view s) {
    std::size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

// The word at the front of s (after blanks), and what follows it.
std::string_view next_word(std::string_view s, std::string_view* rest) {
    // Line ends are not skipped here but do end a word, so a line end at the front gives an empty
    // word. From "  100 kb" the word is "100" and the rest " kb", with its leading blank kept.
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) {
        if (rest) *rest = {};
        return {};
    }
    std::size_t e = s.find_first_of(kBlanks, b);
    if (e == std::string_view::npos) e = s.size();
    if (rest) *rest = s.substr(e);
    return s.substr(b, e - b);
}

// Reads one whole line (its line end kept); false at the end of the file.
bool read_line(std::FILE* f, std::string& line) {
    line.clear();
    // An int, so that a byte of value 255 is not mistaken for the end of the file.
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    // A last line without a line end still counts as a line; only reading nothing at all means the
    // end.
    return !line.empty();
}

bool no_path(const char* path) {
    if (path != nullptr && *path != '\0') return false;
    Msg_Print(MSG_ERROR, "No TWCONFIG was set.\n");
    return true;
}

// A line naming the parameter: the text after the name, else nothing.
bool names(std::string_view trimmed, std::string_view name, std::string_view* after) {
    if (trimmed.empty() || trimmed.front() == '#') return false;
    std::string_view rest;
    std::string_view word = next_word(trimmed, &rest);
    // Whole words are compared, with case distinct: ROOTSIZE2 does not match ROOTSIZE. A null name
    // arrives here as empty text and matches no line.
    if (word.empty() || word != name) return false;
    *after = rest;
    return true;
}

}  // namespace

// The first line that names the parameter decides, even when it has no value or one that is too
// long. Only the first word after the name is taken, so "ROOTSIZE 30000 # kb" gives "30000". The
// buffer needs SRVINFO_VALUE_MAX + 1 bytes and is written only on success.
int SrvInfo_GetParam(const char* path, const char* name, char* buf) {
    if (no_path(path)) return 0;
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) {
        Msg_Print(MSG_ERROR, "Unable to open %s for read.\n", path);
        return 0;
    }
    std::string line;
    std::string_view want = name ? name : "";
    int result = 0;
    while (read_line(f, line)) {
        std::string_view after;
        if (!names(trim(line), want, &after)) continue;
        std::string_view value = next_word(after, nullptr);
        if (value.empty()) {
            Msg_Print(MSG_WARNING, "No value was set to parameter: %s\n", name);
        } else if (value.size() > SRVINFO_VALUE_MAX) {
            Msg_Print(MSG_ERROR, "The value of parameter %s is too long.\n", name);
        } else {
            std::memcpy(buf, value.data(), value.size());
            buf[value.size()] = '\0';
            result = 1;
        }
        break;
    }
    std::fclose(f);
    return result;
}

// Copies the file line by line into a work file, replacing the value on each line that names the
// parameter, not just the first, and appending a line when there is none. The original is left
// alone until the final rename.
int SrvInfo_SetParam(const char* path, const char* name, const char* value) {
    if (no_path(path)) return 0;
    std::FILE* in = std::fopen(path, "re");
    if (in == nullptr) {
        Msg_Print(MSG_ERROR, "Unable to open %s for read.\n", path);
        return 0;
    }
    // A link is followed, so the file it names is the one replaced.
    char* real = ::realpath(path, nullptr);
    std::string target = real ? real : path;
    std::free(real);
    struct stat st;
    // If the mode cannot be read, the new file is open to its owner only.
    if (::fstat(::fileno(in), &st) != 0) st.st_mode = 0600;
    std::size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The work file shares the target's folder because a rename cannot cross file systems. For
    // /a/etc/cfg the pattern is /a/etc/.cfg.XXXXXX, and mkostemp fills in the X's in place, so
    // work then holds the real name.
    std::string work = dir + "/." + base + ".XXXXXX";
    int fd = ::mkostemp(work.data(), O_CLOEXEC);
    std::FILE* out = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        if (fd >= 0) {
            ::close(fd);
            ::unlink(work.c_str());
        }
        Msg_Print(MSG_ERROR, "Unable to open %s for write.\n", work.c_str());
        std::fclose(in);
        return 0;
    }
    ::fchmod(fd, st.st_mode & 07777);

    std::string_view want = name ? name : "";
    std::string line;
    bool found = false, ends_line = true, ok = true;
    while (read_line(in, line)) {
        std::string_view after;
        std::string_view trimmed = trim(line);
        if (!names(trimmed, want, &after)) {
            // The test of ok comes last so that the write is always made, while an earlier failure
            // is never forgotten. The same order is used for the later writes.
            ok = std::fwrite(line.data(), 1, line.size(), out) == line.size() && ok;
            ends_line = line.back() == '\n';
            continue;
        }
        found = true;
        std::string_view rest;
        // What follows the old value is kept: setting 40000 on "ROOTSIZE 30000 # kb" writes
        // "ROOTSIZE   40000  # kb". The rest comes from the trimmed line, so it brings no second
        // line end.
        std::string old(next_word(after, &rest));
        Msg_Print(MSG_DEBUG, "Value of parameter %s: %s set to %s.\n", name, old.c_str(), value);
        if (old.empty())
            ok = std::fprintf(out, "%s   %s\n", name, value) >= 0 && ok;
        else
            ok = std::fprintf(out, "%s   %s %s\n", name, value, std::string(rest).c_str()) >= 0 &&
                 ok;
        ends_line = true;
    }
    std::fclose(in);
    if (!found) {
        // Never join the new line to a last line that has no line end.
        if (!ends_line) ok = std::fputc('\n', out) != EOF && ok;
        ok = std::fprintf(out, "%s   %s\n", name, value) >= 0 && ok;
        Msg_Print(MSG_DEBUG, "Parameter \"%s %s\" was not found, just added to %s.\n", name, value,
                  path);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    ok = std::fflush(out) == 0 && ::fsync(fd) == 0 && ok;
    // The stream is closed even after an earlier failure, and an error reported by the close also
    // stops the rename.
    ok = std::fclose(out) == 0 && ok;
    auto do_rename = g_info.rename_fn ? g_info.rename_fn : ::rename;
    if (!ok || do_rename(work.c_str(), target.c_str()) != 0) {
        ::unlink(work.c_str());
        Msg_Print(MSG_ERROR, "Failed to modify %s.\n", path);
        return 0;
    }
    return 1;
}

// The user count is the third comma-separated field less 4: "a,b,54" and "a,b,54,c" both give 50.
// A null max_users only checks the value.
int SrvInfo_GetNettype(const char* path, int* max_users) {
    char buf[SRVINFO_VALUE_MAX + 1];
    if (!SrvInfo_GetParam(path, "NETTYPE", buf)) {
        Msg_Print(MSG_ERROR, "No NETTYPE was found.\n");
        return 0;
    }
    std::string_view v = buf;
    std::size_t c1 = v.find(',');
    // Without a first comma the second search is skipped, because npos + 1 wraps to 0 and would
    // start again at the front.
    std::size_t c2 = c1 == std::string_view::npos ? c1 : v.find(',', c1 + 1);
    int n = 0;
    bool good = c2 != std::string_view::npos;
    if (good) {
        std::string_view third = v.substr(c2 + 1);
        third = third.substr(0, third.find(','));
        auto r = std::from_chars(third.data(), third.data() + third.size(), n);
        // The number must fill the whole field, so "54x", an empty field and a number too large
        // for an int are all refused.
        good = !third.empty() && r.ec == std::errc() && r.ptr == third.data() + third.size();
    }
    if (!good) {
        Msg_Print(MSG_ERROR, "Bad NETTYPE value: %s\n", buf);
        return 0;
    }
    if (max_users) *max_users = n - 4;
    return 1;
}

// The configuration file stands for the server here: a null path or one that is not a file is
// reported as no server at all.
int SrvCreate_ConfigFileExists(const char* path) {
    if (path != nullptr && Path_IsFile(path)) return 1;
    Msg_Print(MSG_DEBUG, "Twconfig file: %s was not found.\nDatabase server does not exist.\n",
              path ? path : "");
    Msg_Print(MSG_PLAIN, "*** No Database Server ***\n");
    return 0;
}

// Passing null brings back the system's rename.
void stlvinfo_set_rename_for_tests(int (*rename_fn)(const char*, const char*)) {
    g_info.rename_fn = rename_fn;
}
