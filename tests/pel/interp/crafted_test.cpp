// Crafted object code: one row per check the engine makes before it would
// read outside a segment or a stack, or reach an assertion of the value
// library. Each row gives its message and reason, and the engine goes on:
// a good call right after still runs.
#include "interp_helpers.h"
#include "pel/ccall/ccall.h"

namespace {

using interptest::InterpTest;

// One row becomes one test. CraftedTest pastes the body into function f of a module c that also
// holds g and ok, so a row may call g, as the FCALL.3 row does, and ok stays free of the row's
// damage.
struct Crafted {
    // Also the source of the test's name: each character that is not a letter or digit becomes an
    // underscore, so "+OFF on an integer" turns into "_OFF_on_an_integer". Two rows must still
    // differ after that, since googletest refuses duplicate names in one suite.
    const char* what;
    // The last line must end with a newline, because .endfunc is appended directly after it. A
    // body may leave out its FRET: f is written last in the module, so control then runs past the
    // final instruction, which is what the second row wants.
    const char* body;    // the body of f() : integer
    int32_t msg;         // the message on top
    // Matched by a plain, case-sensitive search in the top message, so it needs to be just enough
    // text to tell this check from the others that share the same message number.
    const char* reason;  // part of its text
};

// Locals a (array of string), t (table), n; then a composite {pointer to
// a[0], 6}
// and on top a pointer to its first member.
#define kPtrToPtr                                                                      \
    "    .local a : array(string)\n    .local t : table(string,integer)\n"             \
    "    .local n : integer\n"                                                         \
    "    FPUSH SEG proto(array(string))\n    FPUSH SEG proto(table(string,integer))\n" \
    "    PUSH IMM integer 0\n"                                                         \
    "    PUSH SEG \"s\"\n    PARRAY push FRM a\n"                                      \
    "    PUSH IMM integer 1\n    PUSH SEG \"k\"\n    PASSIGN FRM+INX t\n"              \
    "    SPUSH 2\n    PUSH IMM integer 0\n    IPUSH FRM+INX a\n"                       \
    "    PUSH IMM integer 6\n    MKCOMP 3\n    APUSH STK+OFF 0 mode=1\n"

// In the .inst rows the top byte of the first word is the opcode: 0x42 is 66, one above the
// highest opcode. For an IMM operand the low byte is the kind, so 0x0100100C asks for kind 12 and
// 0x01001014 for kind 20. A segment reference has the segment in its high half and the index in
// its low half: 0x00080063 is entry 99 of segment 8. In "call through a data link" the PUSH after
// the FRET never runs; it is there so that link 0 exists and is a data link.
const Crafted kRows[] = {
    {"opcode above 65", "    .inst 0x42000000 0\n", 4312, "not an opcode"},
    {"pc past the last instruction", "    PUSH IMM integer 1\n", 4312,
     "instruction outside the code segment"},
    {"jump out of the code", "    .inst 0x30004000 100\n    FRET IMM integer 0\n", 4312,
     "instruction outside the code segment"},
    {"call out of the code", "    .inst 0x31004000 100\n    FRET IMM integer 0\n", 4312, "outside"},
    {"IMM of kind 0", "    .inst 0x01001000 0\n    FRET STK 0\n", 4312, "immediate of that kind"},
    {"IMM of kind 12", "    .inst 0x0100100C 0\n    FRET STK 0\n", 4312, "immediate of that kind"},
    {"IMM of kind 16", "    .inst 0x01001010 0\n    FRET STK 0\n", 4312, "immediate of that kind"},
    {"IMM above 19", "    .inst 0x01001014 0\n    FRET STK 0\n", 4312, "immediate of that kind"},
    {"IMM of kind 13", "    .inst 0x0100100D 0\n    FRET STK 0\n", 4312, "immediate of that kind"},
    {"IMM of kind 14", "    .inst 0x0100100E 0\n    FRET STK 0\n", 4312, "immediate of that kind"},
    {"IMM of kind 18", "    .inst 0x01001012 0\n    FRET STK 0\n", 4312, "immediate of that kind"},
    {"IMM of kind 19", "    .inst 0x01001013 0\n    FRET STK 0\n", 4312, "immediate of that kind"},
    {"MKCOMP below the frame", "    PUSH IMM integer 1\n    MKCOMP 3\n    FRET IMM integer 0\n",
     4312, "too few cells"},
    {"negative LPUSH", "    PUSH IMM integer -1\n    LPUSH SEG \"x\"\n    FRET IMM integer 0\n",
     4312, "count outside its range"},
    {"LPUSH count below the frame", "    LPUSH SEG \"x\"\n    FRET IMM integer 0\n", 4312,
     "too few cells"},
    {"loop test over strings",
     "    PUSH SEG \"a\"\n    PUSH SEG \"b\"\n    PUSH SEG \"c\"\n    JUMP loop l\nl:\n"
     "    FRET IMM integer 0\n",
     4312, "operand of the wrong kind"},
    {"TCAST to a string constant",
     "    PUSH IMM integer 1\n    .inst 0x3F005000 0x00060000\n    FRET STK 0\n", 4312,
     "segment reference outside its segment"},
    {"STK beyond the depth", "    FRET STK 5\n", 4312, "stack operand beyond the depth"},
    {"FRM past the cells", "    FRET FRM 3\n", 4312, "frame operand outside the frame"},
    {"FRM before the arguments", "    FRET FRM -1\n", 4312, "frame operand outside the frame"},
    {"POP below the frame", "    POP 2\n    FRET IMM integer 0\n", 4312, "too few cells"},
    {"call arguments below the frame", "    FCALL.3 REL g\n    FRET STK 0\n", 4312,
     "too few cells"},
    {"MKCOMP 0", "    MKCOMP 0\n    FRET IMM integer 0\n", 4312, "count outside its range"},
    {"MKCOMP 999", "    MKCOMP 999\n    FRET IMM integer 0\n", 4312, "count outside its range"},
    {"negative SPUSH", "    SPUSH -1\n    FRET IMM integer 0\n", 4312, "count outside its range"},
    {"SEG into the code segment", "    .inst 0x01005000 0x00090000\n    FRET STK 0\n", 4312,
     "segment reference outside its segment"},
    {"DVAL index past the count", "    .inst 0x01005000 0x00080063\n    FRET STK 0\n", 4312,
     "segment reference outside its segment"},
    {"call into the data segment", "    .inst 0x31005000 0x00080000\n    FRET STK 0\n", 4312,
     "segment reference outside its segment"},
    {"link index past the count", "    .inst 0x31005000 0x000A0063\n    FRET STK 0\n", 4312,
     "segment reference outside its segment"},
    {"call through a data link",
     "    .inst 0x31005000 0x000A0000\n    FRET STK 0\n    PUSH SEG other:x\n", 4312,
     "link of the wrong kind"},
    {"+OFF on an integer", "    PUSH IMM integer 1\n    PUSH STK+OFF 0 mode=1\n    FRET STK 0\n",
     4312, "member offset outside a composite"},
    {"+OFF past the body",
     "    SPUSH 2\n    PUSH IMM integer 5\n    PUSH IMM integer 6\n    MKCOMP 3\n"
     "    PUSH STK+OFF 0 mode=5\n"
     "    FRET STK 0\n",
     4312, "member offset outside a composite"},
    {"+INX on an integer",
     "    PUSH IMM integer 1\n    PUSH IMM integer 0\n    PUSH STK+INX 1\n    FRET STK 0\n", 4312,
     "index on a value that has no elements"},
    {"+INX with a string index",
     "    .local a : array(integer)\n    FPUSH SEG proto(array(integer))\n"
     "    PUSH SEG \"x\"\n    PUSH FRM+INX a\n    FRET STK 0\n",
     4312, "index that is not an integer"},
    {"string plus integer", "    PUSH SEG \"s\"\n    ADD IMM integer 1\n    FRET STK 0\n", 4312,
     "operand of the wrong kind"},
    {"MOD of floats", "    PUSH IMM float 1.5\n    MOD IMM float 2.0\n    FRET IMM integer 0\n",
     4312, "operand of the wrong kind"},
    {"string below integer", "    PUSH SEG \"s\"\n    LESS IMM integer 1\n    FRET IMM integer 0\n",
     4312, "operand of the wrong kind"},
    {"NOT of an integer", "    NOT IMM integer 1\n    FRET IMM integer 0\n", 4312,
     "operand of the wrong kind"},
    {"JUMP test on an integer",
     "    PUSH IMM integer 1\n    JUMP false l\nl:\n    FRET IMM integer 0\n", 4312,
     "operand of the wrong kind"},
    {"JUMP condition 8",
     "    PUSH IMM boolean true\n    .inst 0x30084000 1\n    FRET IMM integer 0\n", 4312,
     "jump condition"},
    {"CAST to a string constant",
     "    PUSH IMM integer 1\n    .inst 0x2F005000 0x00060000\n    FRET STK 0\n", 4312,
     "segment reference outside its segment"},
    {"CCALL on the stack", "    .inst 0x36002000 0\n    FRET IMM integer 0\n", 4312,
     "address mode not accepted"},
    {"STRING code of no method", "    PUSH SEG \"s\"\n    .inst 0x29FE2000 0\n    FRET STK 0\n",
     4312, "sub-operation"},
    {"assignment to a temporary",
     "    PUSH IMM integer 1\n    PUSH IMM integer 2\n    ASSIGN STK 0\n    FRET STK 0\n", 4312,
     "write to a temporary"},
    {"integer key of a new string-keyed entry",
     "    .local t : table(string,integer)\n    FPUSH SEG proto(table(string,integer))\n"
     "    PUSH IMM integer 1\n    PUSH IMM integer 7\n    PASSIGN FRM+INX t\n"
     "    FRET IMM integer 0\n",
     4312, "operand of the wrong kind"},
    // A composite whose member is an element pointer, and a pointer to
    // that member: following it once still gives a pointer.
    {"pointer to a pointer followed", kPtrToPtr "    PUSH STK+IND 0\n    FRET STK 0\n", 4312,
     "pointer to a pointer"},
    {"pointer to a pointer as a table key", kPtrToPtr "    PUSH FRM+INX t\n    FRET STK 0\n", 4312,
     "pointer to a pointer"},
    {"pointer to a pointer as a method argument",
     kPtrToPtr "    PARRAY push FRM a\n    FRET IMM integer 0\n", 4312, "pointer to a pointer"},
    {"pointer to a pointer assigned", kPtrToPtr "    PASSIGN FRM n\n    FRET IMM integer 0\n", 4312,
     "pointer to a pointer"},
    {"PAT", "    .inst 0x15000000 0\n    FRET IMM integer 0\n", 4313, "PAT"},
    {"COLL", "    .inst 0x2B000000 0\n    FRET IMM integer 0\n", 4313, "COLL"},
    {"CONN", "    .inst 0x2C000000 0\n    FRET IMM integer 0\n", 4313, "CONN"},
    {"PROC", "    .inst 0x2E000000 0\n    FRET IMM integer 0\n", 4313, "PROC"},
    {"PROD", "    .inst 0x3C000000 0\n    FRET IMM integer 0\n", 4313, "PROD"},
};

// Googletest builds a new fixture object for each row, so a row's damage is followed only by its
// own call of ok and not by another row.
class CraftedTest : public InterpTest, public ::testing::WithParamInterface<Crafted> {};

// Runs f, which must fail with the row's message on top, then calls ok in the same module without
// loading anything again. The second call is what shows that the failed run left the engine's
// stack and state usable.
TEST_P(CraftedTest, GivesItsMessageAndTheEngineGoesOn) {
    const Crafted& c = GetParam();
    // The order of the functions matters: g and ok are complete before f opens, and f comes last
    // so that nothing follows a body that runs off its end.
    load_text("c", std::string(".module c\n.func g(a: integer) : integer\n    FRET FRM a\n"
                               ".endfunc\n.func ok() : integer\n    FRET IMM integer 5\n"
                               ".endfunc\n.func f() : integer\n") +
                       c.body + ".endfunc\n");
    // This and the two checks after it are EXPECT, not ASSERT, so a row with a wrong message still
    // goes on to try the good call.
    EXPECT_FALSE(call("c", "f"));
    EXPECT_EQ(top_error(), c.msg) << emi_gettop(0);
    EXPECT_NE(std::string(emi_gettop(0)).find(c.reason), std::string::npos) << emi_gettop(0);
    // The messages of the failed run are dropped first, so that the text printed if ok fails does
    // not come from f.
    emi_clear(0);
    // ASSERT, because the value compared next means nothing unless this call has stored a result.
    ASSERT_TRUE(call("c", "ok")) << emi_gettop(0);
    EXPECT_EQ(res_.ptrval.ival, 5);
}

// The lambda names each test after its row, so that a failure shows the row's wording instead of
// an index. Googletest accepts only letters, digits and underscores here.
INSTANTIATE_TEST_SUITE_P(Checks, CraftedTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Crafted>& p) {
                             // The cast to unsigned char matters where char is signed: isalnum is
                             // undefined for negative values other than EOF.
                             std::string n;
                             for (const char* s = p.param.what; *s; ++s)
                                 n += std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
                             return n;
                         });

}  // namespace

