// Prototype interning and the conversions between arrays and plain C lists.
//
// Interned prototypes live for the process in one context, indexed by their
// hex text form ("1:" and one text, or "2:" and a table's two): the text
// names the kind completely, so equal texts give the same record. Every
// distinct prototype stays; the text form's size and depth bounds limit
// each one.
#define VRX_MODULE_PATH "src/pel/dutl"
#include <cstring>
#include <string>

#include "foundation/base/vrx_assert.h"
#include "foundation/mtx/mtx.h"
#include "foundation/util/htbl.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dutl_priv.h"

namespace {

using vrx::value::set_header;

// cells[0] (and cells[1] for a pair) first: callers receive &cells[0].
struct InternRec {
    // A single prototype fills cells[0] and leaves cells[1] zero; a pair fills both, key first.
    // The single pointers lead to the records of the members interned on their own; for a single,
    // single[0] points at its own cell.
    dval cells[2];
    const dval* single[2];
};
static_assert(offsetof(InternRec, cells) == 0, "an interned record starts with its cells");

// Opens the context on first use and returns at once afterwards. The state is filled only when
// context, index and scratch all exist, so after a failure the next call starts afresh.
bool open_intern(DutlState& st) {
    if (st.intern_mtx != MTXID_BAD) return true;
    const int32_t m = mtx_open(__FILE__, __LINE__);
    if (m == MTXID_BAD) return false;
    HTBL* index = htbl_create(m);
    dstr* scratch = index != nullptr ? dstr_create(m, nullptr, 64) : nullptr;
    // A nil scratch covers both failures, since it is not created without an index. Closing the
    // context also disposes of an index already made in it.
    if (scratch == nullptr) {
        mtx_close(m);
        return false;
    }
    st.intern_mtx = m;
    st.intern_index = index;
    st.intern_scratch = scratch;
    return true;
}

// "1:" or "2:" and the hex text forms.
bool key_text(DutlState& st, const dval* a, const dval* b, std::string* key) {
    // Must stay in scope across both write_value calls below.
    const vrx::value::KeyWriting writing;
    dstr* s = st.intern_scratch;
    dstr_clear(s);
    // The prefix keeps singles and pairs apart: an uninitialised integer writes as "A", so it gets
    // the key "1:A", and a pair of two such integers "2:AA".
    s = dstr_append(st.intern_mtx, s, b != nullptr ? "2:" : "1:", 2);
    // The hex form is required (raw false): the key goes to the index as a C string, and raw
    // binaries may hold NUL bytes that would cut it short.
    if (s != nullptr) s = vrx::value::write_value(st.intern_mtx, s, a, false);
    if (s != nullptr && b != nullptr) s = vrx::value::write_value(st.intern_mtx, s, b, false);
    if (s == nullptr) return false;
    // Appending may have moved the record, so its latest address is kept for the next key.
    st.intern_scratch = s;
    // The key is copied out because the scratch is reused: dutl_intern_proto still needs the
    // pair's key after intern_single has written its own.
    key->assign(dstr_text(s), static_cast<size_t>(dstr_len(s)));
    return true;
}

InternRec* find(DutlState& st, const std::string& key) {
    return reinterpret_cast<InternRec*>(htbl_find(st.intern_index, key.c_str()));
}

InternRec* add(DutlState& st) {
    auto* r = static_cast<InternRec*>(mtx_alloc(st.intern_mtx, sizeof(InternRec)));
    if (r == nullptr) return nullptr;
    // Zeroing gives a single's unused second cell and pointer a defined value.
    std::memset(r, 0, sizeof *r);
    return r;
}

bool enter(DutlState& st, const std::string& key, InternRec* r) {
    return htbl_insert(st.intern_index, key.c_str(), reinterpret_cast<uintptr_t>(r)) != 0;
}

// The record is entered in the index last, so a lookup cannot find one whose copy failed.
const dval* intern_single(DutlState& st, const dval* proto) {
    std::string key;
    if (!key_text(st, proto, nullptr, &key)) return nullptr;
    if (InternRec* r = find(st, key)) return r->cells;
    InternRec* r = add(st);
    if (r == nullptr) return nullptr;
    // A composite held inline (a slot's prototype) becomes a stand-alone
    // body here.
    if (!dutl_copy(st.intern_mtx, proto, &r->cells[0])) return nullptr;
    // Points at the record itself, so single[0] can be followed in the same way for singles and
    // pairs.
    r->single[0] = r->cells;
    if (!enter(st, key, r)) return nullptr;
    return r->cells;
}

}  // namespace

