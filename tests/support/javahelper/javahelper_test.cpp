// The javahelper program on its own, installed in a product home as
// jre/bin/javaw and run as a real child over pipes: its command line, frame
// errors, each class's requests and what it must never print.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "fixtures/prod_home.h"
#include "foundation/wendal/wd_proc.h"

namespace {

using vrxtest::prod_mode_of;
using vrxtest::prod_read_file;
using vrxtest::prod_write_file;

// The Java class names a caller would pass. The helper takes the first argument after argv[0] and
// an optional "-cp PATH" as the class, and the class decides which operations are valid.
const char* const kQvnp = "com.vantorel.cm.util.QVNP";
const char* const kRc = "com.vantorel.cm.util.VrxRCFile";
const char* const kMac = "com.vantorel.cm.util.MacUtilities";
const char* const kServer = "com.vantorel.cm.server.VrxServer";

// Builds one message as the pipes carry it: the byte count as five decimal digits, then the bytes,
// so "k" becomes "00001k" and an empty string "00000". The body must be at most 99999 bytes, since
// h has room for five digits and the terminator.
std::string frame(const std::string& b) {
    char h[6];
    std::snprintf(h, sizeof h, "%05zu", b.size());
    return h + b;
}

// Splits an answer into its frames; false when it is not whole frames.
bool frames_of(const std::string& s, std::vector<std::string>* out) {
    // Cleared first, so a test can reuse one vector for several answers.
    out->clear();
    size_t at = 0;
    while (at < s.size()) {
        if (s.size() - at < 5) return false;
        size_t n = 0;
        for (size_t i = 0; i < 5; ++i) {
            const char c = s[at + i];
            // Digits only: a sign, a blank or a letter in the header makes the whole answer
            // invalid.
            if (c < '0' || c > '9') return false;
            n = n * 10 + static_cast<size_t>(c - '0');
        }
        at += 5;
        // Compared by subtraction from what is left; at never passes s.size(), so the difference
        // cannot wrap.
        if (s.size() - at < n) return false;
        out->push_back(s.substr(at, n));
        at += n;
    }
    // An empty answer also counts as whole frames, with none in out, so callers check the number
    // of frames as well.
    return true;
}

// The caller's post-processing of a signed answer: reverse, then XOR with
// the byte at n/3 unless the result falls below 32.
std::string post(const std::string& s) {
    std::string o(s.rbegin(), s.rend());
    if (o.empty()) return o;
    // Copied before the loop, because the loop also visits this byte. XORed with itself it gives
    // 0, which is below 32, so it stays in place and the reader can find the same value at n/3
    // again.
    const unsigned char c = static_cast<unsigned char>(o[o.size() / 3]);
    for (char& b : o) {
        const unsigned char y = static_cast<unsigned char>(b) ^ c;
        // Keeping a byte whose result is below 32 makes the step undo itself for bytes of 32 and
        // up: a changed byte XORs back to its old value, and a kept one falls below 32 again and
        // is kept.
        if (y >= 32) b = static_cast<char>(y);
    }
    return o;
}

// How one child ended and what it wrote. Either code or signal is set from the wait status, and
// the other keeps its default, so a killed child has code -1.
struct Outcome {
    int code = -1;    // exit code, or -1
    int signal = 0;   // the signal that ended it
    std::string out;  // standard output
    std::string err;  // standard error
};

// Gives each test its own product home with the helper installed, and a separate user directory as
// HOME, so the password store the helper writes stays inside the test's tree.
class JavaHelperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A child that exits on a usage error may never read its input. Writing to it would then
        // kill the test process with SIGPIPE; ignored, the write fails and the feeder stops.
        signal(SIGPIPE, SIG_IGN);
        home_ = std::make_unique<vrxtest::ProdHome>();
        javaw_ = home_->install_program(vrxtest::ProdHome::programs_dir() + "/javahelper",
                                        "jre/bin/javaw");
        user_ = home_->root() + "/user";
        vrxtest::prod_make_dirs(user_);
        home_env_ = std::make_unique<vrxtest::ProdScopedEnv>("HOME", user_.c_str());
        // Unset at the start, so a value in the environment of whoever runs the tests cannot
        // decide the sign-on answer.
        sso_env_ = std::make_unique<vrxtest::ProdScopedEnv>("VRX_JAVA_STANDIN_SSO", nullptr);
    }
    void TearDown() override {
        // The reverse of SetUp's order: the HOME guard goes before the home that holds the
        // directory it names.
        sso_env_.reset();
        home_env_.reset();
        home_.reset();
    }

    // javaw with argv[0] "java", "-cp <path>" and then args.
    Outcome call(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv = {
            "java", "-cp", home_->home() + "/etc:" + home_->home() + "/lib/vrxjava.jar"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, input);
    }

    // The program with exactly this argv; input fed while both outputs are
    // drained. `started` (when given) runs once the child is up.
    Outcome run(std::vector<std::string> argv, const std::string& input = "",
                const std::function<void(pid_t)>& started = nullptr) {
        Outcome r;
        int in[2], out[2], err[2];
        // Close-on-exec keeps the test's own pipe ends out of the child. If the child inherited
        // the write end of its own input, it would never see end of file there.
        EXPECT_EQ(0, pipe2(in, O_CLOEXEC));
        EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
        EXPECT_EQ(0, pipe2(err, O_CLOEXEC));
        std::vector<char*> av;
        // The pointers refer to the strings in argv, which is taken by value and so stays alive
        // and unchanged through the spawn.
        for (std::string& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        const pid_t pid = wendal::spawn_redirected(javaw_, av.data(), in[0], out[1], err[1]);
        // The child has its copies now. While the test still held out[1] or err[1], the drain loop
        // below would wait for an end of file that cannot come.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        EXPECT_GT(pid, 0) << "cannot start " << javaw_;
        // Input is written from its own thread because a pipe holds a limited amount. With a frame
        // of 99999 bytes, a test blocked in write and a child blocked on its own output could wait
        // for each other forever.
        std::thread feeder([&] {
            size_t off = 0;
            while (off < input.size()) {
                const ssize_t n = write(in[1], input.data() + off, input.size() - off);
                if (n < 0 && errno == EINTR) continue;
                // Any other failure, such as a child that has already gone, ends the feeding
                // quietly; the test judges the exit code instead.
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            // Closing gives the child its end of input. With a callback the pipe stays open until
            // the callback returns, so the child can be watched while its input is still open.
            if (!started) close(in[1]);
        });
        // Joined first, so all the input is in the pipe before the callback looks at the child.
        // Nothing drains the outputs until the callback returns, so this path needs input and
        // output small enough for the pipes.
        if (started) {
            feeder.join();
            started(pid);
            close(in[1]);
        }
        int open_outs = 2;
        while (open_outs > 0) {
            // A stream that has ended has its descriptor set to -1, which poll skips and reports
            // with no events, so one loop serves both streams until the last closes.
            pollfd f[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
            if (poll(f, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (pollfd& p : f) {
                if (p.fd < 0 || p.revents == 0) continue;
                char buf[4096];
                const ssize_t n = read(p.fd, buf, sizeof buf);
                if (n > 0) {
                    (p.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
                } else {
                    // p.fd is a copy and keeps its number after the close, so the next line can
                    // still tell which of the two streams ended.
                    close(p.fd);
                    (p.fd == out[0] ? out[0] : err[0]) = -1;
                    --open_outs;
                }
            }
            if (out[0] < 0 && err[0] < 0) break;
        }
        // With a callback the feeder was joined above, and joining twice would throw.
        if (feeder.joinable()) feeder.join();
        int st = 0;
        // Repeats only when a signal interrupts the wait; without the wait the child would stay a
        // zombie and st would say nothing about it.
        while (pid > 0 && waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(st)) r.code = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
        return r;
    }

    // A fresh key pair: public, private.
    std::vector<std::string> makekey() {
        const Outcome r = call({kQvnp, "0", "makekey"});
        std::vector<std::string> f;
        // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
        // function that returns one. Callers check the number of keys where it matters.
        EXPECT_EQ(0, r.code) << r.err;
        EXPECT_TRUE(frames_of(r.out, &f));
        return f;
    }

    std::unique_ptr<vrxtest::ProdHome> home_;
    std::unique_ptr<vrxtest::ProdScopedEnv> home_env_, sso_env_;
    std::string javaw_, user_;
};

// ---- the command line ----

TEST_F(JavaHelperTest, HelpPrintsUsageAndExitsZero) {
    const Outcome r = run({"javaw", "--help"});
    EXPECT_EQ(0, r.code);
    EXPECT_NE(std::string::npos, r.out.find("usage: javahelper"));
}

TEST_F(JavaHelperTest, UsageErrorsExitTwoWithALine) {
    struct Case {
        std::vector<std::string> argv;
        const char* why;
    };
    // Each argv breaks one rule of the form: argv[0], an optional "-cp PATH", the class, then its
    // operation. For QVNP and VrxRCFile one more word stands before the operation, "0" here.
    const std::vector<Case> cases = {
        {{"javaw"}, "no class"},
        {{"javaw", "-cp"}, "-cp without its path"},
        {{"javaw", "-cp", "/x"}, "no class after -cp"},
        {{"javaw", "-cp", "/x", "com.vantorel.cm.util.Nothing", "0", "makekey"}, "unknown class"},
        {{"javaw", "-cp", "/x", kQvnp, "0", "sign"}, "unknown QVNP operation"},
        {{"javaw", "-cp", "/x", kQvnp, "0"}, "QVNP without operation"},
        {{"javaw", "-cp", "/x", kQvnp, "makekey"}, "QVNP operation in the debug place"},
        {{"javaw", "-cp", "/x", kRc, "0", "vrxrc_delete"}, "unknown VrxRCFile operation"},
        {{"javaw", "-cp", "/x", kMac, "-x"}, "unknown MacUtilities operation"},
        {{"javaw", "-cp", "/x", kMac}, "MacUtilities without operation"},
        {{"javaw", "-cp", "/x", kServer, "getClientProtocol"}, "unknown VrxServer operation"},
        // argv[0] is never the class
        {{kServer, "getServerProtocol"}, "argv[0] taken as the class"},
    };
    for (const Case& c : cases) {
        const Outcome r = run(c.argv);
        EXPECT_EQ(2, r.code) << c.why;
        EXPECT_TRUE(r.out.empty()) << c.why;
        // ASSERT, since back() on an empty string is undefined.
        ASSERT_FALSE(r.err.empty()) << c.why;
        EXPECT_EQ('\n', r.err.back()) << c.why;
    }
}

TEST_F(JavaHelperTest, ClassPathIsSkippedAndArgvZeroIgnored) {
    // The third argv has "-cp" as argv[0], where it is ignored and takes no path. In the fourth,
    // "-cp" takes the QVNP class name as its path, so the class that runs is the server one.
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"java", "-cp", "/a b:/\"q\"", kServer, "getServerProtocol"},
             {"javaw", kServer, "getServerProtocol"},
             {"-cp", kServer, "getServerProtocol"},
             {"", "-cp", kQvnp, kServer, "getServerProtocol"},
         }) {
        const Outcome r = run(argv);
        EXPECT_EQ(0, r.code) << argv[0] << " " << r.err;
        EXPECT_EQ("http\n", r.out);
        EXPECT_EQ("", r.err);
    }
}

TEST_F(JavaHelperTest, ServerProtocolIsHttp) {
    const Outcome r = call({kServer, "getServerProtocol"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("http\n", r.out);
    EXPECT_EQ("", r.err);
}

// ---- frames ----

TEST_F(JavaHelperTest, BadFramesExitTwoWithALine) {
    // Shaped like a real key, 33 bytes with a first byte of 1, so that the cases that send it
    // whole fail for the missing frame and not for a bad key, which also exits 2.
    const std::string ok = frame(std::string(33, '\1'));
    struct Case {
        std::string input;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"", "no frame at all"},
        {"000", "three header bytes, then the end"},
        {"-0001", "a sign in the length"},
        {"12a45", "a letter in the length"},
        {" 0033" + std::string(33, '\1'), "a blank in the length"},
        {"00033" + std::string(10, '\1'), "the end inside the body"},
        {ok + ok + ok, "the fourth frame missing"},
        {ok + ok + ok + "0000", "the fourth header cut short"},
    };
    for (const Case& c : cases) {
        const Outcome r = call({kQvnp, "0", "encrypt"}, c.input);
        EXPECT_EQ(2, r.code) << c.why;
        EXPECT_EQ("", r.out) << c.why;
        ASSERT_FALSE(r.err.empty()) << c.why;
        EXPECT_EQ('\n', r.err.back()) << c.why;
    }
}

TEST_F(JavaHelperTest, ALoopEndingInsideAFrameExitsTwo) {
    // The first pair is answered; the cut second one is a bad frame.
    for (const std::string& tail : {std::string("00"), frame("k"), frame("k") + "00003ab"}) {
        // "-m" reads pairs of key and message until its input ends. The tails stop it inside a
        // header, between key and message, and inside a body that announces three bytes but holds
        // two.
        const Outcome r = call({kMac, "-m"}, frame("k") + frame("m") + tail);
        EXPECT_EQ(2, r.code) << tail;
        std::vector<std::string> f;
        ASSERT_TRUE(frames_of(r.out, &f)) << tail;
        EXPECT_EQ(1u, f.size()) << tail;
        EXPECT_FALSE(r.err.empty()) << tail;
    }
}

TEST_F(JavaHelperTest, EmptyAndLargestFramesAreRead) {
    // 00000 is an empty message; 99999 bytes is the largest a frame holds.
    const Outcome e = call({kMac, "-m"}, frame("k") + "00000");
    // Input that ends between pairs is the normal end of the loop and exits 0.
    EXPECT_EQ(0, e.code) << e.err;
    std::vector<std::string> f;
    ASSERT_TRUE(frames_of(e.out, &f));
    ASSERT_EQ(1u, f.size());
    // A signed answer is the encoded message, a dot and the signature, so an empty message leaves
    // the dot first.
    EXPECT_EQ('.', f[0][0]);

    // The message fills a frame; its signed answer would not, so it is a
    // clean refusal after the whole frame was read.
    const Outcome big = call({kMac, "-m"}, frame("k") + frame(std::string(99999, 'a')));
    // Encoding turns every 3 bytes into 4 characters, so 99999 bytes need 133332, more than five
    // digits of length can announce even before the signature is added.
    EXPECT_EQ(2, big.code);
    EXPECT_EQ("", big.out);
    EXPECT_NE(std::string::npos, big.err.find("too long"));
}

// ---- QVNP: keys and the password cipher ----

TEST_F(JavaHelperTest, MakekeyWritesTwoFreshX25519Keys) {
    const std::vector<std::string> a = makekey(), b = makekey();
    ASSERT_EQ(2u, a.size());
    ASSERT_EQ(2u, b.size());
    for (const std::string& k : {a[0], a[1], b[0], b[1]}) {
        // One format byte, checked below to be 1, and the 32 bytes of an X25519 key.
        ASSERT_EQ(33u, k.size());
        EXPECT_EQ('\1', k[0]);
    }
    EXPECT_NE(a[0], a[1]);
    EXPECT_NE(a[0], b[0]);
    EXPECT_NE(a[1], b[1]);
}

TEST_F(JavaHelperTest, EncryptThenDecryptOnTheOtherSide) {
    const auto engine = makekey(), daemon = makekey();
    const std::string secret =
        "\x01\x02\x03\x04"
        "pass word with \"quotes\"";
    // The order is own public key, own private key, the other side's public key, then the data.
    // Decrypt takes the same order seen from its own side, so the two key pairs change places.
    const Outcome enc = call({kQvnp, "0", "encrypt"}, frame(engine[0]) + frame(engine[1]) +
                                                          frame(daemon[0]) + frame(secret));
    ASSERT_EQ(0, enc.code) << enc.err;
    std::vector<std::string> f;
    ASSERT_TRUE(frames_of(enc.out, &f));
    ASSERT_EQ(1u, f.size());
    const std::string ct = f[0];
    // A 12-byte IV, cipher text as long as the plain text, and a 16-byte tag: the 27 bytes of this
    // secret give 55.
    EXPECT_EQ(12 + secret.size() + 16, ct.size());
    EXPECT_EQ(std::string::npos, ct.find("pass word"));

    const Outcome dec = call({kQvnp, "0", "decrypt"},
                             frame(daemon[0]) + frame(daemon[1]) + frame(engine[0]) + frame(ct));
    ASSERT_EQ(0, dec.code) << dec.err;
    ASSERT_TRUE(frames_of(dec.out, &f));
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ(secret, f[0]);

    // A fresh IV each time.
    const Outcome again = call({kQvnp, "0", "encrypt"}, frame(engine[0]) + frame(engine[1]) +
                                                            frame(daemon[0]) + frame(secret));
    ASSERT_EQ(0, again.code);
    EXPECT_NE(enc.out, again.out);

    // An empty plain text goes through too.
    const Outcome e0 = call({kQvnp, "0", "encrypt"},
                            frame(engine[0]) + frame(engine[1]) + frame(daemon[0]) + frame(""));
    ASSERT_EQ(0, e0.code) << e0.err;
    ASSERT_TRUE(frames_of(e0.out, &f));
    const Outcome d0 = call({kQvnp, "0", "decrypt"},
                            frame(daemon[0]) + frame(daemon[1]) + frame(engine[0]) + frame(f[0]));
    EXPECT_EQ(0, d0.code) << d0.err;
    EXPECT_EQ(frame(""), d0.out);
}

TEST_F(JavaHelperTest, DecryptRefusesWhatDoesNotAuthenticate) {
    const auto engine = makekey(), daemon = makekey(), other = makekey();
    const std::string secret = "nonce-and-password";
    const Outcome enc = call({kQvnp, "0", "encrypt"}, frame(engine[0]) + frame(engine[1]) +
                                                          frame(daemon[0]) + frame(secret));
    std::vector<std::string> f;
    ASSERT_TRUE(frames_of(enc.out, &f));
    const std::string ct = f[0];
    std::string flipped = ct;
    // Bytes 0 to 11 are the IV, so index 14 is the third byte of the cipher text proper.
    flipped[14] ^= 1;
    std::string bad_tag = ct;
    bad_tag.back() ^= 0x80;
    struct Case {
        std::string own_pub, own_priv, peer, data;
        const char* why;
    };
    // The last case has 27 bytes, one short of the 28 that the IV and tag take with an empty plain
    // text.
    const std::vector<Case> cases = {
        {daemon[0], daemon[1], engine[0], flipped, "a ciphertext byte flipped"},
        {daemon[0], daemon[1], engine[0], bad_tag, "a tag byte flipped"},
        {daemon[0], daemon[1], other[0], ct, "another peer's key"},
        {other[0], other[1], engine[0], ct, "another recipient"},
        // The encrypting side's own call read back: the key info's order differs.
        {engine[0], engine[1], daemon[0], ct, "the sides swapped"},
        {daemon[0], daemon[1], engine[0], ct.substr(0, 27), "shorter than IV and tag"},
    };
    for (const Case& c : cases) {
        const Outcome r = call({kQvnp, "0", "decrypt"}, frame(c.own_pub) + frame(c.own_priv) +
                                                            frame(c.peer) + frame(c.data));
        // Well-formed input that fails to authenticate exits 1, while malformed frames and keys
        // exit 2, so a caller can tell them apart.
        EXPECT_EQ(1, r.code) << c.why;
        EXPECT_EQ("", r.out) << c.why;
        EXPECT_FALSE(r.err.empty()) << c.why;
        EXPECT_EQ(std::string::npos, r.err.find(secret)) << c.why;
    }
}

TEST_F(JavaHelperTest, BadKeysExitTwo) {
    const auto k = makekey();
    std::string wrong_format = k[0];
    wrong_format[0] = '\2';
    // Lengths 0, 32 and 34 around the right 33, then the right length with a wrong format byte.
    for (const std::string& bad : {std::string(), k[0].substr(0, 32), k[0] + "x", wrong_format}) {
        for (int slot = 0; slot < 3; ++slot) {
            // Each round starts from well-formed keys and spoils one slot, so every key position
            // is shown to be checked.
            std::string keys[3] = {k[0], k[1], k[0]};
            keys[slot] = bad;
            const Outcome r = call({kQvnp, "0", "encrypt"},
                                   frame(keys[0]) + frame(keys[1]) + frame(keys[2]) + frame("pw"));
            EXPECT_EQ(2, r.code) << "slot " << slot << " size " << bad.size();
            EXPECT_EQ("", r.out);
            EXPECT_FALSE(r.err.empty());
        }
    }
}

// ---- VrxRCFile: host passwords ----

TEST_F(JavaHelperTest, PasswordStoreRoundTrip) {
    const std::string store = user_ + "/.vrxrc";
    // 39 bytes is the longest password the store takes; the refusal test below tries 40.
    const std::string pw39(39, 'p');
    ASSERT_EQ(0, call({kRc, "0", "vrxrc_write"}, frame("hosta") + frame(pw39)).code);
    // "host" is a prefix of "hosta", so the reads below succeed only if the whole name is
    // compared.
    ASSERT_EQ(0, call({kRc, "0", "vrxrc_write"}, frame("host") + frame("short")).code);
    EXPECT_EQ(0600u, prod_mode_of(store));

    Outcome r = call({kRc, "0", "vrxrc_read"}, frame("hosta") + frame(""));
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(frame(pw39), r.out);
    r = call({kRc, "0", "vrxrc_read"}, frame("host") + frame(""));
    EXPECT_EQ(frame("short"), r.out);

    // A second write replaces the host's line; others stay.
    ASSERT_EQ(0, call({kRc, "0", "vrxrc_write"}, frame("host") + frame("newer")).code);
    EXPECT_EQ(frame("newer"), call({kRc, "0", "vrxrc_read"}, frame("host") + frame("")).out);
    EXPECT_EQ(frame(pw39), call({kRc, "0", "vrxrc_read"}, frame("hosta") + frame("")).out);
    EXPECT_EQ(0600u, prod_mode_of(store));

    // Nothing left behind beside the store.
    std::vector<std::string> names;
    if (DIR* d = opendir(user_.c_str())) {
        while (dirent* e = readdir(d)) {
            // Skips "." and ".." but keeps ".vrxrc": a hidden name is listed only when its second
            // character is "v".
            if (e->d_name[0] != '.' || e->d_name[1] == 'v') names.push_back(e->d_name);
        }
        closedir(d);
    }
    EXPECT_EQ(std::vector<std::string>{".vrxrc"}, names);
    // The password must not stand in the file as plain text.
    EXPECT_EQ(std::string::npos, prod_read_file(store).find("newer"));
}

TEST_F(JavaHelperTest, PasswordStoreRefusals) {
    const std::string store = user_ + "/.vrxrc";
    ASSERT_EQ(0, call({kRc, "0", "vrxrc_write"}, frame("host") + frame("secret1")).code);
    const std::string before = prod_read_file(store);

    // Unknown host: exit 1, nothing written.
    Outcome r = call({kRc, "0", "vrxrc_read"}, frame("hos") + frame(""));
    EXPECT_EQ(1, r.code);
    EXPECT_EQ("", r.out);

    // 40 bytes: exit 1, the store unchanged, the password not shown.
    const std::string pw40 = std::string(40, 'Z');
    r = call({kRc, "0", "vrxrc_write"}, frame("host") + frame(pw40));
    EXPECT_EQ(1, r.code);
    // Four of the repeated letters are enough to catch an error line that quotes even part of the
    // password.
    EXPECT_EQ(std::string::npos, r.err.find("ZZZZ"));
    EXPECT_EQ(before, prod_read_file(store));

    // A store open to others is not read.
    chmod(store.c_str(), 0644);
    r = call({kRc, "0", "vrxrc_read"}, frame("host") + frame(""));
    EXPECT_EQ(1, r.code);
    EXPECT_EQ("", r.out);
    // The mode is put back so that the link cases below fail because of the link and not because
    // of the permissions.
    chmod(store.c_str(), 0600);

    // A store that is a link is neither read nor written through.
    const std::string target = user_ + "/target";
    // The link leads to the same valid store with mode 0600, so nothing but the link itself can
    // cause the refusals.
    ASSERT_EQ(0, rename(store.c_str(), target.c_str()));
    ASSERT_EQ(0, symlink(target.c_str(), store.c_str()));
    r = call({kRc, "0", "vrxrc_read"}, frame("host") + frame(""));
    EXPECT_EQ(1, r.code);
    EXPECT_EQ("", r.out);
    r = call({kRc, "0", "vrxrc_write"}, frame("host") + frame("other"));
    EXPECT_EQ(1, r.code);
    EXPECT_EQ(before, prod_read_file(target));

    // No HOME: a line, exit 1.
    vrxtest::ProdScopedEnv no_home("HOME", nullptr);
    r = call({kRc, "0", "vrxrc_read"}, frame("host") + frame(""));
    EXPECT_EQ(1, r.code);
    EXPECT_FALSE(r.err.empty());
}

// ---- MacUtilities: signed messages ----

TEST_F(JavaHelperTest, SignedMessageFormat) {
    // A published HMAC-SHA-256 test vector. Its signature is over the raw message, not over the
    // encoded text before the dot. The 28 bytes encode to 38 characters without padding, which
    // with the dot and 64 hex digits makes a frame of 103.
    const Outcome r = call({kMac, "-m"}, frame("Jefe") + frame("what do ya want for nothing?"));
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(frame("d2hhdCBkbyB5YSB3YW50IGZvciBub3RoaW5nPw."
                    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"),
              r.out);
}

TEST_F(JavaHelperTest, SignThenReadLoopsAndUndoesPostProcessing) {
    // Reversed, the byte at 6/3 = 2 is "d", and each letter XORed with it falls below 32, so only
    // the reversal shows.
    EXPECT_EQ("fedcba", post("abcdef"));
    // Reversed this is "210zyx" and the byte at 2 is "0", 0x30. The digits fall below 32 and stay,
    // while "z", 0x7a, becomes 0x4a, "J", and likewise "y" becomes "I" and "x" becomes "H".
    EXPECT_EQ("210JIH", post("xyz012"));
    // Lengths 0, 1 and 2 try the short ends of the encoding; the bytes 0xff and 0 show that
    // messages are binary. The explicit 4 keeps the string from ending at its leading zero byte.
    const std::vector<std::string> msgs = {
        "", "a", "ab", "hello, world", std::string(1000, '\xff'), std::string("\0\x01zz", 4)};
    std::string in;
    for (const std::string& m : msgs) in += frame("key") + frame(m);
    const Outcome s = call({kMac, "-m"}, in);
    ASSERT_EQ(0, s.code) << s.err;
    std::vector<std::string> signed_texts;
    ASSERT_TRUE(frames_of(s.out, &signed_texts));
    ASSERT_EQ(msgs.size(), signed_texts.size());

    in.clear();
    for (size_t i = 0; i < msgs.size(); ++i) {
        for (unsigned char c : signed_texts[i]) {
            // Printable text matters here because the post-processing can be undone only for bytes
            // of 32 and up.
            EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << int(c);
        }
        in += frame("key") + frame(post(signed_texts[i])) + frame(std::to_string(msgs[i].size()));
    }
    // "-r" reads key, text and maximum length in turn. Each maximum sent equals its message's
    // size, so a message exactly at its limit must pass, including "0" for the empty one.
    const Outcome r = call({kMac, "-r"}, in);
    ASSERT_EQ(0, r.code) << r.err;
    std::vector<std::string> back;
    ASSERT_TRUE(frames_of(r.out, &back));
    EXPECT_EQ(msgs, back);
}

TEST_F(JavaHelperTest, ReadRefusesWhatDoesNotVerify) {
    const Outcome s = call({kMac, "-m"}, frame("key") + frame("message text"));
    std::vector<std::string> f;
    ASSERT_TRUE(frames_of(s.out, &f));
    const std::string good = post(f[0]);
    std::string changed = f[0];
    // Index 2 lies in the encoded message, and the choice between "A" and "B" makes sure that the
    // character really changes.
    changed[2] = changed[2] == 'A' ? 'B' : 'A';
    std::string mac_changed = f[0];
    mac_changed.back() = mac_changed.back() == '0' ? '1' : '0';
    struct Case {
        std::string key, text, max;
        const char* why;
    };
    // The message is 12 bytes, so "11" is one too few, while the good request sent ahead of each
    // case passes with exactly "12".
    const std::vector<Case> cases = {
        {"key", post(changed), "100", "a changed message byte"},
        {"key", post(mac_changed), "100", "a changed signature byte"},
        {"other", good, "100", "another key"},
        {"key", good, "11", "over its maximum"},
        {"key", good, "", "an empty maximum"},
        {"key", good, "12x", "a maximum with a letter"},
        {"key", good, "-1", "a negative maximum"},
        {"key", good, " 12", "a blank before the maximum"},
        {"key", good, "99999999999999999999999", "a maximum beyond range"},
        {"key", f[0], "100", "not post-processed"},
        {"key", "", "100", "an empty text"},
        {"key", "no dot at all", "100", "not a signed message"},
    };
    for (const Case& c : cases) {
        // A good pair first: its answer comes before the failure ends the helper.
        const Outcome r = call({kMac, "-r"}, frame("key") + frame(good) + frame("12") +
                                                 frame(c.key) + frame(c.text) + frame(c.max));
        EXPECT_EQ(1, r.code) << c.why;
        EXPECT_EQ(frame("message text"), r.out) << c.why;
        EXPECT_FALSE(r.err.empty()) << c.why;
        EXPECT_EQ(std::string::npos, r.err.find("message text")) << c.why;
    }
}

// ---- MacUtilities -c: the sign-on check ----

TEST_F(JavaHelperTest, SignOnCheckAnswersWithTheStandInsCode) {
    const std::string good = frame("7100") + frame("user@host") + frame("300000");
    struct Case {
        const char* answer;
        int code;
    };
    // Only a whole decimal number from 0 to 255, the range of an exit code, is handed through.
    // Unset, empty or anything else exits 1, so a bad setting never looks like a successful
    // sign-on.
    for (const Case& c : std::vector<Case>{{nullptr, 1},
                                           {"", 1},
                                           {"0", 0},
                                           {"3", 3},
                                           {"255", 255},
                                           {"abc", 1},
                                           {"256", 1},
                                           {"-1", 1},
                                           {"0x", 1}}) {
        // Set before the call, since the child takes its environment when it is started.
        vrxtest::ProdScopedEnv env("VRX_JAVA_STANDIN_SSO", c.answer);
        const Outcome r = call({kMac, "-c"}, good);
        EXPECT_EQ(c.code, r.code) << (c.answer ? c.answer : "(unset)");
        EXPECT_EQ("", r.out);
    }
    // With "0" a good request would exit 0, so the 2 expected below can come only from the
    // request: a letter in the first field, that field empty, a third field other than 300000, or
    // no third frame.
    vrxtest::ProdScopedEnv env("VRX_JAVA_STANDIN_SSO", "0");
    for (const std::string& bad :
         {frame("71a0") + frame("t") + frame("300000"), frame("") + frame("t") + frame("300000"),
          frame("7100") + frame("t") + frame("30000"), frame("7100") + frame("t")}) {
        const Outcome r = call({kMac, "-c"}, bad);
        EXPECT_EQ(2, r.code) << bad;
        EXPECT_FALSE(r.err.empty()) << bad;
    }
}

// The helper's current system call, from /proc (-1 when unknown).
long syscall_of(pid_t pid) {
    const std::string s = prod_read_file("/proc/" + std::to_string(pid) + "/syscall");
    // While the process is running, the file holds a word instead of a number. Checking the first
    // character also keeps stol from throwing.
    if (s.empty() || s[0] < '0' || s[0] > '9') return -1;
    return std::stol(s);
}

TEST_F(JavaHelperTest, SignOnCheckHangsUntilKilled) {
    vrxtest::ProdScopedEnv env("VRX_JAVA_STANDIN_SSO", "hang");
    const Outcome r = run({"java", "-cp", "x", kMac, "-c"},
                          frame("0") + frame("t") + frame("300000"), [](pid_t pid) {
#ifdef __x86_64__
                              // Every frame read, it waits in pause(); its input
                              // closing would end a read with EOF instead.
                              for (int i = 0; i < 1000000 && syscall_of(pid) != 34; ++i) {
                                  // Gives the processor to the child between looks. The loop is
                                  // bounded, so a helper that never reaches pause() fails the
                                  // check below instead of hanging the test.
                                  sched_yield();
                              }
                              EXPECT_EQ(34, syscall_of(pid));
#endif
                              // Needed on every platform: without it the child would keep its
                              // outputs open and run() would never finish draining them.
                              kill(pid, SIGKILL);
                          });
    // The signal proves that the helper was still waiting when it was killed; had it exited by
    // itself, code would hold its status instead of -1.
    EXPECT_EQ(SIGKILL, r.signal);
    EXPECT_EQ(-1, r.code);
}

}  // namespace
