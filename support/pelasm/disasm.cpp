// The disassembler: the declaration form of an image in the assembler's
// layout (globals and cells first, then the functions with their locals,
// labels and source positions), accepted only when reassembling it gives
// the image's exact bytes; otherwise the record-level form, one .rec per
// record through each kind's disk codec and one .bytes per string.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "foundation/base/byteorder.h"
#include "foundation/value/decl.h"
#include "foundation/value/dval.h"
#include "pel/obj/dsym.h"
#include "pel/obj/dvalseg.h"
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

// Turns an object image back into assembler text. Decl first scans the image to classify data
// cells and function entries, then writes globals and cells, then functions, naming operands
// through the maps the scan filled. Shapes it cannot declare make it return false, while a single
// instruction it cannot phrase is kept as a raw .inst line. disassemble reassembles the text and
// compares the encoded bytes, and falls back to disassemble_records if either step fails.
std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// The caller must supply oseg_disk_size(segid) bytes. The strings segment has no case here because
// disassemble_records writes it separately, and an id without a case leaves the buffer as it was.
void to_net(int32_t segid, const void* rec, unsigned char* disk) {
    switch (segid) {
        case OSID_MSYM:
            msym_to_net(rec, disk);
            break;
        case OSID_DSYM:
            dsym_to_net(rec, disk);
            break;
        case OSID_FSYM:
            fsym_to_net(rec, disk);
            break;
        case OSID_TSYM:
            tsym_to_net(rec, disk);
            break;
        case OSID_TSPC:
            tspc_to_net(rec, disk);
            break;
        case OSID_ILST:
            ilst_to_net(rec, disk);
            break;
        case OSID_DVAL:
            dvalseg_to_net(rec, disk);
            break;
        case OSID_INST:
            inst_to_net(rec, disk);
            break;
        case OSID_LINK:
            link_to_net(rec, disk);
            break;
        case OSID_SREF:
            sref_to_net(rec, disk);
            break;
        default:
            break;
    }
}