namespace {

using interptest::InterpTest;

// Record-level faults: a module r written in the record form, f calling
// other:g through a FUNC link, with one word of one record changed.
const char* kRecordModule =
    ".module r\n"
    ".segment MSYM\n"
    "    .rec 0x00060000 0x00070000 0x00070000 0x00070000 0x00070000\n"
    "    .rec 0x0006000C 0x00070000 0x00070000 0x00070000 0x00070000\n"
    ".segment DSYM\n"
    ".segment FSYM\n"
    "    .rec 0x000000C6 0x00060002 0x00050000 @FINST 0x00070000 0x00070000\n"
    "    .rec 0x00000000 0x00060012 0xFFFFFFFF 0xFFFFFFFF 0x00070000 0x00070000\n"
    ".segment TSYM\n"
    ".segment TSPC\n"
    "    .rec 0x00000001 0x00060004 0x00070000 0x00080000\n"
    ".segment strings\n"
    "    .bytes \"r\\0\"\n    .bytes \"f\\0\"\n    .bytes \"integer\\0\"\n"
    "    .bytes \"other\\0\"\n    .bytes \"g\\0\"\n    .bytes \"r.pasm\\0\"\n"
    ".segment ILST\n    .rec 0xFFFFFFFF\n"
    ".segment DVAL\n@DVAL"
    ".segment INST\n@INST"
    ".segment LINK\n"
    "    .rec @LTYPE @LMOD @LFUNC 0x00000000 0x00000000 0xFFFFFFFF 0xFFFFFFFF 0x00000000 "
    "0x00000000\n"
    ".segment SREF\n"
    "    .rec 0x00060014 0x00000003 0x00000000\n"
    "    .rec 0x00060014 0x00000004 0x00000001\n";

// The first four strings after the name replace placeholders in kRecordModule, and inst and dval
// can replace the whole contents of two segments. The fields are text, not numbers, because they
// are pasted into assembler source before it is read.
struct RecordFault {
    const char* what;
    // finst is the code entry in f's function record, and the other three are the first words of
    // link record 0. In a reference the high half selects the segment and the low half the record:
    // 0x00010001 is the second MSYM record, whose name at string offset 0x0C is "other", and
    // 0x00030001 is the second FSYM record, whose name at offset 0x12 is "g".
    const char *finst, *ltype, *lmod, *lfunc;
    int32_t msg;                 // 0: the call runs and gives 3
    const char* reason;          // part of the message text
    // Like dval below, this is pasted between segment headings, so it has to be whole .rec lines
    // that each end with a newline.
    const char* inst = nullptr;  // the code segment's records, when not f's call
    const char* dval = nullptr;  // the data segment's records
};

// The first row is the control: with no fault the module must run and give 3, which shows that the
// template itself is valid and that another row fails because of what it changes. For example,
// 0x00010009 asks for record 9 of an MSYM segment that holds two, and 0x00090063 puts f's entry at
// instruction 99 of a code segment of two. Rows with their own inst keep the four good words and
// move the fault into the code and data.
const RecordFault kRecordRows[] = {
    {"as written", "0x00090000", "0x00000002", "0x00010001", "0x00030001", 0, ""},
    {"link module symbol past the records", "0x00090000", "0x00000002", "0x00010009", "0x00030001",
     4312, "symbol naming no record"},
    {"link function symbol past the records", "0x00090000", "0x00000002", "0x00010001",
     "0x00030009", 4312, "symbol naming no record"},
    {"link module symbol in another segment", "0x00090000", "0x00000002", "0x00060001",
     "0x00030001", 4312, "symbol naming no record"},
    {"function entry past the code", "0x00090063", "0x00000002", "0x00010001", "0x00030001", 4312,
     "outside"},
    // An entry outside the code names a function imported from elsewhere.
    {"function entry in the data segment", "0x00080000", "0x00000002", "0x00010001", "0x00030001",
     4305, "(f)"},
    {"link of an unknown kind", "0x00090000", "0x00000009", "0x00010001", "0x00030001", 4312,
     "link of the wrong kind"},
    // A data cell of kind 0, then an array whose element prototype has it:
    // the data segment is refused when it is read.
    {"text of a cell of kind 0", "0x00090000", "0x00000002", "0x00010001", "0x00030001", 1405,
     "Incorrect file format", "    .rec 0x39215000 0x00080000\n    .rec 0x35001001 0x00000000\n",
     "    .rec 0x00010000 0x7FFFFFFF 0x00000000\n"},
    {"push onto an array of kind 0", "0x00090000", "0x00000002", "0x00010001", "0x00030001", 1405,
     "Incorrect file format",
     "    .rec 0x03005000 0x00080000\n    .rec 0x01001001 0x00000001\n"
     "    .rec 0x240D2000 0x00000001\n    .rec 0x35001001 0x00000000\n",
     "    .rec 0x0D080000 0x7FFFFFFF 0x00000001\n    .rec 0x00000000 0x7FFFFFFF 0x00000000\n"},
    // A generic integer cast to a composite type held in the data: the
    // cast refuses the contained kind.
    {"generic integer cast to a composite", "0x00090000", "0x00000002", "0x00010001", "0x00030001",
     5001, "incompatible type",
     "    .rec 0x0100100F 0x00000005\n    .rec 0x2F005000 0x00080000\n"
     "    .rec 0x35001001 0x00000000\n",
     "    .rec 0x10050000 0x7FFFFFFF 0x00000001\n    .rec 0x01010000 0x7FFFFFFF 0x00000002\n"
     "    .rec 0x01010000 0x7FFFFFFF 0x00000000\n"},
    // An uninitialised composite from the data assigned over a built one.
    {"uninitialised composite assigned", "0x00090000", "0x00000002", "0x00010001", "0x00030001",
     4309, "type mismatch",
     "    .rec 0x06000000 0x00000002\n    .rec 0x01001001 0x00000005\n"
     "    .rec 0x07000000 0x00000002\n    .rec 0x03005000 0x00080000\n"
     "    .rec 0x23003000 0x00000000\n    .rec 0x35001001 0x00000000\n",
     "    .rec 0x10000000 0x7FFFFFFF 0x00000000\n"},
    // The same pushed onto an array of composites.
    {"uninitialised composite pushed", "0x00090000", "0x00000002", "0x00010001", "0x00030001", 4312,
     "operand of the wrong kind",
     "    .rec 0x03005000 0x00080000\n    .rec 0x03005000 0x00080004\n"
     "    .rec 0x240D2000 0x00000001\n    .rec 0x35001001 0x00000000\n",
     "    .rec 0x0D080000 0x7FFFFFFF 0x00000001\n    .rec 0x10050000 0x7FFFFFFF 0x00000001\n"
     "    .rec 0x01010000 0x7FFFFFFF 0x00000002\n    .rec 0x01010000 0x7FFFFFFF 0x00000000\n"
     "    .rec 0x10000000 0x7FFFFFFF 0x00000000\n"},
    // And checked against a composite type by TCAST.
    {"uninitialised composite type-checked", "0x00090000", "0x00000002", "0x00010001", "0x00030001",
     5001, "incompatible type",
     "    .rec 0x03005000 0x00080004\n    .rec 0x3F005000 0x00080001\n"
     "    .rec 0x35001001 0x00000000\n",
     "    .rec 0x0D080000 0x7FFFFFFF 0x00000001\n    .rec 0x10050000 0x7FFFFFFF 0x00000001\n"
     "    .rec 0x01010000 0x7FFFFFFF 0x00000002\n    .rec 0x01010000 0x7FFFFFFF 0x00000000\n"
     "    .rec 0x10000000 0x7FFFFFFF 0x00000000\n"},
    // An array whose element prototype is a composite without a body: the
    // data segment is refused when it is read.
    {"array of bodiless composites", "0x00090000", "0x00000002", "0x00010001", "0x00030001", 1405,
     "Incorrect file format",
     "    .rec 0x03005000 0x00080000\n    .rec 0x24162000 0x00000000\n"
     "    .rec 0x35001001 0x00000000\n",
     "    .rec 0x0D080000 0x7FFFFFFF 0x00000001\n    .rec 0x10000000 0x7FFFFFFF 0x00000000\n"},
};

// Works on its own copy of s and returns it, so the template is never altered; without a match the
// text comes back unchanged. from must not be empty, since an empty string matches at every
// position and the loop would not end.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contained from would not
    // be expanded again. With "0x00090000" put in for "@FINST", the next search starts 10
    // characters after the match.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// A class apart from CraftedTest, because a parameterised fixture has one parameter type and these
// rows are of another.
class RecordFaultTest : public InterpTest, public ::testing::WithParamInterface<RecordFault> {};

// Builds module r from the template and the row, then calls f. The control row must succeed; for
// the others the message is checked and a call into module other follows.
TEST_P(RecordFaultTest, GivesItsMessageAndTheEngineGoesOn) {
    const RecordFault& c = GetParam();
    // ok lives here and not in r because some rows have r's data segment refused on reading, which
    // leaves nothing in r to call. g returns the 3 that the control row expects.
    load_text("other",
              ".module other\n.func g() : integer\n    FRET IMM integer 3\n.endfunc\n"
              ".func ok() : integer\n    FRET IMM integer 5\n.endfunc\n");
    std::string text = kRecordModule;
    // The replacements can be made in any order: no placeholder is contained in another ("@INST"
    // does not occur in "@FINST") and no inserted text holds an @.
    text = replaced(text, "@FINST", c.finst);
    text = replaced(text, "@LTYPE", c.ltype);
    text = replaced(text, "@LMOD", c.lmod);
    text = replaced(text, "@LFUNC", c.lfunc);
    // The default code is two records: a call through link record 0, which leads to other:g, and a
    // return of the top stack cell. A row's faulty link word is therefore met as soon as f runs.
    text = replaced(
        text, "@INST",
        c.inst ? c.inst : "    .rec 0x31005000 0x000A0000\n    .rec 0x35002000 0x00000000\n");
    // The default data is a single cell that the default code does not refer to. Rows that point
    // into segment 8 bring their own cells, and their references count from the first one.
    text = replaced(text, "@DVAL", c.dval ? c.dval : "    .rec 0x01000000 0x7FFFFFFF 0x00000000\n");
    // The rows that expect 1405 are also judged by the messages standing after the call below, so
    // this step makes no check of its own.
    load_text("r", text);
    const bool ok = call("r", "f");
    // The control row leaves here, since everything below expects a failure.
    if (c.msg == 0) {
        ASSERT_TRUE(ok) << emi_gettop(0);
        EXPECT_EQ(res_.ptrval.ival, 3);
        return;
    }
    EXPECT_FALSE(ok);
    // Not each bad entry gives 4312: one in the data segment makes f count as a function from
    // elsewhere, so the call finds no f and gives 4305.
    EXPECT_EQ(top_error(), c.msg) << emi_gettop(0);
    EXPECT_NE(std::string(emi_gettop(0)).find(c.reason), std::string::npos) << emi_gettop(0);
    emi_clear(0);
    // Module other was loaded beside the faulty r, so this also shows that one bad module does not
    // stop calls into another.
    ASSERT_TRUE(call("other", "ok")) << emi_gettop(0);
    EXPECT_EQ(res_.ptrval.ival, 5);
}

INSTANTIATE_TEST_SUITE_P(Records, RecordFaultTest, ::testing::ValuesIn(kRecordRows),
                         [](const ::testing::TestParamInfo<RecordFault>& p) {
                             std::string n;
                             for (const char* s = p.param.what; *s; ++s)
                                 n += std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
                             return n;
                         });

}  // namespace

