// The golden image read from every container and built through the record
// creators, image and segment behaviour, and hostile headers.
#include <fstream>
#include <iterator>

#include "obj_helpers.h"

namespace objtest {
namespace {

// The bool parameter picks the container: false uses a file on disk, true a memory file, so both
// paths must give the same results.
class Golden : public ObjTest, public ::testing::WithParamInterface<bool> {};

// Reads the golden file from disk or from a memory file and checks every
// header offset and record field.
TEST_P(Golden, EveryFieldFromDiskAndMemory) {
    std::string path;
    if (GetParam()) {
        path = memfile(golden());
    } else {
        write_file("t.o", golden());
        // The local variable path hides the fixture's path(), so the call needs this->.
        path = this->path("t.o");
    }
    OLIB* lib = olib_open(m_, path.c_str());
    ASSERT_NE(lib, nullptr);
    MFIL* s = nullptr;
    ASSERT_STREQ(olib_next(lib, &s), "t");
    // The walk leaves the stream on the image, past the member header: 8 bytes of magic, 8 of
    // format version, a 4-byte name length at 16, then "t" and its NUL at 20 and 21, which makes
    // 22.
    EXPECT_EQ(mfil_tell(s), 22);
    // The last argument 1 reads the segments at once; with 0 only the header and directory are
    // read, and the present flags checked below would be false.
    OIMG* img = Oimg_read(m_, s, 1);
    ASSERT_NE(img, nullptr);
    EXPECT_STREQ(oimg_name(img), "t");
    EXPECT_EQ(img->start, 22);
    for (int32_t id = OSID_MIN; id <= OSID_MAX; ++id) {
        EXPECT_EQ(img->dir[id].segid, id);
        // Offsets count from the start of the image, not of the file, so they stay the same
        // although this image starts at 22.
        EXPECT_EQ(img->dir[id].offset, kGoldenOffsets[id]) << id;
        ASSERT_TRUE(img->dir[id].present) << id;
        EXPECT_EQ(img->dir[id].seg->segid, id);
        EXPECT_EQ(img->dir[id].seg->elsize, oseg_host_size(id));
    }
    const OSEG* strings = img->dir[OSID_STRINGS].seg;
    ASSERT_EQ(strings->used, 19);
    const MSYM* ms = static_cast<MSYM*>(oseg_elem(img->dir[OSID_MSYM].seg, 0));
    EXPECT_STREQ(oseg_name(strings, msym_name(ms)), "t");
    EXPECT_EQ(msym_mlst(ms), 0x70000);
    EXPECT_EQ(img->dir[OSID_DSYM].seg->used, 0);
    EXPECT_EQ(img->dir[OSID_DSYM].seg->data, nullptr);  // no storage for no records
    FSYM* f = fsym_find(img->dir[OSID_FSYM].seg, strings, "f", 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fsym_flags(f), 0xC6);
    // This value is a reference, not a plain index. It has to go through oseg_elem_ref with the
    // instruction segment, as done for i0 below, where it leads to the first of the two
    // instructions.
    EXPECT_EQ(fsym_inst(f), 0x90000);
    EXPECT_EQ(*static_cast<int32_t*>(oseg_elem_ref(img->dir[OSID_ILST].seg, fsym_flst(f))), -1);
    const TSPC* t = static_cast<TSPC*>(oseg_elem_ref(img->dir[OSID_TSPC].seg, fsym_tspec(f)));
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(oseg_name(strings, tspc_name(t)), "integer");
    const dval* proto = static_cast<dval*>(oseg_elem_ref(img->dir[OSID_DVAL].seg, tspc_dvalinx(t)));
    ASSERT_NE(proto, nullptr);
    EXPECT_EQ(dval_get_basetype(proto), BT_INTEGER);
    EXPECT_EQ(dval_get_utlval(proto), MTXID_BAD);
    const INST* i0 = static_cast<INST*>(oseg_elem_ref(img->dir[OSID_INST].seg, fsym_inst(f)));
    EXPECT_EQ(inst_opcode(i0), 1u);
    EXPECT_EQ(inst_admode(i0), 0x10u);
    EXPECT_EQ(inst_mode(i0), 1u);
    EXPECT_EQ(inst_operand(i0), 7);
    EXPECT_EQ(inst_opcode(i0 + 1), 53u);
    EXPECT_EQ(img->dir[OSID_LINK].seg->used, 0);
    SREF* last = nullptr;
    EXPECT_EQ(sref_find(img->dir[OSID_SREF].seg, 1, &last), 2);
    EXPECT_EQ(sref_line(last), 5);
    EXPECT_STREQ(oseg_name(strings, sref_file(last)), "t.pasm");
    // A bare member acts as a library of one: the second step gives nil and, as the next check
    // shows, no message.
    EXPECT_EQ(olib_next(lib, &s), nullptr);
    EXPECT_TRUE(emi_empty(0));
}

// The same image made through the creators writes the same 671 bytes, to
// a disk file and to a memory file.
TEST_P(Golden, CreatorsWriteTheSameBytes) {
    OIMG* img = build_golden();
    const std::string path = GetParam() ? std::string("$_754_$out") : this->path("out.o");
    ASSERT_EQ(olib_write(img, path.c_str()), 1);
    Bytes got;
    if (GetParam()) {
        MFIL* r = mfil_open(path.c_str(), "rb");
        const unsigned char* bulk = mfil_get_bulk(r);
        // The bulk form of a memory file is a 4-byte big-endian length followed by the data, so
        // the copy starts at 4 and takes its size from the first word.
        got.assign(reinterpret_cast<const char*>(bulk) + 4, vrx::load_be32(bulk));
        mfil_close(r);
    } else {
        got = read_file("out.o");
    }
    EXPECT_EQ(got, golden());
    // The image length leaves out the 22-byte member header: 671 - 22 = 649.
    EXPECT_EQ(img->length, 649);
    // Writing leaves the segments in host form: a second write is the same.
    ASSERT_EQ(olib_write(img, path.c_str()), 1);
    EXPECT_EQ(GetParam() ? got : read_file("out.o"), golden());
}

INSTANTIATE_TEST_SUITE_P(DiskAndMemory, Golden, ::testing::Values(false, true));

// Builds one 60-byte ar header: 16 + 12 + 6 + 6 + 8 + 10 characters of fields and the two-byte
// terminator. The buffer has one more byte for snprintf's NUL, which the returned string drops. A
// name longer than 16 characters would push the later fields out of place.
std::string ar_header(const std::string& name, size_t size) {
    char h[61];
    std::snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0",
                  "644", size);
    return std::string(h, 60);
}

// Works on a copy of a golden member and fits one-letter names only, since no length word is
// changed. The image starts at 22 and its name 8 bytes further on, hence 30.
std::string rename_module(std::string member, char c) {
    member[20] = c;  // the member's name
    member[30] = c;  // the image's name
    return member;
}

TEST_F(ObjTest, ArchiveBehindLongNameAndOddMembers) {
    std::string ar = "!<arch>\n";
    // The long-name table has 5 bytes, an odd size, so it needs a pad byte too. The walk must step
    // over it without delivering a name.
    ar += ar_header("//", 5) + "abcde\n";
    ar += ar_header("t.o/", 671) + golden() + "\n";  // odd: one pad byte
    ar += ar_header("u.o/", 671) + rename_module(golden(), 'u') + "\n";
    OLIB* lib = olib_open(m_, memfile(ar).c_str());
    ASSERT_NE(lib, nullptr);
    MFIL* s = nullptr;
    std::vector<std::string> names;
    // Reading the image moves the shared stream, so olib_next has to find the next member from its
    // own position, not from where the reader stopped. The names come from the members' own
    // headers: "t" and "u", not "t.o/" and "u.o/".
    while (const char* n = olib_next(lib, &s)) {
        names.push_back(n);
        OIMG* img = Oimg_read(m_, s, 1);
        ASSERT_NE(img, nullptr);
        EXPECT_STREQ(oimg_name(img), n);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"t", "u"}));
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(ObjTest, ArchiveWriterReadsBack) {
    OIMG* imgs[2] = {build_golden(), build_golden()};
    ASSERT_EQ(olib_write_ar(imgs, 2, path("lib.a").c_str()), 1);
    const Bytes a = read_file("lib.a");
    EXPECT_EQ(a.substr(0, 8), "!<arch>\n");
    // The writer takes the ar name from the module and ends it with a slash. The first member's
    // data then starts at 8 + 60 = 68, and its 671 bytes end at 739, where the pad byte makes the
    // next header start on an even offset.
    EXPECT_EQ(a.substr(8, 60), ar_header("t/", 671));
    EXPECT_EQ(a.substr(68, 671), golden());
    EXPECT_EQ(a[739], '\n');
    OLIB* lib = olib_open(m_, path("lib.a").c_str());
    MFIL* s = nullptr;
    int n = 0;
    while (olib_next(lib, &s) != nullptr) ++n;
    EXPECT_EQ(n, 2);
}