// A known pair is found by its own key without touching the singles. Otherwise both members are
// interned first, and they stay interned even if building the pair then fails.
const dval* dutl_intern_proto(const dval* proto, const dval* proto2) {
    DutlState& st = dutl_state();
    if (!open_intern(st)) return nullptr;
    if (proto2 == nullptr) return intern_single(st, proto);
    std::string key;
    if (!key_text(st, proto, proto2, &key)) return nullptr;
    if (InternRec* r = find(st, key)) return r->cells;
    const dval* a = intern_single(st, proto);
    const dval* b = a != nullptr ? intern_single(st, proto2) : nullptr;
    if (b == nullptr) return nullptr;
    InternRec* r = add(st);
    if (r == nullptr) return nullptr;
    // The pair shares the singles' storage: nothing interned is ever freed.
    r->cells[0] = *a;
    // A plain copy of the cell's words, not dutl_copy: a composite's body is shared with the
    // single's record.
    r->cells[1] = *b;
    r->single[0] = a;
    r->single[1] = b;
    if (!enter(st, key, r)) return nullptr;
    return r->cells;
}

// ---- arrays from lists ----

namespace {

// An uninitialised array of the prototype's kind, then initialised.
bool start_array(int32_t mtx, const dval* proto, int32_t hint, dval* cell) {
    // Interning gives the array a prototype that outlives the caller's local one.
    const dval* p = dutl_intern_proto(proto, nullptr);
    if (p == nullptr) return false;
    // ABSP without INIT: until dary_init runs, the payload is the element prototype rather than an
    // array record.
    set_header(cell, BT_ARRAY, dval::ABSP);
    cell->utlval = mtx;
    cell->ptrval.word = 0;
    cell->ptrval.pval = const_cast<dval*>(p);
    return dary_init(cell, hint) != 0;
}

int32_t list_count(const dval* cell) {
    VRX_ASSERT(dval_get_rawtype(cell) == BT_ARRAY);
    return dary_size(cell);
}

// Indexes here start at 0 but element slots at 1, so element 0 is slot 1.
const dval* element(const dval* cell, int32_t i) { return dary_slot(dary_record(cell), i + 1); }

}  // namespace

// A nil list gives an empty array. If an allocation fails midway, the cell is left holding the
// array built so far.
int dutl_array_from_strings(int32_t mtx, const char* const* texts, dval* cell) {
    dval proto{};
    dval_set(&proto, BT_STRING, 0, MTXID_BAD, 0);
    int32_t n = 0;
    while (texts != nullptr && texts[n] != nullptr && n < INT32_MAX - 2) ++n;
    if (!start_array(mtx, &proto, n, cell)) return 0;
    for (int32_t i = 0; i < n; ++i) {
        dval* e = dary_elem(cell, i, 1);
        if (e == nullptr) return 0;
        // The text goes into the element's own context, the one its storage will be freed from.
        // The header is set only once the record exists.
        dstr* s = dstr_create(e->utlval, texts[i], 0);
        if (s == nullptr) return 0;
        set_header(e, BT_STRING, dval::INIT | dval::ABSP);
        e->ptrval.word = 0;
        e->ptrval.pval = s;
    }
    return 1;
}

// A zero word cannot be an element: the words 5, 0, 7 give an array holding just 5.
int dutl_array_from_scalars(int32_t mtx, const uint32_t* words, uint32_t bt, dval* cell) {
    VRX_ASSERT((bt >= BT_INTEGER && bt <= BT_FLOAT) || bt == BT_GENERIC);
    dval proto{};
    dval_set(&proto, bt, 0, MTXID_BAD, 0);
    int32_t n = 0;
    while (words != nullptr && words[n] != 0 && n < INT32_MAX - 2) ++n;
    if (!start_array(mtx, &proto, n, cell)) return 0;
    for (int32_t i = 0; i < n; ++i) {
        dval* e = dary_elem(cell, i, 1);
        if (e == nullptr) return 0;
        if (bt == BT_GENERIC) {
            // A generic element keeps the utlval it got from the array, while plain scalars own no
            // storage and get MTXID_BAD.
            set_header(e, BT_INTEGER, dval::INIT | dval::GENERIC);
        } else {
            set_header(e, bt, dval::INIT);
            e->utlval = MTXID_BAD;
        }
        // The bits are stored unconverted, so float words must already be float bit patterns.
        e->ptrval.word = words[i];
    }
    return 1;
}

