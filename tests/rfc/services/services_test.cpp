// The router-facing services against the router stand-in as a real child:
// the administrator record and its parse rules, the change-user and domain
// posts, the administrator check, the connection set-up reading the
// administrator through the installed source, secrets kept off the RFC
// trace, the server posts, the server URL over the Java stand-in, the port
// of the router's help address, and DBINFO.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/dbutil/dbutil.h"
#include "db/dbutil/stvdbut.h"
#include "fixtures/child_proc.h"
#include "fixtures/dbutil_fixture.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/prod_home.h"
#include "fixtures/router_home.h"
#include "foundation/crypt/crypt.h"
#include "foundation/os/msg.h"
#include "foundation/prod/admin_record.h"
#include "foundation/wendal/wd_ident.h"
#include "foundation/wendal/wd_tmpdir.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/rfc/rfc.h"
#include "rfc/services/dbutils.h"
#include "rfc/services/posts.h"
#include "rfc/services/prodadm.h"

namespace {

using vrxtest::ChildProc;
using vrxtest::ProdMsgCapture;

// The obfuscated form of a text, its zero included or not.
std::string obfuscate(const std::string& text, bool with_zero) {
    // Each byte becomes two characters, encoded with its position i. "u p" with its zero is 4
    // bytes and gives 8 characters.
    std::string out;
    const size_t n = text.size() + (with_zero ? 1 : 0);
    for (size_t i = 0; i < n; ++i) {
        char pair[2];
        crypt_encode_pair(static_cast<unsigned char>(i < text.size() ? text[i] : '\0'), i, pair);
        out.append(pair, 2);
    }
    return out;
}

struct Admin {
    std::string domain, user, password;
};

// -1, or 0 and the three fields.
int read_admin(Admin* a) {
    std::vector<char> buf(4096);
    // A result other than 0 is passed on before the fields are looked at, so the caller's Admin
    // keeps its old content.
    const int r = prodadm_ReadAdminInfo(buf.data(), buf.size());
    if (r != 0) return r;
    // These pointers are good just for this call; the assignment below copies the texts into
    // strings before buf goes away.
    const char *d = nullptr, *u = nullptr, *p = nullptr;
    EXPECT_EQ(prodadm_GetAdminDomain(buf.data(), &d), 1);
    EXPECT_EQ(prodadm_GetAdminUser(buf.data(), &u), 1);
    EXPECT_EQ(prodadm_GetAdminPassword(buf.data(), &p), 1);
    *a = {d, u, p};
    return 0;
}

std::string raw_post(const char* name) {
    char buf[4096];
    size_t size = sizeof buf;
    return posts_GetMessage(name, buf, &size, POSTS_FLAG_READ) ? buf : "<none>";
}

using Router = vrxtest::RouterHome;

class ServicesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(router_.start(), ""); }
    Router router_;
};

