// The stand-in compiler: its command line as the compile driver runs it,
// the golden image, instruction encodings, layout, round trips through the
// disassembler, refusals, archives and the example listings.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/pel/golden_t.h"
#include "fixtures/pel_asm.h"
#include "fixtures/prod_home.h"
#include "fixtures/tempdir.h"
#include "foundation/base/byteorder.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/mfil.h"
#include "foundation/value/dval.h"
#include "pel/obj/dsym.h"
#include "pel/obj/fsym.h"
#include "pel/obj/inst.h"
#include "pel/obj/link.h"
#include "pel/obj/oimg.h"
#include "pel/obj/olib.h"
#include "pel/obj/tspc.h"
#include "pelasm/pelasm.h"

namespace {

// Reads the file as raw bytes. A file that can't be opened gives an empty string, so a missing
// output fails in the caller's comparison.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Built with an explicit size, since an image holds zero bytes that would end a C string early.
std::string golden() {
    return std::string(reinterpret_cast<const char*>(vrx_test::kGoldenT), vrx_test::kGoldenTSize);
}

// A status of -1 means the program didn't exit by itself, for example because a signal ended it.
struct Child {
    int status = -1;
    std::string out, err;
};

// A child with that argument vector in that folder; output captured in files.
Child run(const std::vector<std::string>& argv, const std::string& cwd,
          const std::string& scratch) {
    // The child opens these after it has changed folder, so scratch has to be an absolute path; a
    // relative one would be looked up under cwd.
    const std::string o = scratch + "/stdout", e = scratch + "/stderr";
    pid_t pid = fork();
    if (pid == 0) {
        // 126 and 127 lie outside the 0, 1 and 2 the program itself is expected to give, so a
        // failed start can't pass for one of its results. _exit leaves the child without running
        // the test program's exit handlers or flushing its copied buffers.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        int fo = open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fe = open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fo, 1);
        dup2(fe, 2);
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        // execv does no PATH search, so argv[0] must be a path, and it needs the null pointer at
        // the end of the list.
        execv(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    // The output files are read after this, when the child has ended and they are complete.
    waitpid(pid, &st, 0);
    Child r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(o);
    r.err = slurp(e);
    return r;
}

// Names come back sorted, because readdir promises no order and callers compare whole lists.
// Entries with a leading dot, "." and ".." among them, are left out, and a folder that can't be
// opened gives an empty list.
std::vector<std::string> listdir(const std::string& d) {
    std::vector<std::string> v;
    DIR* dir = opendir(d.c_str());
    while (dir) {
        const dirent* e = readdir(dir);
        if (!e) break;
        if (e->d_name[0] != '.') v.push_back(e->d_name);
    }
    if (dir) closedir(dir);
    std::sort(v.begin(), v.end());
    return v;
}

// Most tests assemble in process and look into the image; those about the command line, exit
// statuses or files left behind start the real program with run(). The object library keeps its
// state in globals, so it is reset before and after each test. Images are read from or built into
// m_.
class PelTest : public testdir::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        reset();
        // Opened after the reset, so that the handle belongs to the fresh mtx state and is not
        // wiped by it.
        m_ = mtx_open(__FILE__, __LINE__);
    }
    void TearDown() override {
        reset();
        TempDirTest::TearDown();
    }
    static void reset() {
        mfil_globals().reset_for_tests();
        mtx_reset_for_tests();
        emi_reset_for_tests();
        dval_state().reset_for_tests();
        oimg_state().reset_for_tests();
        oseg_state().reset_for_tests();
    }
    // The listing gets the name x.pasm, which the expected diagnostics begin with. attr does what
    // -a does on the command line: a listing without .module is accepted.
    pelasm::Result text(const std::string& t, bool attr = false) {
        pelasm::Options o;
        o.attr_default = attr;
        return pelasm::assemble_text(m_, t, "x.pasm", o);
    }
    // The bare member bytes of an image.
    std::string member(OIMG* img) {
        // Each call overwrites the same file, so m.qo holds the image written last, and a test may
        // open it again after calling member().
        const std::string p = path("m.qo");
        std::string why;
        EXPECT_TRUE(pelasm::write_library(&img, 1, false, p, &why)) << why;
        return slurp(p);
    }
    // The image of one instruction in function f.
    const INST* first_inst(OIMG* img, int n = 0) {
        // Segment data is raw bytes holding INST records one after another. n counts records and
        // must be below the segment's used count.
        return reinterpret_cast<const INST*>(img->dir[OSID_INST].seg->data) + n;
    }
    static std::string exe() { return vrxtest::ProdHome::programs_dir() + "/vrx_pel"; }
    MTXID m_ = MTXID_BAD;
};

// Takes the .pasm files of the fixture folder and each file of the stubs folder, whatever its
// ending. The length test keeps the subtraction from wrapping round on short names.
std::vector<std::string> examples() {
    std::vector<std::string> v;
    const std::string d = vrxtest::pel_fixture_dir();
    for (const std::string& f : listdir(d))
        if (f.size() > 5 && f.substr(f.size() - 5) == ".pasm") v.push_back(d + "/" + f);
    const std::string stubs = vrxtest::pel_support_dir() + "/stubs";
    for (const std::string& f : listdir(stubs)) v.push_back(stubs + "/" + f);
    return v;
}

// ---- the driver's call ----

TEST_F(PelTest, TheDriversCallAssemblesWithIncludesFromTheSecondFolder) {
    vrxtest::ProdHome home;
    const std::string bin = home.install_vrx_pel();
    // Folder a stays empty, so the include is found just if the search goes on from the first -I
    // to the second.
    ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("work").c_str(), 0755), 0);
    write_file("b/lib.pasm",
               ".func g() : integer\n    PUSH IMM integer 2\n    FRET STK 0\n.endfunc\n");
    write_file("work/B.qv", "; an attribute's code\n.include \"lib.pasm\"\n");
    // -I is given in both its forms, joined to the folder and as a word of its own. B.qv has no
    // .module line; -a is what makes it acceptable.
    const std::vector<std::string> argv = {
        bin,    "-a",  "-I" + path("a"), "-I" + path("b"), "-I", home.home() + "/include", "-o",
        "B.qo", "B.qv"};
    Child r = run(argv, path("work"), dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole folder is compared, so a temporary file left by the assembler would show up too.
    EXPECT_EQ(listdir(path("work")), (std::vector<std::string>{"B.qo", "B.qv"}));
    const std::string qo = slurp(path("work/B.qo"));
    // The library starts with this eight-byte mark, and the members follow it.
    EXPECT_EQ(qo.substr(0, 8), "!<oimg>\n");
    OLIB* lib = olib_open(m_, path("work/B.qo").c_str());
    ASSERT_NE(lib, nullptr);
    MFIL* s = nullptr;
    const char* name = olib_next(lib, &s);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "attr");
    OIMG* img = Oimg_read(m_, s, 1);
    ASSERT_NE(img, nullptr);
    // g is defined in the included file alone, so finding it shows that the include reached the
    // image.
    EXPECT_NE(fsym_find(img->dir[OSID_FSYM].seg, img->dir[OSID_STRINGS].seg, "g", 0), nullptr);
    EXPECT_EQ(olib_next(lib, &s), nullptr);

    // A syntax error: exit 1, the position, and nothing left behind.
    ASSERT_EQ(unlink(path("work/B.qo").c_str()), 0);
    write_file("work/B.qv",
               "; attribute source\n.func g() : integer\n    PUSH IMM integer 2 +\n.endfunc\n");
    r = run(argv, path("work"), dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("B.qv:3:24: error: "), std::string::npos) << r.err;
    EXPECT_EQ(listdir(path("work")), (std::vector<std::string>{"B.qv"}));
}

