// The assembler: reads a listing line by line (following .include), checks
// each statement and allocates records and strings in the order the listing
// first needs them. Forward references (labels, functions) are patched at
// .endfunc and at the end; link targets' own "ext" symbols are appended
// after the module's own records so that lookups find the module's first.
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "foundation/base/byteorder.h"
#include "foundation/value/decl.h"
#include "foundation/value/dval.h"
#include "pel/obj/dsym.h"
#include "pel/obj/dvalseg.h"
#include "pel/obj/fsi.h"
#include "pel/obj/fsym.h"
#include "pel/obj/ilst.h"
#include "pel/obj/inst.h"
#include "pel/obj/link.h"
#include "pel/obj/msym.h"
#include "pel/obj/sref.h"
#include "pel/obj/tinst_meths.h"
#include "pel/obj/tspc.h"
#include "pel/obj/tsym.h"
#include "pelasm/asmtab.h"
#include "pelasm/lexer.h"
#include "pelasm/pelasm.h"

namespace pelasm {

namespace {

// Declaration flag words.
constexpr int32_t kFuncFlags = 0xC6, kFuncPrivate = 0xCA;
// Each declaration takes one word from this set whole: the plain word by default, the Private or
// Const one when that keyword ends the declaration. The words are stored as they stand and not
// combined bit by bit.
constexpr int32_t kGlobFlags = 0xE6, kGlobPrivate = 0xEA, kGlobConst = 0xD6;
constexpr int32_t kFormalVal = 0x82, kFormalRef = 0x81, kLocalFlags = 0x62, kExtFlags = 0;
constexpr int32_t kUtility = MTXID_BAD;           // no owning context in a compiled image
// kFlagInit goes on cells built from a literal. kFlagSinx goes on string, array and table cells,
// whose payload is the index of an element in another place of the image and not the value itself.
constexpr uint32_t kFlagInit = 1, kFlagSinx = 8;  // the 7-bit flag field
// A line of more than 1 << 20 characters gets one error and is skipped, but it still counts, so
// later line numbers stay right.
constexpr int kMaxLine = 1 << 20;

// path and name part ways after .source: diagnostics and the search for includes keep using path,
// while source records take name. The root file has parent -1, which ends the walk in error_at().
struct SrcFile {
    std::string path;  // as opened
    std::string name;  // SREF file name (.source changes it)
    int parent = -1;   // including file
    int parent_line = 0;
};

// text is rebuilt from the parsed parts, so it has the same spelling however the listing spaced
// it, and tspc() can use it as a cache key. An array fills a, a table fills a and b, and other
// types leave both null.
struct Type {
    std::string text;  // as written, canonical
    uint32_t bt = 0;
    std::unique_ptr<Type> a, b;  // element, or key and value
};

// Int and Bool share i (true is 1), Float uses f and Str uses s. The other members keep their
// defaults.
struct Literal {
    enum Kind { Int, Float, Str, Bool } kind = Int;
    int64_t i = 0;
    double f = 0;
    std::string s;
};

enum class NameKind { Global, Cells, Func };
// The two sorts of value differ in form. For a global or cells it is the reference append()
// returned, which goes into an operand as it is; for a function it is a bare index, which finish()
// has to turn into a reference with oseg_ref().
struct ModName {
    NameKind kind;
    int32_t value;  // DVAL index of a global or cells; FSYM index of a function
};

// Kept because the operand is not known when the instruction is emitted, so 0 is stored there
// first. The position is saved too, so that a name that stays undefined is reported where it was
// used.
struct Fixup {
    int32_t inst;  // index of the instruction to patch
    std::string name;
    bool rel;  // REL distance, else (9 << 16) | entry
    int file, line, col;
};

// State of the function between .func and .endfunc. Labels and label fixups live here, so a label
// is visible within its own function only and two functions may use the same label name.
struct Func {
    std::string name;
    int32_t fsym = -1;
    int32_t entry = 0;
    int file = -1, line = 0, col = 1;      // where its .func stands
    // Formals get negative offsets and locals count up from 0, so they cannot collide. With two
    // formals and two locals the offsets are -2, -1, 0 and 1.
    std::map<std::string, int32_t> frame;  // formal and local names to offsets
    std::vector<int32_t> locals;           // DSYM refs
    int32_t nlocals = 0;
    std::map<std::string, int32_t> labels;
    std::vector<Fixup> label_fixups;
};

// Good for one listing: nothing resets the tables, so each assembly needs a new object. A
// reference of -1 means that an append failed and an error was already counted, which lets callers
// carry on without a check of their own, as no image is built once errors_ is above zero.
class Assembler {
  public:
    Assembler(MTXID mtx, const Options& opt) : mtx_(mtx), opt_(opt) {
        // Record builders allocate in this separate context, so that their temporaries go away
        // with the assembler, while the segments are created in the caller's context and can
        // outlive it.
        scratch_ = mtx_open(__FILE__, __LINE__);
        for (int32_t s = OSID_MIN; s <= OSID_MAX; ++s)
            seg_[s] = oseg_create(mtx_, s, oseg_host_size(s));
    }
    ~Assembler() {
        if (scratch_ != MTXID_BAD) mtx_close(scratch_);
        // Once done_ is set the segments belong to the returned image, and freeing them here would
        // pull them out from under it.
        if (!done_)
            for (int32_t s = OSID_MIN; s <= OSID_MAX; ++s)
                if (seg_[s]) oseg_free(seg_[s]);
    }

    Result run_file(const std::string& path) {
        // File -1 makes error_at() print the program name instead of a position, as no source file
        // was registered when the open failed.
        if (!include(path, -1, 0, 0)) error_at(-1, 0, 0, "cannot open " + path);
        return finish();
    }
    Result run_text(const std::string& text, const std::string& name) {
        // The text becomes file 0 under the given name, which also serves as the path from which
        // its includes are resolved. It has no device and inode, so it is not entered in active_.
        files_.push_back(SrcFile{name, name, -1, 0});
        lines(text, 0);
        return finish();
    }

  private:
    // ---- diagnostics ----
    void error_at(int file, int line, int col, const std::string& text) {
        // Counting goes on past the limit although nothing more is printed, so r.errors can exceed
        // the number of messages. The closing note appears once, on the error that reaches
        // kMaxErrors.
        ++errors_;
        if (errors_ > kMaxErrors) return;
        std::vector<int> chain;
        // Walks from the failing file up to the root and prints the nearest includer first. The
        // root itself is left out because nothing includes it.
        for (int f = file; f >= 0 && files_[f].parent >= 0; f = files_[f].parent)
            chain.push_back(f);
        for (int f : chain)
            diags_ += "in file included from " + files_[files_[f].parent].path + ":" +
                      std::to_string(files_[f].parent_line) + "\n";
        const std::string where =
            file >= 0 ? files_[file].path + ":" + std::to_string(line) + ":" + std::to_string(col)
                      : std::string("vrx_pel");
        diags_ += where + ": error: " + text + "\n";
        if (errors_ == kMaxErrors) diags_ += "too many errors; stopping\n";
    }
    // Returns false in every case, so that a parsing helper can report and fail in one statement:
    // return err(...).
    bool err(const Token& t, const std::string& text) {
        error_at(file_, line_, t.col, text);
        return false;
    }

    // ---- reading ----
    static bool read_whole(const std::string& path, std::string* out) {
        FILE* f = fsi_fopen(path.c_str(), "r");
        if (!f) return false;
        char buf[8192];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
        // The error flag has to be read before fclose(), after which the stream may not be used. A
        // read that breaks off halfway thus counts as a failure and not as a short file.
        const bool ok = !std::ferror(f);
        std::fclose(f);
        return ok;
    }

    // The result tells whether the file could be read, not whether its statements were right:
    // errors inside it are counted in errors_ and the call still returns true.
    bool include(const std::string& path, int parent, int parent_line, int depth) {
        struct stat st;
        // Anything but a regular file is turned down before it is opened, so a directory or a pipe
        // with a matching name is not read.
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        std::string text;
        if (!read_whole(path, &text)) return false;
        files_.push_back(SrcFile{path, path, parent, parent_line});
        const int me = static_cast<int>(files_.size()) - 1;
        // The file stays in active_ just while its lines are read. That catches a cycle but lets a
        // listing include the same file twice in a row.
        active_.insert(key_of(st));
        lines(text, me, depth);
        active_.erase(key_of(st));
        return true;
    }
    // Device and inode identify the file itself, so a cycle is found even when the path is spelled
    // differently or goes through a symbolic link.
    static std::pair<uint64_t, uint64_t> key_of(const struct stat& st) {
        return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    }