TEST_F(ServicesTest, AdministratorRecordRoundTrips) {
    // The password with a space matters, because a space also separates the user from the password
    // in the record.
    const Admin cases[] = {{"", "admin", "p w"}, {"dom", "u", "x"}};
    for (const Admin& c : cases) {
        ASSERT_EQ(prodadm_SaveAdminInfo(c.domain.c_str(), c.user.c_str(), c.password.c_str()), 1);
        Admin got;
        ASSERT_EQ(read_admin(&got), 0);
        EXPECT_EQ(got.domain, c.domain);
        EXPECT_EQ(got.user, c.user);
        EXPECT_EQ(got.password, c.password);
        // Size 0 gives the size needed and writes nothing.
        EXPECT_EQ(prodadm_ReadAdminInfo(nullptr, 0),
                  static_cast<int>(c.domain.size() + c.user.size() + c.password.size() + 3));
        // What travels and rests is letters only.
        const std::string raw = raw_post("admin_user_info");
        EXPECT_EQ(raw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVW"), std::string::npos) << raw;
        EXPECT_EQ(raw.find(c.password), std::string::npos);
        char q[64];
        ASSERT_EQ(prod_GetQualifiedAdminUserName(q, sizeof q), 0);
        EXPECT_EQ(std::string(q), c.domain.empty() ? c.user : c.domain + "\\" + c.user);
        // The size reported has room for the backslash even when there is no domain: "admin" gives
        // 7, although the name and its zero fill 6. It is a size that suffices, not always the
        // exact one.
        EXPECT_EQ(prod_GetQualifiedAdminUserName(q, 2),
                  static_cast<int>(c.domain.size() + c.user.size() + 2));
    }
    // Null fields are accepted and save the default administrator, so this is not a way to remove
    // the record.
    ASSERT_EQ(prodadm_SaveAdminInfo(nullptr, nullptr, nullptr), 1);
    Admin got;
    ASSERT_EQ(read_admin(&got), 0);
    EXPECT_EQ(got.user, "vrx_root");
}

TEST_F(ServicesTest, AdministratorTextParseRules) {
    const struct {
        const char* text;
        Admin want;
    } cases[] = {
        {"\\u p", {"", "u", "p"}},         {".\\u p", {"", "u", "p"}},
        {"u p", {"", "u", "p"}},           {"dom\\u", {"dom", "", ""}},
        {"d\\u a  b", {"d", "u", "a  b"}}, {"d\\.\\u p", {"d", ".\\u", "p"}},
    };
    for (const auto& c : cases) {
        // Posted directly, because going through prodadm_SaveAdminInfo would test the writer's
        // form of the text and not these variants.
        ASSERT_EQ(
            posts_PostMessage("admin_user_info", obfuscate(c.text, true).c_str(), POSTS_FLAG_POST),
            1);
        Admin got;
        ASSERT_EQ(read_admin(&got), 0) << c.text;
        EXPECT_EQ(got.domain, c.want.domain) << c.text;
        EXPECT_EQ(got.user, c.want.user) << c.text;
        EXPECT_EQ(got.password, c.want.password) << c.text;
    }
    // A post that is no obfuscated text, or none at all, fails.
    ASSERT_EQ(posts_PostMessage("admin_user_info", "abc", POSTS_FLAG_POST), 1);
    Admin got;
    EXPECT_EQ(read_admin(&got), -1);
    ASSERT_EQ(posts_DelMessage("admin_user_info", POSTS_FLAG_READ), 1);
    // Cleared first so that ENOENT must come from this read. It tells a missing record from one
    // that cannot be decoded, since both return -1.
    errno = 0;
    EXPECT_EQ(read_admin(&got), -1);
    EXPECT_EQ(errno, ENOENT);
    // A missing record gives no name at all; the default user is not put in its place.
    EXPECT_EQ(prod_GetAdminUserName(), nullptr);
}

TEST_F(ServicesTest, AccountsThatWouldReadBackOtherwiseAreRefused) {
    // By the parse rules above, the text "d\a b p" would come back as user "a" with password "b
    // p", and a domain "a\b" would end at "a". Refusing them keeps a saved account equal to the
    // one read back.
    const struct { const char *domain, *user; } cases[] = {{"a\\b", "u"}, {"d", "a b"}, {"", " "}};
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(prodadm_SaveAdminInfo(c.domain, c.user, "p"), 0) << c.user;
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(prod_SaveChangeUserInfo("a b", "p"), 0);
    EXPECT_EQ(errno, EINVAL);
    // A refused save must also leave no post behind, whole or in part.
    EXPECT_EQ(raw_post("admin_user_info"), "<none>");
    EXPECT_EQ(raw_post("change_user_info2"), "<none>");
}

TEST_F(ServicesTest, AdministratorCheck) {
    const char* me = wendal_getlogin();
    ASSERT_NE(me, nullptr);
    ASSERT_EQ(prodadm_SaveAdminInfo("", me, "pw"), 1);
    EXPECT_EQ(prodadm_CheckAdmin(), 1);
    ASSERT_EQ(prodadm_SaveAdminInfo("", "someone_else", "pw"), 1);
    // A leftover errno must not survive: 0 with errno 0 means that the lookup worked and the user
    // is simply not the administrator.
    errno = 5;
    EXPECT_EQ(prodadm_CheckAdmin(), 0);
    EXPECT_EQ(errno, 0);

    // A record that the reader's 1024 bytes cannot hold: a peer that did not
    // obfuscate the zero can post one.
    const std::string big = "\\" + std::string(me) + " " + std::string(1022 - std::strlen(me), 'p');
    ASSERT_EQ(posts_PostMessage("admin_user_info", obfuscate(big, false).c_str(), POSTS_FLAG_POST),
              1);
    {
        ProdMsgCapture msgs;
        EXPECT_EQ(prodadm_CheckAdmin(), 0);
        EXPECT_EQ(msgs.text(MSG_ERROR), "data buffer for admin user info is too small\n");
    }
    // Without a router the check still answers 0, so a failed lookup does not grant anything; just
    // the message differs from the one above.
    router_.stop();
    ProdMsgCapture msgs;
    EXPECT_EQ(prodadm_CheckAdmin(), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR),
              "admin user info lookup failed. Check if the router is running\n");
}

