// The key helper module against the installed javahelper (as jre/bin/javaw)
// and, where what the caller sends matters, a recording shell script in its
// place: pipe and daemon frames, helper start, key files and their load
// order, the password exchange over a socketpair, signed messages, host
// passwords and the sign-on check.
#include "rfc/crypt/crypt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "fixtures/prod_home.h"
#include "foundation/wendal/wd_clock.h"
#include "foundation/wendal/wd_proc.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/crypt/sso.h"
#include "rfc/rfc/rfc_esd.h"
#include "rfc/rfc_testing.h"

namespace {

using vrxtest::prod_read_file;
using vrxtest::prod_write_file;

// Runs the key, password and sign-on code against real child processes, pipes and socketpairs
// inside a scratch home. The module keeps a key pair, running helpers and the user's home between
// calls; crypt_reset_for_tests drops them, so a test that resets midway sets the home again. What
// runs as a helper is whatever program lies at jre/bin/javaw, which tests swap between javahelper
// and a shell script. Helpers talk in frames of five length digits and a body, built here: "abc"
// becomes "00003abc", and 99999 bytes is the most the digits can say.
std::string frame5(const std::string& b) {
    char h[6];
    std::snprintf(h, sizeof h, "%05zu", b.size());
    return h + b;
}

// No child of this process is left unreaped.
bool no_children() {
    int status;
    // ECHILD means there is no child at all. A return of 0 would be a child still running, and a
    // positive one a dead child that the code under test had not collected.
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Gives each test a scratch user directory, a fresh module and the installed helper, and checks at
// the end that no helper outlived the reset.
class CryptTest : public rfctest::RfcTest {
  protected:
    void SetUp() override {
        RfcTest::SetUp();
        // A helper may exit before its input is written. With the signal ignored, that write fails
        // with an error instead of ending the test program.
        signal(SIGPIPE, SIG_IGN);
        crypt_reset_for_tests();
        pelrfc_reset_for_tests();
        user_ = home_->root() + "/user";
        vrxtest::prod_make_dirs(user_);
        // Set after the reset, which forgets it. HOME gets the same directory, so key and password
        // files land in the scratch area by either route.
        crypt_set_user_home_for_tests(user_.c_str());
        set_env("HOME", user_.c_str());
        set_env("VRX_NO_SSO", nullptr);
        set_env("VRX_JAVA_STANDIN_SSO", nullptr);
        install_helper();
    }
    void TearDown() override {
        // Has to come before the child check: it is what ends and collects the helpers still
        // running.
        crypt_reset_for_tests();
        pelrfc_reset_for_tests();
        EXPECT_TRUE(no_children());
        RfcTest::TearDown();
    }
    void install_helper() {
        home_->install_program(vrxtest::ProdHome::programs_dir() + "/javahelper", "jre/bin/javaw");
    }
    // A javaw that records its arguments and descriptors, then runs body.
    std::string record_script(const std::string& body) {
        // The arguments go to argv.log, one on a line, and the open descriptors to argv.log.fd on
        // a single line. body is pasted in as shell text, so its quoting is up to the caller.
        const std::string log = home_->root() + "/argv.log";
        home_->write("jre/bin/javaw", "");
        prod_write_file(home_->home() + "/jre/bin/javaw",
                        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log +
                            "'\nls /proc/$$/fd | sort -n | tr '\\n' ' ' > '" + log + ".fd'\n" +
                            body + "\n",
                        0755);
        return log;
    }
    std::string user_;
};

// ---- frames ----

TEST_F(CryptTest, PipeFrames) {
    int p[2];
    ASSERT_TRUE(crypt_create_pipe(p));
    ASSERT_TRUE(crypt_write_msg(p[1], "", 0));
    char buf[1024];
    // Goes in as the size of the buffer and comes back as the length of the message.
    size_t n = sizeof buf;
    ASSERT_TRUE(crypt_read_msg(p[0], buf, &n));
    EXPECT_EQ(n, 0u);
    // 100000 needs a sixth digit. buf holds 1024 bytes, so the length must be refused before the
    // data is touched.
    EXPECT_FALSE(crypt_write_msg(p[1], buf, 100000));
    std::string big(99999, 'x');
    std::string got(99999, '\0');
    // The frame is larger than a pipe usually holds, so the writer would block for good without a
    // reader on another thread.
    std::thread reader([&] {
        size_t m = got.size();
        EXPECT_TRUE(crypt_read_msg(p[0], got.data(), &m));
        EXPECT_EQ(m, 99999u);
    });
    EXPECT_TRUE(crypt_write_msg(p[1], big.data(), big.size()));
    reader.join();
    EXPECT_EQ(got, big);
    ::close(p[0]);
    ::close(p[1]);

    // In turn: a sign in the length, a letter in it, a header cut to three digits, a body of two
    // bytes where five were promised, and a body one byte larger than the buffer.
    for (const std::string& bad : {std::string("-0001x"), std::string("12a45"), std::string("000"),
                                   std::string("00005ab"), frame5(std::string(1025, 'y'))}) {
        SCOPED_TRACE(bad.substr(0, 8));
        ASSERT_TRUE(crypt_create_pipe(p));
        ASSERT_EQ(::write(p[1], bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
        ::close(p[1]);
        // The writing end is closed by now, so a frame that is too short ends in end-of-file and
        // cannot leave the reader waiting.
        n = sizeof buf;
        EXPECT_FALSE(crypt_read_msg(p[0], buf, &n));
        EXPECT_EQ(n, 0u);
        ::close(p[0]);
    }
}

TEST_F(CryptTest, DaemonFrames) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_TRUE(esd_send_str(sv[0], "!STDOUT!", ""));
    ASSERT_TRUE(esd_send_msg(sv[0], "!ENGINE!", "abc", 3));
    char tag[17], body[1024];
    // Starts at 99 so that the 0 expected below must have been written by the receive.
    size_t len = 99;
    ASSERT_TRUE(esd_recv_frame(sv[1], tag, body, sizeof body, &len, "x"));
    EXPECT_STREQ(tag, "!STDOUT!");
    EXPECT_EQ(len, 0u);
    ASSERT_TRUE(esd_recv_msg(sv[1], body, sizeof body, &len, "x"));
    EXPECT_STREQ(body, "abc");
    // A body of 1024 would fill the buffer and leave no byte for the terminator that the check on
    // "abc" relies on, so it counts as too long.
    ASSERT_TRUE(esd_send_msg(sv[0], "!WEBUIE!", std::string(1024, 'z').data(), 1024));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(esd_recv_msg(sv[1], body, sizeof body, &len, "lbl"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vrx_esd lbl, message length 1024 too long\n");
    ::close(sv[0]);
    ::close(sv[1]);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Eight bytes of tag and eight of length, with a minus sign among the digits. The length must
    // be refused, not read as a number.
    const std::string bad = "!WEBUIE!0000-001";
    ASSERT_EQ(::write(sv[0], bad.data(), bad.size()), 16);
    ::close(sv[0]);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(esd_recv_msg(sv[1], body, sizeof body, &len, "lbl"));
    testing::internal::GetCapturedStderr();
    ::close(sv[1]);
}

// ---- helper start ----

TEST_F(CryptTest, HelperGetsItsArgumentsExactlyAndOnlyThreeDescriptors) {
    // The blank and the double quote would split or alter the path if the command went through a
    // shell or were joined and parsed again.
    const std::string odd = home_->root() + "/odd \"home";
    vrxtest::prod_make_dirs(odd + "/jre/bin");
    set_env("VRX_HOME", odd.c_str());
    const std::string log = home_->root() + "/argv.log";
    prod_write_file(odd + "/jre/bin/javaw",
                    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log +
                        "'\nls /proc/$$/fd > '" + log + ".fd'\n",
                    0755);
    const char* args[] = {"0", "vrxrc_write", nullptr};
    // Gives the helper a pipe to read from, so this process holds an extra descriptor that must
    // not show up in the child beyond its standard input.
    int in[2];
    ASSERT_TRUE(crypt_create_pipe(in));
    const pid_t pid = crypt_run_helper("VrxRCFile", args, in, nullptr);
    ASSERT_GT(pid, 0);
    ::close(in[1]);
    // Waits for the script to end; its two log files are complete only after that.
    crypt_reap(pid);
    EXPECT_EQ(prod_read_file(log), "-cp\n" + odd + "/etc:" + odd +
                                       "/lib/vrxjava.jar\ncom.vantorel.cm.util.VrxRCFile\n0\n"
                                       "vrxrc_write\n");
    // Below 10 (where the shell keeps its own): 0, 1, 2 only.
    std::string low;
    for (std::string fd : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}) {
        // The listing has one number on a line. The first test finds a number after a newline, and
        // the second finds it at the very start, where no newline comes before it.
        if (prod_read_file(log + ".fd").find("\n" + fd + "\n") != std::string::npos ||
            prod_read_file(log + ".fd").rfind(fd + "\n", 0) == 0) {
            low += fd;
        }
    }
    EXPECT_EQ(low, "012");

    set_env("VRX_HOME", (home_->root() + "/nowhere").c_str());
    testing::internal::CaptureStderr();
    // A program that does not exist is reported by the start itself, with -1 and no child to
    // collect.
    EXPECT_EQ(crypt_run_helper("QVNP", args, nullptr, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "CreateProcess failed: GetLastError returned 2\n");
}

// ---- key files and the load order ----

void pair(std::string* pub, std::string* priv) {
    const unsigned char *a, *b;
    size_t na, nb;
    // The pointers lead into the module's own storage. Copying the bytes lets a test compare them
    // after a reset or another load.
    crypt_key_pair_for_tests(&a, &na, &b, &nb);
    pub->assign(reinterpret_cast<const char*>(a), na);
    priv->assign(reinterpret_cast<const char*>(b), nb);
}

// A key file is stored with one byte XORed over its whole length. The same operation masks and
// unmasks, so this turns readable contents into a file the reader accepts.
std::string masked_file(const std::string& plain, unsigned char mask) {
    std::string s = plain;
    for (char& c : s) c = static_cast<char>(c ^ mask);
    return s;
}

TEST_F(CryptTest, KeyFileWriteAndRead) {
    // A fixed mask, so that the 0600 expected below is the work of the writer and not of the
    // caller's settings.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(crypt_make_keys());
    std::string pub, priv;
    pair(&pub, &priv);
    EXPECT_EQ(pub.size(), 33u);
    const std::string f = user_ + "/k";
    // An older file with wider permissions is in the way. Writing into it would keep its 0644, so
    // the mode check shows that the new file does not inherit it.
    prod_write_file(f, "old", 0644);
    ASSERT_TRUE(crypt_write_key_file(f.c_str()));
    struct stat sb {};
    ASSERT_EQ(::stat(f.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(::umask(022), 022);  // the mask untouched
    // Over a link: the link is replaced, its target untouched.
    const std::string target = user_ + "/target", link = user_ + "/link";
    prod_write_file(target, "keep", 0644);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(crypt_write_key_file(link.c_str()));
    EXPECT_EQ(prod_read_file(target), "keep");
    // lstat looks at the name itself. stat would follow a link that was still there and report on
    // its target.
    ASSERT_EQ(::lstat(link.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    const std::string bytes = prod_read_file(f);
    // Two lengths of five digits each, then the public and the private bytes with nothing in
    // between.
    EXPECT_EQ(bytes.size(), 10 + pub.size() + priv.size());
    EXPECT_NE(bytes.substr(0, 10), "0003300033");
    // Forgets the pair, so that what is compared below can only have come from the file.
    crypt_reset_for_tests();
    ASSERT_TRUE(crypt_read_key_file(f.c_str()));
    std::string pub2, priv2;
    pair(&pub2, &priv2);
    EXPECT_EQ(pub2, pub);
    EXPECT_EQ(priv2, priv);
    ::umask(old_mask);

    // The mask is found from a file of known plain bytes.
    const unsigned char mask = static_cast<unsigned char>(bytes[0] ^ '0');
    struct Case {
        std::string plain;
        int ok;
        const char* line;
    };
    // The smallest file is 12 bytes: two lengths and one byte for each key. The others have a byte
    // too many or too few, a blank in a length, or lengths of -1 and 3, whose sum of 2 does match
    // the data, so that a check of the total alone would let it through.
    const Case cases[] = {
        {"00001000010", 0, "File too small\n"}, {"0000100001AB", 1, ""},
        {"0000100001ABC", 0, "Invalid data\n"}, {"0000200001AB", 0, "Invalid data\n"},
        {"-000100003AB", 0, "Invalid data\n"},  {"000 100001AB", 0, "Invalid data\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        ASSERT_TRUE(crypt_read_key_file(f.c_str()));  // a known pair first
        prod_write_file(user_ + "/t", masked_file(c.plain, mask), 0600);
        testing::internal::CaptureStderr();
        EXPECT_EQ(crypt_read_key_file((user_ + "/t").c_str()), c.ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        pair(&pub2, &priv2);
        // A refused file must leave the pair loaded before it in place, not half replaced.
        EXPECT_EQ(pub2, c.ok ? "A" : pub);
        EXPECT_EQ(priv2, c.ok ? "B" : priv);
    }
}

TEST_F(CryptTest, LoadOrder) {
    // Two known pairs as files.
    ASSERT_TRUE(crypt_make_keys());
    std::string upub, upriv, ppub, ppriv, pub, priv;
    // The first pair stands for the user's file and the second for the product's, so the public
    // key found after loading tells which source was used.
    pair(&upub, &upriv);
    const std::string good_user = user_ + "/good";
    ASSERT_TRUE(crypt_write_key_file(good_user.c_str()));
    ASSERT_TRUE(crypt_make_keys());
    pair(&ppub, &ppriv);
    const std::string good_prod = user_ + "/prod";
    ASSERT_TRUE(crypt_write_key_file(good_prod.c_str()));
    const std::string ufile = user_ + "/.vrxpks", pfile = home_->home() + "/etc/vrxpks";
    vrxtest::prod_make_dirs(home_->home() + "/etc");
    const std::string mask1 = prod_read_file(good_user).substr(0, 1);

    struct Case {
        const char* what;
        int user;  // 0 none, 1 good, 2 too small, 3 invalid, 4 mode 0644, 5 link to good
        int prod;  // 0 none, 1 good, 2 bad
        int want;  // 1 user's pair, 2 product's, 3 generated
    };
    // A sound user file wins. One that is short, damaged, open to others or a link is passed over
    // for the product's file, and if that fails as well a new pair is made.
    const Case cases[] = {
        {"good user file", 1, 1, 1}, {"user too small", 2, 1, 2}, {"user invalid", 3, 1, 2},
        {"user 0644", 4, 1, 2},      {"user link", 5, 1, 2},      {"bad product file", 0, 2, 3},
        {"none", 0, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(ufile.c_str());
        ::unlink(pfile.c_str());
        const std::string g = prod_read_file(good_user);
        if (c.user == 1) prod_write_file(ufile, g, 0600);
        // Eleven bytes, one below the smallest size a key file can have.
        if (c.user == 2) prod_write_file(ufile, g.substr(0, 11), 0600);
        // One byte more than the two lengths account for.
        if (c.user == 3) prod_write_file(ufile, g + "x", 0600);
        // The contents are good; the mode alone makes it unfit.
        if (c.user == 4) prod_write_file(ufile, g, 0644);
        if (c.user == 5) {
            ASSERT_EQ(::symlink(good_user.c_str(), ufile.c_str()), 0);
        }
        // The product's file is shared, so the 0644 that rules out a user's file is accepted here.
        if (c.prod == 1) prod_write_file(pfile, prod_read_file(good_prod), 0644);
        if (c.prod == 2) prod_write_file(pfile, "short", 0644);
        // Without the reset the pair from the previous case would still be loaded and could hide
        // which file was read.
        crypt_reset_for_tests();
        crypt_set_user_home_for_tests(user_.c_str());
        testing::internal::CaptureStderr();
        ASSERT_TRUE(crypt_load_keys());
        testing::internal::GetCapturedStderr();
        pair(&pub, &priv);
        if (c.want == 1) {
            EXPECT_EQ(pub, upub);
        }
        if (c.want == 2) {
            EXPECT_EQ(pub, ppub);
        }
        if (c.want == 3) {
            EXPECT_NE(pub, upub);
            EXPECT_NE(pub, ppub);
            EXPECT_EQ(pub.size(), 33u);
        }
    }
    // Generated keys are written nowhere.
    EXPECT_NE(::access(ufile.c_str(), F_OK), 0);
    // The last case removes both files before it loads, so finding one here would mean that
    // loading had created it.
    EXPECT_NE(::access(pfile.c_str(), F_OK), 0);
}

// ---- the password exchange ----

struct Daemon {
    int ok = 0;
    std::string password;
};

// The daemon side in a thread, the client side here; both share the
// module's key pair, loaded first.
TEST_F(CryptTest, ExchangeRecoversThePassword) {
    ASSERT_TRUE(crypt_load_keys());
    // 991 is the longest password the exchange takes; 992 is tried further down and refused.
    for (size_t len : {size_t{0}, size_t{7}, size_t{991}}) {
        SCOPED_TRACE(len);
        const std::string pw(len, 'p');
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        Daemon d;
        // Each side waits for the other's frames in turn, so the two cannot share one thread.
        std::thread t([&] {
            char out[1024];
            d.ok = crypt_recv_password(sv[1], out, sizeof out);
            if (d.ok) d.password = out;
        });
        EXPECT_EQ(crypt_esd_send_password(sv[0], pw.c_str()), 1);
        t.join();
        // d is written by the other thread, and reading it is sound only because the join has
        // already taken place.
        EXPECT_EQ(d.ok, 1);
        EXPECT_EQ(d.password, pw);
        ::close(sv[0]);
        ::close(sv[1]);
    }
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(crypt_esd_send_password(sv[0], std::string(992, 'p').c_str()), 0);
    testing::internal::GetCapturedStderr();
    char b[8];
    // The other end is still open, so -1 means an empty connection. A closed one would have
    // returned 0.
    EXPECT_EQ(::recv(sv[1], b, sizeof b, MSG_DONTWAIT), -1);  // nothing was sent
    ::close(sv[0]);
    ::close(sv[1]);
}

// A client in the test: its key frame and encrypted frame recorded from a
// real run, then replayed or altered against new daemon sessions.
TEST_F(CryptTest, ExchangeRefusesReplayAlterationAndShortKeys) {
    ASSERT_TRUE(crypt_load_keys());
    char tag[17], body[1100];
    size_t len = 0;
    std::string client_key, enc, nonce1;
    {
        // Two separate connections with the test between them. It passes each frame on by hand and
        // so can keep a copy.
        int c[2], d[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, d), 0);
        Daemon dm;
        std::thread client([&] { EXPECT_EQ(crypt_esd_send_password(c[0], "secret"), 1); });
        std::thread daemon([&] {
            char out[64];
            dm.ok = crypt_recv_password(d[1], out, sizeof out);
            if (dm.ok) dm.password = out;
        });
        // The relay: key, nonce frame, encrypted password.
        ASSERT_TRUE(esd_recv_msg(c[1], body, sizeof body, &len, "t"));
        client_key.assign(body, len);
        ASSERT_TRUE(esd_send_msg(d[0], "!WEBUIE!", body, len));
        ASSERT_TRUE(esd_recv_msg(d[0], body, sizeof body, &len, "t"));
        // Kept to show later that a new session does not send the same four bytes again.
        nonce1.assign(body, 4);
        ASSERT_TRUE(esd_send_msg(c[1], "!WEBUIE!", body, len));
        ASSERT_TRUE(esd_recv_frame(c[1], tag, body, sizeof body, &len, "t"));
        enc.assign(body, len);
        ASSERT_TRUE(esd_send_msg(d[0], "!WEBUIE!", body, len));
        client.join();
        daemon.join();
        EXPECT_EQ(dm.password, "secret");
        for (int fd : {c[0], c[1], d[0], d[1]}) ::close(fd);
    }
    // -1 sends the recorded frame as it was, and 20 inverts the lowest bit of byte 20.
    for (int flip : {-1, 20}) {
        SCOPED_TRACE(flip);
        int d[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, d), 0);
        Daemon dm;
        testing::internal::CaptureStderr();
        std::thread daemon([&] {
            char out[64];
            dm.ok = crypt_recv_password(d[1], out, sizeof out);
        });
        ASSERT_TRUE(esd_send_msg(d[0], "!WEBUIE!", client_key.data(), client_key.size()));
        ASSERT_TRUE(esd_recv_msg(d[0], body, sizeof body, &len, "t"));
        EXPECT_NE(std::string(body, 4), nonce1);  // a fresh nonce
        std::string e = enc;
        if (flip >= 0) e[flip] = static_cast<char>(e[flip] ^ 1);
        ASSERT_TRUE(esd_send_msg(d[0], "!WEBUIE!", e.data(), e.size()));
        // The daemon writes its message to stderr from its own thread, so it must have finished
        // before the capture ends.
        daemon.join();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(dm.ok, 0);
        // The two fail at different steps. The replayed frame still decrypts, because the key pair
        // is unchanged, but it carries the old nonce; the altered one does not get through
        // decryption.
        EXPECT_NE(err.find(flip < 0 ? "the returned nonce did not match\n"
                                    : "attempt to read decrypted password failed\n"),
                  std::string::npos)
            << err;
        ::close(d[0]);
        ::close(d[1]);
    }
    int c[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c), 0);
    std::thread client([&] {
        testing::internal::CaptureStderr();
        EXPECT_EQ(crypt_esd_send_password(c[0], "secret"), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("unable to read key"),
                  std::string::npos);
    });
    ASSERT_TRUE(esd_recv_msg(c[1], body, sizeof body, &len, "t"));
    // Three bytes where a 33-byte public key belongs. The client has to stop here, before the
    // password is encrypted and sent.
    ASSERT_TRUE(esd_send_msg(c[1], "!WEBUIE!", "abc", 3));
    client.join();
    EXPECT_EQ(::recv(c[1], body, sizeof body, MSG_DONTWAIT), -1);  // no password frame
    ::close(c[0]);
    ::close(c[1]);
}

// ---- signed messages ----

TEST_F(CryptTest, SignedAnswersArePostProcessed) {
    struct Case {
        const char* answer;
        const char* want;
    };
    for (const Case& c : {Case{"abcdef", "fedcba"}, Case{"xyz012", "210JIH"}, Case{"", ""}}) {
        // cat swallows the request in the background so that the writer is not cut off, and wait
        // keeps the script alive until that input is closed.
        record_script("cat >/dev/null & printf '%s' '" + frame5(c.answer) + "'; wait");
        char out[64];
        ASSERT_TRUE(crypt_create_signed_message("k", "m", out, sizeof out));
        EXPECT_STREQ(out, c.want);
        // Signing keeps its helper running between calls. Dropping it makes the next round start
        // the script just written.
        crypt_reset_for_tests();
        crypt_set_user_home_for_tests(user_.c_str());
    }
    // An answer that fills the buffer is refused, never written past it.
    record_script("cat >/dev/null & printf '%s' '" + frame5("12345678") + "'; wait");
    // Eight characters and a terminator need nine bytes, one more than there is.
    std::vector<char> out(8);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(crypt_create_signed_message("k", "m", out.data(), out.size()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "attempt to read encrypted message failed\n");
}

TEST_F(CryptTest, SignThenReadThroughTheHelpers) {
    char signed_msg[512], back[512];
    ASSERT_TRUE(crypt_create_signed_message("key1", "hello world", signed_msg, sizeof signed_msg));
    ASSERT_TRUE(crypt_read_signed_message("key1", signed_msg, back, sizeof back, 100));
    EXPECT_STREQ(back, "hello world");
    // Index 1 is the helper that reads signed messages and 0 the one that makes them. The pid is
    // kept to see whether the refusals below replace it.
    const pid_t reader = crypt_signing_helper_for_tests(1);
    std::string changed = signed_msg;
    // Changes a single bit near the middle of the message.
    changed[changed.size() / 2 + 1] ^= 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(crypt_read_signed_message("key1", changed.c_str(), back, sizeof back, 100));
    EXPECT_FALSE(crypt_read_signed_message("key2", signed_msg, back, sizeof back, 100));
    // The right key and an untouched message, refused because the last argument is 5 where the
    // accepted calls pass 100.
    EXPECT_FALSE(crypt_read_signed_message("key1", signed_msg, back, sizeof back, 5));
    testing::internal::GetCapturedStderr();
    // The buffer still held "hello world" from the first read. A refusal must clear it, or a
    // caller could take the old text for the result.
    EXPECT_EQ(back[0], '\0');
    ASSERT_TRUE(crypt_read_signed_message("key1", signed_msg, back, sizeof back, 100));
    EXPECT_STREQ(back, "hello world");
    EXPECT_NE(crypt_signing_helper_for_tests(1), reader);  // a fresh helper

    // A signing helper killed between calls: restarted, the old one reaped.
    const pid_t signer = crypt_signing_helper_for_tests(0);
    ASSERT_GT(signer, 0);
    ::kill(signer, SIGKILL);
    char again[512];
    ASSERT_TRUE(crypt_create_signed_message("key1", "hello world", again, sizeof again));
    // The same key and text give the same signed message, so the restarted helper can be checked
    // against the first one.
    EXPECT_STREQ(again, signed_msg);
    EXPECT_NE(crypt_signing_helper_for_tests(0), signer);
    // Signal 0 only asks whether the process exists. A dead but uncollected child would still
    // answer, so a failure proves it was reaped.
    EXPECT_NE(::kill(signer, 0), 0);  // gone, not a zombie
}

// ---- host passwords ----

TEST_F(CryptTest, HostPasswords) {
    ASSERT_TRUE(crypt_vrxrc_write_password("db1", "s3cret"));
    ASSERT_TRUE(crypt_vrxrc_write_password("db2", "other"));
    // A second password for db1 takes the place of the first and leaves db2 alone.
    ASSERT_TRUE(crypt_vrxrc_write_password("db1", "changed"));
    struct stat sb {};
    ASSERT_EQ(::stat((user_ + "/.vrxrc").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // 40 bytes is 39 characters and a terminator, the same limit the writer applies below.
    char pw[40] = "junk";
    ASSERT_TRUE(crypt_vrxrc_read_password("db1", pw));
    EXPECT_STREQ(pw, "changed");
    ASSERT_TRUE(crypt_vrxrc_read_password("db2", pw));
    EXPECT_STREQ(pw, "other");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(crypt_vrxrc_read_password("nohost", pw));
    EXPECT_FALSE(crypt_vrxrc_read_password(nullptr, pw));
    // pw held "other" before the two failed reads, so it has to be emptied on failure.
    EXPECT_STREQ(pw, "");
    EXPECT_FALSE(crypt_vrxrc_write_password("db3", std::string(40, 'x').c_str()));
    EXPECT_TRUE(crypt_vrxrc_write_password("db3", std::string(39, 'x').c_str()));
    testing::internal::GetCapturedStderr();
    // The password is in the file, since it was read back above, but not as plain text.
    EXPECT_EQ(prod_read_file(user_ + "/.vrxrc").find("changed"), std::string::npos);
}

// ---- the sign-on check ----

int64_t g_now = 1000;
int64_t fake_now() { return g_now; }
// Moves the clock forward instead of sleeping, so a wait of minutes is over at once.
void fake_wait(int, int ms) { g_now += ms; }
const wendal::Clock kFake{fake_now, fake_wait};

TEST_F(CryptTest, SignOnCheck) {
    // The variable turns the check off by being set at all, even to an empty value.
    set_env("VRX_NO_SSO", "");
    const std::string log = record_script("exit 0");
    EXPECT_EQ(sso_check("t"), 0);
    EXPECT_NE(::access(log.c_str(), F_OK), 0);  // nothing started
    set_env("VRX_NO_SSO", nullptr);
    // Puts the real helper back over the recording script.
    install_helper();
    EXPECT_EQ(sso_check("t"), 0);  // the stand-in refuses by default
    set_env("VRX_JAVA_STANDIN_SSO", "0");
    // An exit status of 0 means signed on and gives 1. The 3 tried next counts as a refusal.
    EXPECT_EQ(sso_check("t"), 1);
    set_env("VRX_JAVA_STANDIN_SSO", "3");
    EXPECT_EQ(sso_check("t"), 0);

    set_env("VRX_JAVA_STANDIN_SSO", "hang");
    // The helper will not end by itself. On this clock the full wait passes without real delay,
    // and the child check in TearDown shows that the hung process was cleared away.
    wendal::set_clock(&kFake);
    const int64_t before = g_now;
    EXPECT_EQ(sso_check("t"), 0);
    wendal::set_clock(nullptr);
    EXPECT_GE(g_now - before, SSO_WAIT_MS);

    // The frames: no router address gives "0"; h:7100:... gives "7100".
    for (const char* adr : {"", "h:7100:1.2.3.4\n"}) {
        SCOPED_TRACE(adr);
        // Forgets the router address, so that each round looks for the file afresh.
        pelrfc_reset_for_tests();
        if (*adr != '\0') home_->write("etc/_router.adr", adr);
        const std::string frames = home_->root() + "/frames";
        record_script("cat > '" + frames + "'; exit 0");
        EXPECT_EQ(sso_check("user text"), 1);
        // Three frames in a fixed order. With the address they are "000047100", "00009user text"
        // and "00006300000".
        EXPECT_EQ(prod_read_file(frames),
                  frame5(*adr ? "7100" : "0") + frame5("user text") + frame5("300000"));
        const std::string argv = prod_read_file(log);
        // The log ends in a newline, so the search starts one character before it and finds the
        // break in front of the last argument.
        EXPECT_EQ(argv.substr(argv.rfind('\n', argv.size() - 2) + 1), "-c\n");
    }
}

}  // namespace