    // Runs once for each open file, nested through statement() and include(). The position members
    // are saved on entry and put back at the end, so the includer goes on with its own file, line
    // and .line shift, and an included file starts with no shift.
    void lines(const std::string& text, int file, int depth = 0) {
        const int saved_file = file_, saved_line = line_;
        const int saved_delta = delta_;
        file_ = file;
        delta_ = 0;
        size_t start = 0;
        int lineno = 0;
        // The error limit is tested here at every nesting level, so reaching it in an included
        // file also stops the files around it. With <=, empty text and the piece after a final
        // newline are still handed on as an empty line, which statement() ignores.
        while (start <= text.size() && errors_ < kMaxErrors) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos) nl = text.size();
            ++lineno;
            line_ = lineno;
            if (nl - start > static_cast<size_t>(kMaxLine)) {
                error_at(file_, lineno, 1, "line too long");
            } else {
                statement(std::string_view(text).substr(start, nl - start), depth);
            }
            if (nl == text.size()) break;
            start = nl + 1;
        }
        file_ = saved_file;
        line_ = saved_line;
        delta_ = saved_delta;
    }

    // ---- module records ----
    int32_t intern(const std::string& s) {
        // Equal strings share one copy. The size + 1 stores the terminating NUL, so the reference
        // points at a C string. Callers keep embedded NULs out, since such a text would be cut
        // short when read back.
        auto it = strings_.find(s);
        if (it != strings_.end()) return it->second;
        const int32_t ref =
            oseg_append(seg_[OSID_STRINGS], s.c_str(), static_cast<int32_t>(s.size()) + 1);
        if (ref == -1) return overflow();
        strings_[s] = ref;
        return ref;
    }
    // A full segment would make every later append fail, so the message is given once. The -1 is
    // what callers hand on as a failed reference.
    int32_t overflow() {
        if (!overflowed_) error_at(file_, line_, 1, "segment beyond 65534 elements");
        overflowed_ = true;
        return -1;
    }
    // The one way records other than strings and list elements enter a segment. A null rec, from a
    // builder that gave none, is treated like a full segment so that it also ends in a counted
    // error.
    int32_t append(int32_t segid, const void* rec) {
        if (rec == nullptr) return overflow();
        const int32_t ref = oseg_append(seg_[segid], rec, 1);
        return ref == -1 ? overflow() : ref;
    }
    int32_t empty_list() { return empty_list_; }
    // Writes the references one after another and closes them with -1, so {r1, r2} becomes r1, r2,
    // -1 and the result refers to r1. Nothing else may be appended to the list segment in between.
    // Empty lists all share the single -1 element made by begin_decl().
    int32_t list(const std::vector<int32_t>& refs) {
        if (refs.empty()) return empty_list_;
        int32_t first = -1;
        for (int32_t r : refs) {
            const int32_t e = ilst_append(seg_[OSID_ILST], r);
            if (e == -1) return overflow();
            if (first == -1) first = e;
        }
        if (ilst_append(seg_[OSID_ILST], -1) == -1) return overflow();
        return first;
    }
    int32_t new_cell(uint32_t bt, uint32_t flags, uint32_t payload) {
        return append(OSID_DVAL, dval_create(scratch_, bt, flags, kUtility, payload));
    }
    // Cell payloads hold bare indexes, not references. A failed reference becomes 0 just to keep
    // the payload well formed; its error has already ruled out an image.
    int32_t index_of(int32_t ref) { return ref == -1 ? 0 : oseg_ref_index(ref); }

    // The module's own records, made at its first declaration.
    bool begin_decl(const Token& t) {
        // Called before every declaration directive, and does its work on the first. The two forms
        // exclude each other because the record form writes segment elements itself, and records
        // added here would shift the indexes it counts on.
        if (form_ == Form::Record)
            return err(t, "the record form cannot be mixed with declarations");
        if (form_ == Form::Decl) return true;
        if (modname_.empty()) {
            // With attr_default a listing may leave out .module and is named "attr". modname_ is
            // then set, so a .module further down is reported as a duplicate.
            if (!opt_.attr_default) return err(t, "expected .module before this");
            modname_ = "attr";
            module_line_ = source_line();
        }
        form_ = Form::Decl;
        const int32_t n = intern(modname_);
        // The shared empty list has to exist before the MSYM below, which takes empty_list_ for
        // its four lists, and before any list(), tspc() or func() call that uses it.
        empty_list_ = ilst_append(seg_[OSID_ILST], -1);
        append(OSID_MSYM,
               msym_new(scratch_, n, empty_list_, empty_list_, empty_list_, empty_list_));
        // The module's own MSYM is element 0 of its segment. Caching it under its name lets msym()
        // find it when the listing links to its own module, instead of adding a second record.
        msyms_[modname_] = oseg_ref(OSID_MSYM, 0);
        return true;
    }

    // The prototype cell of a type, its nested prototypes first; a table's
    // key and value cells are consecutive.
    dval proto_cell(const Type& t) {
        // Returns the cell by value and appends just the cells below it, so the caller decides
        // where the cell itself lands. proto() appends it at once; a table holds its two cells
        // back.
        dval c{};
        switch (t.bt) {
            case BT_STRING:
                dval_set(&c, BT_STRING, kFlagSinx, kUtility, index_of(intern("")));
                break;
            case BT_ARRAY:
                dval_set(&c, BT_ARRAY, kFlagSinx, kUtility, index_of(proto(*t.a)));
                break;
            case BT_TABLE: {
                // Both cells are worked out before either is appended, because nested types append
                // cells of their own. For table(string,array(T)) with a scalar T and the next free
                // index 5: T goes to 5, the string key to 6, the array value to 7, and the table's
                // payload is 6. Appending the key early would put T between key and value.
                const dval k = proto_cell(*t.a);
                const dval v = proto_cell(*t.b);
                const int32_t ki = append(OSID_DVAL, &k);
                append(OSID_DVAL, &v);
                dval_set(&c, BT_TABLE, kFlagSinx, kUtility, index_of(ki));
                break;
            }
            default:
                // Other types need no nested cell, so payload and flags are zero.
                dval_set(&c, t.bt, 0, kUtility, 0);
                break;
        }
        return c;
    }
    // Not cached: each call appends a new cell. global() depends on this to give each
    // uninitialised global its own storage, while tspc() caches the result for types.
    int32_t proto(const Type& t) {
        const dval c = proto_cell(t);
        return append(OSID_DVAL, &c);
    }
    // One TSPC for each distinct type text, with its own prototype cell. Locals, formals, results
    // and proto(T) operands of the same type share it.
    int32_t tspc(const Type& t) {
        auto it = tspcs_.find(t.text);
        if (it != tspcs_.end()) return it->second;
        const int32_t name = intern(t.text);
        const int32_t p = proto(t);
        const int32_t ref = append(OSID_TSPC, tspc_new(scratch_, 1, name, empty_list_, p));
        tspcs_[t.text] = ref;
        return ref;
    }

    // Cells for text written directly in a SEG operand; equal texts share one cell. Globals and
    // .cells call new_cell() instead, as they need cells of their own.
    int32_t string_const(const std::string& text) {
        auto it = strconst_.find(text);
        if (it != strconst_.end()) return it->second;
        const int32_t s = intern(text);
        const int32_t ref = new_cell(BT_STRING, kFlagInit | kFlagSinx, index_of(s));
        strconst_[text] = ref;
        return ref;
    }

    // Finds or adds the record for a module that is named in a link. The lists stay empty, since
    // the listing tells nothing about that module but its name.
    int32_t msym(const std::string& module) {
        auto it = msyms_.find(module);
        if (it != msyms_.end()) return it->second;
        const int32_t n = intern(module);
        const int32_t ref = append(
            OSID_MSYM, msym_new(scratch_, n, empty_list_, empty_list_, empty_list_, empty_list_));
        msyms_[module] = ref;
        return ref;
    }