// A float as a literal that reads back to the same bits; "" when none does.
std::string float_text(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    // Infinities and NaNs have no literal, so they give "" and each caller decides what to do
    // instead.
    if (!std::isfinite(f)) return "";
    char b[64];
    // Without a precision, to_chars picks the shortest text that reads back to the same float.
    auto r = std::to_chars(b, b + sizeof b, f);
    std::string s(b, r.ptr);
    // A whole number such as 3 comes out as "3" and becomes "3.0", so it still reads as a float;
    // "1e+20" already has an exponent and is left alone.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// Accepts the base types that can be written as a bare type name. BT_GENERIC is tested separately
// by the callers that also allow it.
bool type_ok(uint32_t bt) {
    return bt >= 1 && bt <= BT_LAST && bt != BT_COMP && bt != BT_POINTER && bt != BT_ARRAY &&
           bt != BT_TABLE;
}

// Serves one run for one image: the text, the line counter and the scan's maps are never reset. It
// keeps pointers into the image, which must outlive it.
class Decl {
  public:
    explicit Decl(const OIMG* img) : img_(img) {
        for (int32_t s = OSID_MIN; s <= OSID_MAX; ++s) seg_[s] = img->dir[s].seg;
    }

    // Writes to out only on success, so a false return leaves the caller's string untouched.
    bool run(std::string* out) {
        // The later steps use the segments without testing for null, so a missing one ends the run
        // here.
        for (int32_t s = OSID_MIN; s <= OSID_MAX; ++s)
            if (seg_[s] == nullptr) return false;
        if (!scan()) return false;
        line("; module " + std::string(img_->name));
        const SREF* first = seg_[OSID_SREF]->used ? sref(0) : nullptr;
        if (first == nullptr) return false;
        // Positions normally come from instructions. With no code there are none, so the first
        // source record sets the position of the .module line instead.
        if (instcount() == 0) {
            const char* f = str(sref_file(first));
            if (!f) return false;
            set_pos(f, sref_line(first));
        }
        line(".module " + std::string(img_->name));
        if (!globals_and_cells() || !functions()) return false;
        *out = text_;
        return true;
    }

  private:
    const SREF* sref(int32_t i) const {
        return static_cast<const SREF*>(oseg_elem_ref(seg_[OSID_SREF], oseg_ref(OSID_SREF, i)));
    }
    int32_t instcount() const { return seg_[OSID_INST]->used; }
    const char* str(int32_t ref) const { return oseg_name(seg_[OSID_STRINGS], ref); }
    // Gives nullptr for an index outside the segment, since indexes come from references stored in
    // the image.
    const dval* cell(int32_t idx) const {
        if (idx < 0 || idx >= seg_[OSID_DVAL]->used) return nullptr;
        return reinterpret_cast<const dval*>(seg_[OSID_DVAL]->data) + idx;
    }
    void line(const std::string& s) {
        text_ += s;
        text_ += '\n';
        // set_pos computes from this count, so output must pass through this method one line at a
        // time.
        ++outline_;
    }
    // Makes the next line carry this file and line number.
    void set_pos(const std::string& file, int32_t ln) {
        if (file != file_) {
            line(".source " + quote(file));
            file_ = file;
        }
        if (int64_t{outline_} + 1 + delta_ != ln) {
            line(".line " + std::to_string(ln));
            delta_ = int64_t{ln} - (outline_ + 1);
        }
    }
    const char* tspc_text(int32_t ref) const {
        const TSPC* t = static_cast<const TSPC*>(oseg_elem_ref(seg_[OSID_TSPC], ref));
        return t ? str(tspc_name(t)) : nullptr;
    }

    // What each DVAL cell is, and the names of the module's own functions.
    bool scan() {
        const OSEG* ts = seg_[OSID_TSPC];
        for (int32_t i = 0; i < ts->used; ++i) {
            const TSPC* t = reinterpret_cast<const TSPC*>(ts->data) + i;
            const char* n = str(tspc_name(t));
            if (!n) return false;
            const int32_t p = oseg_ref_index(tspc_dvalinx(t));
            // Several type records may share one cell; the first name is kept for proto(...)
            // operands.
            if (!protos_.count(p)) protos_[p] = n;
            claim(p);
        }
        const OSEG* ds = seg_[OSID_DSYM];
        for (int32_t i = 0; i < ds->used; ++i) {
            const DSYM* d = reinterpret_cast<const DSYM*>(ds->data) + i;
            // Keeps symbols with bits 0x80 and 0x40 set and 0x100 clear. The flags 0xEA and 0xD6
            // used below both pass, while 0x81, a ref parameter, leaves only 0x80 and is skipped.
            if ((dsym_flags(d) & 0x1C0) != 192) continue;
            const char* n = str(dsym_name(d));
            if (!n) return false;
            globals_[oseg_ref_index(dsym_loc(d))] = i;
            claim(oseg_ref_index(dsym_loc(d)));
        }
        const OSEG* fs = seg_[OSID_FSYM];
        for (int32_t i = 0; i < fs->used; ++i) {
            const FSYM* f = reinterpret_cast<const FSYM*>(fs->data) + i;
            if (fsym_flags(f) == 0) continue;
            const char* n = str(fsym_name(f));
            if (!n) return false;
            // A function of the declaration form has its code here; any
            // other symbol (an external one, an entry past the code) is
            // shown in the record form.
            const int32_t entry = fsym_inst(f);
            // An entry equal to the instruction count is allowed, for a function without
            // instructions at the end of the code. With 20 instructions, 20 passes and 21 does
            // not.
            if (oseg_ref_segid(entry) != OSID_INST || oseg_ref_index(entry) > instcount())
                return false;
            // Keeps the symbol order, which functions() later requires to be the code order as
            // well.
            own_.push_back(i);
            if (!entries_.count(oseg_ref_index(fsym_inst(f))))
                entries_[oseg_ref_index(fsym_inst(f))] = n;
        }
        // Cells blocks: what FPUSH and LPUSH push, and any other constant
        // that is neither a global, a prototype nor a string constant.
        const INST* is = reinterpret_cast<const INST*>(seg_[OSID_INST]->data);
        for (int32_t i = 0; i < instcount(); ++i) {
            const INST* x = is + i;
            // The high four bits of the address mode byte hold the mode and the low four its
            // modifiers.
            if ((inst_admode(x) >> 4) != AMT_SEGMENT || oseg_ref_segid(x->operand) != OSID_DVAL)
                continue;
            const int32_t idx = oseg_ref_index(x->operand);
            const uint32_t op = inst_opcode(x);
            // Relies on the loops above having filled both maps; otherwise a global or prototype
            // would be taken for a loose constant.
            if (globals_.count(idx) || protos_.count(idx)) continue;
            const dval* c = cell(idx);
            if (!c) return false;
            // Other opcodes show a string constant as a quoted operand, but for FPUSH and LPUSH
            // even a string must begin a cells block.
            if (op != op_code(Op::FPUSH) && op != op_code(Op::LPUSH) && is_strconst(c)) {
                strconsts_.insert(idx);
                continue;
            }
            starts_.insert(idx);
        }
        for (int32_t s : starts_) {
            int32_t n = 0;
            for (int32_t j = s; j < seg_[OSID_DVAL]->used; ++j) {
                // A block stops before the next start, a claimed cell, a string constant or a cell
                // that is not a constant. If 10 to 12 are plain integers, 10 is a start and 13 is
                // claimed, block 10 gets 3 cells. The start is exempt from the test, or each block
                // would end at once.
                if (j != s && (starts_.count(j) || claimed_.count(j) || strconsts_.count(j))) break;
                if (!is_constant(cell(j))) break;
                ++n;
            }
            // The cell that the instruction refers to cannot itself be written as a constant, so
            // the declaration form is given up.
            if (n == 0) return false;
            blocks_[s] = n;
        }
        return true;
    }
    // Marks a cell and the cells its type leads to, so that no cells block runs into them. An
    // array leads to one cell and a table to two: a table at 5 whose word holds 20 claims 5, then
    // 21 through the recursive call, then 20 in the loop. Stopping at a claimed cell ends cycles.
    void claim(int32_t i) {
        for (int depth = 0; depth < 64; ++depth) {
            const dval* c = cell(i);
            if (!c || claimed_.count(i)) return;
            claimed_.insert(i);
            const uint32_t bt = dval_get_rawtype(c);
            if (bt == BT_TABLE) {
                claim(static_cast<int32_t>(c->ptrval.word & 0xFFFF) + 1);
            } else if (bt != BT_ARRAY) {
                return;
            }
            i = static_cast<int32_t>(c->ptrval.word & 0xFFFF);
        }
    }
    static bool is_strconst(const dval* c) {
        // The flags must match exactly, apart from the top byte that the mask removes, because a
        // literal cannot show further flags.
        return dval_get_rawtype(c) == BT_STRING &&
               (c->header & 0x00FFFFFFu) == (dval::INIT | dval::SINX) && c->utlval == MTXID_BAD;
    }
    static bool is_constant(const dval* c) {
        if (!c || c->utlval != MTXID_BAD) return false;
        if (is_strconst(c)) return true;
        const uint32_t bt = dval_get_rawtype(c);
        // Anything but a string must carry INIT and no other flag under the mask.
        if ((c->header & 0x00FFFFFFu) != dval::INIT) return false;
        // A boolean holding more than 1 would be printed as true and lose its value.
        if (bt == BT_BOOLEAN) return c->ptrval.word <= 1;
        return bt == BT_INTEGER ||
               (bt == BT_FLOAT && !float_text(static_cast<uint32_t>(c->ptrval.word)).empty());
    }
    // Returns "" when the value has no literal, which callers treat as failure. Strings are found
    // through the low 16 bits of the word, and integers print as signed, so 0xFFFFFFFF becomes -1.
    std::string constant_text(const dval* c) {
        const uint32_t bt = dval_get_rawtype(c);
        const uint32_t p = static_cast<uint32_t>(c->ptrval.word);
        if (bt == BT_STRING) {
            const char* s = str(oseg_ref(OSID_STRINGS, static_cast<int32_t>(p & 0xFFFF)));
            return s ? quote(s) : "";
        }
        if (bt == BT_BOOLEAN) return p ? "true" : "false";
        if (bt == BT_FLOAT) return float_text(p);
        return std::to_string(static_cast<int32_t>(p));
    }

    bool globals_and_cells() {
        // Merging both kinds in one sorted map makes the declarations follow cell order, since
        // reassembly has to arrive at the same indexes.
        std::map<int32_t, int> order;  // DVAL index: 0 global, 1 cells
        for (auto& g : globals_) order[g.first] = 0;
        for (auto& b : blocks_) order[b.first] = 1;
        for (auto& [idx, kind] : order) {
            if (kind == 1) {
                std::string s = ".cells cells_" + std::to_string(idx) + " =";
                for (int32_t j = 0; j < blocks_[idx]; ++j) {
                    const std::string t = constant_text(cell(idx + j));
                    if (t.empty()) return false;
                    s += (j ? ", " : " ") + t;
                }
                line(s);
                continue;
            }
            const DSYM* d = reinterpret_cast<const DSYM*>(seg_[OSID_DSYM]->data) + globals_[idx];
            const char* n = str(dsym_name(d));
            const char* t = tspc_text(dsym_tspec(d));
            if (!n || !t) return false;
            std::string s = ".global " + std::string(n) + " : " + t;
            const dval* c = cell(idx);
            if (!c) return false;
            // Only an initialized global gets a value in the text.
            if (c->header & dval::INIT) {
                const std::string lit = constant_text(c);
                if (lit.empty()) return false;
                s += " = " + lit;
            }
            const int32_t fl = dsym_flags(d);
            // Only these two exact flag values add a word. Other flags are not shown, and if that
            // loses anything the byte comparison in disassemble rejects the text.
            if (fl == 0xEA) s += " private";
            if (fl == 0xD6) s += " const";
            line(s);
        }
        return true;
    }

    // Functions must cover the code without gaps, in symbol order. Entries 0, 12 and 30 with 45
    // instructions give the ranges 0-11, 12-29 and 30-44; a first entry other than 0, or one that
    // goes backwards, returns false.
    bool functions() {
        const OSEG* fs = seg_[OSID_FSYM];
        int32_t expect = 0;
        for (size_t k = 0; k < own_.size(); ++k) {
            const FSYM* f = reinterpret_cast<const FSYM*>(fs->data) + own_[k];
            const int32_t entry = oseg_ref_index(fsym_inst(f));
            const int32_t end = k + 1 < own_.size()
                                    ? oseg_ref_index(fsym_inst(
                                          reinterpret_cast<const FSYM*>(fs->data) + own_[k + 1]))
                                    : instcount();
            if (entry != expect || end < entry || end > instcount()) return false;
            expect = end;
            if (!function(f, entry, end)) return false;
        }
        // Also catches code with no function at all, where expect is still 0.
        return expect == instcount();
    }

    // The DSYM references of a list.
    bool list(int32_t ref, std::vector<const DSYM*>* out) {
        // A list ends at an entry of -1. The bound stops the walk if that entry never comes, and
        // false may leave out partly filled.
        for (int n = 0; n < 65536; ++n) {
            const int32_t* e = static_cast<const int32_t*>(
                oseg_elem_ref(seg_[OSID_ILST], oseg_ref_add_safe(ref, n)));
            if (!e) return false;
            if (*e == -1) return true;
            const DSYM* d = static_cast<const DSYM*>(oseg_elem_ref(seg_[OSID_DSYM], *e));
            if (!d) return false;
            out->push_back(d);
        }
        return false;
    }
    // Steps the index within its segment and gives -1 past the largest index, so it cannot carry
    // into the segment id above bit 16. For instance 0x00070005 plus 3 is 0x00070008.
    static int32_t oseg_ref_add_safe(int32_t ref, int n) {
        const int32_t idx = oseg_ref_index(ref) + n;
        return idx > OSEGINX_MAX ? -1 : (oseg_ref_segid(ref) << 16) | idx;
    }

    bool function(const FSYM* f, int32_t entry, int32_t end) {
        // Frame locations belong to one function; names left from the previous one would label the
        // wrong variables.
        frame_.clear();
        std::vector<const DSYM*> formals, locals;
        if (!list(fsym_flst(f), &formals) || !list(fsym_llst(f), &locals)) return false;
        std::string s = ".func " + std::string(str(fsym_name(f))) + "(";
        for (size_t k = 0; k < formals.size(); ++k) {
            const char* n = str(dsym_name(formals[k]));
            const char* t = tspc_text(dsym_tspec(formals[k]));
            if (!n || !t) return false;
            s += (k ? ", " : "") + std::string(n) + ": " +
                 (dsym_flags(formals[k]) == 0x81 ? "ref " : "") + t;
            frame_[dsym_loc(formals[k])] = n;
        }
        s += ")";
        const char* rt = tspc_text(fsym_tspec(f));
        if (!rt) return false;
        if (std::string(rt) != "void") s += std::string(" : ") + rt;
        if (fsym_flags(f) == 0xCA) s += " private";
        line(s);
        for (const DSYM* d : locals) {
            const char* n = str(dsym_name(d));
            const char* t = tspc_text(dsym_tspec(d));
            if (!n || !t) return false;
            line("    .local " + std::string(n) + " : " + t);
            frame_[dsym_loc(d)] = n;
        }
        // Labels: every REL target inside the function.
        std::set<int32_t> labels;
        const INST* is = reinterpret_cast<const INST*>(seg_[OSID_INST]->data);
        for (int32_t i = entry; i < end; ++i)
            if ((inst_admode(is + i) >> 4) == AMT_RELATIVE) {
                // A relative operand counts from its own instruction: at 10 with operand -4 the
                // target is 6, labelled L6. The 64-bit sum cannot wrap, and a target equal to end
                // is allowed because a label can stand after the last instruction.
                const int64_t t = int64_t{i} + is[i].operand;
                if (t >= entry && t <= end) labels.insert(static_cast<int32_t>(t));
            }
        for (int32_t i = entry; i < end; ++i) {
            // The label is written before set_pos because it takes up an output line, which would
            // shift the instruction off its source line.
            if (labels.count(i)) line("L" + std::to_string(i) + ":");
            const SREF* r = nullptr;
            sref_find(seg_[OSID_SREF], i, const_cast<SREF**>(&r));
            // An instruction without a source record cannot be given a position, so the
            // declaration form is given up.
            if (!r) return false;
            const char* file = str(sref_file(r));
            if (!file) return false;
            set_pos(file, sref_line(r));
            std::string t;
            if (!inst_text(is + i, i, entry, end, &t)) return false;
            line("    " + t);
        }
        if (labels.count(end)) line("L" + std::to_string(end) + ":");
        line(".endfunc");
        return true;
    }

    std::string raw(const INST* x) {
        return ".inst " + hex32(x->word) + " " + hex32(static_cast<uint32_t>(x->operand));
    }

    // The raw form is stored in out first, so an early return of true means that this instruction
    // stays as .inst while the function goes on. The readable text replaces it only at the end, or
    // in the JUMP branch.
    bool inst_text(const INST* x, int32_t here, int32_t entry, int32_t end, std::string* out) {
        const uint32_t op = inst_opcode(x), arg = inst_argbyte(x), adm = inst_admode(x),
                       mode = inst_mode(x);
        const int32_t operand = x->operand;
        const uint32_t cls = adm >> 4, mods = adm & 0xF;
        *out = raw(x);
        if (refused_opcode(op) || cls > 5) return true;
        std::string s = inst_opcode_name(op);
        // Names a relative target by a label if it lies in this function, otherwise by the
        // function that starts there.
        auto rel_target = [&](std::string* t) {
            const int64_t to = int64_t{here} + operand;
            if (to >= entry && to <= end) {
                *t = "L" + std::to_string(to);
                return true;
            }
            // JUMP is excluded, so a jump out of its function stays raw.
            if (op != op_code(Op::JUMP) && to >= 0 && entries_.count(static_cast<int32_t>(to))) {
                *t = entries_[static_cast<int32_t>(to)];
                return true;
            }
            return false;
        };
        // JUMP is handled apart because its argument byte is a condition. At 10 with condition 0
        // and operand 5, it reads "JUMP always L15" if 15 lies in the function.
        if (op == op_code(Op::JUMP)) {
            std::string t;
            if (adm != (AMT_RELATIVE << 4) || mode != 0 || arg >= JC_COUNT || !rel_target(&t))
                return true;
            *out = s + " " + jump_cond_name(arg) + " " + t;
            return true;
        }
        const MethodOp* mop = method_op(op);
        const int fixed = fixed_code(op);
        // The fixed code is implied by the opcode and not written, so an instruction with a
        // different byte must stay raw.
        if (fixed >= 0 && arg != static_cast<uint32_t>(fixed)) return true;
        // A PUSH with argument byte 0 carries no method and prints without one.
        if (mop && !(mop->optional && arg == 0)) {
            const tinst_meth* row = tinst_by_code(mop->receiver, arg);
            if (!row || row->opcode != mop->rows) return true;
            // The name must lead back to this code.
            const tinst_meth* back = tinst_by_name(mop->receiver, row->name);
            if (!back || back->subop != arg || back->opcode != mop->rows) return true;
            s += std::string(" ") + row->name;
        } else if (!mop && fixed < 0 && arg != 0) {
            // A nonzero argument byte becomes a suffix, so FCALL with 3 prints as "FCALL.3".
            s += "." + std::to_string(arg);
        }
        if (needs_seg(op) && cls != AMT_SEGMENT) return true;
        if (op == op_code(Op::MKCOMP) && (operand < 0 || operand >= 9999)) return true;
        std::string mname = admode_name(cls);
        if (mods & AMF_IND) mname += "+IND";
        if (mods & AMF_OFF) mname += "+OFF";
        if (mods & AMF_INX) mname += "+INX";
        if (mods & AMF_NP) mname += "+NP";
        // Set once the mode byte has been written as a type name, so that the end of the method
        // doesn't write it again.
        bool mode_used = false;
        switch (cls) {
            case AMT_UNKNOWN:
                // This form leaves out the mode name, and modifiers would be lost with it.
                if (mods) return true;
                if (operand != 0) s += " " + std::to_string(operand);
                break;
            case AMT_IMMEDIATE: {
                // For an immediate the mode byte is the literal's base type, and it must be one
                // that can be written by name. Strings and binaries stay raw.
                if (!(type_ok(mode) || mode == BT_GENERIC) || mode == BT_STRING ||
                    mode == BT_BINARY)
                    return true;
                std::string lit;
                if (mode == BT_FLOAT) {
                    lit = float_text(static_cast<uint32_t>(operand));
                    // Infinities and NaNs are written as their bits in hex.
                    if (lit.empty()) lit = hex32(static_cast<uint32_t>(operand));
                } else if (mode == BT_BOOLEAN && (operand == 0 || operand == 1)) {
                    lit = operand ? "true" : "false";
                } else {
                    // Also takes a boolean operand other than 0 or 1, which true and false could
                    // not represent.
                    lit = std::to_string(operand);
                }
                s += " " + mname + " " + decl_bt_name(mode) + " " + lit;
                mode_used = true;
                break;
            }
            case AMT_STACK:
                s += " " + mname + " " + std::to_string(operand);
                break;
            case AMT_FRAME:
                // A location without a declared name is shown as its number.
                s += " " + mname + " " +
                     (frame_.count(operand) ? frame_[operand] : std::to_string(operand));
                break;
            case AMT_RELATIVE: {
                std::string t;
                if (!rel_target(&t)) return true;
                s += " " + mname + " " + t;
                break;
            }
            case AMT_SEGMENT: {
                std::string t;
                if (!seg_text(op, operand, &t)) return true;
                s += " " + mname + " " + t;
                break;
            }
            default:
                return true;
        }
        // Writes a nonzero mode byte not yet shown. A call with a result type gets "-> T", and for
        // CCALL and PCCALL the bit 0x80 means an array of the type in the low seven bits. Anything
        // else keeps the number, so mode 5 on an opcode without a result type gives "mode=5".
        if (!mode_used && mode != 0) {
            std::string rt;
            if (has_result_mode(op)) {
                if (is_ccall(op) && (mode & 0x80) && type_ok(mode & 0x7F))
                    rt = std::string("array(") + decl_bt_name(mode & 0x7F) + ")";
                else if (!(is_ccall(op) && (mode & 0x80)) && (type_ok(mode) || mode == BT_GENERIC))
                    rt = decl_bt_name(mode);
            }
            s += rt.empty() ? " mode=" + std::to_string(mode) : " -> " + rt;
        }
        *out = s;
        return true;
    }

    // Finds the text for a segment reference, or returns false so that the instruction stays raw.
    // The order decides for cells with two roles: a string that also starts a cells block is shown
    // by its block name.
    bool seg_text(uint32_t op, int32_t ref, std::string* t) {
        const int32_t id = oseg_ref_segid(ref), idx = oseg_ref_index(ref);
        if (ref == -1) return false;
        if (id == OSID_DVAL) {
            if (globals_.count(idx)) {
                const DSYM* d =
                    reinterpret_cast<const DSYM*>(seg_[OSID_DSYM]->data) + globals_[idx];
                *t = str(dsym_name(d));
                return true;
            }
            if (blocks_.count(idx)) {
                *t = "cells_" + std::to_string(idx);
                return true;
            }
            if (protos_.count(idx)) {
                *t = "proto(" + protos_[idx] + ")";
                return true;
            }
            if (strconsts_.count(idx)) {
                *t = constant_text(cell(idx));
                // An empty text means that the string could not be read.
                return !t->empty();
            }
            return false;
        }
        if (id == OSID_INST) {
            if (!entries_.count(idx)) return false;
            *t = entries_[idx];
            return true;
        }
        if (id == OSID_LINK) {
            const LINK* l = static_cast<const LINK*>(oseg_elem_ref(seg_[OSID_LINK], ref));
            // The text holds no link type, as it follows from the opcode, so a link of another
            // type could not be rebuilt from it.
            if (!l || link_get_linktype(l) != link_type_for(op)) return false;
            const MSYM* m = static_cast<const MSYM*>(oseg_elem_ref(seg_[OSID_MSYM], link_msym(l)));
            // A data link names a data symbol and the others a function symbol, so the index must
            // be looked up in the matching segment.
            const int32_t sid = link_get_linktype(l) == LT_DATA ? OSID_DSYM : OSID_FSYM;
            const void* sym = oseg_elem_ref(seg_[sid], link_lsym(l));
            if (!m || !sym) return false;
            const char* mn = str(msym_name(m));
            const char* sn = str(sid == OSID_DSYM ? dsym_name(static_cast<const DSYM*>(sym))
                                                  : fsym_name(static_cast<const FSYM*>(sym)));
            if (!mn || !sn) return false;
            *t = std::string(mn) + ":" + sn;
            return true;
        }
        return false;
    }

    const OIMG* img_;
    const OSEG* seg_[12] = {};
    std::string text_;
    int outline_ = 0;
    int64_t delta_ = 0;
    std::string file_;
    // Names by DVAL index for protos_, by instruction index for entries_ and by frame location for
    // frame_.
    std::map<int32_t, std::string> protos_, entries_, frame_;
    // globals_ maps a DVAL index to its DSYM index; blocks_ maps the first cell of a block to its
    // cell count.
    std::map<int32_t, int32_t> globals_, blocks_;
    // DVAL indexes: cells taken by types and globals, strings shown inside operands, and the first
    // cells of blocks.
    std::set<int32_t> claimed_, strconsts_, starts_;
    std::vector<int32_t> own_;
};

std::vector<unsigned char> encode(OIMG* img) {
    std::vector<unsigned char> b;
    if (!oimg_encode(img, &b)) b.clear();
    return b;
}

}  // namespace