// An AIX archive byte by byte: file header, one member whose name length
// is odd, then the symbol table member with an empty name.
std::string aix_member(int64_t size, int64_t next, int64_t prev, const std::string& name) {
    // Seven fields of 12 characters and one of 4 make 88, plus the NUL. The name follows at its
    // real length, then the two-byte terminator, so the header's total size depends on the name.
    char h[89];
    std::snprintf(h, sizeof h, "%-12lld%-12lld%-12lld%-12s%-12s%-12s%-12s%-4zu",
                  static_cast<long long>(size), static_cast<long long>(next),
                  static_cast<long long>(prev), "0", "0", "0", "644", name.size());
    return std::string(h, 88) + name + "`\n";
}

// The file header takes 8 + 60 = 68 bytes, so the real first member is at 68; first is only what
// the header claims. A next_override of -2 stands for the true offset of the second member;
// another value, 0 included, is written as given.
std::string aix_archive(const std::string& data, int64_t first, int64_t next_override = -2) {
    std::string a = "<aiaff>\n";
    char f[61];
    std::snprintf(f, sizeof f, "%-12d%-12d%-12lld%-12d%-12d", 0, 0, static_cast<long long>(first),
                  0, 0);
    a += std::string(f, 60);
    // For the golden data this is 160 + 671 + 1 = 832, the last 1 being the pad byte after an odd
    // size.
    const int64_t second = 160 + static_cast<int64_t>(data.size()) + (data.size() & 1);
    a += aix_member(static_cast<int64_t>(data.size()), next_override == -2 ? second : next_override,
                    0, "t");  // 68 + 91 = 159: one pad byte
    a += "\n";
    a += data;
    if (data.size() & 1) a += "\n";
    a += aix_member(0, 0, 68, "");
    return a;
}

