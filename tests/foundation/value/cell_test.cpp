// The value cell: layout, field access, dval_create, the temporaries, the
// indented dump, type names, storage estimates and the pointer hooks.
#include <cstdio>
#include <regex>

#include "foundation/value/value_fixture.h"

namespace {

using vrx_test::ValueTest;

// Fixes the bit layout of the 16-byte cell and then checks the accessors, dumps, estimates and
// hooks built on it. The header holds the type in its top byte, the generic mark and the flags
// below it, and a slot number in the low 16 bits; the owner context and the payload have their own
// fields. Setters must change their own part alone, which the tests verify by comparing whole
// headers. Temporaries and pointer hooks are shared state, so the tests that use them end with a
// reset or count from a known start.
TEST_F(ValueTest, CellIsSixteenBytesWithBitsWhereDesigned) {
    EXPECT_EQ(sizeof(dval), 16u);
    EXPECT_EQ(dval::INIT, 0x10000u);
    EXPECT_EQ(dval::ABSP, 0x20000u);
    EXPECT_EQ(dval::RELP, 0x40000u);
    EXPECT_EQ(dval::SINX, 0x80000u);
    EXPECT_EQ(dval::GENERIC, 0x800000u);
}

TEST_F(ValueTest, CreateGenericStoresUnassignedVoidMarkedGeneric) {
    dval* c = dval_create(m, BT_GENERIC, 0, m, 0);
    ASSERT_NE(c, nullptr);
    // The raw type describes the contents, void while nothing is assigned, whereas the base type
    // answers generic as long as the mark is set.
    EXPECT_EQ(dval_get_rawtype(c), BT_VOID);
    EXPECT_EQ(dval_get_basetype(c), BT_GENERIC);
    EXPECT_TRUE(dval_is_generic(c));
    EXPECT_EQ(c->header & dval::SLOT_MASK, 0u);
    EXPECT_TRUE(gnrc_is_unassigned(c));
}

TEST_F(ValueTest, CreateKeepsFlagsOwnerAndWidePayload) {
    dval* c = dval_create(m, BT_STRING, 0x03, 7, 0x123456789ABCDEF0ull);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(dval_get_basetype(c), BT_STRING);
    EXPECT_EQ(dval_get_flags(c), 0x03u);
    // The flags argument is the header's flag bits moved down by 16: 0x03 becomes 0x30000, which
    // is INIT (0x10000) with ABSP (0x20000).
    EXPECT_EQ(c->header, (BT_STRING << 24) | dval::INIT | dval::ABSP);
    EXPECT_EQ(dval_get_utlval(c), 7);
    EXPECT_EQ(dval_get_ptrval(c), 0x123456789ABCDEF0ull);
}

TEST_F(ValueTest, CreateFailsWhenTheHeapFails) {
    mtx_test_fail_heap(100);
    // A retry function that returns 0 lets the forced failure come back to the caller as a null
    // cell.
    mtx_set_retry_func([] { return 0; });
    EXPECT_EQ(dval_create(m, BT_INTEGER, 1, MTXID_BAD, 1), nullptr);
    mtx_test_fail_heap(0);
}

TEST_F(ValueTest, WritersKeepTheOtherFields) {
    dval c = scalar(BT_INTEGER, 5, 0x1234);
    // Choosing the generic base type sets the mark and turns the raw type to void, so the mark is
    // cleared separately before the raw type is set to time.
    dval_set_basetype(&c, BT_GENERIC);
    EXPECT_EQ(dval_get_basetype(&c), BT_GENERIC);
    EXPECT_EQ(dval_get_rawtype(&c), BT_VOID);
    dval_set_generic(&c, 0);
    dval_set_rawtype(&c, BT_TIME);
    dval_set_flags(&c, 0x05);
    // Flags 0x05 give INIT (0x10000) and RELP (0x40000), and the slot 0x1234 has come through each
    // setter unchanged.
    EXPECT_EQ(c.header, (BT_TIME << 24) | dval::INIT | dval::RELP | 0x1234u);
    dval_set_ptrval(&c, 42);
    EXPECT_EQ(c.ptrval.ival, 42);
}

TEST_F(ValueTest, CopyNAndIndexCountCells) {
    dval src[3] = {integer(1), integer(2), integer(3)};
    dval dst[3] = {};
    dval_copy_n(src, dst, 3);
    EXPECT_EQ(dval_index(dst, 2)->ptrval.ival, 3);
    // Indexes count whole cells, so index 1 lies 16 bytes on.
    EXPECT_EQ(dval_index(dst, 1), dst + 1);
}

TEST_F(ValueTest, FlagsText) {
    dval c{};
    EXPECT_STREQ(dval_flags_text(&c), "(none)");
    c.header = dval::INIT | dval::ABSP | dval::SINX;
    // Each flag word carries its own trailing space, which therefore also ends the text.
    EXPECT_STREQ(dval_flags_text(&c), "INIT ABSP SINX ");
    c.header = dval::RELP;
    EXPECT_STREQ(dval_flags_text(&c), "RELP ");
}

TEST_F(ValueTest, TenTemporariesThenReset) {
    dval c = integer(9);
    dval* first = nullptr;
    for (int i = 0; i < MAX_TMP_DVALS; ++i) {
        dval* t = dval_tmp(&c);
        if (i == 0) first = t;
        EXPECT_EQ(t->ptrval.ival, 9);
    }
    dval_tmp_reset();
    // After the reset the first slot is handed out again, so a pointer to a temporary must not be
    // used past a reset: its cell can be overwritten.
    EXPECT_EQ(dval_tmp(&c), first);
}

using ValueDeathTest = ValueTest;

TEST_F(ValueDeathTest, EleventhTemporaryAsserts) {
    dval c = integer(1);
    // Uses up the whole pool; the next request must abort rather than reuse a slot that may still
    // be in use.
    for (int i = 0; i < MAX_TMP_DVALS; ++i) dval_tmp(&c);
    EXPECT_DEATH(dval_tmp(&c),
                 "Assertion failed: dval_nexttmp < MAX_TMP_DVALS, file src/pel.obj/dval, line");
}

// Captures a dump as text: the whole form also prints the contents of a string or binary, the
// other just the header line.
std::string dump_of(const dval* c, int indent, bool whole = false) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (whole) {
        dutl_dump(c, indent, f);
    } else {
        dval_dump_indent(c, indent, f);
    }
    // The stream must be closed before buf and len are read, as they are only up to date after a
    // flush or close.
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    // Addresses differ from run to run.
    return std::regex_replace(out, std::regex("dval\\(0x[0-9a-f]+\\)"), "dval(ADDR)");
}