    // One LINK for each combination of type, module and name, so the same name used by opcodes of
    // two link types gets two. The symbol is -1 for now; finish() creates it and fills it in, in
    // the order the links were first used.
    int32_t link(int32_t type, const std::string& module, const std::string& name) {
        auto key = std::make_tuple(type, module, name);
        auto it = links_.find(key);
        if (it != links_.end()) return it->second;
        const int32_t m = msym(module);
        const int32_t n = intern(name);
        const int32_t ref = append(OSID_LINK, link_new(scratch_, type, m, -1));
        if (ref == -1) return -1;
        links_[key] = ref;
        exts_.push_back({ref, type == LT_DATA, n});
        return ref;
    }

    // ---- parsing helpers ----
    struct Cursor {
        // Reads one statement's tokens and relies on the last being an End token. peek() is
        // clamped to that token and next() does not step past it, so a parser that runs out of
        // input keeps seeing End. Returned references point into the vector and hold for as long
        // as the statement is being parsed.
        const std::vector<Token>* t;
        size_t i = 0;
        const Token& peek(size_t k = 0) const { return (*t)[std::min(i + k, t->size() - 1)]; }
        const Token& next() {
            const Token& x = peek();
            if (i < t->size() - 1) ++i;
            return x;
        }
        bool punct(const char* p) const { return peek().kind == Tok::Punct && peek().text == p; }
        bool word(const char* w) const { return peek().kind == Tok::Word && peek().text == w; }
        bool end() const { return peek().kind == Tok::End; }
    };

