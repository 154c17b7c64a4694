// Module Net and the Wendal remote-execution calls against the rexec/rsh
// test server on loopback: output and exit status, values that must arrive
// exactly, names that must not be exported, banners and delimiters, stored
// passwords, directory checks, the error channel's peer check, and the
// credential files and trusted-host tables in a temporary home.
#include "rfc/services/net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "fixtures/rexec_server.h"
#include "foundation/wendal/wd_ident.h"
#include "rfc/services/wd_rnet.h"

namespace {

using vrxtest::RexecServer;

class NetTest : public ::testing::Test {
  protected:
    // The password store and the rnet settings outlive a single test. Without this reset a
    // password stored by one test could let another test's wrong password log in.
    void TearDown() override {
        net_reset_for_tests();
        wendal_rnet_settings() = WendalRnetSettings();
    }
    std::string output(const RexecServer& srv, const char* command, const char* pw = "pw") {
        char buf[4096];
        if (!Net_GetOutput("127.0.0.1", "alice", pw, srv.port(), command, buf, sizeof buf)) {
            return "<failed>";
        }
        return buf;
    }
};

TEST_F(NetTest, OutputAndExitStatus) {
    RexecServer srv(RexecServer::Kind::Rexec, {{"alice", "pw"}});
    EXPECT_EQ(output(srv, "echo hi"), "hi");
    // One final newline is taken off, not all of them: the command prints a, b and an empty line,
    // and the newline after b is kept.
    EXPECT_EQ(output(srv, "printf 'a\\nb\\n\\n'"), "a\nb\n");
    const struct {
        const char* command;
        int status;
    } cases[] = {{"exit 3", 3}, {"true", 0}, {"false", 1}, {"echo x; (exit 7)", 7}};
    for (const auto& c : cases) {
        NetRun* run = nullptr;
        ASSERT_EQ(
            Net_Exec(&run, "127.0.0.1", "alice", "pw", srv.port(), c.command, nullptr, nullptr), 1);
        // The test reads no output first, so for echo x Net_Close has to get past the unread line
        // to the status, 7. It also sets the pointer to null.
        EXPECT_EQ(Net_Close(&run), c.status) << c.command;
        EXPECT_EQ(run, nullptr);
    }
    // A wrong password with nothing stored fails.
    EXPECT_EQ(output(srv, "echo hi", "bad"), "<failed>");
}

TEST_F(NetTest, ValuesArriveExactlyAndOnlyShellNamesAreExported) {
    RexecServer srv(RexecServer::Kind::Rexec, {{"alice", "pw"}});
    // Values with quotes, dollars and backquotes must reach the remote shell as data. A;B is no
    // shell name: put into a command as it stands, its semicolon would end one command and start
    // another. NOVALUE has no equals sign, and SKIPPED is named in leave.
    const char* env[] = {"V1=a\"b\\c", "V2=it's", "V3=$(touch x)", "V4=`touch y`", "A;B=touch z",
                         "OK=fine",    "NOVALUE", "SKIPPED=no",    nullptr};
    const char* leave[] = {"SKIPPED", nullptr};
    NetRun* run = nullptr;
    ASSERT_EQ(
        Net_Exec(&run, "127.0.0.1", "alice", "pw", srv.port(),
                 "printf '%s|' \"$V1\" \"$V2\" \"$V3\" \"$V4\" \"$OK\" \"[$B]\" \"[$SKIPPED]\"",
                 env, leave),
        1);
    std::string out;
    char buf[8];  // small pieces
    // A buffer of 8 bytes spreads the output over several reads, so its end has to be found across
    // calls. The pieces are appended by count until Net_Read returns 0 or less.
    for (int n; (n = Net_Read(run, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(Net_Close(&run), 0);
    EXPECT_EQ(out, "a\"b\\c|it's|$(touch x)|`touch y`|fine|[]|[]|");
    // A file x, y or z in the server's directory would mean that part of an entry had been run as
    // a command.
    for (const char* f : {"/x", "/y", "/z"}) {
        EXPECT_NE(access((srv.dir() + f).c_str(), F_OK), 0) << f;
    }
}

TEST_F(NetTest, BannersDelimitersAndEarlyEnds) {
    RexecServer::Options banner;
    banner.banner = "Welcome to the test host\nlast login: never\n";
    RexecServer srv(RexecServer::Kind::Rexec, {{"alice", "pw"}}, banner);
    EXPECT_EQ(output(srv, "echo hi"), "hi");
    // The bare delimiter, or one with another token, is output like any line.
    EXPECT_EQ(output(srv, "echo '!Net@API#delim$'; echo '!Net@API#delim$0000 5'; echo after"),
              "!Net@API#delim$\n!Net@API#delim$0000 5\nafter");

    RexecServer::Options closing;
    closing.close_after_login = true;
    RexecServer dead(RexecServer::Kind::Rexec, {{"alice", "pw"}}, closing);
    NetRun* run = nullptr;
    // The login works and the connection then ends, so no output can follow. The call has to fail
    // and leave run null, with nothing for the caller to close.
    EXPECT_EQ(Net_Exec(&run, "127.0.0.1", "alice", "pw", dead.port(), "echo hi", nullptr, nullptr),
              0);
    EXPECT_EQ(run, nullptr);
}

TEST_F(NetTest, StoredPasswordsAreTriedInOrder) {
    RexecServer srv(RexecServer::Kind::Rexec, {{"alice", "right"}});
    ASSERT_EQ(Net_AddPassword("wrong1"), 1);
    ASSERT_EQ(Net_AddPassword("right"), 1);
    // The given password is refused, then the stored ones are tried in the order they were added:
    // wrong1 fails, right gets in.
    EXPECT_EQ(output(srv, "echo ok", "bad"), "ok");
    EXPECT_EQ(output(srv, "echo ok", NET_STORED_PASSWORDS), "ok");
    // The store holds ten; the eleventh is refused.
    for (int i = 2; i < NET_MAX_PASSWORDS; ++i) ASSERT_EQ(Net_AddPassword("p"), 1);
    EXPECT_EQ(Net_AddPassword("p"), 0);
    // Places run from 0 to NET_MAX_PASSWORDS - 1, and outside them the answer is null. Place 1 is
    // the second password added, so it decodes to right.
    EXPECT_EQ(Net_GetEncodedPassword(NET_MAX_PASSWORDS), nullptr);
    EXPECT_EQ(Net_GetEncodedPassword(-1), nullptr);
    char plain[16];
    ASSERT_EQ(Net_GetDecodedPassword(Net_GetEncodedPassword(1), plain, sizeof plain), 1);
    EXPECT_STREQ(plain, "right");
}

TEST_F(NetTest, DirectoryChecksAndLogins) {
    RexecServer srv(RexecServer::Kind::Rexec, {{"alice", "pw"}});
    // A blank and a single quote in one name: it has to reach the remote shell as one word. The
    // second check asks for the part before the quote, which is no directory, so a name cut there
    // would be noticed.
    ASSERT_EQ(mkdir((srv.dir() + "/a b'c").c_str(), 0700), 0);
    EXPECT_EQ(Net_DirExists("127.0.0.1", "alice", "pw", srv.port(), (srv.dir() + "/a b'c").c_str()),
              1);
    EXPECT_EQ(Net_DirExists("127.0.0.1", "alice", "pw", srv.port(), (srv.dir() + "/a b").c_str()),
              0);
    EXPECT_EQ(Net_DirExists("127.0.0.1", "alice", "pw", srv.port(), "$(touch q)"), 0);
    EXPECT_NE(access((srv.dir() + "/q").c_str(), F_OK), 0);
    EXPECT_EQ(Net_HostKnown("127.0.0.1"), 1);
    EXPECT_EQ(Net_HostKnown("no-such-host.invalid"), 0);
    EXPECT_EQ(Net_UserKnown("127.0.0.1", nullptr), 1);
    EXPECT_EQ(Net_LoginWorks("127.0.0.1", "alice", "pw", srv.port()), 1);
    EXPECT_EQ(Net_LoginWorks("127.0.0.1", "alice", "nope", srv.port()), 0);
}

TEST_F(NetTest, ErrorChannelOnlyFromTheServersAddress) {
    wendal_rnet_settings().status_timeout_ms = 300;
    RexecServer srv(RexecServer::Kind::Rexec, {{"alice", "pw"}});
    std::string host = "127.0.0.1";
    int err = -1;
    const int s = wendal_rexec(&host, srv.port(), "alice", "pw", "echo out; echo err >&2", &err);
    ASSERT_GE(s, 0);
    ASSERT_GE(err, 0);
    char buf[64] = {};
    // MSG_WAITALL waits for a full buffer or the end of the stream, so a message that arrives in
    // pieces is still read whole. One byte is held back to keep the zero at the end.
    EXPECT_GT(recv(err, buf, sizeof buf - 1, MSG_WAITALL), 0);
    EXPECT_STREQ(buf, "err\n");
    close(s);
    close(err);

    RexecServer::Options other;
    // The whole 127 block is loopback on Linux, so the server can connect back from 127.0.0.2.
    // That is not the address the client called, so the call fails as a whole and err stays -1.
    other.err_from_ip = "127.0.0.2";
    RexecServer forged(RexecServer::Kind::Rexec, {{"alice", "pw"}}, other);
    host = "127.0.0.1";
    err = -1;
    EXPECT_EQ(wendal_rexec(&host, forged.port(), "alice", "pw", "echo out", &err), -1);
    EXPECT_EQ(err, -1);
}

TEST_F(NetTest, TraceShowsNoPassword) {
    RexecServer srv(RexecServer::Kind::Rexec, {{"alice", "S3cret-pw"}});
    vrxtest::ProdTempDir t;
    const std::string log = t.path() + "/stderr";
    std::string out;
    {
        vrxtest::ProdScopedEnv debug("VRX_NET_DEBUG", "1");
        // Descriptor 2 itself is redirected with dup2 and put back from saved before the checks,
        // so their own messages do not land in the log. The inner block also limits how long
        // VRX_NET_DEBUG is set.
        const int saved = dup(2);
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        out = output(srv, "echo hi", "S3cret-pw");
        dup2(saved, 2);
        close(saved);
    }
    EXPECT_EQ(out, "hi");
    const std::string trace = vrxtest::prod_read_file(log);
    EXPECT_NE(trace.find("[Send] '*'"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Using official host name"), std::string::npos);
    EXPECT_EQ(trace.find("S3cret"), std::string::npos);
}

TEST_F(NetTest, RshThroughRcmd) {
    if (geteuid() != 0) GTEST_SKIP() << "rsh needs a reserved source port (root)";
    // rsh sends no password, so the server goes by the user name: bob is listed with an empty
    // password, and mallory, who is not listed, is refused below.
    RexecServer srv(RexecServer::Kind::Rsh, {{"bob", ""}});
    std::string host = "127.0.0.1";
    const int s = wendal_rcmd(&host, srv.port(), "root", "bob", "echo via rsh", nullptr);
    ASSERT_GE(s, 0);
    char buf[64] = {};
    EXPECT_GT(recv(s, buf, sizeof buf - 1, MSG_WAITALL), 0);
    EXPECT_STREQ(buf, "via rsh\n");
    close(s);
    host = "127.0.0.1";
    EXPECT_EQ(wendal_rcmd(&host, srv.port(), "root", "mallory", "echo x", nullptr), -1);
}

TEST_F(NetTest, PortsCodecShellsAndErrorTexts) {
    errno = 0;
    EXPECT_EQ(Net_GetPort("exec", "udp"), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Net_GetPort("exec", "tcp"), 512);
    EXPECT_EQ(Net_GetPort("shell", "tcp"), 514);
    // turbo may or may not be in the machine's services table, so the test accepts what the table
    // says; s_port is in network byte order.
    servent* se = getservbyname("turbo", "tcp");
    EXPECT_EQ(Net_GetPort("turbo", "tcp"), se != nullptr ? ntohs(se->s_port) : 0);
    errno = 0;
    EXPECT_EQ(Net_GetPort("ftp", "tcp"), 0);
    EXPECT_EQ(errno, ENOENT);

    for (const char* pw : {"", "p", "a longer pass word \x7f\xff"}) {
        char enc[128], dec[64];
        ASSERT_EQ(Net_EncodePassword(pw, enc, sizeof enc), 1);
        // Two characters for each byte, the closing zero included: p gives 4, the empty password
        // 2. Decoding needs room for that zero too, so a buffer of just strlen bytes is refused.
        EXPECT_EQ(std::strlen(enc), 2 * (std::strlen(pw) + 1));
        ASSERT_EQ(Net_GetDecodedPassword(enc, dec, sizeof dec), 1);
        EXPECT_STREQ(dec, pw);
        EXPECT_EQ(Net_GetDecodedPassword(enc, dec, std::strlen(pw)), 0) << "no room for the zero";
    }
    char dec[8];
    EXPECT_EQ(Net_GetDecodedPassword("", dec, sizeof dec), 1);
    EXPECT_STREQ(dec, "");

    const struct {
        const char *system, *release, *shell;
    } shells[] = {{"HP-UX", "B.11.00", "/usr/old/bin/sh"},
                  {"HP-UX", "B.10.00", "/usr/old/bin/sh"},
                  {"HP-UX", "B.09.03", "/bin/sh"},
                  {"Linux", "6.1.0", "/bin/sh"}};
    for (const auto& c : shells) EXPECT_STREQ(net_shell_for(c.system, c.release), c.shell);

    // The flag tells resolver codes from errno values, since both are small integers that can
    // overlap. An unknown number gives an empty text, not null.
    EXPECT_STREQ(wendal_sock_error_text(wendal_sock_code(ECONNREFUSED, false)),
                 "Connection refused.");
    EXPECT_STREQ(wendal_sock_error_text(wendal_sock_code(EAI_NONAME, true)), "Host not found.");
    EXPECT_STREQ(wendal_sock_error_text(10067), "PROCLIM.");
    EXPECT_STREQ(wendal_sock_error_text(12345), "");
}

class NetFilesTest : public NetTest {
  protected:
    void SetUp() override {
        // Both trust files are looked up in the temporary directory, so the machine's own have no
        // effect; the inherited TearDown puts the settings back.
        wendal_rnet_settings().home = tmp_.path();
        wendal_rnet_settings().hosts_equiv = tmp_.path() + "/hosts.equiv";
        me_ = wendal_getlogin();
    }
    void write(const char* name, const std::string& text, int mode) {
        vrxtest::prod_write_file(tmp_.path() + "/" + name, text, mode);
    }
    vrxtest::ProdTempDir tmp_;
    std::string me_;
};

TEST_F(NetFilesTest, NetrcIsUsedOnlyWhenPrivate) {
    write(".netrc",
          "machine other login o password op\n"
          "machine HostA login ua password pa\n"
          "default login ud password pd\n",
          0600);
    std::string u, p;
    wendal_ReadNetrc("hosta", &u, &p);
    EXPECT_EQ(u, "ua");
    EXPECT_EQ(p, "pa");
    u = p = "";
    wendal_ReadNetrc("unknown", &u, &p);
    EXPECT_EQ(u, "ud");
    EXPECT_EQ(p, "pd");
    chmod((tmp_.path() + "/.netrc").c_str(), 0644);
    // Filled beforehand, because a file that others can read must leave the strings as they were,
    // not emptied.
    u = p = "kept";
    wendal_ReadNetrc("hosta", &u, &p);
    EXPECT_EQ(u, "kept");
    EXPECT_EQ(p, "kept");
}

TEST_F(NetFilesTest, TrustedHostTables) {
    const struct {
        const char *equiv, *rhosts;
        int superuser;
        const char *host, *ruser;
        int want;
    } cases[] = {
        {"hosta\n", "", 0, "HOSTA", nullptr, 0},  // no users: remote == local
        {"hosta\n", "", 0, "hosta", "eve", -1},
        {"+\n", "", 0, "anyhost", nullptr, 0},
        {"-hosta\n+\n", "", 0, "hosta", nullptr, -1},  // excluded, not in .rhosts
        {"", "hosta eve bob\n", 0, "hosta", "bob", 0},
        {"", "hosta + \n", 0, "hosta", "zed", 0},
        {"", "hosta -zed +\n", 0, "hosta", "zed", -1},
        {"+\n", "", 1, "hosta", nullptr, -1},  // the superuser skips hosts.equiv
        {"", "+ \n", 1, "hosta", nullptr, 0},
    };
    // Both files are written anew for each case, so nothing is left from the one before. 0 means
    // trusted and -1 not; a null user stands for the local one. Within a line the first match
    // decides: in hosta -zed + the exclusion comes before the plus, so zed is refused.
    for (const auto& c : cases) {
        write("hosts.equiv", c.equiv, 0644);
        write(".rhosts", c.rhosts, 0600);
        const std::string ruser = c.ruser != nullptr ? c.ruser : me_;
        EXPECT_EQ(wendal_ruserok(c.host, c.superuser, ruser.c_str(), me_.c_str()), c.want)
            << c.equiv << "|" << c.rhosts << "|" << c.host << "|" << ruser;
    }
    // A pattern ending in '.' takes this host's domain.
    std::string official, ip;
    ASSERT_TRUE(wendal_resolve_host("", &official, &ip));
    // Skipped where the machine's name has no domain. On a machine named box.lan, the entry
    // "remote." has to match remote.lan.
    const size_t dot = official.find('.');
    if (dot != std::string::npos) {
        write("hosts.equiv", "", 0644);
        write(".rhosts", "remote.\n", 0600);
        const std::string host = "remote" + official.substr(dot);
        EXPECT_EQ(wendal_ruserok(host.c_str(), 0, me_.c_str(), me_.c_str()), 0);
    }
    // A .rhosts that others can write is ignored.
    write("hosts.equiv", "", 0644);
    // This entry would trust any user on any host, so the refusal comes from the mode, 0602, which
    // lets others write.
    write(".rhosts", "+ +\n", 0602);
    EXPECT_EQ(wendal_ruserok("hosta", 0, "eve", me_.c_str()), -1);
}

}  // namespace