TEST_F(ObjTest, AixArchive) {
    OLIB* lib = olib_open(m_, memfile(aix_archive(golden(), 68)).c_str());
    ASSERT_NE(lib, nullptr);
    MFIL* s = nullptr;
    ASSERT_STREQ(olib_next(lib, &s), "t");
    // The member's data starts at 160 in the archive, and the image 22 bytes into it; the stream
    // position counts from the start of the archive.
    EXPECT_EQ(mfil_tell(s), 160 + 22);
    ASSERT_NE(Oimg_read(m_, s, 1), nullptr);
    EXPECT_EQ(olib_next(lib, &s), nullptr);  // the symbol table ends the walk
    EXPECT_TRUE(emi_empty(0));
}

// The link to the next member is checked before the current member's name is delivered, so a bad
// link gives no names at all. A link of 0 is a normal end and leaves the stack empty.
TEST_F(ObjTest, AixChainMustMoveForward) {
    struct Case {
        int64_t first, next;
        int names;
        int32_t msg;
    } cases[] = {
        {68, 68, 0, 1502},  // points at itself: would loop
        {68, 10, 0, 1502},  // inside the file header
        {68, 0, 1, 0},      // 0 ends the walk after this member
        {0, 0, 0, 0},       // no first member
    };
    for (const Case& c : cases) {
        // Messages stay on the stack between cases, so without this reset a case that expects 0
        // would see the 1502 of the one before.
        emi_reset_for_tests();
        OLIB* lib = olib_open(m_, memfile(aix_archive(golden(), c.first, c.next)).c_str());
        ASSERT_NE(lib, nullptr);
        MFIL* s = nullptr;
        int names = 0;
        while (olib_next(lib, &s) != nullptr) ++names;
        EXPECT_EQ(names, c.names) << c.next;
        EXPECT_EQ(emi_top(0), c.msg) << c.next;
    }
}