    // On a mismatch the cursor stays where it is, so the error names the column of the token that
    // was found instead.
    bool expect_punct(Cursor& c, const char* p) {
        if (!c.punct(p)) return err(c.peek(), std::string("expected '") + p + "'");
        c.next();
        return true;
    }
    bool expect_end(Cursor& c) {
        if (!c.end()) return err(c.peek(), "unexpected '" + c.peek().text + "'");
        return true;
    }
    bool name(Cursor& c, std::string* out, const char* what) {
        const Token& t = c.peek();
        // The lexer's Word kind is wider than a name, so the first character is checked as well: a
        // letter or an underscore. The cast keeps isalpha() defined for bytes above 127.
        if (t.kind != Tok::Word ||
            !(std::isalpha(static_cast<unsigned char>(t.text[0])) || t.text[0] == '_'))
            return err(t, std::string("expected ") + what);
        *out = t.text;
        c.next();
        return true;
    }
    // Turns a literal into a 32-bit word held as a signed value. 0xFFFFFFFF gives -1 and
    // -2147483648 is accepted, but decimal 4294967295 is refused: just hex may spell a negative
    // word by its bits. Use *v only when the result is true, since the last check comes after it
    // is set.
    bool number(const Token& t, int64_t* v) {
        if (t.kind != Tok::Number) return err(t, "expected a number");
        const char* p = t.text.c_str();
        const char* e = p + t.text.size();
        bool neg = false;
        if (*p == '-') {
            neg = true;
            ++p;
        }
        int base = 10;
        // A prefix needs at least one digit after it. A bare "0x" is read as decimal, stops at the
        // x and is refused as a bad literal.
        if (e - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            p += 2;
        }
        uint64_t u = 0;
        auto r = std::from_chars(p, e, u, base);
        if (r.ec != std::errc() || r.ptr != e)
            return err(t, "bad integer literal '" + t.text + "'");
        // The magnitude is checked before the conversion, so the casts below cannot drop bits. A
        // negative number may go down to -0x80000000, the lowest 32-bit value.
        if (u > 0xFFFFFFFFull || (neg && u > 0x80000000ull))
            return err(t, "integer literal out of range '" + t.text + "'");
        // 32-bit words: 0x80000000..0xFFFFFFFF are the negative ones.
        *v = neg ? -static_cast<int64_t>(u)
                 : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(u)));
        if (!neg && base == 10 && u > 0x7FFFFFFFull)
            return err(t, "integer literal out of range '" + t.text + "'");
        return true;
    }
    // Steps over the token whether or not it is a number; the error still points at it.
    bool int_token(Cursor& c, int64_t* v) {
        const Token& t = c.next();
        return number(t, v);
    }

    // Recursive descent over array(T), table(K,V) and the scalar names. The depth limit bounds the
    // recursion here, and with it that of proto_cell(), which walks the same tree.
    bool type(Cursor& c, Type* out, int depth = 0) {
        const Token& t = c.peek();
        if (depth > 32) return err(t, "type nested too deeply");
        std::string w;
        if (!name(c, &w, "a type")) return false;
        if (w == "array") {
            out->bt = BT_ARRAY;
            out->a = std::make_unique<Type>();
            if (!expect_punct(c, "(") || !type(c, out->a.get(), depth + 1) || !expect_punct(c, ")"))
                return false;
            out->text = "array(" + out->a->text + ")";
            return true;
        }
        if (w == "table") {
            out->bt = BT_TABLE;
            out->a = std::make_unique<Type>();
            out->b = std::make_unique<Type>();
            if (!expect_punct(c, "(") || !type(c, out->a.get(), depth + 1) ||
                !expect_punct(c, ",") || !type(c, out->b.get(), depth + 1) || !expect_punct(c, ")"))
                return false;
            out->text = "table(" + out->a->text + "," + out->b->text + ")";
            return true;
        }
        const uint32_t bt = decl_bt_from_name(w.c_str());
        // These base types have names in the table but cannot be declared, so they are reported
        // like an unknown word.
        if (bt == BT_BAD || bt == BT_COMP || bt == BT_POINTER)
            return err(t, "unknown type '" + w + "'");
        out->bt = bt;
        out->text = w;
        return true;
    }

    // Takes one token and classifies it without regard to the type that will receive it;
    // scalar_payload() or the caller decides whether the two fit.
    bool literal(Cursor& c, Literal* out) {
        const Token& t = c.next();
        if (t.kind == Tok::String) {
            if (t.has_nul) return err(t, "a string may not hold a NUL");
            out->kind = Literal::Str;
            out->s = t.text;
            return true;
        }
        if (t.kind == Tok::Word && (t.text == "true" || t.text == "false")) {
            out->kind = Literal::Bool;
            out->i = t.text == "true";
            return true;
        }
        if (t.kind == Tok::Number) {
            // Hex has to be ruled out first because e is a hex digit: 0x1E5 is an integer and not
            // a number with an exponent.
            const bool hex =
                t.text.find("0x") != std::string::npos || t.text.find("0X") != std::string::npos;
            if (!hex && t.text.find_first_of(".eE") != std::string::npos) {
                out->kind = Literal::Float;
                const char* p = t.text.c_str();
                // Parsed straight to a float, so the value is rounded once. Widening it to the
                // double in Literal and narrowing it again later changes nothing. A value out of
                // float range is refused as a bad literal.
                float f = 0;
                auto r = std::from_chars(p, p + t.text.size(), f);
                if (r.ec != std::errc() || r.ptr != p + t.text.size())
                    return err(t, "bad float literal '" + t.text + "'");
                out->f = f;
                return true;
            }
            out->kind = Literal::Int;
            return number(t, &out->i);
        }
        return err(t, "expected a literal");
    }

    // The payload a literal gives a scalar of base type bt.
    bool scalar_payload(const Token& at, uint32_t bt, const Literal& l, uint32_t* out) {
        // A float cell stores the bits of the value. Both 1 and 1.0 give 0x3F800000, and so does
        // the hex literal 0x3F800000, which is taken as the bits themselves. The token is passed
        // in because Literal no longer tells hex from decimal. Booleans and strings are refused.
        if (bt == BT_FLOAT) {
            float f;
            if (l.kind == Literal::Float) {
                f = static_cast<float>(l.f);
            } else if (l.kind == Literal::Int && at.text.find("0x") != std::string::npos) {
                *out = static_cast<uint32_t>(l.i);  // the bits as written
                return true;
            } else if (l.kind == Literal::Int) {
                f = static_cast<float>(l.i);
            } else {
                return err(at, "a float needs a number");
            }
            uint32_t bits;
            // Copying the bytes yields the bit pattern; a cast to uint32_t would convert the
            // number instead and turn 1.5 into 1.
            std::memcpy(&bits, &f, 4);
            *out = bits;
            return true;
        }
        // The other scalars take integers and booleans, true being 1. There is no rounding of a
        // float literal to an integer: it falls through to the error below.
        if (l.kind == Literal::Int || l.kind == Literal::Bool) {
            *out = static_cast<uint32_t>(l.i);
            return true;
        }
        return err(at, std::string("a literal of this kind cannot be a ") + decl_bt_name(bt));
    }

    // ---- statements ----
    void statement(std::string_view text, int depth) {
        // Handles one line: an optional label, then at most one directive or instruction. An error
        // abandons just this line, so that several mistakes can be reported in one run.
        std::vector<Token> toks;
        std::string e;
        int col = 0;
        if (!lex_line(text, &toks, &e, &col)) {
            error_at(file_, line_, col, e);
            return;
        }
        Cursor c{&toks};
        if (c.end()) return;
        // A label.
        if (c.peek().kind == Tok::Word && c.peek(1).kind == Tok::Punct && c.peek(1).text == ":") {
            const Token& t = c.next();
            c.next();
            if (!func_) {
                err(t, "label '" + t.text + "' outside a function");
                return;
            }
            if (func_->labels.count(t.text)) {
                err(t, "duplicate label '" + t.text + "'");
                return;
            }
            // A label stands for the index the next instruction will get, whether that follows on
            // the same line or further down.
            func_->labels[t.text] = seg_[OSID_INST]->used;
            if (c.end()) return;
        }
        if (c.peek().kind == Tok::Directive) {
            directive(c, depth);
            return;
        }
        if (c.peek().kind == Tok::Word) {
            instruction(c);
            return;
        }
        err(c.peek(), "expected a directive or an instruction");
    }

    // The directives that hold no declarations come first, so that .source, .line, .include and
    // .module may stand before the module's records exist and, with .module aside, be used with
    // either form.
    void directive(Cursor& c, int depth) {
        const Token d = c.next();
        const std::string& w = d.text;
        if (w == "source") {
            const Token& s = c.next();
            if (s.kind != Tok::String) {
                err(s, "expected a file name in quotes");
                return;
            }
            if (s.has_nul) {
                err(s, "a string may not hold a NUL");
                return;
            }
            if (!expect_end(c)) return;
            // Changes just the name that goes into source records. path stays, as errors and
            // relative includes still concern the file being read.
            files_[file_].name = s.text;
            return;
        }
        if (w == "line") {
            int64_t n;
            if (!int_token(c, &n) || !expect_end(c)) return;
            if (n < 0) {
                err(d, "a line number cannot be negative");
                return;
            }
            delta_ = static_cast<int>(n - (line_ + 1));
            return;
        }
        if (w == "include") {
            const Token& s = c.next();
            if (s.kind != Tok::String || s.has_nul) {
                err(s, "expected a file name in quotes");
                return;
            }
            if (!expect_end(c)) return;
            include_dir(s, depth);
            return;
        }
        if (w == "module") {
            std::string n;
            if (!name(c, &n, "a module name") || !expect_end(c)) return;
            if (!modname_.empty()) {
                err(d, "duplicate module: .module " + n + " after " + modname_);
                return;
            }
            // Only remembers the name and line. The records wait for begin_decl(), because the
            // record form also needs a .module but writes its records itself.
            modname_ = n;
            module_line_ = source_line();
            return;
        }
        if (w == "segment" || w == "rec" || w == "bytes") {
            record_form(d, c);
            return;
        }
        // From here on everything is a declaration, so the module's records must exist before the
        // handlers run.
        if (!begin_decl(d)) return;
        if (w == "func") return func(d, c);
        if (w == "endfunc") return endfunc(d, c);
        if (w == "local") return local(d, c);
        if (w == "global") return global(d, c);
        if (w == "cells") return cells(d, c);
        if (w == "inst") return raw_inst(d, c);
        err(d, "unknown directive '." + w + "'");
    }

    // Looks first beside the including file and then in the option directories in their given
    // order; the first regular file found is used.
    void include_dir(const Token& s, int depth) {
        if (depth + 1 > kMaxIncludeDepth) {
            err(s, "includes nested deeper than 16");
            return;
        }
        std::vector<std::string> dirs;
        // This reference must not be used after include() is called, which adds to files_ and may
        // move its elements.
        const std::string& self = files_[file_].path;
        const size_t slash = self.rfind('/');
        // A path without a slash means the current directory. For a file in the root directory the
        // part before the slash is empty, and adding "/" below makes it right again.
        dirs.push_back(slash == std::string::npos ? "." : self.substr(0, slash));
        for (const std::string& d : opt_.include_dirs) dirs.push_back(d);
        for (const std::string& d : dirs) {
            const std::string p = s.text.size() && s.text[0] == '/' ? s.text : d + "/" + s.text;
            struct stat st;
            if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            // A file that is already open ends the search with an error instead of trying the next
            // directory, so a cycle is not hidden by a file of the same name elsewhere.
            if (active_.count(key_of(st))) {
                err(s, "include cycle: \"" + s.text + "\" is already being read");
                return;
            }
            const int here = file_, line = line_;
            if (!include(p, here, line, depth + 1)) err(s, "cannot read " + p);
            return;
        }
        std::string searched;
        for (const std::string& d : dirs) searched += (searched.empty() ? "" : ", ") + d;
        err(s, "include file \"" + s.text + "\" not found (searched " + searched + ")");
    }

    // Globals, cells and functions share one set of names, because a SEG operand names any of them
    // in the same way.
    bool declare(const Token& at, const std::string& n, NameKind kind, int32_t value) {
        if (names_.count(n)) return err(at, "duplicate name '" + n + "'");
        names_[n] = ModName{kind, value};
        return true;
    }

    // The whole header is parsed before anything is declared or appended, and func_ is set last.
    // After a bad header no function is open, so the lines of its body are reported as outside a
    // function.
    void func(const Token& d, Cursor& c) {
        if (func_) {
            err(d, ".func inside function " + func_->name + " (missing .endfunc)");
            return;
        }
        auto f = std::make_unique<Func>();
        f->file = file_;
        f->line = line_;
        f->col = d.col;
        const Token at = c.peek();
        if (!name(c, &f->name, "a function name") || !expect_punct(c, "(")) return;
        struct Formal {
            std::string name;
            bool ref;
            Type type;
            Token at;
        };
        std::vector<Formal> formals;
        if (!c.punct(")")) {
            for (;;) {
                Formal fm;
                fm.at = c.peek();
                if (!name(c, &fm.name, "a parameter name") || !expect_punct(c, ":")) return;
                // The word ref after the colon is taken as the by-reference mark before a type is
                // tried. It changes the flags of the DSYM but not the offset.
                fm.ref = c.word("ref");
                if (fm.ref) c.next();
                if (!type(c, &fm.type)) return;
                formals.push_back(std::move(fm));
                if (c.punct(",")) {
                    c.next();
                    continue;
                }
                break;
            }
        }
        if (!expect_punct(c, ")")) return;
        Type result;
        bool has_result = false;
        if (c.punct(":")) {
            c.next();
            if (!type(c, &result)) return;
            has_result = true;
        }
        bool priv = false;
        if (c.word("private")) {
            priv = true;
            c.next();
        }
        if (!expect_end(c)) return;
        if (formals.size() > 255) {
            err(at, "more than 255 parameters");
            return;
        }
        // The number of FSYMs so far is the index this function is about to get. That holds
        // because nothing between here and the append below adds an FSYM. Declaring it before the
        // body also lets the function refer to itself.
        if (!declare(at, f->name, NameKind::Func, seg_[OSID_FSYM]->used)) return;
        const int32_t fname = intern(f->name);
        std::vector<int32_t> frefs;
        const int32_t n = static_cast<int32_t>(formals.size());
        for (int32_t k = 0; k < n; ++k) {
            Formal& fm = formals[static_cast<size_t>(k)];
            if (f->frame.count(fm.name)) {
                err(fm.at, "duplicate name '" + fm.name + "'");
                return;
            }
            // Offsets run from -n to -1 in the order written: of three parameters the first is at
            // -3 and the last at -1.
            f->frame[fm.name] = k - n;
            const int32_t nm = intern(fm.name);
            const int32_t ts = tspc(fm.type);
            frefs.push_back(append(
                OSID_DSYM, dsym_new(scratch_, fm.ref ? kFormalRef : kFormalVal, nm, ts, k - n)));
        }
        // A function without a declared result still needs a type record, so it gets void.
        if (!has_result) {
            result.bt = BT_VOID;
            result.text = "void";
        }
        const int32_t rt = tspc(result);
        const int32_t fl = list(frefs);
        // The function starts at the next instruction to be emitted; finish() reads this entry
        // back from the FSYM when it patches references.
        f->entry = seg_[OSID_INST]->used;
        // The clamp keeps the index given to oseg_ref() within OSEGINX_MAX if the instruction
        // segment is already full. The list of locals is empty for now, and endfunc() sets it once
        // all of them are known.
        f->fsym = append(OSID_FSYM, fsym_new(scratch_, priv ? kFuncPrivate : kFuncFlags, fname, rt,
                                             oseg_ref(OSID_INST, std::min(f->entry, OSEGINX_MAX)),
                                             fl, empty_list_));
        func_ = std::move(f);
    }

    void endfunc(const Token& d, Cursor& c) {
        if (!expect_end(c)) return;
        if (!func_) {
            err(d, ".endfunc without .func");
            return;
        }
        // By now all labels of the function are known. The operand is the distance from the
        // instruction itself: a jump at index 10 to a label at 14 gets 4. An undefined label does
        // not end the loop, so all of them are reported.
        for (const Fixup& fx : func_->label_fixups) {
            auto it = func_->labels.find(fx.name);
            if (it == func_->labels.end()) {
                error_at(fx.file, fx.line, fx.col, "undefined label '" + fx.name + "'");
                continue;
            }
            patch(fx.inst, it->second - fx.inst);
        }
        // fsym is -1 when the segment was full, and then there is no record to update. The locals
        // go in as one list here because .local may stand anywhere in the body.
        if (func_->fsym != -1) {
            FSYM* r = static_cast<FSYM*>(oseg_elem(seg_[OSID_FSYM], func_->fsym));
            fsym_set_llst(r, list(func_->locals));
        }
        func_.reset();
    }

    // Takes a bare instruction index, as Fixup stores it, and makes the reference itself. The
    // instruction must already have been emitted.
    void patch(int32_t inst, int32_t operand) {
        INST* i = static_cast<INST*>(oseg_elem(seg_[OSID_INST], oseg_ref(OSID_INST, inst)));
        inst_set_operand(i, operand);
    }

    void local(const Token& d, Cursor& c) {
        if (!func_) {
            err(d, ".local outside a function");
            return;
        }
        std::string n;
        Type t;
        const Token at = c.peek();
        if (!name(c, &n, "a local name") || !expect_punct(c, ":") || !type(c, &t) || !expect_end(c))
            return;
        // Parameters are in the same map, so a local cannot reuse the name of one.
        if (func_->frame.count(n)) {
            err(at, "duplicate name '" + n + "'");
            return;
        }
        // Offsets follow the order of the .local lines, starting at 0, and are not reused within
        // the function.
        const int32_t loc = func_->nlocals++;
        func_->frame[n] = loc;
        const int32_t nm = intern(n);
        const int32_t ts = tspc(t);
        func_->locals.push_back(append(OSID_DSYM, dsym_new(scratch_, kLocalFlags, nm, ts, loc)));
    }

    // Checks everything, the name included, before the first append, so a refused line adds
    // nothing to the segments and the declare() call further down cannot fail.
    void global(const Token& d, Cursor& c) {
        if (func_) {
            err(d, ".global inside a function");
            return;
        }
        std::string n;
        Type t;
        const Token at = c.peek();
        if (!name(c, &n, "a global name") || !expect_punct(c, ":") || !type(c, &t)) return;
        Literal lit;
        Token lat;
        bool has_lit = false;
        if (c.punct("=")) {
            c.next();
            lat = c.peek();
            if (!literal(c, &lit)) return;
            has_lit = true;
        }
        int32_t flags = kGlobFlags;
        if (c.word("private")) {
            flags = kGlobPrivate;
            c.next();
        } else if (c.word("const")) {
            flags = kGlobConst;
            c.next();
        }
        if (!expect_end(c)) return;
        if (names_.count(n)) {
            err(at, "duplicate name '" + n + "'");
            return;
        }
        uint32_t payload = 0;
        if (has_lit) {
            // Decides which types may have an initial value. Strings have their own path, since
            // their payload is an index; of the rest, just the scalar types up to BT_FLOAT get as
            // far as scalar_payload(), and void, generic and compound types are refused.
            if (t.bt == BT_STRING) {
                if (lit.kind != Literal::Str) {
                    err(lat, "a string global needs a string literal");
                    return;
                }
            } else if (t.bt > BT_FLOAT && t.bt != BT_GENERIC) {
                err(lat, "a literal cannot initialise a " + t.text);
                return;
            } else if (t.bt == BT_GENERIC || t.bt == BT_VOID) {
                err(lat, "a literal cannot initialise a " + t.text);
                return;
            } else if (!scalar_payload(lat, t.bt, lit, &payload)) {
                return;
            }
        }
        const int32_t nm = intern(n);
        const int32_t ts = tspc(t);
        int32_t cell;
        // A new cell even if the same text has one in string_const(), so two globals with equal
        // text stay separate variables.
        if (has_lit && t.bt == BT_STRING) {
            cell = new_cell(BT_STRING, kFlagInit | kFlagSinx, index_of(intern(lit.s)));
        } else if (has_lit) {
            cell = new_cell(t.bt, kFlagInit, payload);
        } else {
            // Without a literal the prototype cell itself serves as the storage, without
            // kFlagInit. Taking it from tspc() would make all globals of one type share a cell.
            cell = proto(t);
        }
        declare(at, n, NameKind::Global, cell);
        append(OSID_DSYM, dsym_new(scratch_, flags, nm, ts, cell));
    }

    // Defines a run of cells reached through one name, which stands for the first. For .cells t =
    // 1, "a", true with the next free index 20, the cells are 20, 21 and 22 and t refers to 20.
    // Code that adds another cell inside the loop would break the run.
    void cells(const Token& d, Cursor& c) {
        if (func_) {
            err(d, ".cells inside a function");
            return;
        }
        std::string n;
        const Token at = c.peek();
        if (!name(c, &n, "a name") || !expect_punct(c, "=")) return;
        std::vector<std::pair<Literal, Token>> lits;
        for (;;) {
            Literal l;
            const Token lt = c.peek();
            if (!literal(c, &l)) return;
            lits.push_back({l, lt});
            if (!c.punct(",")) break;
            c.next();
        }
        if (!expect_end(c)) return;
        if (names_.count(n)) {
            err(at, "duplicate name '" + n + "'");
            return;
        }
        // Text first, so the cells stay consecutive.
        std::vector<int32_t> text(lits.size(), -1);
        for (size_t k = 0; k < lits.size(); ++k)
            if (lits[k].first.kind == Literal::Str) text[k] = intern(lits[k].first.s);
        int32_t first = -1;
        for (size_t k = 0; k < lits.size(); ++k) {
            const Literal& l = lits[k].first;
            int32_t r;
            if (l.kind == Literal::Str) {
                r = new_cell(BT_STRING, kFlagInit | kFlagSinx, index_of(text[k]));
            } else {
                // There is no declared type, so the form of the literal sets it: 1 makes an
                // integer cell, 1.0 a float and true a boolean.
                const uint32_t bt = l.kind == Literal::Float  ? BT_FLOAT
                                    : l.kind == Literal::Bool ? BT_BOOLEAN
                                                              : BT_INTEGER;
                uint32_t p = 0;
                if (!scalar_payload(lits[k].second, bt, l, &p)) return;
                r = new_cell(bt, kFlagInit, p);
            }
            if (first == -1) first = r;
        }
        declare(at, n, NameKind::Cells, first);
    }

    // ---- instructions ----
    void emit(const Token& at, uint32_t opcode, uint32_t arg, uint32_t adm, uint32_t mode,
              int32_t operand) {
        (void)at;
        if (!func_) return;
        // Has to come before the append: the source record holds the count of instructions so far,
        // which is the index of the one about to be added.
        sref();
        INST* i = inst_new(scratch_, opcode, arg, adm, mode, operand);
        append(OSID_INST, i);
    }
    // The source line of the current line: a .line may set any 32-bit word,
    // which wraps as the record's int32 field does.
    int source_line() const {
        // Added as unsigned numbers because signed overflow is undefined. With line_ 8 and a shift
        // of 92 the result is 100.
        return static_cast<int32_t>(static_cast<uint32_t>(line_) + static_cast<uint32_t>(delta_));
    }
    void sref() {
        const int line = source_line();
        const std::string& file = files_[file_].name;
        // A record covers the instructions from its index up to the next record, so one is written
        // just when the line or file changes. Going back to an earlier line writes a new one.
        // have_sref_ forces the first record, whatever the starting line is.
        if (have_sref_ && line == sref_line_ && file == sref_file_) return;
        have_sref_ = true;
        sref_line_ = line;
        sref_file_ = file;
        const int32_t f = intern(file);
        append(OSID_SREF, sref_new(scratch_, f, line, seg_[OSID_INST]->used));
    }

    // Splits the first word into four bytes from the top: 0x01020304 means opcode 1, argument 2,
    // address mode 3 and mode 4. The second word is the operand. The cast to uint32_t brings back
    // the bits of a hex word that number() returned as negative.
    void raw_inst(const Token& d, Cursor& c) {
        if (!func_) {
            err(d, ".inst outside a function");
            return;
        }
        int64_t w0, w1;
        if (!int_token(c, &w0) || !int_token(c, &w1) || !expect_end(c)) return;
        const uint32_t w = static_cast<uint32_t>(w0);
        emit(d, w >> 24, (w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF, static_cast<int32_t>(w1));
    }

    // Reads the opcode, then an optional .count, method name, operand, -> type and mode=n, in that
    // order. The instruction is emitted at the very end, so an error on the way leaves none behind
    // and label indexes stay right.
    void instruction(Cursor& c) {
        const Token op = c.next();
        if (!func_) {
            err(op, "instruction outside a function");
            return;
        }
        const int opcode_i = opcode_by_name(op.text);
        if (opcode_i < 0) {
            err(op, "unknown opcode '" + op.text + "'");
            return;
        }
        const uint32_t opcode = static_cast<uint32_t>(opcode_i);
        if (refused_opcode(opcode)) {
            err(op, "opcode " + op.text + " cannot run in the engine");
            return;
        }
        int64_t arg = 0;
        bool has_arg = false;
        if (c.punct(".")) {
            c.next();
            const Token& n = c.peek();
            // The count goes into the one-byte argument field, hence the limit of 255.
            if (!int_token(c, &arg)) return;
            if (arg < 0 || arg > 255) {
                err(n, "count " + n.text + " above 255 (the argument byte)");
                return;
            }
            has_arg = true;
        }
        const MethodOp* mop = method_op(opcode);
        const int fixed = fixed_code(opcode);
        if (opcode == op_code(Op::JUMP)) return jump(op, c, has_arg);
        // For these opcodes the argument byte is filled from the method name or from a fixed code,
        // so a written count would be competing for the same byte.
        if ((mop || fixed >= 0) && has_arg) {
            err(op, "the argument byte of " + op.text + " holds its method code");
            return;
        }
        if (fixed >= 0) arg = fixed;
        if (mop) {
            // Where the method is optional, an address mode or the end of the line shows that it
            // was left out, and the argument keeps its fixed code or 0. Any other word is looked
            // up as a method. Where it is required, an address mode in its place gets its own
            // message.
            const bool is_mode = c.peek().kind == Tok::Word && admode_by_name(c.peek().text) >= 0;
            if (!(mop->optional && (is_mode || c.end()))) {
                const Token m = c.peek();
                std::string meth;
                if (is_mode) {
                    err(m, "expected a method name before " + m.text);
                    return;
                }
                if (!name(c, &meth, "a method name")) return;
                const tinst_meth* row = tinst_by_name(mop->receiver, meth.c_str());
                // Finding the name for the receiver is not enough: the row must also belong to
                // this opcode's set, otherwise its subop would be the code of a method for another
                // opcode.
                if (row == nullptr || row->opcode != mop->rows) {
                    err(m, std::string("no method '") + meth + "' for " + op.text + " (receiver " +
                               decl_bt_name(mop->receiver) + ")");
                    return;
                }
                arg = row->subop;
            }
        }
        // The operand.
        uint32_t adm = 0, mode = 0;
        int32_t operand = 0;
        bool mode_set = false;
        std::string func_ref;
        bool func_rel = false;
        std::string label_ref;
        const Token at = c.peek();
        // A bare number is the operand with no address mode: adm and mode stay 0.
        if (c.peek().kind == Tok::Number) {
            int64_t v;
            if (!int_token(c, &v)) return;
            operand = static_cast<int32_t>(v);
        } else if (c.peek().kind == Tok::Word && admode_by_name(c.peek().text) >= 0) {
            const Token mt = c.next();
            const int m = admode_by_name(mt.text);
            // The address mode fills the upper four bits and the modifiers are added below it, so
            // mode 3 gives 0x30. The needs_seg() test further down gets the mode back with adm >>
            // 4, which holds as long as modifiers keep to the lower four bits.
            adm = static_cast<uint32_t>(m) << 4;
            while (c.punct("+")) {
                c.next();
                const Token& f = c.peek();
                const uint32_t bit = f.kind == Tok::Word ? modifier_by_name(f.text) : 0;
                if (bit == 0) {
                    err(f, "unknown address-mode modifier '" + f.text + "'");
                    return;
                }
                adm |= bit;
                c.next();
            }
            switch (m) {
                case AMT_IMMEDIATE: {
                    Type t;
                    const Token tt = c.peek();
                    if (!type(c, &t)) return;
                    // The value has to fit in the 32-bit operand itself. These types would need a
                    // cell or string elsewhere, so they have to be reached through SEG.
                    if (t.bt == BT_STRING || t.bt == BT_ARRAY || t.bt == BT_TABLE ||
                        t.bt == BT_BINARY) {
                        err(tt, "IMM cannot carry a " + t.text);
                        return;
                    }
                    Literal l;
                    const Token lt = c.peek();
                    if (!literal(c, &l)) return;
                    uint32_t p;
                    // Neither type says how to convert a value, so just an integer is accepted and
                    // its 32 bits are used unchanged.
                    if (t.bt == BT_GENERIC || t.bt == BT_VOID) {
                        if (l.kind != Literal::Int) {
                            err(lt, "expected an integer");
                            return;
                        }
                        p = static_cast<uint32_t>(l.i);
                    } else if (!scalar_payload(lt, t.bt, l, &p)) {
                        return;
                    }
                    // For IMM the mode byte tells the type and the operand holds the bits: a float
                    // 1.0 gives mode BT_FLOAT and operand 0x3F800000.
                    mode = t.bt;
                    operand = static_cast<int32_t>(p);
                    break;
                }
                case AMT_STACK: {
                    int64_t v;
                    if (!int_token(c, &v)) return;
                    operand = static_cast<int32_t>(v);
                    break;
                }
                case AMT_FRAME: {
                    if (c.peek().kind == Tok::Word) {
                        const Token& nt = c.next();
                        // Looked up at once, with no fixup, so a .local must stand before the
                        // first instruction that uses its name. A number may be given instead and
                        // is taken as the offset.
                        auto it = func_->frame.find(nt.text);
                        if (it == func_->frame.end()) {
                            err(nt, "undefined name '" + nt.text + "'");
                            return;
                        }
                        operand = it->second;
                    } else {
                        int64_t v;
                        if (!int_token(c, &v)) return;
                        operand = static_cast<int32_t>(v);
                    }
                    break;
                }
                case AMT_RELATIVE: {
                    std::string n;
                    if (!name(c, &n, "a label or function")) return;
                    // Resolved below, once the index of this instruction is known, since the
                    // distance is counted from it.
                    label_ref = n;
                    break;
                }
                case AMT_SEGMENT: {
                    if (!seg_operand(c, opcode, &operand, &func_ref)) return;
                    break;
                }
                default:
                    err(mt, "address mode " + mt.text + " takes no operand here");
                    return;
            }
        } else if (!c.end() && !c.punct("->") &&
                   !(c.peek().kind == Tok::Word && c.peek().text == "mode")) {
            err(c.peek(), "expected an address mode (IMM, STK, FRM, REL, SEG)");
            return;
        }
        if (c.punct("->")) {
            // Accepted just for opcodes that have a result mode. It writes the same byte as an IMM
            // type does.
            const Token& r = c.next();
            if (!has_result_mode(opcode)) {
                err(r, "only C and remote calls name a result type");
                return;
            }
            Type t;
            if (!type(c, &t)) return;
            if (is_ccall(opcode) && t.bt == BT_ARRAY) {
                // The byte has room for one base type next to the array bit, so the element type
                // cannot itself be an array or table. An element type numbered 3 would give 0x83.
                if (t.a->bt == BT_ARRAY || t.a->bt == BT_TABLE) {
                    err(r, "a C call returns arrays of scalars, strings or binaries only");
                    return;
                }
                mode = 0x80u | t.a->bt;
            } else {
                mode = t.bt;
            }
        }
        // Comes last, so that an explicit mode byte replaces the one set by IMM or by a result
        // type.
        if (c.word("mode")) {
            const Token& mt = c.next();
            if (!expect_punct(c, "=")) return;
            int64_t v;
            if (!int_token(c, &v)) return;
            if (v < 0 || v > 255) {
                err(mt, "mode byte above 255");
                return;
            }
            mode = static_cast<uint32_t>(v);
            mode_set = true;
        }
        (void)mode_set;
        if (!expect_end(c)) return;
        if (needs_seg(opcode) && (adm >> 4) != AMT_SEGMENT) {
            err(op, op.text + " needs a SEG operand");
            return;
        }
        // Accepts 0 to 9998 cells. The check is made on the final operand, so it covers every way
        // of writing the number.
        if (opcode == op_code(Op::MKCOMP) && (operand < 0 || operand >= 9999)) {
            err(at, "MKCOMP of " + std::to_string(operand) + " cells (at most 9998)");
            return;
        }
        // The index this instruction will get. Nothing from here to emit() may append another
        // instruction, or the distances and fixups would point at the wrong one.
        const int32_t here = seg_[OSID_INST]->used;
        if (!label_ref.empty()) {
            // A label already seen is tried first, then a function already declared, including the
            // current one. Any other name is taken to be a label further down and is checked at
            // .endfunc. A label at 3 seen from an instruction at 8 gives -5.
            if (func_->labels.count(label_ref)) {
                operand = func_->labels[label_ref] - here;
            } else if (names_.count(label_ref) && names_[label_ref].kind == NameKind::Func) {
                fixups_.push_back({here, label_ref, true, file_, line_, at.col});
            } else {
                func_->label_fixups.push_back({here, label_ref, true, file_, line_, at.col});
                func_rel = true;
            }
        }
        (void)func_rel;
        // A function named in a SEG operand needs a reference to its entry and not a distance, so
        // rel is false.
        if (!func_ref.empty()) fixups_.push_back({here, func_ref, false, file_, line_, at.col});
        emit(op, opcode, static_cast<uint32_t>(arg), adm, mode, operand);
    }

    // SEG global | "text" | cells | proto(T) | function | mod:name
    bool seg_operand(Cursor& c, uint32_t opcode, int32_t* operand, std::string* func_ref) {
        // Fills *operand when the target is known and *func_ref when it is a function to be
        // patched by finish(). A false result always goes with a reported error; for a -1
        // reference that is the one from overflow().
        const Token t = c.peek();
        if (t.kind == Tok::String) {
            c.next();
            if (t.has_nul) return err(t, "a string may not hold a NUL");
            *operand = string_const(t.text);
            return *operand != -1;
        }
        std::string n;
        if (!name(c, &n, "a segment operand")) return false;
        // The opcode decides the type of link, so the same mod:name can lead to different LINK
        // records under different opcodes.
        if (c.punct(":")) {
            c.next();
            std::string f;
            if (!name(c, &f, "a name after ':'")) return false;
            *operand = link(link_type_for(opcode), n, f);
            return *operand != -1;
        }
        // Just proto followed by a parenthesis is the type form, so a global or function called
        // proto can still be named. The operand is the prototype cell that the type's TSPC already
        // holds, so equal types give the same cell.
        if (n == "proto" && c.punct("(")) {
            c.next();
            Type ty;
            if (!type(c, &ty) || !expect_punct(c, ")")) return false;
            const int32_t ts = tspc(ty);
            if (ts == -1) return false;
            *operand = tspc_dvalinx(static_cast<TSPC*>(oseg_elem(seg_[OSID_TSPC], ts)));
            return true;
        }
        auto it = names_.find(n);
        // An unknown name is assumed to be a function, which means that globals and cells have to
        // be declared before they are used. If the name later turns out to be a global, finish()
        // reports it as undefined.
        if (it == names_.end()) {
            // A function defined further down.
            *func_ref = n;
            return true;
        }
        if (it->second.kind == NameKind::Func) {
            *func_ref = n;
            return true;
        }
        *operand = it->second.value;
        return true;
    }

    // The condition goes into the argument byte, and the word REL may be written or left out. The
    // target must be a label of this function: one already passed is resolved here, a later one at
    // .endfunc.
    void jump(const Token& op, Cursor& c, bool has_arg) {
        if (has_arg) {
            err(op, "JUMP takes its condition by name");
            return;
        }
        const Token ct = c.peek();
        std::string cond;
        if (!name(c, &cond, "a jump condition")) return;
        const int cv = jump_cond_by_name(cond);
        if (cv < 0) {
            err(ct, "unknown jump condition '" + cond + "'");
            return;
        }
        if (c.peek().kind == Tok::Word && admode_by_name(c.peek().text) >= 0) {
            const Token& m = c.next();
            if (m.text != "REL") {
                err(m, "JUMP needs a REL operand");
                return;
            }
        }
        const Token at = c.peek();
        std::string label;
        if (!name(c, &label, "a label")) return;
        if (!expect_end(c)) return;
        const int32_t here = seg_[OSID_INST]->used;
        int32_t operand = 0;
        if (func_->labels.count(label))
            operand = func_->labels[label] - here;
        else
            func_->label_fixups.push_back({here, label, true, file_, line_, at.col});
        emit(op, op_code(Op::JUMP), static_cast<uint32_t>(cv), AMT_RELATIVE << 4, 0, operand);
    }

    // ---- the record form ----
    void record_form(const Token& d, Cursor& c) {
        // Takes the contents of the segments as they are, references included, so there is nothing
        // to intern, declare or patch. begin_decl() makes the matching check for the opposite
        // order.
        if (form_ == Form::Decl) {
            err(d, "the record form cannot be mixed with declarations");
            return;
        }
        if (modname_.empty()) {
            err(d, "expected .module before this");
            return;
        }
        form_ = Form::Record;
        if (d.text == "segment") {
            std::string n;
            const Token& t = c.peek();
            if (!name(c, &n, "a segment name") || !expect_end(c)) return;
            const int32_t s = seg_by_name(n);
            // seg_by_name() gives 0 for an unknown name, and rec_seg_ uses 0 for no segment chosen
            // yet, so the old choice is kept when the name is wrong.
            if (s == 0) {
                err(t, "unknown segment '" + n + "'");
                return;
            }
            rec_seg_ = s;
            return;
        }
        if (rec_seg_ == 0) {
            err(d, "." + d.text + " before .segment");
            return;
        }
        if (d.text == "bytes") {
            if (rec_seg_ != OSID_STRINGS) {
                err(d, ".bytes belongs to the strings segment");
                return;
            }
            std::string bytes;
            while (c.peek().kind == Tok::String) bytes += c.next().text;
            if (!expect_end(c)) return;
            if (!bytes.empty() && oseg_append(seg_[OSID_STRINGS], bytes.data(),
                                              static_cast<int32_t>(bytes.size())) == -1)
                overflow();
            return;
        }
        if (rec_seg_ == OSID_STRINGS) {
            err(d, "the strings segment takes .bytes");
            return;
        }
        // The record is given as its disk words: one of 12 bytes needs exactly 3 numbers. They are
        // stored big-endian, as on disk, and then converted, so the listing does not depend on the
        // layout or byte order of the host's structs.
        const int32_t words = oseg_disk_size(rec_seg_) / 4;
        std::vector<unsigned char> disk(static_cast<size_t>(words) * 4);
        for (int32_t k = 0; k < words; ++k) {
            const Token& t = c.peek();
            if (t.kind == Tok::End) {
                err(t, ".rec of " + std::string(seg_name(rec_seg_)) + " needs " +
                           std::to_string(words) + " words");
                return;
            }
            int64_t v;
            if (!int_token(c, &v)) return;
            vrx::store_be32(disk.data() + 4 * k, static_cast<uint32_t>(v));
        }
        if (!expect_end(c)) return;
        std::vector<unsigned char> host(static_cast<size_t>(oseg_host_size(rec_seg_)));
        to_host(rec_seg_, disk.data(), host.data());
        append(rec_seg_, host.data());
    }
    // Picks the converter for the segment. The strings segment has none and does not get here,
    // since record_form() turns .rec away for it.
    static void to_host(int32_t segid, const unsigned char* disk, void* rec) {
        switch (segid) {
            case OSID_MSYM:
                msym_to_host(disk, rec);
                break;
            case OSID_DSYM:
                dsym_to_host(disk, rec);
                break;
            case OSID_FSYM:
                fsym_to_host(disk, rec);
                break;
            case OSID_TSYM:
                tsym_to_host(disk, rec);
                break;
            case OSID_TSPC:
                tspc_to_host(disk, rec);
                break;
            case OSID_ILST:
                ilst_to_host(disk, rec);
                break;
            case OSID_DVAL:
                dvalseg_to_host(disk, rec);
                break;
            case OSID_INST:
                inst_to_host(disk, rec);
                break;
            case OSID_LINK:
                link_to_host(disk, rec);
                break;
            case OSID_SREF:
                sref_to_host(disk, rec);
                break;
            default:
                break;
        }
    }

    // ---- the end ----
    Result finish() {
        // Runs in stages that each depend on the absence of errors so far: make sure the module
        // has its records, close an open function, patch references, add the linked symbols and
        // build the image. The diagnostics are returned in either case.
        Result r;
        // A listing with nothing but .module, or an empty one under attr_default, still gets the
        // module's own records here.
        if (errors_ == 0 && form_ == Form::None) {
            if (modname_.empty() && !opt_.attr_default) {
                error_at(files_.empty() ? -1 : 0, 1, 1, "no .module in the listing");
            } else {
                Token t;
                t.col = 1;
                begin_decl(t);
            }
        }
        // Reported at the .func line, since the end of the listing would not show which function
        // was left open.
        if (func_) {
            error_at(func_->file, func_->line, func_->col,
                     "missing .endfunc of function " + func_->name);
            func_.reset();
        }
        // The record form skips this stage, as its words already hold the final references.
        if (form_ == Form::Decl && errors_ == 0) {
            for (const Fixup& fx : fixups_) {
                auto it = names_.find(fx.name);
                if (it == names_.end() || it->second.kind != NameKind::Func) {
                    error_at(fx.file, fx.line, fx.col, "undefined name '" + fx.name + "'");
                    continue;
                }
                const FSYM* f = static_cast<const FSYM*>(
                    oseg_elem(seg_[OSID_FSYM], oseg_ref(OSID_FSYM, it->second.value)));
                // The entry is read back from the function's record. An instruction at 26 that
                // refers to an entry at 20 gets -6 if the fixup is relative, otherwise the
                // reference to instruction 20.
                const int32_t entry = oseg_ref_index(fsym_inst(f));
                patch(fx.inst, fx.rel ? entry - fx.inst : oseg_ref(OSID_INST, entry));
            }
            for (const auto& e : exts_) {
                int32_t sym;
                // Data links get a DSYM and the others an FSYM, holding just a name. The LINK was
                // stored with symbol -1 and is completed here.
                if (e.data)
                    sym = append(OSID_DSYM, dsym_new(scratch_, kExtFlags, e.name, -1, -1));
                else
                    sym = append(OSID_FSYM, fsym_new(scratch_, kExtFlags, e.name, -1, -1,
                                                     empty_list_, empty_list_));
                LINK* l = static_cast<LINK*>(oseg_elem(seg_[OSID_LINK], e.link));
                link_set_lsym(l, sym);
            }
            // A listing that emitted no instruction has no source record yet, so one is added for
            // index 0 with the line of the .module.
            if (seg_[OSID_SREF]->used == 0) {
                const int32_t f = intern(files_.empty() ? std::string() : files_[0].name);
                append(OSID_SREF, sref_new(scratch_, f, module_line_, 0));
            }
        }
        // Tested again because the patching above and the appends after it can report errors of
        // their own.
        if (errors_ == 0) {
            OIMG* img = oimg_create(mtx_, modname_.c_str());
            bool ok = img != nullptr;
            for (int32_t s = OSID_MIN; ok && s <= OSID_MAX; ++s)
                ok = oimg_addseg(img, seg_[s]) == 1;
            if (ok) {
                // Set after every segment has been added, to tell the destructor that the image
                // now owns them.
                done_ = true;
                r.image = img;
            } else {
                error_at(-1, 0, 0, "cannot build the image");
            }
        }
        r.diagnostics = diags_;
        r.errors = errors_;
        return r;
    }

    // None until the first declaration or record directive, which then settles the form for the
    // rest of the listing.
    enum class Form { None, Decl, Record };

    MTXID mtx_, scratch_ = MTXID_BAD;
    Options opt_;
    // Indexed directly by segment id, so OSID_MAX has to stay below 12.
    OSEG* seg_[12] = {};
    bool done_ = false;
    std::vector<SrcFile> files_;
    std::set<std::pair<uint64_t, uint64_t>> active_;
    // The current position: an index into files_, the real line in that file, and the shift set by
    // .line. lines() saves and restores all three around an include.
    int file_ = -1, line_ = 0, delta_ = 0;
    std::string diags_;
    int errors_ = 0;
    bool overflowed_ = false;
    Form form_ = Form::None;
    std::string modname_;
    int module_line_ = 1;
    int32_t empty_list_ = -1;
    // Caches from text to reference, for plain strings, types, string cells and modules in that
    // order. They are what keeps repeated uses from adding a second record.
    std::map<std::string, int32_t> strings_, tspcs_, strconst_, msyms_;
    std::map<std::tuple<int32_t, std::string, std::string>, int32_t> links_;
    // A symbol owed to a link: the LINK to complete, whether it is data, and the interned name.
    // They are kept in a vector so that the symbols come out in the order the links were made.
    struct Ext {
        int32_t link;
        bool data;
        int32_t name;
    };
    std::vector<Ext> exts_;
    std::map<std::string, ModName> names_;
    std::unique_ptr<Func> func_;
    // References to functions, which have to wait for the end of the listing; those to labels are
    // kept in Func and settled at .endfunc.
    std::vector<Fixup> fixups_;
    bool have_sref_ = false;
    int sref_line_ = 0;
    std::string sref_file_;
    int32_t rec_seg_ = 0;
};

}  // namespace

// The assembler lives for this call alone. What it returns is the result with the image, if there
// is one, whose segments were created in the caller's mtx.
Result assemble_file(MTXID mtx, const std::string& path, const Options& opt) {
    Assembler a(mtx, opt);
    return a.run_file(path);
}

// Same as above for text in memory; name stands in for the file name in diagnostics and source
// records.
Result assemble_text(MTXID mtx, const std::string& text, const std::string& name,
                     const Options& opt) {
    Assembler a(mtx, opt);
    return a.run_text(text, name);
}

}  // namespace pelasm
