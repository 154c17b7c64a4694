// Shared fixture of the value tests: a fresh memory context and error stack
// per test, and builders of the cells the tests compare, copy and cast.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/profile.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/bnry.h"
#include "foundation/value/decl.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dval.h"
#include "foundation/value/gnrc.h"
#include "foundation/value/sdl.h"

namespace vrx_test {

class ValueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mtx_reset_for_tests();
        emi_reset_for_tests();
        vrx_profile_reset_for_tests();
        dval_state().reset_for_tests();
        dutl_state().reset_for_tests();
        m = mtx_open(__FILE__, __LINE__);
        ASSERT_NE(m, MTXID_BAD);
    }
    void TearDown() override {
        dval_set_pointer_hooks(nullptr);
        emi_reset_for_tests();
        vrx_profile_reset_for_tests();
        mtx_reset_for_tests();
    }

    static dval scalar(uint32_t bt, int32_t v, uint32_t slot = 0) {
        dval c{};
        c.header = (bt << dval::BT_SHIFT) | dval::INIT | slot;
        c.utlval = MTXID_BAD;
        c.ptrval.word = static_cast<uint32_t>(v);
        return c;
    }
    static dval integer(int32_t v) { return scalar(BT_INTEGER, v); }
    static dval flt(float f) {
        dval c = scalar(BT_FLOAT, 0);
        c.ptrval.fval = f;
        return c;
    }
    // An uninitialised cell of the kind: the prototype of casts.
    dval proto(uint32_t bt) const {
        dval c{};
        dval_set(&c, bt, 0, bt == BT_STRING || bt == BT_BINARY ? m : MTXID_BAD, 0);
        return c;
    }
    dval string(const std::string& text) const {
        dval c{};
        dstr* s = dstr_create(m, nullptr, static_cast<int32_t>(text.size()));
        if (!text.empty()) s = dstr_append(m, s, text.data(), static_cast<int32_t>(text.size()));
        dval_set(&c, BT_STRING, (dval::INIT | dval::ABSP) >> 16, m, 0);
        c.ptrval.pval = s;
        return c;
    }
    dval binary(const std::vector<unsigned char>& bytes) const {
        dval c{};
        bnry* b = bnry_create(m, bytes.data(), static_cast<int32_t>(bytes.size()));
        dval_set(&c, BT_BINARY, (dval::INIT | dval::ABSP) >> 16, m, 0);
        c.ptrval.pval = b;
        return c;
    }
    static std::string text_of(const dval* c) {
        const auto* s = static_cast<const dstr*>(c->ptrval.pval);
        return std::string(dstr_text(s), static_cast<size_t>(dstr_len(s)));
    }
    static std::vector<unsigned char> bytes_of(const dval* c) {
        const auto* b = static_cast<const bnry*>(c->ptrval.pval);
        return std::vector<unsigned char>(bnry_data(b), bnry_data(b) + bnry_len(b));
    }
    // The hex (or raw) text form of a cell.
    std::string write(const dval& c, bool raw = false) const {
        dstr* s = raw ? dutl_dval2asc_raw(m, nullptr, &c) : dutl_dval2asc(m, nullptr, &c);
        EXPECT_NE(s, nullptr);
        return s ? std::string(dstr_text(s), static_cast<size_t>(dstr_len(s))) : std::string();
    }

    // The value a whole text form gives (a failed or short read fails the
    // test and gives an uninitialised void).
    dval parse(const std::string& text, bool raw = false) const {
        dval c{};
        const char* b = text.data();
        const char* e = b + text.size();
        const char* r = raw ? dutl_asc2dval_raw(m, b, e, &c) : dutl_asc2dval(m, b, e, &c);
        EXPECT_EQ(r, e) << "reading " << text << " (message " << emi_top(0) << ")";
        if (r != e) dval_set(&c, BT_VOID, 0, MTXID_BAD, 0);
        return c;
    }
    // An uninitialised array (or, with a second prototype, table) of the
    // prototypes' kinds, owned by the test's context.
    dval array_of(const dval& proto) const {
        dval c{};
        dval_set(&c, BT_ARRAY, dval::ABSP >> 16, m, 0);
        c.ptrval.pval = const_cast<dval*>(dutl_intern_proto(&proto, nullptr));
        return c;
    }
    dval table_of(const dval& key, const dval& value) const {
        dval c{};
        dval_set(&c, BT_TABLE, dval::ABSP >> 16, m, 0);
        c.ptrval.pval = const_cast<dval*>(dutl_intern_proto(&key, &value));
        return c;
    }

    int32_t m = MTXID_BAD;
};

}  // namespace vrx_test
