// The bulk read of attribute values against the client's statement log: a
// built-in and a real attribute come from one store query, and the reads
// that follow it are answered from the attribute cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbi/dbat.h"
#include "fixtures/om_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dary.h"
#include "objmodel/am/am_conv.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/cvm/cvm_attrvals.h"

namespace {

using om_fixture::OmTest;
using Lines = std::vector<std::string>;

class AttrValsTest : public OmTest {
  protected:
    void SetUp() override {
        OmTest::SetUp();
        m_ = build_root_model();
        mtx_ = mtx_open(__FILE__, __LINE__);
        cv_ = make_version("thing", m_.file_t);
    }
    void TearDown() override {
        emi_clear(0);
        OmTest::TearDown();
    }
    std::string element(dval* r, int i) {
        const dval* e = dary_elem(r, i, 0);
        if (e == nullptr) return "<none>";
        EXPECT_TRUE(dval_is_generic(e)) << i;
        if (dval_get_rawtype(e) == BT_VOID) return "void";
        const char* s = am_cell_string(e);
        return s ? s : "<not a string>";
    }

    om_fixture::RootModel m_;
    MTXID mtx_ = MTXID_BAD;
    CVID cv_ = 0;
};

TEST_F(AttrValsTest, BuiltinAndAttributeComeFromOneBatchQuery) {
    add_attr(cv_, "comment", m_.attype_of("string"), "c");
    add_attr(cv_, "other", m_.attype_of("string"), "o");
    // Warm what is not the version's attributes: its row and the string
    // type's method lookups.
    dval warm{};
    ASSERT_EQ(Am_attr_value(cv_, "other", mtx_, 0, 0, &warm), 1) << top_text();
    ASSERT_EQ(Am_attr_value(cv_, "owner", mtx_, 1, 0, &warm), 1) << top_text();
    dbat_cache_clear();
    clear_log();
    const char* names[] = {"owner", "!comment", nullptr};
    dval r{};
    ASSERT_EQ(Cvm_attribute_values(mtx_, cv_, 1, names, &r), 1) << top_text();
    // The built-in stays out of the query; the real attribute is read back
    // from the cache the batch filled, with no query of its own.
    const Lines want = {
        "PREPARE atids_qid0",
        "SQL select id , name , modify_time , textval , has_attype from attrib where "
        "is_attr_of = " +
            std::to_string(cv_) + " and ( name = ? )",
        "DECLARE atids_c0",
        "OPEN atids_c0",
        "FETCH atids_c0",
        "FETCH atids_c0",
        "CLOSE atids_c0",
        "FREE atids_qid0",
    };
    EXPECT_EQ(log(), want);
    ASSERT_EQ(dary_size(&r), 2);
    EXPECT_EQ(element(&r, 0), "alice");
    EXPECT_EQ(element(&r, 1), "c");
    // The elements live in the array's own context, which closes with ours.
    EXPECT_EQ(r.utlval, mtx_);
    EXPECT_EQ(mtx_parent(dary_elem_mtx(&r)), mtx_);
    EXPECT_EQ(emi_empty(0), 1) << top_text();
}

}  // namespace