std::string disassemble_records(const OIMG* img) {
    std::string s = "; module " + std::string(img->name) + ", record form\n";
    s += ".module " + std::string(img->name) + "\n";
    for (int32_t id = OSID_MIN; id <= OSID_MAX; ++id) {
        const OSEG* seg = img->dir[id].seg;
        s += ".segment " + std::string(seg_name(id)) + "\n";
        // A missing segment still gets its .segment line, just without records.
        if (!seg) continue;
        if (id == OSID_STRINGS) {
            int32_t start = 0;
            for (int32_t i = 0; i < seg->used; ++i) {
                // A run ends with a zero byte, which it includes, or at the last byte of the
                // segment. The four bytes a, b, 0, c give one run of three bytes and one of just
                // c.
                if (seg->data[i] != 0 && i + 1 < seg->used) continue;
                const std::string run(reinterpret_cast<const char*>(seg->data) + start,
                                      static_cast<size_t>(i + 1 - start));
                s += "    .bytes " + quote(run) + "\n";
                start = i + 1;
            }
            continue;
        }
        const int32_t disk = oseg_disk_size(id);
        std::vector<unsigned char> d(static_cast<size_t>(disk));
        for (int32_t i = 0; i < seg->used; ++i) {
            // Records are stepped by their size in memory, while the converted copy has the disk
            // size; the two may differ.
            to_net(id, seg->data + static_cast<size_t>(i) * static_cast<size_t>(seg->elsize),
                   d.data());
            s += "    .rec";
            // Reads the disk bytes as big-endian words, so the text doesn't depend on the host's
            // byte order.
            for (int32_t w = 0; w < disk / 4; ++w)
                s += " " + hex32(vrx::load_be32(d.data() + 4 * w));
            s += "\n";
        }
    }
    return s;
}

std::string disassemble(OIMG* img, bool raw) {
    if (!raw) {
        std::string text;
        if (Decl(img).run(&text)) {
            MTXID m = mtx_open(__FILE__, __LINE__);
            Result r = assemble_text(m, text, img->name, Options());
            // A null image means that the text did not assemble. The comparison is done before
            // mtx_close because the trial image was built with that context.
            const bool same = r.image && encode(r.image) == encode(img);
            mtx_close(m);
            if (same) return text;
        }
    }
    return disassemble_records(img);
}

}  // namespace pelasm