TEST_F(ObjTest, DumpOfAllSegmentsMatchesStoredText) {
    MFIL* s = memstream(golden());
    // Oimg_read expects the stream on the image itself. No library walk has skipped the member
    // header here, so the test does it.
    ASSERT_TRUE(mfil_seek(s, 22, 0));
    OIMG* img = Oimg_read(m_, s, 1);
    ASSERT_NE(img, nullptr);
    const std::string got = capture([&](FILE* out) { oimg_dump(img, out); });
    std::ifstream in(std::string(VRX_SOURCE_DIR) + "/tests/fixtures/pel/golden_t.dump");
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, want);
}

TEST_F(ObjTest, DirectoryInReverseOrder) {
    const Bytes g = golden();
    const Bytes image = g.substr(22);
    // The first 206 bytes are the header and the directory: 14 bytes, then 12 slots of 16. The
    // segments follow in whatever order the slots' offsets say.
    Bytes out = image.substr(0, 206);
    int32_t ends[12];
    // A segment ends where the next one starts in the golden order; the last one ends with the
    // image at 649.
    for (int32_t id = 1; id <= 11; ++id) ends[id] = id < 11 ? kGoldenOffsets[id + 1] : 649;
    for (int32_t id = 11; id >= 1; --id) {
        // The offset is the last word of a slot, 12 bytes in, so slot 11 has it at 14 + 176 + 12 =
        // 202. It must be patched before the append, while out.size() is still the segment's new
        // start.
        put_word(&out, 14 + 16 * id + 12, static_cast<uint32_t>(out.size()));
        out += image.substr(kGoldenOffsets[id], ends[id] - kGoldenOffsets[id]);
    }
    MFIL* a = memstream(image);
    OIMG* want = Oimg_read(m_, a, 1);
    // A fully read image needs its stream no longer, and want is dumped after this close.
    mfil_close(a);
    MFIL* b = mfil_open(memfile(out, "$_754_$rev").c_str(), "rb");
    OIMG* img = Oimg_read(m_, b, 1);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->dir[OSID_SREF].offset, 206);
    // The two images differ in their directory offsets, so equal dumps also show that the dump
    // does not depend on where segments lie.
    EXPECT_EQ(capture([&](FILE* f) { oimg_dump(img, f); }),
              capture([&](FILE* f) { oimg_dump(want, f); }));
}

