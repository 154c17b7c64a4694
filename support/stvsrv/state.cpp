// The server's state as the utilities share it: data/<server>/state holds
// "off-line", "quiescent" or another state's text; no file means on-line
// (what the SQL client reads too). Beside it the chunk and logical-log
// bookkeeping, each file replaced whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/prod/prod.h"
#include "stvclient/stv.h"
#include "stvsrv/stvsrv.h"
#include "vrxdb/server/srvcreat.h"
#include "vrxdb/server/stlvinfo.h"

namespace stvsrv {

// The utilities find a server's name, mode, configuration and bookkeeping through these functions,
// which keep nothing in memory: each call reads the environment or the files again. The server's
// directory comes from stv::server::directory, and an empty one means there is no server to work
// on. The chunk and log lists are text with one record a line, written through replace_file and
// parsed back by the matching reader, so a change of format must be made on both sides. The
// server's name is taken from STOLVARSERVER before the default, and is empty when neither exists.
std::string current_server() {
    const char* dir = std::getenv("STOLVARDIR");
    if (dir == nullptr || *dir == '\0') Prod_Set_Stolvar_Env();
    const char* name = std::getenv("STOLVARSERVER");
    if (name != nullptr && *name != '\0') return name;
    const char* dflt = SrvCreate_DefaultServerName();
    return dflt ? dflt : "";
}

// NoServer means the directory is missing; a missing state file inside an existing directory is
// OnLine. text may be null and is set only when the result is State::Other.
State read_state(const std::string& server, std::string* text) {
    std::string dir = server.empty() ? std::string() : stv::server::directory(server);
    struct stat st;
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return State::NoServer;
    int fd = ::open((dir + "/state").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return State::OnLine;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::string s(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Only the first line counts, and blanks at its end are cut before comparing, so "quiescent
    // \r\n" is still read as quiescent.
    s = s.substr(0, s.find('\n'));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
    if (s == "off-line") return State::OffLine;
    if (s == "quiescent") return State::Quiescent;
    if (s == "on-line" || s.empty()) return State::OnLine;
    if (text) *text = s;
    return State::Other;
}

// Only the three states with a fixed text can be written. NoServer and Other return false, as the
// enum value carries no text to store.
bool write_state(const std::string& server, State state) {
    switch (state) {
        case State::OnLine:
            return stv::server::set_state(server, stv::server::State::OnLine);
        case State::Quiescent:
            return stv::server::set_state(server, stv::server::State::Quiescent);
        case State::OffLine:
            return stv::server::set_state(server, stv::server::State::OffLine);
        default:
            return false;
    }
}

// Reads the file $STOLVARDIR/etc/$TWCONFIG, where TWCONFIG must be a bare file name: "twconfig.a"
// is taken, "../a" is not. Every failure gives an empty string, so callers cannot tell a missing
// file from a missing parameter.
std::string config_param(const char* name) {
    const char* dir = std::getenv("STOLVARDIR");
    const char* config = std::getenv("TWCONFIG");
    if (dir == nullptr || config == nullptr || *config == '\0' || std::string(config) == "." ||
        std::string(config) == ".." || std::string(config).find('/') != std::string::npos)
        return {};
    std::string path = std::string(dir) + "/etc/" + config;
    struct stat st;
    char buf[SRVINFO_VALUE_MAX + 1];
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !SrvInfo_GetParam(path.c_str(), name, buf))
        return {};
    return buf;
}

// param names the configuration parameter that holds the log's path, such as "MSGPATH", and is not
// a path itself. Without that parameter the line is dropped silently.
void log_line(const char* param, const std::string& line) {
    std::string path = config_param(param);
    if (path.empty()) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // Line and newline go out in one write on an O_APPEND descriptor, so that lines from utilities
    // running side by side are added at the end, one after the other.
    std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
        // the logs are advisory
    }
    ::close(fd);
}

// The new text goes to a file beside the target, which is only renamed over it once fully written
// and closed. A leftover from an interrupted run is removed first, because O_EXCL would fail on
// it.
bool replace_file(const std::string& path, const std::string& text) {
    std::string tmp = path + ".new";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

namespace {

// A file that cannot be opened reads as empty, so the readers below return an empty list for it.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::vector<Chunk> read_chunks(const std::string& server) {
    std::vector<Chunk> out;
    std::string dir = stv::server::directory(server);
    if (dir.empty()) return out;
    std::istringstream in(read_file(dir + "/chunks"));
    std::string line;
    while (std::getline(in, line)) {
        std::size_t a = line.find(' ');
        // When there is no first space b becomes npos too, so the one test below skips every line
        // with fewer than two spaces. The path is all that follows: "rootdbs 50000 /data/my root"
        // gives the path "/data/my root".
        std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b == std::string::npos) continue;
        Chunk c;
        c.dbspace = line.substr(0, a);
        c.kb = std::atoll(line.substr(a + 1, b - a - 1).c_str());
        c.path = line.substr(b + 1);
        out.push_back(std::move(c));
    }
    return out;
}

// A dbspace name must not contain a space, since read_chunks ends it at the first one; a path may.
bool write_chunks(const std::string& server, const std::vector<Chunk>& chunks) {
    std::string dir = stv::server::directory(server);
    if (dir.empty()) return false;
    std::string text;
    for (const Chunk& c : chunks)
        text += c.dbspace + " " + std::to_string(c.kb) + " " + c.path + "\n";
    return replace_file(dir + "/chunks", text);
}

// The first chunk recorded for "rootdbs" decides. lstat does not follow links, so a symbolic link
// counts as missing. With no such record the answer is false, and the start is not held up.
bool root_chunk_missing(const std::string& server) {
    for (const Chunk& c : read_chunks(server)) {
        if (c.dbspace != "rootdbs") continue;
        struct stat st;
        return ::lstat(c.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
    }
    return false;
}

// Reads pairs of number and flags separated by white space, and stops at the first pair that does
// not parse; the logs before it are still returned.
std::vector<Log> read_logs(const std::string& server) {
    std::vector<Log> out;
    std::string dir = stv::server::directory(server);
    if (dir.empty()) return out;
    std::istringstream in(read_file(dir + "/logs"));
    Log l;
    while (in >> l.number >> l.flags) out.push_back(l);
    return out;
}

// Writes lines such as "1 U---C-L". The flags must be one word without blanks and not empty, or
// read_logs would lose its place.
bool write_logs(const std::string& server, const std::vector<Log>& logs) {
    std::string dir = stv::server::directory(server);
    if (dir.empty()) return false;
    std::string text;
    for (const Log& l : logs) text += std::to_string(l.number) + " " + l.flags + "\n";
    return replace_file(dir + "/logs", text);
}

}  // namespace stvsrv