TEST_F(PelTest, UsageErrorsExitTwoAndHelpZero) {
    Child r = run({exe(), "--help"}, dir_, dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: vrx_pel"), std::string::npos);
    // Three ways to be wrong: no -o, -o without a value, and an unknown option although the rest
    // is complete.
    EXPECT_EQ(run({exe(), "x.pasm"}, dir_, dir_).status, 2);
    EXPECT_EQ(run({exe(), "-o"}, dir_, dir_).status, 2);
    EXPECT_EQ(run({exe(), "--bogus", "-o", "x", "y"}, dir_, dir_).status, 2);
}

// ---- golden ----

TEST_F(PelTest, GoldenListingGivesTheGoldenBytesAndDump) {
    // The listing must give the stored image byte for byte, and dumping the file just written must
    // give the stored text. A change of format thus needs both fixtures renewed.
    const std::string src = vrxtest::pel_fixture_dir() + "/golden_t.pasm";
    Child r = run({exe(), "-o", path("t.qo"), src}, dir_, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(path("t.qo")), golden());
    r = run({exe(), "--dump", path("t.qo")}, dir_, dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, slurp(vrxtest::pel_fixture_dir() + "/golden_t.dump"));
}

// ---- encodings ----

struct Enc {
    const char* body;  // instructions inside f, the one measured last
    uint32_t word;
    uint32_t operand;
};

TEST_F(PelTest, InstructionEncodings) {
    // The word's top byte is the opcode, the next a count or method code, and the following four
    // bits the operand kind: IMM 1, STK 2, FRM 3, REL 4. "SUB.1 STK 0" is 0F, 01, 2. For an IMM
    // the low bits give the type, so "integer" adds 1. The loop back to "back" starts at
    // instruction 3 and aims at 0, so its operand is -3, or 0xFFFFFFFD. 1.5 is stored as its float
    // bits.
    const Enc cases[] = {
        {"PUSH IMM integer 7", 0x01001001, 7},
        {"SUB.1 STK 0", 0x0F012000, 0},
        {"CV attr_value FRM -1", 0x2D243000, 0xFFFFFFFF},
        {"PARRAY push FRM 0", 0x240D3000, 0},
        {"STRING index FRM -2", 0x29063000, 0xFFFFFFFE},
        {"INIT FRM 0", 0x38213000, 0},
        {"IPUSH FRM+INX+NP 0", 0x02003C00, 0},
        {"PUSH FRM+OFF -1 mode=2", 0x01003202, 0xFFFFFFFF},
        {"back:\nPOP\nPOP\nPOP\nJUMP loop back", 0x30064000, 0xFFFFFFFD},
        {"FRET", 0x35000000, 0},
        {"FLOAT sqrt STK 0", 0x3A682000, 0},
        {"GENERIC STK 0", 0x3D8C2000, 0},
        {"PUSH IMM float 1.5", 0x0100100B, 0x3FC00000},
        {"PUSH IMM boolean true", 0x01001002, 1},
        {".inst 0x15000000 0x12345678", 0x15000000, 0x12345678},
    };
    for (const Enc& c : cases) {
        // f has two formals, so frame operands such as -1 and -2 lie within its frame.
        pelasm::Result r = text(".module m\n.func f(a: integer, b: string)\n" +
                                std::string(c.body) + "\n.endfunc\n");
        ASSERT_NE(r.image, nullptr) << c.body << "\n" << r.diagnostics;
        const OSEG* is = r.image->dir[OSID_INST].seg;
        // Takes the last record of the segment, so a case may put other instructions before the
        // one it measures.
        const INST* i = reinterpret_cast<const INST*>(is->data) + is->used - 1;
        EXPECT_EQ(i->word, c.word) << c.body;
        EXPECT_EQ(static_cast<uint32_t>(i->operand), c.operand) << c.body;
    }
}

TEST_F(PelTest, CcallMakesItsLinkAndExtSymbol) {
    pelasm::Result r = text(
        ".module m\n.func f()\nCCALL.2 SEG pellib:Pellib_scan_dir -> array(string)\n"
        "CCALL.2 SEG pellib:Pellib_scan_dir -> array(string)\nFRET\n.endfunc\n");
    ASSERT_NE(r.image, nullptr) << r.diagnostics;
    const INST* i = first_inst(r.image);
    EXPECT_EQ(i->word, 0x3602508Cu);
    // A reference keeps the segment number in its upper 16 bits and the index in the lower ones:
    // 0x000A0000 is record 0 of segment 10, the links.
    EXPECT_EQ(i->operand, 0x000A0000);
    EXPECT_EQ(first_inst(r.image, 1)->operand, 0x000A0000);  // one link per target
    const OSEG* links = r.image->dir[OSID_LINK].seg;
    ASSERT_EQ(links->used, 1);
    const LINK* l = reinterpret_cast<const LINK*>(links->data);
    EXPECT_EQ(link_get_linktype(l), LT_CFUNC);
    EXPECT_EQ(link_msym(l), 0x00010001);  // MSYM 0 is the module itself
    EXPECT_EQ(link_lsym(l), 0x00030001);  // after f, the module's own
    // The same link as raw words, to pin the fields that have no accessor above. Words 1 and 2 are
    // the two references just checked.
    const int32_t want[9] = {3, 0x00010001, 0x00030001, 0, 0, -1, -1, 0, 0};
    for (int w = 0; w < 9; ++w) EXPECT_EQ(l->words[w], want[w]) << w;
    const FSYM* ext = reinterpret_cast<const FSYM*>(r.image->dir[OSID_FSYM].seg->data) + 1;
    EXPECT_EQ(fsym_flags(ext), 0);
    EXPECT_STREQ(oseg_name(r.image->dir[OSID_STRINGS].seg, fsym_name(ext)), "Pellib_scan_dir");
    // The module itself and pellib: naming pellib in two calls adds it once.
    EXPECT_EQ(r.image->dir[OSID_MSYM].seg->used, 2);
}

// ---- layout ----

TEST_F(PelTest, StringPrototypesAndGlobalsCarrySinxToTheEmptyString) {
    pelasm::Result r = text(
        ".module m\n.global s : string\n.global k : string = \"hi\" const\n"
        ".global t : array(table(string,string))\n.func f(x: string)\nFRET\n.endfunc\n");
    ASSERT_NE(r.image, nullptr) << r.diagnostics;
    const OSEG* strs = r.image->dir[OSID_STRINGS].seg;
    const OSEG* dv = r.image->dir[OSID_DVAL].seg;
    const dval* cells = reinterpret_cast<const dval*>(dv->data);
    // A string cell holds a bare index into the strings segment, so it is turned into a full
    // reference before the name can be looked up.
    auto text_of = [&](const dval* c) {
        return std::string(
            oseg_name(strs, oseg_ref(OSID_STRINGS, static_cast<int32_t>(c->ptrval.word))));
    };
    const DSYM* s = dsym_find(r.image->dir[OSID_DSYM].seg, strs, "s");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dsym_flags(s), 0xE6);
    // For a global the symbol's location is a reference into the DVAL segment, and the index part
    // selects the cell.
    const dval* sc = cells + oseg_ref_index(dsym_loc(s));
    // There is no INIT bit, because s was given no value. SINX is still set, so the cell's word
    // must be a valid strings index, here that of the empty string.
    EXPECT_EQ(sc->header, (12u << 24) | dval::SINX);
    EXPECT_EQ(text_of(sc), "");
    const DSYM* k = dsym_find(r.image->dir[OSID_DSYM].seg, strs, "k");
    ASSERT_NE(k, nullptr);
    // Compared with s the constant has the 0x10 bit in place of 0x20; the other bits agree.
    EXPECT_EQ(dsym_flags(k), 0xD6);
    const dval* kc = cells + oseg_ref_index(dsym_loc(k));
    EXPECT_EQ(kc->header, (12u << 24) | dval::SINX | dval::INIT);
    EXPECT_EQ(text_of(kc), "hi");
    // The string type's prototype too.
    const TSPC* ts = reinterpret_cast<const TSPC*>(r.image->dir[OSID_TSPC].seg->data);
    EXPECT_STREQ(oseg_name(strs, tspc_name(ts)), "string");
    EXPECT_EQ(cells[oseg_ref_index(tspc_dvalinx(ts))].header, (12u << 24) | dval::SINX);
    // array -> table -> (string key, string value at index + 1)
    const DSYM* t = dsym_find(r.image->dir[OSID_DSYM].seg, strs, "t");
    ASSERT_NE(t, nullptr);
    const dval* arr = cells + oseg_ref_index(dsym_loc(t));
    EXPECT_EQ(dval_get_rawtype(arr), BT_ARRAY);
    // In an array or table prototype the word is an index into the same cell segment, so nested
    // types are followed step by step.
    const dval* tab = cells + arr->ptrval.word;
    EXPECT_EQ(dval_get_rawtype(tab), BT_TABLE);
    EXPECT_EQ(tab->header & dval::SINX, dval::SINX);
    EXPECT_EQ(dval_get_rawtype(cells + tab->ptrval.word), BT_STRING);
    EXPECT_EQ(dval_get_rawtype(cells + tab->ptrval.word + 1), BT_STRING);
    // Every cell is one the reader accepts.
    std::string b = member(r.image);
    // member() has just written this file, so the image goes through the real reader instead of
    // being judged in memory.
    OLIB* lib = olib_open(m_, path("m.qo").c_str());
    MFIL* st;
    ASSERT_NE(olib_next(lib, &st), nullptr);
    EXPECT_NE(Oimg_read(m_, st, 1), nullptr);
    olib_close(lib);
}