char** dutl_array_to_strings(int32_t mtx, const dval* cell, int32_t* count) {
    const int32_t n = list_count(cell);
    VRX_ASSERT(dary_elem_bt(cell) == BT_STRING);
    auto** list = static_cast<char**>(mtx_alloc(mtx, (static_cast<size_t>(n) + 1) * sizeof(char*)));
    if (list == nullptr) return nullptr;
    for (int32_t i = 0; i < n; ++i) {
        const dval* e = element(cell, i);
        VRX_ASSERT(dval_get_basetype(e) == BT_STRING);
        // An element without a text becomes "" rather than nil, which would end the list early.
        const bool has = (e->header & dval::INIT) && e->ptrval.pval != nullptr;
        const auto* s = has ? static_cast<const dstr*>(e->ptrval.pval) : nullptr;
        const size_t len = s != nullptr ? static_cast<size_t>(dstr_len(s)) : 0;
        auto* t = static_cast<char*>(mtx_alloc(mtx, len + 1));
        if (t == nullptr) return nullptr;
        if (len > 0) std::memcpy(t, dstr_text(s), len);
        t[len] = '\0';
        list[i] = t;
    }
    list[n] = nullptr;
    if (count != nullptr) *count = n;
    return list;
}

// The list borrows the array's payloads instead of copying them, so the entries hold only as long
// as the elements keep their storage.
void** dutl_array_to_ptrs(int32_t mtx, const dval* cell, int32_t* count) {
    const int32_t n = list_count(cell);
    const uint32_t bt = dary_elem_bt(cell);
    VRX_ASSERT(bt == BT_STRING || bt == BT_BINARY || bt == BT_ARRAY || bt == BT_TABLE);
    auto** list = static_cast<void**>(mtx_alloc(mtx, (static_cast<size_t>(n) + 1) * sizeof(void*)));
    if (list == nullptr) return nullptr;
    for (int32_t i = 0; i < n; ++i) {
        const dval* e = element(cell, i);
        // Uninitialised elements give nil in mid-list, so the count, not the first nil, tells the
        // length.
        list[i] = (e->header & dval::INIT) ? e->ptrval.pval : nullptr;
    }
    list[n] = nullptr;
    if (count != nullptr) *count = n;
    return list;
}

float* dutl_array_to_floats(int32_t mtx, const dval* cell, int32_t* count) {
    const int32_t n = list_count(cell);
    VRX_ASSERT(dary_elem_bt(cell) == BT_FLOAT);
    // There is no end marker, so the count is the caller's only length. An empty array still asks
    // for one float, which keeps nil as the sign of failure.
    auto* list = static_cast<float*>(mtx_alloc(mtx, (n > 0 ? static_cast<size_t>(n) : 1) * 4));
    if (list == nullptr) return nullptr;
    for (int32_t i = 0; i < n; ++i) list[i] = element(cell, i)->ptrval.fval;
    if (count != nullptr) *count = n;
    return list;
}

// The closing 0 matches the list form dutl_array_from_scalars reads, but elements may be 0 too: 5,
// 0, 7 comes out as 5, 0, 7, 0 with a count of 3, and reading it back would stop after 5.
uint32_t* dutl_array_to_scalars(int32_t mtx, const dval* cell, int32_t* count) {
    const int32_t n = list_count(cell);
    const uint32_t bt = dary_elem_bt(cell);
    VRX_ASSERT(bt >= BT_INTEGER && bt <= BT_FLOAT);
    auto* list = static_cast<uint32_t*>(mtx_alloc(mtx, (static_cast<size_t>(n) + 1) * 4));
    if (list == nullptr) return nullptr;
    for (int32_t i = 0; i < n; ++i) {
        list[i] = static_cast<uint32_t>(element(cell, i)->ptrval.word);
    }
    list[n] = 0;
    if (count != nullptr) *count = n;
    return list;
}
