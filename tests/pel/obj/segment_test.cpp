// Segment growth and limits, the DVAL record codec with its refusals, LINK
// records, lookups and dumps.
#include <array>

#include "obj_helpers.h"

namespace objtest {
namespace {

TEST_F(ObjTest, GrowthFromSegmentsReadWithFewRecords) {
    // A segment that was read has no spare room, so the first append must grow it. Counts of 0 and
    // 1 are the hard ones: growth by a plain factor would leave 0 at 0.
    for (int32_t start : {0, 1, 3}) {
        Bytes b = seg_header(OSID_ILST, 4, start);
        for (int32_t i = 0; i < start; ++i) b += be({static_cast<uint32_t>(i)});
        MFIL* s = memstream(b);
        OSEG* seg = oseg_read(m_, s);
        // Closed before the first append, so the elements must already be in the segment and not
        // depend on the stream.
        mfil_close(s);
        ASSERT_NE(seg, nullptr);
        EXPECT_EQ(seg->capacity, start);
        for (int32_t i = start; i < start + 20; ++i) {
            const int32_t before = seg->capacity;
            EXPECT_EQ(ilst_append(seg, i), oseg_ref(OSID_ILST, i));
            // After each append at least one slot is still free, so growth happens before the
            // segment is full rather than on the next call.
            EXPECT_GT(seg->capacity, seg->used);
            EXPECT_GE(seg->capacity, before);
        }
        // Rereads from index 0, so that elements lost or moved while the storage grew would show,
        // both those from the file and those appended.
        for (int32_t i = 0; i < start + 20; ++i) {
            EXPECT_EQ(*static_cast<int32_t*>(oseg_elem(seg, oseg_ref(OSID_ILST, i))), i);
        }
    }
}

TEST_F(ObjTest, AppendStopsAt65534) {
    OSEG* seg = oseg_create(m_, OSID_ILST, 4);
    // One bulk append takes indexes 0 to 65532; the single append after it takes 65533, the last
    // index there is room for.
    std::vector<int32_t> many(65533, 7);
    ASSERT_EQ(oseg_append(seg, many.data(), 65533), oseg_ref(OSID_ILST, 0));
    EXPECT_EQ(ilst_append(seg, 1), oseg_ref(OSID_ILST, 65533));
    EXPECT_EQ(seg->used, 65534);
    // A full segment answers -1 and leaves message 1200; an append of several elements is refused
    // in the same way, without changing the count.
    EXPECT_EQ(ilst_append(seg, 2), -1);
    EXPECT_EQ(emi_pop(0), 1200);
    EXPECT_EQ(seg->used, 65534);  // unchanged after the refusal
    EXPECT_EQ(oseg_append(seg, many.data(), 2), -1);
    EXPECT_EQ(seg->used, 65534);
}

TEST_F(ObjTest, ConcatAndTruncate) {
    OSEG* a = oseg_create(m_, OSID_ILST, 4);
    OSEG* b = oseg_create(m_, OSID_ILST, 4);
    // Both segments are empty here, and -1 says that no first appended element exists to refer to.
    EXPECT_EQ(oseg_concat(a, b), -1);  // nothing to append
    ilst_append(a, 1);
    ilst_append(b, 2);
    ilst_append(b, 3);
    // The result refers to the first element copied: a held one element, so b's 2 and 3 land at
    // indexes 1 and 2.
    EXPECT_EQ(oseg_concat(a, b), oseg_ref(OSID_ILST, 1));
    EXPECT_EQ(a->used, 3);
    // oseg_elemptr steps from a given element, here two on from the first, which reaches the 3.
    EXPECT_EQ(*static_cast<int32_t*>(oseg_elemptr(a, oseg_elem(a, 0), 2)), 3);
    EXPECT_EQ(oseg_truncate(a, 1), 1);
    EXPECT_EQ(a->used, 1);
    // The three refusals differ: an index past the shortened count, a reference into another
    // segment, and -1, which is no reference at all.
    EXPECT_EQ(oseg_elem_ref(a, oseg_ref(OSID_ILST, 1)), nullptr);
    EXPECT_EQ(oseg_elem_ref(a, oseg_ref(OSID_INST, 0)), nullptr);
    EXPECT_EQ(oseg_elem_ref(a, -1), nullptr);
}

// DVAL segments as files give them: records in, cells checked, the same
// records out.
OSEG* read_dvals(MTXID m, const std::vector<std::array<uint32_t, 3>>& recs, MFIL** keep) {
    // Each record is three words, 12 bytes: the header, the utlval and the payload. The count in
    // the segment header follows recs.
    Bytes b = seg_header(OSID_DVAL, 12, static_cast<int32_t>(recs.size()));
    for (const auto& r : recs) b += be({r[0], r[1], r[2]});
    // The stream goes back through keep even when the read is refused, so the caller can close it
    // in both cases.
    mfil_put_bulk("$_754_$dv", b.data(), static_cast<int32_t>(b.size()));
    *keep = mfil_open("$_754_$dv", "rb");
    return oseg_read(m, *keep);
}

TEST_F(ObjTest, DvalRecordsRoundTrip) {
    // The top byte of a header is the base type and the next holds flags: 0x01 INIT, 0x02 ABSP,
    // 0x04 RELP, 0x08 SINX. With SINX on an array or table the payload is a cell index: the array
    // at 0 names the table at 1, which names its key at 2 and has its value in the cell after, 3.
    // With RELP it counts cells from the cell itself, so the composite at 0 finds its body at 1,
    // where a count of 2 stands before the 9.
    struct Case {
        const char* what;
        std::vector<std::array<uint32_t, 3>> recs;
        uint32_t bt0;  // dval_get_basetype of cell 0
    } cases[] = {
        {"integer constant", {{0x01010000, 0x7FFFFFFF, 42}}, BT_INTEGER},
        {"float constant", {{0x0B010000, 0x7FFFFFFF, 0x40490FDB}}, BT_FLOAT},
        {"generic void", {{0x11800000, 0x7FFFFFFF, 0}}, BT_GENERIC},
        {"string constant", {{0x0C090000, 0x7FFFFFFF, 4}}, BT_STRING},
        {"string prototype", {{0x0C080000, 0x7FFFFFFF, 0}}, BT_STRING},
        {"nested array and table prototypes",
         {{0x0D080000, 0x7FFFFFFF, 1},
          {0x0E080000, 0x7FFFFFFF, 2},
          {0x0C080000, 0x7FFFFFFF, 0},
          {0x01000000, 0x7FFFFFFF, 0}},
         BT_ARRAY},
        {"inline composite",
         {{0x10050000, 0x7FFFFFFF, 1}, {0x01010000, 0x7FFFFFFF, 2}, {0x01010000, 0x7FFFFFFF, 9}},
         BT_COMP},
    };
    for (const Case& c : cases) {
        MFIL* s = nullptr;
        OSEG* seg = read_dvals(m_, c.recs, &s);
        ASSERT_NE(seg, nullptr) << c.what;
        mfil_close(s);
        const dval* cell = static_cast<dval*>(oseg_elem(seg, 0));
        EXPECT_EQ(dval_get_basetype(cell), c.bt0) << c.what;
        // Header, utlval and payload must come through unaltered, since the encoder below has to
        // produce the same record from them.
        EXPECT_EQ(cell->header, c.recs[0][0]) << c.what;
        EXPECT_EQ(cell->utlval, static_cast<int32_t>(c.recs[0][1])) << c.what;
        EXPECT_EQ(cell->ptrval.word, c.recs[0][2]) << c.what;
        std::vector<unsigned char> out;
        ASSERT_TRUE(oseg_encode(seg, &out));
        // The element size expected is the 12 bytes on file, whatever sizeof(dval) is on the host.
        Bytes want = seg_header(OSID_DVAL, 12, static_cast<int32_t>(c.recs.size()));
        for (const auto& r : c.recs) want += be({r[0], r[1], r[2]});
        EXPECT_EQ(Bytes(out.begin(), out.end()), want) << c.what;
    }
    // The payload is checked again as a float: 0x40490FDB is the IEEE single nearest to pi, so the
    // word must arrive in host order with its bits unchanged.
    MFIL* s = nullptr;
    OSEG* f = read_dvals(m_, {{0x0B010000, 0x7FFFFFFF, 0x40490FDB}}, &s);
    EXPECT_FLOAT_EQ(static_cast<dval*>(oseg_elem(f, 0))->ptrval.fval, 3.14159274f);
}

TEST_F(ObjTest, DvalRecordsRefused) {
    // 66 array prototypes, each naming the next cell, with an integer at index 66 to end the
    // chain. The indexes are all valid, so the depth alone is the reason to refuse it.
    std::vector<std::array<uint32_t, 3>> deep;
    for (uint32_t i = 0; i < 66; ++i) deep.push_back({0x0D080000, 0x7FFFFFFF, i + 1});
    deep.push_back({0x01000000, 0x7FFFFFFF, 0});
    // Each case breaks one rule of the record format. In the loop, cell 0 names 1 and cell 1 names
    // 0 again; the table names a key at 1 but has no cell 2 for its value; the composite body
    // claims 5 cells where the segment ends after one; and a RELP payload of 0xFFFFFFFF, -1 as a
    // signed number, points backwards.
    struct Case {
        const char* what;
        std::vector<std::array<uint32_t, 3>> recs;
    } cases[] = {
        {"base type 20", {{0x14000000, 0, 0}}},
        {"pointer", {{0x12010000, 0, 0}}},
        {"ABSP", {{0x0C030000, 0x7FFFFFFF, 0x1000}}},
        {"SINX on an integer", {{0x01090000, 0, 0}}},
        {"SINX on a binary", {{0x13090000, 0, 0}}},
        {"array without SINX", {{0x0D000000, 0, 0}}},
        {"array index outside", {{0x0D080000, 0, 1}}},
        {"table without a value cell", {{0x0E080000, 0, 1}, {0x01000000, 0, 0}}},
        {"prototype loop", {{0x0D080000, 0, 1}, {0x0D080000, 0, 0}}},
        {"prototype chain of 66", deep},
        {"RELP on a string", {{0x0C050000, 0, 1}, {0x01010000, 0, 1}}},
        {"RELP body outside", {{0x10050000, 0, 1}, {0x01010000, 0, 5}}},
        {"RELP body behind the cell", {{0x01010000, 0, 2}, {0x10050000, 0, 0xFFFFFFFF}}},
        {"initialised string without flags", {{0x0C010000, 0, 0x12345678}}},
        {"initialised binary without flags", {{0x13010000, 0, 0x12345678}}},
        {"initialised composite without flags", {{0x10010000, 0, 0x12345678}}},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the 1405 found below cannot be left over from the case before.
        emi_reset_for_tests();
        MFIL* s = nullptr;
        EXPECT_EQ(read_dvals(m_, c.recs, &s), nullptr) << c.what;
        EXPECT_EQ(emi_top(0), 1405) << c.what;
        mfil_close(s);
    }
    // A chain of 64 is still accepted.
    std::vector<std::array<uint32_t, 3>> ok;
    // The same chain with 64 links. Together the two chains pin the limit to 64 accepted and 66
    // refused; 65 is not tried.
    for (uint32_t i = 0; i < 64; ++i) ok.push_back({0x0D080000, 0x7FFFFFFF, i + 1});
    ok.push_back({0x01000000, 0x7FFFFFFF, 0});
    MFIL* s = nullptr;
    EXPECT_NE(read_dvals(m_, ok, &s), nullptr);
}

TEST_F(ObjTest, UninitialisedOwnedKindsReadWithPayloadZero) {
    MFIL* s = nullptr;
    // Neither header has the INIT flag, so the payloads 0x1234 and 0x99 carry no value and must
    // read as 0 instead of staying in a field that can hold a pointer. Compare the initialised
    // string above, which is refused.
    OSEG* seg = read_dvals(m_, {{0x0C000000, 0, 0x1234}, {0x13000000, 0, 0x99}}, &s);
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(static_cast<dval*>(oseg_elem(seg, 0))->ptrval.word, 0u);
    EXPECT_EQ(static_cast<dval*>(oseg_elem(seg, oseg_ref(OSID_DVAL, 1)))->ptrval.word, 0u);
}

TEST_F(ObjTest, CellsWithoutDiskFormAreNotWritten) {
    // Two reasons to refuse a cell: 0x100000000 does not fit the 32-bit payload word, and its low
    // half is 0, so cutting it short would pass unnoticed; the second has payload 0 but carries
    // ABSP, which the reader refuses too.
    for (uint64_t payload : {uint64_t{0x100000000}, uint64_t{0}}) {
        OSEG* seg = oseg_create(m_, OSID_DVAL, sizeof(dval));
        dval c{};
        dval_set(&c, BT_STRING, payload ? 1 : 3, MTXID_BAD, payload);  // 3: INIT and ABSP
        oseg_append(seg, &c, 1);
        MFIL* w = mfil_open("$_754_$w", "w");
        // The refusal must come before the segment header goes out, so the position is still 0
        // afterwards and no partial segment is left in the file.
        EXPECT_EQ(oseg_write(seg, w), 0);
        EXPECT_EQ(emi_pop(0), 1201);
        EXPECT_EQ(mfil_tell(w), 0);  // nothing written
        mfil_close(w);
    }
}

TEST_F(ObjTest, LinkRecords) {
    LINK* l = link_new(m_, LT_FUNC, 0x10000, 0x30000);
    ASSERT_NE(l, nullptr);
    // The nine words a new link starts with: the type, the two references given, the linked mark
    // in word 3, and defaults for the rest.
    const int32_t want[9] = {2, 0x10000, 0x30000, 0, 0, -1, -1, 0, 0};
    for (int w = 0; w < 9; ++w) EXPECT_EQ(l->words[w], want[w]) << w;
    EXPECT_EQ(link_is_linked(l), 0);
    link_set_linked(l, 1);
    EXPECT_EQ(link_is_linked(l), 1);

    // A file that claims a resolved link: word 3 reads 0; the run-time
    // fields live beside the words, which are written back as read.
    Bytes b = seg_header(OSID_LINK, 36, 1) + be({3, 0x10000, 0x30000, 1, 77, 5, 6, 88, 99});
    MFIL* s = memstream(b);
    OSEG* seg = oseg_read(m_, s);
    ASSERT_NE(seg, nullptr);
    // The header says 36 bytes, but the segment in memory steps by sizeof(LINK), which also has
    // room for the run-time fields.
    EXPECT_EQ(seg->elsize, static_cast<int32_t>(sizeof(LINK)));
    LINK* r = static_cast<LINK*>(oseg_elem(seg, 0));
    EXPECT_EQ(link_is_linked(r), 0);
    EXPECT_EQ(link_cfunc(r), nullptr);
    EXPECT_EQ(link_modname(r), nullptr);
    // Just an address to store and compare; it is not called.
    int marker = 0;
    link_set_cfunc(r, &marker);
    link_set_modname(r, "m");
    link_set_funcname(r, "f");
    EXPECT_EQ(link_cfunc(r), &marker);
    // Encoded after the run-time fields were set, to show that they do not reach the file: word 3
    // is 0 instead of the 1 that was read, and the other eight words are as they came.
    std::vector<unsigned char> out;
    ASSERT_TRUE(oseg_encode(seg, &out));
    EXPECT_EQ(Bytes(out.begin(), out.end()),
              seg_header(OSID_LINK, 36, 1) + be({3, 0x10000, 0x30000, 0, 77, 5, 6, 88, 99}));
}

TEST_F(ObjTest, InstructionWordsAndTexts) {
    // 0x2D8A2000 splits by bytes: 0x2D is opcode 45, 0x8A the argument byte 138, and 0x20 the
    // addressing mode.
    INST i{0x2D8A2000, 0};
    EXPECT_EQ(inst_opcode(&i), 45u);
    EXPECT_STREQ(inst_opcode_name(inst_opcode(&i)), "CV");
    EXPECT_EQ(inst_argbyte(&i), 138u);
    EXPECT_EQ(inst_admode(&i), 0x20u);
    EXPECT_EQ(inst_mode(&i), 0u);
    EXPECT_STREQ(inst_adm_text(0x20), "STK");
    EXPECT_STREQ(inst_adm_text(0x3F), "FRM+IND+OFF+INX+NP");
    EXPECT_STREQ(inst_adm_text(0x60), "(bad)");
    // The name tables are tried at their last entry and one past it, opcode 65 against 66 and link
    // type 4 against 5, and at -1 below the start.
    EXPECT_STREQ(inst_opcode_name(65), "PBINARY");
    EXPECT_STREQ(inst_opcode_name(66), "(bad)");
    EXPECT_STREQ(link_type_name(4), "RFUNC");
    EXPECT_STREQ(link_type_name(5), "(bad)");
    EXPECT_STREQ(link_type_name(-1), "(bad)");
    inst_set_argbyte(&i, 7);
    // Just the second byte changes, 0x8A to 0x07; the opcode and addressing mode stay.
    EXPECT_EQ(i.word, 0x2D072000u);
    EXPECT_EQ(capture([&](FILE* f) { inst_dump_one(nullptr, &i, f); }),
              "op = CV (7) adm = STK (0) operand = 0x0\n");
}

// Five functions over a string segment of six bytes, "f", NUL, "g", NUL, "h", "x", set up with a
// duplicate name, an unterminated name and a name outside the segment. The tests address them by
// position, so the order of the add calls matters.
class Lookups : public ObjTest {
  protected:
    void SetUp() override {
        ObjTest::SetUp();
        strings_ = oseg_create(m_, OSID_STRINGS, 1);
        oseg_append(strings_, "f\0g\0h", 5);  // "h" at 4 runs into "x": no NUL
        oseg_append(strings_, "x", 1);
        fsyms_ = oseg_create(m_, OSID_FSYM, sizeof(FSYM));
        add(0x88, 0x60000, 0x90005);  // f: private local
        add(0xC6, 0x60002, 0x90001);  // g: exported
        add(0xC6, 0x60002, 0x90002);  // g again
        add(0xC6, 0x60007, 0x90003);  // name past the segment
        add(0xC6, 0x60004, 0x90004);  // "hx" without NUL
    }
    // The two -1 arguments are the type and the last list, which the dump shows as (bad); 0x70000
    // shows as flst 0.
    void add(int32_t flags, int32_t name, int32_t inst) {
        oseg_append(fsyms_, fsym_new(m_, flags, name, -1, inst, 0x70000, -1), 1);
    }
    OSEG* strings_ = nullptr;
    OSEG* fsyms_ = nullptr;
};

TEST_F(Lookups, FunctionsByNameAndInstruction) {
    // The last argument decides whether private local functions count: "f" is found with 1 and not
    // with 0. For "g" the first of the two records wins.
    EXPECT_EQ(fsym_find(fsyms_, strings_, "f", 0), nullptr);
    EXPECT_EQ(fsym_find(fsyms_, strings_, "f", 1), oseg_elem(fsyms_, 0));
    EXPECT_EQ(fsym_find(fsyms_, strings_, "g", 0), oseg_elem(fsyms_, oseg_ref(OSID_FSYM, 1)));
    // "h" is just the start of "hx", and "hx" runs to the end of the segment without a NUL, so
    // neither matches. The empty name matches nothing either.
    EXPECT_EQ(fsym_find(fsyms_, strings_, "h", 1), nullptr);
    EXPECT_EQ(fsym_find(fsyms_, strings_, "hx", 1), nullptr);
    EXPECT_EQ(fsym_find(fsyms_, strings_, "", 1), nullptr);
    // Compares the whole reference, so the second "g" can be reached this way though the search by
    // name stops at the first.
    EXPECT_EQ(fsym_by_inst(fsyms_, 0x90002), oseg_elem(fsyms_, oseg_ref(OSID_FSYM, 2)));
    EXPECT_EQ(fsym_by_inst(fsyms_, 0x90009), nullptr);
    // The name at offset 7 lies past the six bytes and the one at 4 has no end, so the dump must
    // print (bad) for both rather than read beyond the segment.
    const std::string d = capture([&](FILE* f) { fsym_dump(fsyms_, strings_, f); });
    EXPECT_NE(d.find("    fsym(3): (bad)      tspec: (bad) inst: 3   flst: 0   llst: (bad) "
                     "flavor: glob public  val\n"),
              std::string::npos)
        << d;
    EXPECT_NE(d.find("    fsym(4): (bad)"), std::string::npos) << d;
}

TEST_F(Lookups, DataSymbols) {
    OSEG* d = oseg_create(m_, OSID_DSYM, sizeof(DSYM));
    // Both records are named "f" and differ in the 0x04 bit of the flags; the search has to pass
    // over the first and return the second.
    oseg_append(d, dsym_new(m_, 0xC2, 0x60000, -1, 1), 1);  // global, no visibility
    oseg_append(d, dsym_new(m_, 0xC6, 0x60000, -1, 2), 1);
    EXPECT_EQ(dsym_find(d, strings_, "f"), oseg_elem(d, oseg_ref(OSID_DSYM, 1)));
    // "g" is in the string segment, but no data symbol uses it.
    EXPECT_EQ(dsym_find(d, strings_, "g"), nullptr);
}

TEST_F(ObjTest, EmptyListsShareOneTerminator) {
    OSEG* ilst = oseg_create(m_, OSID_ILST, 4);
    OSEG* empty = oseg_create(m_, OSID_ILST, 4);
    ilst_append(empty, -1);
    // The target has no terminator yet, so this first empty list is copied, to index 0.
    EXPECT_EQ(ilst_concat(ilst, empty), oseg_ref(OSID_ILST, 0));  // appended once
    ilst_append(ilst, 0x20001);
    ilst_append(ilst, -1);
    // Now index 0 can stand for an empty list, so its reference is returned and the count stays at
    // 3.
    EXPECT_EQ(ilst_concat(ilst, empty), oseg_ref(OSID_ILST, 0));
    EXPECT_EQ(ilst->used, 3);
    OSEG* list = oseg_create(m_, OSID_ILST, 4);
    ilst_append(list, 0x20002);
    ilst_append(list, -1);
    // A list with entries is appended whole after the three elements, at 3 and 4, with its own
    // terminator.
    EXPECT_EQ(ilst_concat(ilst, list), oseg_ref(OSID_ILST, 3));
    EXPECT_EQ(capture([&](FILE* f) { ilst_dump(ilst, f); }),
              "  Dump of ILST segment (7):\n    ilst(0): (bad index)\n"
              "    ilst(1): segid: 2  index: 1  \n    ilst(2): (bad index)\n"
              "    ilst(3): segid: 2  index: 2  \n    ilst(4): (bad index)\n");
}

TEST_F(ObjTest, SourceReferences) {
    OSEG* srefs = oseg_create(m_, OSID_SREF, sizeof(SREF));
    // A value that is not null, so the check below proves that the call wrote to it.
    SREF* last = reinterpret_cast<SREF*>(1);
    EXPECT_EQ(sref_find(srefs, 5, &last), 0);
    EXPECT_EQ(last, nullptr);  // an empty segment has no record to give
    oseg_append(srefs, sref_new(m_, 0, 10, 2), 1);
    oseg_append(srefs, sref_new(m_, 0, 11, 4), 1);
    // Instruction 1 comes before the first record, which starts at 2: the result is 0, yet last
    // gives the first record.
    EXPECT_EQ(sref_find(srefs, 1, &last), 0);
    EXPECT_EQ(last, oseg_elem(srefs, 0));
    EXPECT_EQ(sref_find(srefs, 3, &last), 1);
    EXPECT_EQ(sref_line(last), 10);
    EXPECT_EQ(sref_find(srefs, 4, &last), 2);
    EXPECT_EQ(sref_line(last), 11);
}

}  // namespace
}  // namespace objtest