TEST_F(PelTest, OwnFunctionsPrecedeExtOnesAndEveryEntryIsFound) {
    pelasm::Result r = text(
        ".module m\n.func a()\nFCALL SEG other:a\nFRET\n.endfunc\n.func b() private\nPUSH SEG "
        "other:x\nFRET\n.endfunc\n.func c(n: integer, v: ref string)\n.local l : "
        "integer\nFRET\n.endfunc\n");
    ASSERT_NE(r.image, nullptr) << r.diagnostics;
    const OSEG* fs = r.image->dir[OSID_FSYM].seg;
    const OSEG* strs = r.image->dir[OSID_STRINGS].seg;
    // Three functions of the module and one external: other:a comes from the FCALL. other:x is
    // data and goes to the DSYM segment instead.
    ASSERT_EQ(fs->used, 4);
    const FSYM* f = reinterpret_cast<const FSYM*>(fs->data);
    EXPECT_EQ(fsym_flags(f + 0), 0xC6);
    // The private b differs from the exported a in having the 0x08 bit where a has 0x04.
    EXPECT_EQ(fsym_flags(f + 1), 0xCA);
    EXPECT_EQ(fsym_flags(f + 3), 0);
    EXPECT_EQ(fsym_find(fs, strs, "a", 1), f);  // the module's own, not the ext one
    // Runs over the module's own three functions. The fourth symbol has no code here, so there is
    // no entry to look it up by.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fsym_by_inst(fs, fsym_inst(f + i)), f + i);
    const OSEG* ds = r.image->dir[OSID_DSYM].seg;
    const DSYM* d = reinterpret_cast<const DSYM*>(ds->data);
    // The order is n, v and l of function c, then other:x, so externals follow the module's own
    // symbols here as well.
    ASSERT_EQ(ds->used, 4);
    EXPECT_EQ(dsym_flags(d + 0), 0x82);
    // Formals lie below the frame base: with two of them the first is at -2. Locals count up from
    // 0, as l shows.
    EXPECT_EQ(dsym_loc(d + 0), -2);
    // A formal passed by reference has 0x81 where the one passed by value has 0x82.
    EXPECT_EQ(dsym_flags(d + 1), 0x81);
    EXPECT_EQ(dsym_flags(d + 2), 0x62);
    EXPECT_EQ(dsym_loc(d + 2), 0);
    EXPECT_EQ(dsym_flags(d + 3), 0);  // the DATA link's target
}