TEST_F(ValueTest, DumpIndentLine) {
    const int32_t child = mtx_open(__FILE__, __LINE__);
    // Linking gives the child a parent, whose id the dump prints in brackets after the child's
    // own.
    mtx_link(m, child);
    dval c = integer(0x2A);
    c.utlval = child;
    // The header line is indented by one space plus two per level, so level 2 gives five spaces.
    EXPECT_EQ(dump_of(&c, 2), "     dval(ADDR): bt = integer  mtx = " + std::to_string(child) +
                                  " (" + std::to_string(m) + ") flags = INIT  ptrval = 0x2a\n");
    dval g = integer(3);
    g.header |= dval::GENERIC;
    EXPECT_EQ(dump_of(&g, 0),
              " dval(ADDR): bt = generic integer  mtx = 2147483647 (2147483647) flags = INIT  "
              "ptrval = 0x3\n");
}

TEST_F(ValueTest, DumpPrintsStringAndBinaryContents) {
    dval s = string("hi");
    const std::string d = dump_of(&s, 1, true);
    EXPECT_NE(d.find("bt = string   mtx = "), std::string::npos) << d;
    // Content lines start two columns further in than their header: five spaces at level 1 and
    // three at level 0.
    EXPECT_NE(d.find("\n     len = 2, str = [hi]\n"), std::string::npos) << d;
    dval b = binary({1, 2, 3});
    EXPECT_NE(dump_of(&b, 0, true).find("\n   len = 3\n"), std::string::npos);
}

TEST_F(ValueTest, TypeNames) {
    dval i = integer(1);
    EXPECT_STREQ(dutl_type_name(&i), "integer");
    dval s = string("x");
    EXPECT_STREQ(dutl_type_name(&s), "string");
    dval b = proto(BT_BINARY);
    EXPECT_STREQ(dutl_type_name(&b), "binary");
    dval g = flt(1.0f);
    g.header |= dval::GENERIC;
    EXPECT_STREQ(dutl_type_name(&g), "float");  // outermost: the contained kind
    dval* u = dval_create(m, BT_GENERIC, 0, m, 0);
    EXPECT_STREQ(dutl_type_name(u), "void");
    EXPECT_STREQ(decl_bt_name(BT_COMP), "*composite*");
    EXPECT_STREQ(decl_bt_name(BT_POINTER), "*pointer*");
    // Type 0 still gives a printable name, whereas looking up an unknown name gives 0.
    EXPECT_STREQ(decl_bt_name(0), "*bad*");
    EXPECT_EQ(decl_bt_from_name("compver"), BT_CV);
    EXPECT_EQ(decl_bt_from_name("nosuch"), 0u);
}

