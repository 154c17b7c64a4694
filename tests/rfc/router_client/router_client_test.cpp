// The router client's start-up and its registration calls against the real
// router stand-in: one registration per process, the calls that find,
// extend and trim registrations, the wait while connected, and the start-up
// failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/router_home.h"
#include "foundation/emi/emi.h"
#include "rfc/crfc/crfc.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_addr.h"
#include "rfc/rfc/rfc_state.h"

namespace {

std::vector<std::string> texts(char** list) {
    std::vector<std::string> v;
    for (; list != nullptr && *list != nullptr; ++list) v.emplace_back(*list);
    return v;
}

// Each test starts with RFC and the router client as a new process has them.
void fresh_client() {
    pelrfc_reset_for_tests();
    crfc_reset_for_tests();
    rfc_state().reset_for_tests();
    emi_reset_for_tests();
}

class RouterClient : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_client();
        router_ = std::make_unique<vrxtest::RouterHome>();
        ASSERT_NE(router_->start(), "");
    }
    void TearDown() override {
        router_.reset();
        fresh_client();
    }
    std::unique_ptr<vrxtest::RouterHome> router_;
};

TEST_F(RouterClient, InitRegistersTheProcessOnce) {
    const std::string pid = std::to_string(getpid());
    // No descriptor: RFC is started and nothing is registered.
    ASSERT_EQ(pelrfc_init(nullptr), 1);
    ASSERT_NE(*Rfc_self_addr(), '\0');
    const PelrfcProcInfo who{"rc_test", "someone", pid.c_str(), nullptr};
    EXPECT_EQ(texts(pelrfc_locate(&who)), std::vector<std::string>{});
    // A descriptor without a process name registers nothing either.
    const PelrfcProcInfo nameless{nullptr, "someone", nullptr, nullptr};
    ASSERT_EQ(pelrfc_init(&nameless), 1);
    EXPECT_EQ(texts(pelrfc_locate(&who)), std::vector<std::string>{});

    ASSERT_EQ(pelrfc_init(&who), 1);
    EXPECT_TRUE(pelrfc_router_connected());
    EXPECT_EQ(texts(pelrfc_locate(&who)), std::vector<std::string>{Rfc_self_addr()});
    // Once registered, a second start-up neither registers again nor
    // replaces the first registration.
    const PelrfcProcInfo other{"rc_other", nullptr, nullptr, nullptr};
    ASSERT_EQ(pelrfc_init(&other), 1);
    EXPECT_EQ(texts(pelrfc_locate(&other)), std::vector<std::string>{});
    EXPECT_EQ(texts(pelrfc_locate(&who)), std::vector<std::string>{Rfc_self_addr()});
}

TEST_F(RouterClient, CallsOnTheRegistration) {
    const RouterAttr colour{"colour", "blue"}, size{"size", "9"};
    const RouterAttr* const extra[] = {&colour, nullptr};
    const PelrfcProcInfo who{"rc_calls", nullptr, nullptr, extra};
    ASSERT_EQ(pelrfc_init(&who), 1);
    const std::string me = Rfc_self_addr();
    const RouterAttr* const grow[] = {&size, nullptr};
    const PelrfcProcInfo add{nullptr, "u1", nullptr, grow};
    const char* const drop_colour[] = {"colour", nullptr};
    const PelrfcProcInfo by_colour{nullptr, nullptr, nullptr, extra};
    const PelrfcProcInfo by_size{nullptr, nullptr, nullptr, grow};
    const PelrfcProcInfo nobody{"no_such_process", nullptr, nullptr, nullptr};

    using List = std::vector<std::string>;
    EXPECT_EQ(texts(pelrfc_attributes(me.c_str())),
              (List{"colour", "blue", "process", "rc_calls"}));
    EXPECT_EQ(texts(pelrfc_locate(&by_colour)), List{me});
    EXPECT_EQ(texts(pelrfc_locate(&nobody)), List{});

    EXPECT_EQ(pelrfc_add_attrs(&add), 1);
    EXPECT_EQ(texts(pelrfc_attributes(me.c_str())),
              (List{"colour", "blue", "process", "rc_calls", "size", "9", "user", "u1"}));
    EXPECT_EQ(texts(pelrfc_locate(&by_size)), List{me});

    EXPECT_EQ(pelrfc_delete_attrs(drop_colour), 1);
    EXPECT_EQ(texts(pelrfc_locate(&by_colour)), List{});
    EXPECT_EQ(texts(pelrfc_attributes(me.c_str())),
              (List{"process", "rc_calls", "size", "9", "user", "u1"}));
    // An empty name list changes nothing; an unknown registration has no pairs.
    EXPECT_EQ(pelrfc_delete_attrs(nullptr), 1);
    EXPECT_EQ(texts(pelrfc_attributes("nobody:1:127.0.0.1")), List{});

    // A result area lives until the next call of its kind.
    char** first = pelrfc_locate(&by_size);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first[0]), me);

    // Waiting while connected: one pass, then the router going away.
    EXPECT_EQ(pelrfc_wait_router(-1), 1);
    router_->stop();
    EXPECT_EQ(pelrfc_wait_router(2), 0);
    EXPECT_FALSE(pelrfc_router_connected());
    // With no router, the calls fail instead of answering.
    EXPECT_EQ(pelrfc_locate(&by_size), nullptr);
    EXPECT_EQ(pelrfc_add_attrs(&add), 0);
}

TEST(RouterClientHost, HostIpIsOneOfThisHostsAddresses) {
    fresh_client();
    const std::string ip = pelrfc_host_ip();
    // The host name may not resolve on every machine; when it does, the
    // answer is a local address.
    if (!ip.empty()) {
        EXPECT_TRUE(rfc_ip_is_local(ip.c_str(), true)) << ip;
    }
    fresh_client();
}

TEST(RouterClientStart, FailuresOfTheStartUp) {
    fresh_client();
    vrxtest::ProdHomeOptions o;
    o.seed_registry = false;
    vrxtest::ProdHome home(o);
    // No router address: a process that registers nothing still starts;
    // one that would register does not.
    const PelrfcProcInfo who{"rc_start", nullptr, nullptr, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(pelrfc_init(nullptr), 1);
    EXPECT_EQ(pelrfc_init(&who), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot open router address file: "),
              std::string::npos);
    fresh_client();

    // RFC cannot start when the host cannot be named: the client says so.
    vrxtest::ProdScopedEnv no_alt("VRX_IP_ALT", nullptr);
    RfcResolver names = rfc_system_resolver();
    names.host_name = [](std::string*, int* err) {
        *err = 22;
        return false;
    };
    rfc_set_resolver(&names);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pelrfc_init(&who), 0);
    EXPECT_EQ(pelrfc_init(nullptr), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot initialize crfc lib !!\n"), std::string::npos) << err;
    rfc_set_resolver(nullptr);
    fresh_client();
}

}  // namespace