// ---- round trips ----

TEST_F(PelTest, EveryExampleRoundTripsThroughTheDisassembler) {
    const std::vector<std::string> all = examples();
    // An empty or misplaced folder would make the loop pass without testing anything.
    ASSERT_GE(all.size(), 20u);
    for (const std::string& src : all) {
        pelasm::Result a = pelasm::assemble_file(m_, src, pelasm::Options());
        ASSERT_NE(a.image, nullptr) << src << "\n" << a.diagnostics;
        const std::string first = member(a.image);
        const std::string listing = pelasm::disassemble(a.image, false);
        // The disassembler marks its fallback with these words. The examples must be shown in the
        // readable declaration form throughout.
        EXPECT_EQ(listing.find(", record form"), std::string::npos) << src << "\n" << listing;
        pelasm::Result b = text(listing);
        ASSERT_NE(b.image, nullptr) << src << "\n" << b.diagnostics << listing;
        // a was read from its own file and b from text named x.pasm, so equal bytes also mean that
        // the source's name doesn't get into the image.
        EXPECT_EQ(member(b.image), first) << src;
        // Disassembling the second image must give the listing again, so the round trip is stable
        // as text too.
        EXPECT_EQ(pelasm::disassemble(b.image, false), listing) << src;
        // The record form gives the same bytes too.
        pelasm::Result c = text(pelasm::disassemble_records(a.image));
        ASSERT_NE(c.image, nullptr) << c.diagnostics;
        EXPECT_EQ(member(c.image), first) << src;
    }
}