TEST_F(ValueTest, DeclFlagsText) {
    // Four groups of bits give one word each, joined by single spaces: storage, access, constness
    // and passing mode.
    EXPECT_STREQ(decl_flags_text(64 | 4 | 16 | 2), "loc public const val");
    // With no bits set the storage word is ext and the other three are empty, so just their
    // separators remain.
    EXPECT_STREQ(decl_flags_text(0), "ext   ");
    EXPECT_STREQ(decl_flags_text(256 | 8 | 32 | 1), "memb private var ref");
    // 320 is 64 and 256 together, both loc and memb, a pair that has no storage word, so all four
    // words are empty.
    EXPECT_STREQ(decl_flags_text(320), "   ");
}

TEST_F(ValueTest, StorageEstimates) {
    dval i = integer(1);
    EXPECT_EQ(dutl_data_size(&i), 12);
    dval v = proto(BT_VOID);
    EXPECT_EQ(dutl_data_size(&v), 12);
    dval us = proto(BT_STRING);
    EXPECT_EQ(dutl_data_size(&us), 12);
    dval s = string("abc");  // capacity 8
    // A filled string or binary counts 12 for the cell, 8 more, and the capacity: 12 + 8 + 8 = 28
    // here, and 12 + 8 + 101 = 121 for the hundred characters below.
    EXPECT_EQ(dutl_data_size(&s), 28);
    dval big = string(std::string(100, 'x'));  // capacity 101
    EXPECT_EQ(dutl_data_size(&big), 121);
    dval b = binary({1, 2, 3});  // capacity 8
    EXPECT_EQ(dutl_data_size(&b), 28);
    dval ub = proto(BT_BINARY);
    EXPECT_EQ(dutl_data_size(&ub), 12);
    dval g = string("abc");
    g.header |= dval::GENERIC;
    // The generic mark adds nothing to the estimate.
    EXPECT_EQ(dutl_data_size(&g), 28);
}

// Records hook calls in order, writing pointers as distances from the first argument so that the
// log does not depend on addresses. The members are static because the hooks are plain function
// pointers.
struct HookLog {
    static inline std::vector<std::string> calls;
    static int track() {
        calls.push_back("track");
        // Differs from the default answer of 1, so the test can tell that the installed hook's
        // result is passed back.
        return 0;
    }
    static int move(const void* a, const void* b, const void* c) {
        calls.push_back("move " +
                        std::to_string(static_cast<const char*>(b) - static_cast<const char*>(a)) +
                        (c == a ? " same" : " other"));
        return 1;
    }
    static int invalidate(const void* a, const void* b) {
        calls.push_back("invalidate " +
                        std::to_string(static_cast<const char*>(b) - static_cast<const char*>(a)));
        return 1;
    }
};

TEST_F(ValueTest, PointerHooksDefaultInstallAndReset) {
    char area[32];
    EXPECT_EQ(dval_track_pointers(), 1);
    EXPECT_EQ(dval_move_pointers(area, area + 15, area + 16), 1);
    EXPECT_EQ(dval_invalidate_pointers(area, area + 31), 1);

    HookLog::calls.clear();
    const dval_pointer_hooks hooks{HookLog::track, HookLog::move, HookLog::invalidate};
    dval_set_pointer_hooks(&hooks);
    EXPECT_EQ(dval_track_pointers(), 0);
    dval_move_pointers(area, area + 15, area + 16);
    dval_invalidate_pointers(area, area + 31);
    EXPECT_EQ(HookLog::calls,
              (std::vector<std::string>{"track", "move 15 other", "invalidate 31"}));

    dval_state().reset_for_tests();
    EXPECT_EQ(dval_track_pointers(), 1);
    // Still three entries: the call after the reset went to the default and not to the log.
    EXPECT_EQ(HookLog::calls.size(), 3u);
}

}  // namespace
