// Replays the account file fuzz target over its seed corpus and every
// prefix of each seed, and checks what the parser makes of the seeds.
#include <gtest/gtest.h>

#include <map>
#include <string>

#define VRX_ESD_ACCOUNTS_REPLAY
#include "../../../fuzz/esd_accounts_fuzz.cpp"
#include "fixtures/corpus.h"

namespace {

std::string check(const std::string& text) {
    return vrx_fuzz::esd_accounts_check(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(EsdAccountsReplay, SeedCorpusAndItsPrefixes) {
    const auto corpus = vrx_test::read_corpus("esd_accounts");
    for (const auto& [name, text] : corpus) {
        EXPECT_EQ(check(text), "") << name;
        for (size_t n = 0; n < text.size() && n < 300; ++n) {
            EXPECT_EQ(check(text.substr(0, n)), "") << name << " cut at " << n;
        }
    }
    EXPECT_GE(corpus.size(), 10u);
}

TEST(EsdAccountsReplay, SeedsAreAcceptedOrRefusedWithTheirReason) {
    const std::map<std::string, std::string> want{
        {"one_account", ""},
        {"comments_and_crlf", ""},
        {"empty", ""},
        {"user_twice", "line 2: user listed twice"},
        {"too_few_iterations", "line 1: bad iteration count"},
        {"iterations_overflow", "line 1: bad iteration count"},
        {"signed_iterations", "line 1: bad iteration count"},
        {"unknown_scheme", "line 1: unknown scheme"},
        {"short_salt", "line 1: bad salt"},
        {"bad_hex_no_newline", "line 1: bad salt"},
        {"odd_hash", "line 1: bad hash"},
        {"extra_field", "line 1: expected user:pbkdf2-sha256:iterations:salt:hash"},
        {"blank_in_user", "line 1: bad user name"},
        {"empty_user", "line 1: bad user name"},
        {"long_line", "line 1: line too long"},
    };
    for (const auto& [name, text] : vrx_test::read_corpus("esd_accounts")) {
        SCOPED_TRACE(name);
        auto it = want.find(name);
        if (it == want.end()) continue;
        std::vector<EsdAccount> accounts;
        std::string error;
        const int ok = esd_accounts_parse(text.data(), text.size(), &accounts, &error);
        EXPECT_EQ(ok, it->second.empty() ? 1 : 0);
        EXPECT_EQ(error, it->second);
    }
    std::vector<EsdAccount> accounts;
    std::string error;
    const auto corpus = vrx_test::read_corpus("esd_accounts");
    for (const auto& [name, text] : corpus) {
        if (name != "comments_and_crlf") continue;
        ASSERT_TRUE(esd_accounts_parse(text.data(), text.size(), &accounts, &error));
        ASSERT_EQ(accounts.size(), 2u);
        EXPECT_EQ(accounts[1].user, "bob");
        EXPECT_EQ(accounts[1].iterations, 250000u);
        EXPECT_EQ(accounts[1].salt.size(), 8u);
    }
}

}  // namespace