TEST_F(PelTest, RecordFormRoundTripsTheGoldenImageAndTheFuzzSeeds) {
    std::vector<std::string> inputs = {golden()};
    const std::string dir = std::string(VRX_SOURCE_DIR) + "/fuzz/corpus/objimage";
    for (const std::string& f : listdir(dir)) inputs.push_back(slurp(dir + "/" + f));
    int accepted = 0;
    for (const std::string& in : inputs) {
        // The input becomes a file in memory under this name, which olib_open then opens as it
        // would a file on disk.
        ASSERT_EQ(mfil_put_bulk("$_754_$in", in.data(), static_cast<int32_t>(in.size())), 1);
        OLIB* lib = olib_open(m_, "$_754_$in");
        // Fuzz seeds may be broken on purpose. One that the library or the image reader refuses is
        // passed over, and the count at the end proves that enough came through.
        if (!lib) continue;
        MFIL* s;
        while (olib_next(lib, &s)) {
            OIMG* img = Oimg_read(m_, s, 1);
            if (!img) continue;
            ++accepted;
            std::vector<unsigned char> want, got;
            // The encoding of the image as read serves as the reference, not the input's own
            // bytes, so the two sides are written by the same encoder.
            ASSERT_TRUE(oimg_encode(img, &want));
            pelasm::Result r = text(pelasm::disassemble(img, true));
            ASSERT_NE(r.image, nullptr) << r.diagnostics;
            ASSERT_TRUE(oimg_encode(r.image, &got));
            EXPECT_EQ(got, want);
        }
        emi_reset_for_tests();
    }
    EXPECT_GE(accepted, 3);
}