TEST_F(ServicesTest, CachedUserKeepsItsValueAndNoPassword) {
    ASSERT_EQ(prodadm_SaveAdminInfo("dom", "first", "secret"), 1);
    ASSERT_STREQ(prod_GetAdminUserName(), "first");
    // The save succeeds at the router but does not touch the name cached in this process.
    ASSERT_EQ(prodadm_SaveAdminInfo("dom", "second", "secret"), 1);
    // Later changes show only after the cache is freed.
    EXPECT_STREQ(prod_GetAdminUserName(), "first");
    const char* user = prod_GetAdminUserName();
    // The cached info ends with an empty password.
    EXPECT_STREQ(user + std::strlen(user) + 1, "");
    prodadm_FreeAdminInfo();
    EXPECT_STREQ(prod_GetAdminUserName(), "second");
}

TEST_F(ServicesTest, ChangeUserAndDomains) {
    ASSERT_EQ(prod_SaveChangeUserInfo("cu", "p w"), 1);
    char user[16], pw[16];
    // The sizes go in as the room available and come out as the bytes needed, zeros included: 3
    // for "cu" and 4 for "p w".
    size_t us = sizeof user, ps = sizeof pw;
    ASSERT_EQ(prodadm_ReadChangeUserInfo(user, &us, pw, &ps), 1);
    EXPECT_STREQ(user, "cu");
    EXPECT_STREQ(pw, "p w");
    EXPECT_EQ(us, 3u);
    EXPECT_EQ(ps, 4u);
    // Too small: nothing copied, the sizes needed reported.
    us = 2;
    ps = sizeof pw;
    EXPECT_EQ(prodadm_ReadChangeUserInfo(user, &us, pw, &ps), 0);
    EXPECT_EQ(us, 3u);
    EXPECT_STREQ(prod_GetChangeUserName(), "cu");

    // A name the 128-byte buffer cannot hold is no name, never a cut one.
    ASSERT_EQ(prod_SaveChangeUserInfo(std::string(128, 'n').c_str(), "p"), 1);
    EXPECT_EQ(prod_GetChangeUserName(), nullptr);
    ASSERT_EQ(prod_SaveChangeUserInfo(std::string(127, 'n').c_str(), "p"), 1);
    EXPECT_EQ(prod_GetChangeUserName(), std::string(127, 'n'));

    // A deleted post, an empty one and a name without a space and password all count as no change
    // user, and each gives ENOENT.
    const struct {
        const char* raw;  // null: deleted
    } missing[] = {{nullptr}, {""}, {"nouser"}};
    for (const auto& m : missing) {
        if (m.raw == nullptr) {
            ASSERT_EQ(prod_ClearChangeUserInfo(), 1);
        } else {
            const std::string v = *m.raw != '\0' ? obfuscate(m.raw, true) : "";
            ASSERT_EQ(posts_PostMessage("change_user_info2", v.c_str(), POSTS_FLAG_POST), 1);
        }
        us = sizeof user;
        ps = sizeof pw;
        errno = 0;
        EXPECT_EQ(prodadm_ReadChangeUserInfo(user, &us, pw, &ps), 0);
        EXPECT_EQ(errno, ENOENT) << (m.raw != nullptr ? m.raw : "deleted");
    }

    ASSERT_EQ(prodadm_SetUserDomainsInfo("dom1;dom2"), 1);
    char dom[32];
    size_t ds = sizeof dom;
    // This reader returns 0 for success, whereas the setter returns 1. The raw post below equals
    // the list, so domains are stored readable, unlike the accounts.
    ASSERT_EQ(prodadm_GetUserDomainsInfo(dom, &ds), 0);
    EXPECT_STREQ(dom, "dom1;dom2");
    EXPECT_EQ(raw_post("user_domains_info"), "dom1;dom2");
    // Null empties the list; reading it afterwards still succeeds and gives an empty text.
    ASSERT_EQ(prodadm_SetUserDomainsInfo(nullptr), 1);
    ds = sizeof dom;
    ASSERT_EQ(prodadm_GetUserDomainsInfo(dom, &ds), 0);
    EXPECT_STREQ(dom, "");
}

