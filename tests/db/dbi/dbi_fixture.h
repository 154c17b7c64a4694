// Shared set-up of the object store tests: a private server directory
// holding database db1 of server srv1 with the object schema, connected;
// every module's state reset; the client's statement log; a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/dbi/db_admin.h"
#include "db/dbi/dbs_hooks.h"
#include "fixtures/stv_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/env.h"
#include "foundation/util/pelio_log.h"
#include "foundation/value/dutl.h"
#include "foundation/value/interp_seam.h"
#include "stvclient/stv.h"

namespace dbi_test {

inline time_t g_now = 1000000000;
inline time_t fake_now() { return g_now; }

class DbiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_all();
        for (const char* v : {"VRX_LONG_TRANSACTION_WARNING", "VRXDB_VERBOSE", "VRXDB_NO_CASEMODE",
                              "VRXDB_EXPLAIN", "VRX_ENG_DEBUG"})
            Env_Unset(v);
        g_now = 1000000000;
        dbi_set_clock_for_tests(fake_now);
        if (with_database_) {
            server_ = std::make_unique<stv_fixture::ServerDir>("srv1");
            ASSERT_TRUE(stv_fixture::create_schema_database("db1", false));
        }
        stv::testing::set_log([this](std::string_view l) { log_.emplace_back(l); });
        mtx_ = mtx_open(__FILE__, __LINE__);
    }
    void TearDown() override {
        server_.reset();
        reset_all();
    }
    static void reset_all() {
        stv::testing::reset_for_tests();
        dbi_state().reset_for_tests();
        dbs_hooks_clear_for_tests();
        interp_seam_reset_for_tests();
        pelio_reset_for_tests();
        emi_reset_for_tests();
        mtx_reset_for_tests();
        dutl_state().reset_for_tests();
    }
    int count_log(std::string_view line) const {
        return static_cast<int>(std::count(log_.begin(), log_.end(), std::string(line)));
    }
    // Message numbers on the error stack, top first; the stack is emptied.
    static std::vector<int32_t> drain() {
        std::vector<int32_t> out;
        while (!emi_empty(0)) out.push_back(emi_pop(0));
        return out;
    }
    // Counts calls of module:function in the script seam.
    int* count_calls(const char* module, const char* function) {
        auto counter = std::make_shared<int>(0);
        counters_.push_back(counter);
        interp_register(module, function, [counter](const interp_call_info&) {
            ++*counter;
            return 1;
        });
        return counter.get();
    }

    bool with_database_ = true;
    std::unique_ptr<stv_fixture::ServerDir> server_;
    std::vector<std::string> log_;
    std::vector<std::shared_ptr<int>> counters_;
    MTXID mtx_ = MTXID_BAD;
};

}  // namespace dbi_test