// Images a compiler may write that the declaration form cannot show: the
// disassembler reads only inside the image and falls back to the record
// form, which still reassembles to the same bytes.
TEST_F(PelTest, SymbolsWithoutCodeHereDisassembleInTheRecordForm) {
    // One change made to a function symbol after assembly, directly in the image, so the assembler
    // has no chance to refuse it.
    struct Craft {
        const char* what;
        int sym;        // FSYM record to change
        int32_t flags;  // -1: leave
        int32_t inst;   // the new instruction reference
    };
    // Symbols: a (own), b (own), then the ext symbol of other:a.
    const Craft cases[] = {
        {"external function symbol", 2, 0x06, -1},
        {"entry past the instruction count", 1, -1, oseg_ref(OSID_INST, 500)},
        {"own symbol without code", 1, -1, -1},
        {"own symbol naming another segment", 1, -1, oseg_ref(OSID_DVAL, 0)},
    };
    for (const Craft& c : cases) {
        SCOPED_TRACE(c.what);
        // Two functions of two instructions give four in the image, so a reference to instruction
        // 500 lies well past the end.
        pelasm::Result r = text(
            ".module m\n.func a()\nFCALL SEG other:a\nFRET\n.endfunc\n"
            ".func b()\nPUSH IMM integer 1\nFRET STK 0\n.endfunc\n");
        ASSERT_NE(r.image, nullptr) << r.diagnostics;
        OSEG* fs = r.image->dir[OSID_FSYM].seg;
        // The cases select symbols by number, which is right just as long as there are these three
        // in this order.
        ASSERT_EQ(fs->used, 3);
        FSYM* f = reinterpret_cast<FSYM*>(fs->data) + c.sym;
        if (c.flags >= 0) fsym_set_flags(f, c.flags);
        fsym_set_inst(f, c.inst);
        // Taken after the change, so the reassembled listing must bring back the altered symbol,
        // not the original one.
        const std::string bytes = member(r.image);
        const std::string listing = pelasm::disassemble(r.image, false);
        EXPECT_NE(listing.find(", record form"), std::string::npos) << listing;
        pelasm::Result back = text(listing);
        ASSERT_NE(back.image, nullptr) << back.diagnostics;
        EXPECT_EQ(member(back.image), bytes);
        // The program on the same bytes: no signal, the record form.
        write_file("crafted.qo", bytes);
        const Child ch = run({exe(), "--disassemble", path("crafted.qo")}, dir_, dir_);
        // Both ordinary exits are accepted. What this rules out is -1, which run() gives when a
        // signal ended the program, and 127 for one that didn't start.
        EXPECT_TRUE(ch.status == 0 || ch.status == 1) << ch.status << ch.err;
        EXPECT_NE(ch.out.find(", record form"), std::string::npos) << ch.out << ch.err;
    }
}

// ---- refusals ----

struct Bad {
    const char* body;  // inside ".module m" and function f unless it names its own
    int line;
    int col;
    const char* text;
};

TEST_F(PelTest, BadListingsAreRefusedAtTheirPosition) {
    const Bad cases[] = {
        {"PAT STK 0", 3, 1, "cannot run in the engine"},
        {"COLL STK 0", 3, 1, "cannot run in the engine"},
        {"CONN STK 0", 3, 1, "cannot run in the engine"},
        {"PROC STK 0", 3, 1, "cannot run in the engine"},
        {"PROD STK 0", 3, 1, "cannot run in the engine"},
        {"FROB STK 0", 3, 1, "unknown opcode 'FROB'"},
        {"x:\nJUMP always STK 0", 4, 13, "JUMP needs a REL operand"},
        {"CCALL.1 STK 0", 3, 1, "CCALL needs a SEG operand"},
        {"RFCALL.1 FRM 0", 3, 1, "RFCALL needs a SEG operand"},
        {"FPUSH STK 0", 3, 1, "FPUSH needs a SEG operand"},
        {"LPUSH IMM integer 1", 3, 1, "LPUSH needs a SEG operand"},
        {"FLOAT init STK 0", 3, 7, "no method 'init' for FLOAT"},
        {"STRING to_ascii STK 0", 3, 8, "no method 'to_ascii' for STRING"},
        {"BINARY sqrt STK 0", 3, 8, "no method 'sqrt' for BINARY"},
        {"CV push STK 0", 3, 4, "no method 'push' for CV"},
        {"MKCOMP 9999", 3, 8, "MKCOMP of 9999 cells"},
        {"PUSH IMM string 1", 3, 10, "IMM cannot carry a string"},
        {"PUSH IMM array(integer) 1", 3, 10, "IMM cannot carry a array(integer)"},
        {"PUSH IMM table(string,string) 1", 3, 10, "IMM cannot carry a table"},
        {"PUSH IMM binary 1", 3, 10, "IMM cannot carry a binary"},
        {"PUSH IMM *composite* 1", 3, 10, "unexpected character"},
        {"PUSH SEG \"a\\0b\"", 3, 10, "may not hold a NUL"},
        {"FCALL.256 REL f", 3, 7, "above 255"},
        {"JUMP always nowhere", 3, 13, "undefined label 'nowhere'"},
        {"x:\nx:", 4, 1, "duplicate label 'x'"},
        {"FCALL SEG nothing", 3, 7, "undefined name 'nothing'"},
        {"PUSH FRM nothing", 3, 10, "undefined name 'nothing'"},
        {".endfunc\n.func f()", 4, 7, "duplicate name 'f'"},
        {".endfunc\n.module n", 4, 1, "duplicate module"},
        {"PUSH STK 0 +", 3, 12, "unexpected '+'"},
        {"CV STK 0", 3, 4, "expected a method name"},
        {"INIT.1 STK 0", 3, 1, "holds its method code"},
        {"PUSH IMM integer 4294967296", 3, 18, "out of range"},
    };
    for (const Bad& c : cases) {
        pelasm::Result r = text(".module m\n.func f()\n" + std::string(c.body) + "\n.endfunc\n");
        EXPECT_EQ(r.image, nullptr) << c.body;
        const std::string want =
            "x.pasm:" + std::to_string(c.line) + ":" + std::to_string(c.col) + ": error: ";
        // Searched for, not compared as a whole, because one mistake may bring further messages: a
        // body that closes f itself leaves the appended .endfunc without a function.
        EXPECT_NE(r.diagnostics.find(want), std::string::npos) << c.body << "\n" << r.diagnostics;
        EXPECT_NE(r.diagnostics.find(c.text), std::string::npos) << c.body << "\n" << r.diagnostics;
    }
}