TEST_F(ObjTest, LazyReadingAndSegmentsOnDemand) {
    MFIL* s = memstream(golden().substr(22));
    OIMG* img = Oimg_read(m_, s, 0);
    ASSERT_NE(img, nullptr);
    for (int32_t id = OSID_MIN; id <= OSID_MAX; ++id) EXPECT_FALSE(img->dir[id].present) << id;
    // A segment that is not present yet cannot be had without a stream, which is message 1404. It
    // is popped so that it does not linger on the stack.
    EXPECT_EQ(Oimg_readseg(MTXID_BAD, img, nullptr, OSID_INST), nullptr);
    EXPECT_EQ(emi_pop(0), 1404);
    OSEG* code = Oimg_readseg(MTXID_BAD, img, s, OSID_INST);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->used, 2);
    // The second request returns the same pointer: a segment is read once and then kept in the
    // image.
    EXPECT_EQ(Oimg_readseg(MTXID_BAD, img, s, OSID_INST), code);
    EXPECT_EQ(Oimg_readseg(MTXID_BAD, img, nullptr, OSID_INST), code);  // present: no stream needed
    for (int32_t id = OSID_MIN; id <= OSID_MAX; ++id) {
        if (id != OSID_INST) {
            EXPECT_FALSE(img->dir[id].present) << id;
        }
    }
    // The iterator passes over slots that hold no segment, so it gives just the one read above.
    OIMG_ITER* it = oimg_segs_begin(img);
    EXPECT_EQ(oimg_segs_next(it), code);
    EXPECT_EQ(oimg_segs_next(it), nullptr);
}

TEST_F(ObjTest, SegmentDefinedTwice) {
    OIMG* img = oimg_create(m_, "x");
    OSEG* a = oseg_create(m_, OSID_INST, INST_SIZE);
    ASSERT_EQ(oimg_addseg(img, a), 1);
    // A segment that was added rather than read has no place in a file yet, which the offset -1
    // records.
    EXPECT_EQ(img->dir[OSID_INST].offset, -1);
    // The second segment with the same id is refused and the first stays in its slot, so pointers
    // to it remain good.
    EXPECT_EQ(oimg_addseg(img, oseg_create(m_, OSID_INST, INST_SIZE)), 0);
    EXPECT_EQ(emi_pop(0), 1401);
    EXPECT_EQ(img->dir[OSID_INST].seg, a);
}

// Damaged image headers: each gives its message and nil, never a crash.
TEST_F(ObjTest, HostileImageHeaders) {
    // Offsets below count from the image start: magic at 0, name length at 4, slot count at 10,
    // and slot n at 14 + 16n with its id 4 and its offset 12 bytes in. Within a segment header the
    // id is at 4, the element size at 8 and the count at 16.
    const Bytes image = golden().substr(22);
    struct Case {
        const char* what;
        size_t off;  // word to overwrite; npos: cut the image there
        uint32_t value;
        // With 0 the fault must show from the header and directory alone. The cases with 1 need
        // the segments to be read before anything is compared with them.
        int readall;
        int32_t msg;
    } cases[] = {
        {"magic", 0, 0x4F494D48, 0, 1405},
        {"name length 0", 4, 0, 0, 1405},
        {"name length past the end", 4, 100000, 0, 1405},
        {"name length 700", 4, 700, 0, 1403},
        {"slot count 11", 10, 11, 0, 1405},
        {"negative offset", 14 + 16 * 3 + 12, 0xFFFFFFF0, 0, 1405},
        {"offset past the end", 14 + 16 * 3 + 12, 5000, 1, 1202},
        {"directory ids swapped", 14 + 16 * 1 + 4, 2, 1, 1405},
        {"segment header with another id", 206 + 4, 2, 1, 1405},
        {"DVAL element size 13", 485 + 8, 13, 1, 1405},
        {"count 65535", 569 + 16, 65535, 1, 1405},
        {"count past the end", 569 + 16, 3, 1, 1202},
        {"short directory", 100, 0, 0, 1403},
    };
    for (const Case& c : cases) {
        emi_reset_for_tests();
        Bytes b = image;
        // This case is chosen by its name: off is the new length, and 100 cuts inside the
        // directory, which runs up to 206.
        if (std::string(c.what) == "short directory") {
            b.resize(c.off);
        } else {
            put_word(&b, c.off, c.value);
        }
        MFIL* s = memstream(b);
        EXPECT_EQ(Oimg_read(m_, s, c.readall), nullptr) << c.what;
        EXPECT_EQ(emi_top(0), c.msg) << c.what;
        mfil_close(s);
    }
}

