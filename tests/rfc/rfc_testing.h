// Shared by the RFC test programs: a clean layer per test, a product home,
// a name service whose answers each test sets, and small probes (the
// process's open descriptors, the error stack's frames).
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "fixtures/prod_home.h"
#include "foundation/emi/emi.h"
#include "foundation/os/msg.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_addr.h"
#include "rfc/rfc/rfc_state.h"

namespace rfctest {

// A name service held as plain fields. The callbacks from make() read them at each call, so a test
// can change an answer after the resolver is installed.
struct FakeNames {
    bool host_ok = true;
    std::string host = "localhost";
    bool name_ok = true;
    int name_err = 1;
    std::vector<std::string> ips{"127.0.0.1"};
    bool rev_ok = true;
    std::string rev = "localhost";
    std::vector<std::string> ifs;
    int host_calls = 0;

    // The callbacks capture this, so the object must outlive the returned resolver and stay where
    // it is; changing a copy would not change their answers.
    RfcResolver make() {
        RfcResolver r;
        r.host_name = [this](std::string* n, int* e) {
            ++host_calls;
            // The name is filled in on failure too, so only the return value says whether it
            // counts.
            if (!host_ok) *e = 22;
            *n = host;
            return host_ok;
        };
        r.name_addrs = [this](const std::string& n, std::vector<std::string>* out,
                              std::string* canon, int* e) {
            // A failed lookup leaves out and canon untouched. A good one for "db" gives canon
            // "db.example".
            if (!name_ok) {
                *e = name_err;
                return false;
            }
            *out = ips;
            *canon = n + ".example";
            return true;
        };
        r.addr_name = [this](const std::string&, std::string* n, int* e) {
            if (!rev_ok) *e = 1;
            *n = rev;
            return rev_ok;
        };
        r.if_addrs = [this](std::vector<std::string>* out, int*) {
            *out = ifs;
            return true;
        };
        return r;
    }
};

// Names starting with a dot are skipped, which drops "." and "..". With descriptors 0, 1 and 2
// open the scan sees four entries and returns 3.
inline int fd_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

// Messages caught from Msg_Print: type and text.
struct Caught {
    unsigned type;
    std::string text;
};
inline std::vector<Caught>& caught() {
    // The sink is a plain function with no object to write to, so the list is a single static
    // shared by the whole program; SetUp empties it for each test.
    static std::vector<Caught> c;
    return c;
}
inline void catch_sink(const void* text, unsigned type) {
    caught().push_back({type, static_cast<const char*>(text)});
}

class RfcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        emi_reset_for_tests();
        rfc_state().reset_for_tests();
        vrxtest::ProdHomeOptions o;
        o.seed_registry = false;
        home_ = std::make_unique<vrxtest::ProdHome>(o);
        for (const char* v :
             {"RFC_DUMP", "FORCE_RFC_DUMP", "ESD_DUMP", "RFC_MAX_CONNS", "RFC_MULTI_RECV_THR",
              "RFC_NO_MULTI_RECV_THR", "VRX_IP_ALT", "VRX_DEBUG"}) {
            // The guards stay in env_ so that they last through the test; set_env adds to the same
            // list, and TearDown releases them together.
            env_.push_back(std::make_unique<vrxtest::ProdScopedEnv>(v, nullptr));
        }
        resolver_ = names_.make();
        rfc_set_resolver(&resolver_);
        caught().clear();
        Msg_SetOutput(catch_sink);
    }
    void TearDown() override {
        // The sink goes first, so messages printed by the resets below are not caught.
        Msg_SetOutput(nullptr);
        rfc_state().reset_for_tests();
        emi_reset_for_tests();
        env_.clear();
        home_.reset();
    }
    void set_env(const char* name, const char* value) {
        env_.push_back(std::make_unique<vrxtest::ProdScopedEnv>(name, value));
    }
    // Message numbers on the stack, top first; the stack is emptied.
    static std::vector<int32_t> pop_all() {
        // Number 0 ends the loop, so it serves as the mark of an empty stack.
        std::vector<int32_t> v;
        while (int32_t n = emi_pop(0)) v.push_back(n);
        return v;
    }
    static std::string top_text() { return emi_gettop(0); }

    // Declared before resolver_, whose callbacks point into it, and so destroyed after it.
    FakeNames names_;
    RfcResolver resolver_;
    std::unique_ptr<vrxtest::ProdHome> home_;
    std::vector<std::unique_ptr<vrxtest::ProdScopedEnv>> env_;
};

}  // namespace rfctest