// The listing ends inside a function: the error stands at its .func line,
// in the file that holds it.
TEST_F(PelTest, AMissingEndfuncIsReportedAtItsFunc) {
    write_file("inc.pasm", "; helpers\n.func h()\n    FRET\n");
    const struct {
        const char* listing;
        const char* want;
    } cases[] = {
        {".module m\n.func f()\nPOP\n", "x.pasm:2:1: error: missing .endfunc of function f"},
        {".module m\n.func a()\nFRET\n.endfunc\n\n  .func b()\nFRET\n",
         "x.pasm:6:3: error: missing .endfunc of function b"},
        {".module m\n.include \"inc.pasm\"\n",
         "inc.pasm:2:1: error: missing .endfunc of function h"},
    };
    for (const auto& c : cases) {
        pelasm::Options o;
        // The listing is passed as text and doesn't lie in the test's folder, so the place of
        // inc.pasm has to be given.
        o.include_dirs.push_back(dir_);
        pelasm::Result r = pelasm::assemble_text(m_, c.listing, "x.pasm", o);
        EXPECT_EQ(r.image, nullptr) << c.listing;
        EXPECT_NE(r.diagnostics.find(c.want), std::string::npos) << c.listing << r.diagnostics;
    }
}

TEST_F(PelTest, ASegmentBeyond65534ElementsIsRefused) {
    std::string body = ".module m\n.func f()\n";
    for (int i = 0; i < 65540; ++i) body += "POP\n";
    body += ".endfunc\n";
    pelasm::Result r = text(body);
    EXPECT_EQ(r.image, nullptr);
    EXPECT_NE(r.diagnostics.find("x.pasm:65537:1: error: segment beyond 65534 elements"),
              std::string::npos)
        << r.diagnostics.substr(0, 300);
}

TEST_F(PelTest, ModuleIsNeededUnlessDashA) {
    // The same listing twice, so that the attr option alone decides. With it the module gets the
    // name attr.
    EXPECT_EQ(text(".func f()\nFRET\n.endfunc\n").image, nullptr);
    pelasm::Result r = text(".func f()\nFRET\n.endfunc\n", true);
    ASSERT_NE(r.image, nullptr) << r.diagnostics;
    EXPECT_STREQ(oimg_name(r.image), "attr");
}

TEST_F(PelTest, AtMostTwentyErrorsAreReported) {
    std::string body = ".module m\n.func f()\n";
    // Thirty lines that are each an error of their own, ten more than may be reported.
    for (int i = 0; i < 30; ++i) body += "FROB\n";
    pelasm::Result r = text(body + ".endfunc\n");
    int n = 0;
    // Steps one character past each match before searching on. The mark occurs once per message,
    // so this counts messages.
    for (size_t p = 0; (p = r.diagnostics.find(": error: ", p)) != std::string::npos; ++p) ++n;
    EXPECT_EQ(n, 20);
}

TEST_F(PelTest, IncludeCycleAndMissingIncludeAreRefused) {
    write_file("a.pasm", ".module m\n.include \"b.pasm\"\n");
    write_file("b.pasm", "; b\n.include \"a.pasm\"\n");
    // No include folder is given: b.pasm is found because the including file's own folder is
    // searched too.
    pelasm::Result r = pelasm::assemble_file(m_, path("a.pasm"), pelasm::Options());
    EXPECT_EQ(r.image, nullptr);
    // The message stands where the circle closes, at the quoted name in column 10 of b.pasm's
    // second line, and names the place that included b.pasm.
    EXPECT_NE(r.diagnostics.find("in file included from " + path("a.pasm") + ":2\n" +
                                 path("b.pasm") + ":2:10: error: include cycle"),
              std::string::npos)
        << r.diagnostics;
    write_file("c.pasm", ".module m\n.include \"none.pasm\"\n");
    pelasm::Options o;
    // A folder that doesn't exist is no error in itself. It is searched in its turn and listed
    // after the including file's own folder.
    o.include_dirs = {path("no such folder")};
    r = pelasm::assemble_file(m_, path("c.pasm"), o);
    EXPECT_EQ(r.image, nullptr);
    EXPECT_NE(
        r.diagnostics.find("c.pasm:2:10: error: include file \"none.pasm\" not found (searched " +
                           dir_ + ", " + path("no such folder") + ")"),
        std::string::npos)
        << r.diagnostics;
}

// ---- archives ----