// A lazy read accepts the directory even though slots 1 and 2 carry each other's id. Asking for
// the affected segment then gives nil without a message, while other segments can still be read.
TEST_F(ObjTest, SwappedDirectoryIdsReadLazilyGiveNil) {
    Bytes b = golden().substr(22);
    put_word(&b, 14 + 16 * 1 + 4, 2);
    put_word(&b, 14 + 16 * 2 + 4, 1);
    MFIL* s = memstream(b);
    OIMG* img = Oimg_read(m_, s, 0);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(Oimg_readseg(MTXID_BAD, img, s, OSID_MSYM), nullptr);
    EXPECT_TRUE(emi_empty(0));
    EXPECT_NE(Oimg_readseg(MTXID_BAD, img, s, OSID_INST), nullptr);
}

TEST_F(ObjTest, BadSegmentSignatureIsReportedNotFatal) {
    Bytes b = golden().substr(22);
    // The signature is the last word of the 28-byte segment header, and the instruction segment
    // starts at 525.
    put_word(&b, 525 + 24, 0x4F534548);
    MFIL* s = memstream(b);
    OIMG* img = Oimg_read(m_, s, 0);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(Oimg_readseg(MTXID_BAD, img, s, OSID_INST), nullptr);
    // The message is looked at but not popped, because the severity check below needs it on top.
    EXPECT_EQ(emi_top(0), 1203);
    EXPECT_EQ(emi_topsev(0), 0);
    EXPECT_EQ(oseg_read_failure(), 1203);
}

TEST_F(ObjTest, ManyRecordsClaimedByFewBytes) {
    // The header claims 65534 records of 36 bytes, over two million bytes, but only 72 follow,
    // enough for two.
    Bytes b = seg_header(OSID_LINK, 36, 65534) + Bytes(72, '\0');
    ASSERT_EQ(b.size(), 100u);
    MFIL* s = memstream(b);
    mtx_test_fail_heap(1);  // still pending afterwards: the reader allocated nothing
    EXPECT_EQ(oseg_read(m_, s), nullptr);
    EXPECT_EQ(emi_top(0), 1202);
    // This allocation takes the pending failure. Had the reader allocated before comparing the
    // count with the bytes left, the failure would be used up and this call would succeed.
    EXPECT_EQ(mtx_alloc(m_, 8), nullptr);
    // Turns the failure switch off so that later tests can allocate.
    mtx_test_fail_heap(0);
}

}  // namespace
}  // namespace objtest

namespace objtest {
namespace {

// The fuzz seed with every record kind is a valid image (else the fuzzer
// would start from refusals only).
TEST_F(ObjTest, EveryKindSeedReads) {
    std::ifstream in(std::string(VRX_SOURCE_DIR) + "/fuzz/corpus/objimage/every_kind_bare",
                     std::ios::binary);
    const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    OLIB* lib = olib_open(m_, memfile(b).c_str());
    ASSERT_NE(lib, nullptr);
    MFIL* s = nullptr;
    ASSERT_STREQ(olib_next(lib, &s), "t");
    OIMG* img = Oimg_read(m_, s, 1);
    ASSERT_NE(img, nullptr) << emi_gettop(0);
    // The golden image has no link or data symbol records, so this seed is what covers reading
    // them here.
    EXPECT_EQ(img->dir[OSID_LINK].seg->used, 2);
    EXPECT_EQ(img->dir[OSID_DVAL].seg->used, 10);
    EXPECT_NE(dsym_find(img->dir[OSID_DSYM].seg, img->dir[OSID_STRINGS].seg, "x"), nullptr);
}

}  // namespace
}  // namespace objtest