TEST_F(ServicesTest, SecretsStayOffTheTraceAndThePostsFileIsPrivate) {
    const std::string log = router_.home().root() + "/stderr.txt";
    // The trace goes to standard error, so descriptor 2 is pointed at a file while the calls run
    // and kept in saved for the way back.
    const int saved = dup(2);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    Rfc_set_dump(1);
    const char* pw = "Sekr3t-Pass word";
    // The results are only stored here and asserted further down. An assertion failing at this
    // point would leave the test with the trace on and standard error still in the file.
    const int saved_admin = prodadm_SaveAdminInfo("dom", "adm", pw);
    Admin got;
    const int read = read_admin(&got);
    const int saved_change = prod_SaveChangeUserInfo("cu", pw);
    Rfc_set_dump(0);
    dup2(saved, 2);
    close(saved);
    ASSERT_EQ(saved_admin, 1);
    ASSERT_EQ(read, 0);
    ASSERT_EQ(saved_change, 1);
    EXPECT_EQ(got.password, pw);
    const std::string trace = vrxtest::prod_read_file(log);
    // Proves that the trace was written and that something was held back in it; without this, an
    // empty file would pass the searches below.
    EXPECT_NE(trace.find("bytes not shown>"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Sekr3t"), std::string::npos);
    EXPECT_EQ(trace.find(raw_post("admin_user_info")), std::string::npos);
    EXPECT_EQ(trace.find(raw_post("change_user_info2")), std::string::npos);
    EXPECT_EQ(vrxtest::prod_mode_of(router_.posts()), 0600u);
    EXPECT_EQ(vrxtest::prod_read_file(router_.posts()).find("Sekr3t"), std::string::npos);
}

TEST_F(ServicesTest, ServerPosts) {
    ASSERT_EQ(dbutils_SetServerPost("/x/db", "srvA"), 1);
    EXPECT_STREQ(dbutils_GetServerPost("/x/db"), "srvA");
    // The post's name is a fixed text followed by the path, so every spelling of a path has a post
    // of its own.
    EXPECT_EQ(raw_post("Korvane Server for /x/db"), "srvA");
    // The path is taken exactly as given.
    EXPECT_EQ(dbutils_GetServerPost("/x/db/"), nullptr);
    // An empty server is accepted, but reads back as no server, the same as after a removal.
    ASSERT_EQ(dbutils_SetServerPost("/x/db", ""), 1);
    EXPECT_EQ(dbutils_GetServerPost("/x/db"), nullptr);
    ASSERT_EQ(dbutils_SetServerPost("/x/db", "srvB"), 1);
    EXPECT_EQ(dbutils_RemoveServerPost("/x/db"), 1);
    EXPECT_EQ(dbutils_GetServerPost("/x/db"), nullptr);

    router_.stop();  // refused before any router call
    // An empty path and one of 1025 characters are both refused. With the router stopped, EINVAL
    // shows that the argument itself was the reason.
    for (const std::string& bad : {std::string(), std::string(1025, 'p')}) {
        errno = 0;
        EXPECT_EQ(dbutils_GetServerPost(bad.c_str()), nullptr);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(dbutils_SetServerPost(bad.c_str(), "v"), 0);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(dbutils_RemoveServerPost(bad.c_str()), 0);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(dbutils_SetServerPost(nullptr, "v"), 0);
}

// Counts the entries whose names begin with "DB". A directory that cannot be opened counts as 0,
// so it compares equal before and after when nothing was made.
int db_files_in_private_tmp() {
    int n = 0;
    DIR* d = opendir(wendal_PrivateTempDir());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) n += std::strncmp(e->d_name, "DB", 2) == 0 ? 1 : 0;
    closedir(d);
    return n;
}

TEST(ServerUrl, ProtocolFromTheJavaServerAndPortFromTheRegistry) {
    Router r;  // not started: the registry's ServerPort needs no router
    r.home().install_program(vrxtest::ProdHome::programs_dir() + "/javahelper", "jre/bin/java");
    const std::string host = Rfc_host_name();
    ASSERT_NE(host, "");
    // Just the first line the program prints is used, so "ftp\nignored" gives "ftp". An exit
    // status of 1 discards the answer: "https" then becomes "http".
    const struct {
        const char *protocol, *status, *want;
    } cases[] = {
        {nullptr, nullptr, "http"},
        {"https", nullptr, "https"},
        {"https", "1", "http"},
        {"ftp\nignored", "0", "ftp"},
    };
    const int before = db_files_in_private_tmp();
    for (const auto& c : cases) {
        vrxtest::ProdScopedEnv p("VRX_STANDIN_SERVER_PROTOCOL", c.protocol);
        vrxtest::ProdScopedEnv s("VRX_STANDIN_SERVER_EXIT", c.status);
        char url[256];
        ASSERT_EQ(dbutils_GetDefaultServer(url, sizeof url), 0);
        EXPECT_EQ(std::string(url), std::string(c.want) + "://" + host + ":8080");
        const int len = static_cast<int>(std::strlen(url));
        EXPECT_EQ(dbutils_GetDefaultServer(url, static_cast<size_t>(len)), len);
    }
    // The temporary files that asking for the protocol may create must be gone again, after the
    // failing status too.
    EXPECT_EQ(db_files_in_private_tmp(), before);
    // Without the Java server the protocol falls back to "http".
    unlink((r.home().home() + "/jre/bin/java").c_str());
    char url[256];
    ASSERT_EQ(dbutils_GetDefaultServer(url, sizeof url), 0);
    EXPECT_EQ(std::string(url), "http://" + host + ":8080");
    EXPECT_EQ(db_files_in_private_tmp(), before);
}

TEST(ServerUrl, PortFromTheRoutersHelpAddress) {
    vrxtest::ProdHomeOptions opts;
    // With no port in the registry the lookup has to go on to the router's help address.
    opts.server_port = 0;
    Router r(opts);
    const struct {
        const char* url;
        int want;
    } cases[] = {
        {"http://h:8080", 8080},
        {"http://h:8080/", 8080},
        {"http://h", -1},
        {"h:99999", -1},
        {"h:0", -1},
        {"h:12x", -1},
    };
    for (const auto& c : cases) {
        // The help address is given to the router when it starts, so each case starts it again.
        ASSERT_NE(r.start({"--help-url", c.url}), "");
        EXPECT_EQ(dbutils_GetServerPort(), c.want) << c.url;
        EXPECT_FALSE(pelrfc_router_connected()) << "the connection opened is closed: " << c.url;
    }
    // A router that cannot be reached gives the same -1 as an address without a usable port.
    r.stop();
    EXPECT_EQ(dbutils_GetServerPort(), -1);
}

TEST(DbInfo, DatabasePathOfADirectory) {
    vrxtest::ProdTempDir t;
    // A DBINFO inside db wins over the one beside it. There a closing /db is dropped, so /x/db
    // gives /x, but a bare /db stays, since nothing would be left. The value ends at white space,
    // and the key must match as a whole word: neither XDBPATH nor DBPATHS counts.
    const struct {
        const char *db_dbinfo, *dbinfo, *want;  // null: no such file / no answer
    } cases[] = {
        {"DBPATH=/x/db\n", nullptr, "/x"}, {nullptr, "NAME=a  DBPATH=/y/z other", "/y/z"},
        {"DBPATH=/db", nullptr, "/db"},    {"DBPATH=/first/db", "DBPATH=/second", "/first"},
        {"NAME=a", nullptr, nullptr},      {nullptr, "XDBPATH=/x DBPATHS=/y", nullptr},
        {nullptr, nullptr, nullptr},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Every case gets a new directory, so a DBINFO written for one case cannot answer for the
        // next.
        const std::string dir = t.path() + "/d" + std::to_string(i++);
        vrxtest::prod_make_dirs(dir + "/db");
        if (c.db_dbinfo != nullptr) vrxtest::prod_write_file(dir + "/db/DBINFO", c.db_dbinfo);
        if (c.dbinfo != nullptr) vrxtest::prod_write_file(dir + "/DBINFO", c.dbinfo);
        const char* got = dbutils_ReadDbInfo(dir.c_str());
        if (c.want == nullptr) {
            EXPECT_EQ(got, nullptr) << dir;
        } else {
            EXPECT_STREQ(got, c.want) << dir;
        }
    }
}

// The utility layer's connection set-up takes the administrator from the
// router once the router source is installed.
TEST(AdminSource, ConnectionSetUpReadsTheRouter) {
    dbutil_fixture::DbuEnv env;
    setenv("VRX_IP_ALT", "127.0.0.1", 1);
    // The router starts with an empty posts file of its own, so the administrator found later can
    // only be the one saved below.
    vrxtest::prod_write_file(env.prod().root() + "/posts", "", 0600);
    std::unique_ptr<ChildProc> router;
    ASSERT_NE(vrxtest::start_router(env.home(), &router,
                                    {"--posts", env.prod().root() + "/posts", "--persist"}),
              "");
    // Clears the client state left by earlier tests in this process before the first call to the
    // new router.
    pelrfc_reset_for_tests();
    ASSERT_EQ(prodadm_SaveAdminInfo("corp", "vrxadm", "pw"), 1);
    prodadm_use_router_source();
    ProdMsgCapture msgs;
    EXPECT_EQ(Stvdbut_setup_connection(env.server().c_str()), 1);
    // The message joins domain and user with a backslash. Both were saved only at the router, so
    // seeing them here shows that the set-up asked it.
    EXPECT_TRUE(msgs.has(MSG_DEBUG, "Admin User: corp\\vrxadm\n")) << msgs.text(MSG_DEBUG);
    // The source is shared by the whole process; left in place, later tests would ask a router
    // that has been stopped.
    admin_record_set_source(nullptr);
    router->stop(SIGTERM);
    pelrfc_reset_for_tests();
}

}  // namespace