TEST_F(PelTest, ArchiveKeepsArgumentOrderAndRefusesADuplicateModule) {
    write_file("one.pasm", ".module one\n.func f()\nFRET\n.endfunc\n");
    write_file("two.pasm", ".module two\n.func f()\nFRET\n.endfunc\n");
    // Another file name but the same module name as one.pasm: the archive tells members apart by
    // module.
    write_file("again.pasm", ".module one\n");
    // Given in an order that isn't alphabetical, so a sorted archive would be noticed.
    Child r = run({exe(), "--archive", "-o", "lib.a", "two.pasm", "one.pasm"}, dir_, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    OLIB* lib = olib_open(m_, path("lib.a").c_str());
    ASSERT_NE(lib, nullptr);
    MFIL* s;
    std::vector<std::string> names;
    while (const char* n = olib_next(lib, &s)) {
        names.push_back(n);
        EXPECT_NE(Oimg_read(m_, s, 1), nullptr);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"two", "one"}));
    r = run({exe(), "--disassemble", "lib.a"}, dir_, dir_);
    EXPECT_EQ(r.status, 0);
    // Members are numbered from 0, so one, given second, is member 1.
    EXPECT_NE(r.out.find("; member 1: one\n; module one\n.module one\n"), std::string::npos)
        << r.out;

    r = run({exe(), "--archive", "-o", "dup.a", "one.pasm", "again.pasm"}, dir_, dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("module one is already in the archive"), std::string::npos) << r.err;
    struct stat st;
    // The refused archive must not exist at all, not even with the first module in it.
    EXPECT_NE(stat(path("dup.a").c_str(), &st), 0);
}

// ---- the examples ----

TEST_F(PelTest, EveryCallLineNamesAnExportedFunctionWithThatManyFormals) {
    // Counts the call lines over all examples, so that the check at the end fails if the marker or
    // the folders change and nothing is found any more.
    int lines = 0;
    for (const std::string& src : examples()) {
        pelasm::Result r = pelasm::assemble_file(m_, src, pelasm::Options());
        ASSERT_NE(r.image, nullptr) << src << r.diagnostics;
        std::istringstream in(slurp(src));
        std::string l;
        while (std::getline(in, l)) {
            // Such a line reads ";! call name(arguments)", followed by " -> " or " fails ". The
            // marker is eight characters long, so the name starts at index 8.
            if (l.rfind(";! call ", 0) != 0) continue;
            ++lines;
            const size_t open = l.find('('), close = l.find(')');
            ASSERT_NE(close, std::string::npos) << l;
            const std::string fn = l.substr(8, open - 8);
            const std::string args = l.substr(open + 1, close - open - 1);
            // Commas plus one, or 0 for empty brackets: "(1,2)" gives 2. The examples therefore
            // must not use a comma or a closing bracket inside an argument.
            const int argc =
                args.empty() ? 0 : 1 + static_cast<int>(std::count(args.begin(), args.end(), ','));
            const std::string rest = l.substr(close + 1);
            EXPECT_TRUE(rest.rfind(" -> ", 0) == 0 || rest.rfind(" fails ", 0) == 0) << l;
            const FSYM* f = fsym_find(r.image->dir[OSID_FSYM].seg, r.image->dir[OSID_STRINGS].seg,
                                      fn.c_str(), 0);
            ASSERT_NE(f, nullptr) << src << ": " << l;
            int formals = 0;
            // fsym_flst refers to the start of the function's list of formals in this segment. The
            // list has no stored length; -1 ends it, so the entries before that are counted.
            const OSEG* il = r.image->dir[OSID_ILST].seg;
            for (int32_t i = oseg_ref_index(fsym_flst(f));
                 reinterpret_cast<const int32_t*>(il->data)[i] != -1; ++i)
                ++formals;
            EXPECT_EQ(formals, argc) << src << ": " << l;
        }
    }
    EXPECT_GE(lines, 60);
}

TEST_F(PelTest, FixtureFunctionWritesAMemoryFile) {
    std::string diags;
    // The name is one of a file in memory, opened again below. The listing has no .module, which
    // the last argument permits, and the member is therefore called attr.
    ASSERT_TRUE(
        vrxtest::pel_assemble_text(".func f()\nFRET\n.endfunc\n", "$_754_$asm", &diags, true))
        << diags;
    OLIB* lib = olib_open(m_, "$_754_$asm");
    ASSERT_NE(lib, nullptr);
    MFIL* s;
    EXPECT_STREQ(olib_next(lib, &s), "attr");
    olib_close(lib);
    // A failure is reported by the return value, with the assembler's messages in diags.
    EXPECT_FALSE(vrxtest::pel_assemble_text("FROB\n", "$_754_$bad", &diags));
    EXPECT_NE(diags.find("error"), std::string::npos);
    EXPECT_TRUE(
        vrxtest::pel_assemble_file(vrxtest::pel_fixture_dir() + "/golden_t.pasm", "$_754_$g"));
}

}  // namespace