namespace {

using interptest::InterpTest;

// A bridge that removes module other while f holds a pointer into it and,
// with g_reuse, loads another module into the freed slot.
OSET* g_set = nullptr;
// The bridge has a fixed signature with no room for test data, so the test hands over its
// parameter and the object set through these globals before the call.
bool g_reuse = false;
// Returns 1 for success and 0 for failure. It pushes no result, which suits the PCCALL in f: the
// pointer pushed before the call is still the top cell when STK+IND 0 follows it.
int drop_other(XCON*, LINK*, const char*, const char*, int, uint32_t, int) {
    // A failed removal makes the bridge fail, so the script stops at the call and the test does
    // not find the message about the pointer.
    if (!omgr_delmod(g_set, getobjid(g_set, "other"))) return 0;
    if (!g_reuse) return 1;
    // The same name has to serve for assembling and for adding the library, as it is how the
    // second step finds the text built in memory by the first.
    const std::string mem = std::string(MFIL_MEMPREFIX) + "third";
    std::string diag;
    // The library is added only if assembly succeeded. Module third has one global just as other
    // had, but a string in place of an integer, so a pointer resolved by slot and position alone
    // would find a cell there, and the wrong one.
    return vrxtest::pel_assemble_text(".module third\n.global y : string = \"s\"\n", mem, &diag) &&
           omgr_addlib(g_set, mem.c_str()) == 1;
}

// The parameter is g_reuse: with false the slot of the removed module stays empty, with true
// another module takes it.
class GoneTest : public InterpTest, public ::testing::WithParamInterface<bool> {};

// f takes a pointer to other:x, calls the bridge that removes other, and then follows the pointer.
// An empty slot and a reused one must give the same message, so it is not enough for the engine to
// check that some module is in the slot.
TEST_P(GoneTest, PointerIntoARemovedModuleGives4312) {
    load_text("other", ".module other\n.global x : integer = 4\n");
    load_text("s",
              ".module s\n.func f() : integer\n    APUSH SEG other:x\n"
              "    PCCALL SEG t:drop -> integer\n    PUSH STK+IND 0\n    FRET STK 0\n"
              ".endfunc\n.func ok() : integer\n    FRET IMM integer 5\n.endfunc\n");
    g_set = set_;
    g_reuse = GetParam();
    // Read before the call, because afterwards there is no module of that name to ask for.
    const int32_t slot = getobjid(set_, "other");
    ccall_set_bridge_for_tests(drop_other);
    EXPECT_FALSE(call("s", "f"));
    // The hook is process-wide, so it is removed before anything is judged. The call above is
    // checked with EXPECT so that a wrong outcome cannot leave the test before this line.
    ccall_set_bridge_for_tests(nullptr);
    if (g_reuse) {
        // Confirms that third really landed in the old slot. Otherwise the true case would test no
        // more than the false one.
        EXPECT_EQ(getobjid(set_, "third"), slot);
    }
    EXPECT_EQ(top_error(), 4312) << emi_gettop(0);
    EXPECT_NE(std::string(emi_gettop(0)).find("pointer into a module that is gone"),
              std::string::npos)
        << emi_gettop(0);
    emi_clear(0);
    ASSERT_TRUE(call("s", "ok")) << emi_gettop(0);
    EXPECT_EQ(res_.ptrval.ival, 5);
}

// Bool() gives two tests, one with the slot left empty and one with it reused.
INSTANTIATE_TEST_SUITE_P(SlotReused, GoneTest, ::testing::Bool());

}  // namespace
