// Password obfuscation: the fixed vectors that stored texts depend on,
// round trips, the letter range and the refusals of what is no encoding.
#include "foundation/crypt/crypt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Encodes bytes in place as pairs of capital letters and decodes them again, through a context
// that SetUp obtains and TearDown releases. The size argument goes in as the input length and
// comes back as the result length, while a separate capacity bounds the buffer. Each byte gives
// its low half first, then its high half, both raised by a shift that depends on the position.
// Failed calls return 0 and set errno.
class CryptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        conf_ = crypt_get_conf(1);
        ASSERT_NE(conf_, nullptr);
    }
    void TearDown() override { EXPECT_EQ(crypt_free(conf_), 1); }

    std::string encode(const std::string& in) {
        // The result replaces the input, so the buffer needs two letters per byte. The extra byte
        // keeps it from being empty for an empty input.
        std::vector<char> buf(in.begin(), in.end());
        buf.resize(in.size() * 2 + 1);
        size_t size = in.size();
        EXPECT_EQ(crypt_encrypt(conf_, buf.data(), &size, buf.size()), 1);
        return std::string(buf.data(), size);
    }
    crypt_conf* conf_ = nullptr;
};

TEST_F(CryptTest, FixedVectors) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"ab", "BGDH"},
        {"secret", "DHGHFIFKJKJM"},
        {"\x00\xff"s, "AAQQ"},
        {"aaaaaaaaa", "BGCHDIEJFKGLHMINBG"},
        {"p w\0"s, "AHBDJJDD"},
    };
    // In "ab" the byte 0x61 at position 0 gives 1 and 6, so B and G. The byte 0x62 at position 1
    // gives 2 + 1 and 6 + 1, so D and H.
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.in), c.out);
        std::string text = c.out;
        size_t size = text.size();
        ASSERT_EQ(crypt_decrypt(conf_, text.data(), &size, text.size()), 1) << c.out;
        EXPECT_EQ(text.substr(0, size), c.in);
    }
}

TEST_F(CryptTest, RandomBuffersRoundTripInRange) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 10000; ++round) {
        std::string in(rng() % 600, '\0');  // beyond the first 256-byte work buffer
        for (auto& ch : in) ch = static_cast<char>(rng());
        const std::string enc = encode(in);
        ASSERT_EQ(enc.size(), in.size() * 2);
        // The largest half is 15 and the largest shift 7, so the last letter is A + 22, which is
        // W.
        for (char ch : enc) ASSERT_TRUE(ch >= 'A' && ch <= 'W') << ch;
        std::string text = enc;
        size_t size = text.size();
        ASSERT_EQ(crypt_decrypt(conf_, text.data(), &size, text.size()), 1);
        ASSERT_EQ(text.substr(0, size), in);
    }
}

TEST_F(CryptTest, ShiftCyclesEveryEightPositions) {
    const std::string enc = encode(std::string(10, 'x'));
    // The shift is back at its start after a full cycle, so equal bytes at positions 0 and 8
    // encode alike, while neighbours differ.
    EXPECT_EQ(enc.substr(0, 2), enc.substr(2 * CRYPT_CYCLE, 2));
    EXPECT_NE(enc.substr(0, 2), enc.substr(2, 2));
}

TEST_F(CryptTest, CapacityTooSmallReportsNeed) {
    char buf[5] = {'a', 'b', 'c', 'd', 'e'};
    size_t size = 3;
    errno = 0;
    // Three bytes need six letters and there is room for five. The size reports the need, and the
    // buffer keeps its input so the caller can retry with more room.
    EXPECT_EQ(crypt_encrypt(conf_, buf, &size, 5), 0);
    EXPECT_EQ(errno, 34);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::string(buf, 5), "abcde");
}

TEST_F(CryptTest, DecryptRefusesWhatIsNoEncoding) {
    // Odd sizes, a lower-case letter, a capital whose nibble is 25, a control
    // byte, and letters below the shift of position 1.
    const std::string cases[] = {"B", "BGD", "bG", "ZA", "BG\x01H", "BGAA"};
    for (const auto& c : cases) {
        std::string text = c;
        size_t size = text.size();
        errno = 0;
        EXPECT_EQ(crypt_decrypt(conf_, text.data(), &size, text.size()), 0) << c;
        EXPECT_EQ(errno, 22) << c;
        EXPECT_EQ(size, c.size());
        // A refused text is left whole, even when it begins with a valid pair: BG in "BGAA"
        // decodes, but A at position 1 would give 0 - 1.
        EXPECT_EQ(text, c);
    }
    std::string text = "xx";
    size_t size = 0;
    EXPECT_EQ(crypt_decrypt(conf_, text.data(), &size, 0), 1);
    EXPECT_EQ(size, 0u);
}

TEST(Crypt, ContextArguments) {
    errno = 0;
    EXPECT_EQ(crypt_get_conf(2), nullptr);
    EXPECT_EQ(errno, 22);
    errno = 0;
    EXPECT_EQ(crypt_free(nullptr), 0);
    EXPECT_EQ(errno, 22);
    size_t size = 1;
    char buf[2] = {'a', 0};
    errno = 0;
    EXPECT_EQ(crypt_encrypt(nullptr, buf, &size, 2), 0);
    EXPECT_EQ(errno, 22);
    crypt_conf* conf = crypt_get_conf(1);
    ASSERT_NE(conf, nullptr);
    errno = 0;
    EXPECT_EQ(crypt_encrypt(conf, buf, nullptr, 2), 0);
    EXPECT_EQ(errno, 22);
    EXPECT_EQ(crypt_decrypt(conf, buf, nullptr, 2), 0);
    EXPECT_EQ(crypt_free(conf), 1);
}

}  // namespace
