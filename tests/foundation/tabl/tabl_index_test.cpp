// The tables' lookup index: which keys are one key (their text forms are
// equal), large tables against a model, deletion and re-insertion through
// the index's growth, a growth that fails, and the index built by a copy
// and by the text form.
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <unordered_map>

#include "foundation/value/cpst.h"
#include "foundation/value/dary.h"
#include "foundation/value/tabl.h"
#include "foundation/value/value_fixture.h"

namespace {

using vrx_test::ValueTest;

class TablIndexTest : public ValueTest {
  public:
    // Builders for the table of cases.
    static dval num(int32_t v) { return integer(v); }
    static dval kind(uint32_t bt, int32_t v) { return scalar(bt, v); }
    static dval fl(float v) { return flt(v); }
    dval str(const std::string& text) const { return string(text); }
    dval bin(const std::vector<unsigned char>& bytes) const { return binary(bytes); }
    dval none(uint32_t bt) const { return proto(bt); }
    static dval mark(dval c) {
        c.header |= dval::GENERIC;
        return c;
    }

  protected:
    dval generic_proto() const {
        dval g{};
        dval_set(&g, BT_GENERIC, 0, MTXID_BAD, 0);
        return g;
    }
    dval int_to_int() const { return table_of(proto(BT_INTEGER), proto(BT_INTEGER)); }
    // Adds the key with the value.
    void put(dval* t, const dval& key, int32_t v) {
        dval* c = tabl_lookup(t, &key, 1);
        ASSERT_NE(c, nullptr) << emi_top(0);
        *c = integer(v);
    }
    // The key's value, or INT32_MIN when absent (4501 pushed).
    int32_t get(dval* t, const dval& key) {
        emi_clear(0);
        const dval* c = tabl_lookup(t, &key, 0);
        if (c == nullptr) {
            EXPECT_EQ(emi_pop(0), 4501);
            return INT32_MIN;
        }
        return c->ptrval.ival;
    }
    static const dval* key_at(dval* t, int32_t i) { return dary_elem(&tabl_record(t)->keys, i, 0); }
    static const dval* value_at(dval* t, int32_t i) {
        return dary_elem(&tabl_record(t)->values, i, 0);
    }
    // Every entry is found under its own key, at its own value cell.
    void expect_every_entry_found(dval* t) {
        for (int32_t i = 0; i < tabl_size(t); ++i) {
            // In place: a composite key's body follows its cell.
            ASSERT_EQ(tabl_lookup(t, key_at(t, i), 0), value_at(t, i)) << "entry " << i;
        }
    }
};

// ---- which keys are one key ----

using X = TablIndexTest;
using K = const TablIndexTest&;

struct SameKeyCase {
    const char* what;
    uint32_t key_kind;  // the table's key kind (generic for mixed kinds)
    dval (*a)(K);
    dval (*b)(K);
    bool same;
};

const std::vector<unsigned char> bytes12 = {1, 2};
const std::vector<unsigned char> bytes13 = {1, 3};

dval nan_with(uint32_t bits) {
    dval c{};
    dval_set(&c, BT_FLOAT, dval::INIT >> 16, MTXID_BAD, 0);
    std::memcpy(&c.ptrval.fval, &bits, sizeof bits);
    return c;
}

const SameKeyCase kSameKey[] = {
    {"equal integers", BT_INTEGER, [](K) { return X::num(5); }, [](K) { return X::num(5); }, true},
    {"other integers", BT_INTEGER, [](K) { return X::num(5); }, [](K) { return X::num(-5); },
     false},
    {"integer and enum of one payload", BT_GENERIC, [](K) { return X::num(5); },
     [](K) { return X::kind(BT_ENUM, 5); }, false},
    {"integer and boolean", BT_GENERIC, [](K) { return X::num(1); },
     [](K) { return X::kind(BT_BOOLEAN, 1); }, false},
    {"time and product", BT_GENERIC, [](K) { return X::kind(BT_TIME, 7); },
     [](K) { return X::kind(BT_PRODUCT, 7); }, false},
    {"integer 5 and the string 5", BT_GENERIC, [](K) { return X::num(5); },
     [](K t) { return t.str("5"); }, false},
    {"integer 0 and the float 0", BT_GENERIC, [](K) { return X::num(0); },
     [](K) { return X::fl(0.0f); }, false},
    {"equal strings in two records", BT_STRING, [](K t) { return t.str("key"); },
     [](K t) { return t.str("key"); }, true},
    {"a string and its prefix", BT_STRING, [](K t) { return t.str("key"); },
     [](K t) { return t.str("ke"); }, false},
    {"strings past a NUL byte", BT_STRING, [](K t) { return t.str(std::string("a\0b", 3)); },
     [](K t) { return t.str(std::string("a\0c", 3)); }, false},
    {"a string ending in NUL and its prefix", BT_STRING,
     [](K t) { return t.str(std::string("ab\0", 3)); }, [](K t) { return t.str("ab"); }, false},
    {"long strings differing in the last byte", BT_STRING,
     [](K t) { return t.str(std::string(40, 'x') + "1"); },
     [](K t) { return t.str(std::string(40, 'x') + "2"); }, false},
    {"escaped bytes", BT_STRING, [](K t) { return t.str("'\"`\n\xE9"); },
     [](K t) { return t.str("'\"`\n\xE9"); }, true},
    {"empty and uninitialised strings", BT_STRING, [](K t) { return t.str(""); },
     [](K t) { return t.none(BT_STRING); }, false},
    // A string cell marked initialised without a record writes as L.
    {"string without a record and uninitialised string", BT_STRING,
     [](K t) {
         dval c = t.none(BT_STRING);
         c.header |= dval::INIT;
         return c;
     },
     [](K t) { return t.none(BT_STRING); }, true},
    {"two uninitialised strings", BT_STRING, [](K t) { return t.none(BT_STRING); },
     [](K t) { return t.none(BT_STRING); }, true},
    {"two uninitialised integers", BT_INTEGER, [](K t) { return t.none(BT_INTEGER); },
     [](K t) { return t.none(BT_INTEGER); }, true},
    {"uninitialised integer and 0", BT_INTEGER, [](K t) { return t.none(BT_INTEGER); },
     [](K) { return X::num(0); }, false},
    {"equal floats", BT_FLOAT, [](K) { return X::fl(1.5f); }, [](K) { return X::fl(1.5f); }, true},
    {"0 and -0", BT_FLOAT, [](K) { return X::fl(0.0f); }, [](K) { return X::fl(-0.0f); }, false},
    // Both print as nan: one text, one key.
    {"NaNs of other payloads", BT_FLOAT, [](K) { return nan_with(0x7FC00000u); },
     [](K) { return nan_with(0x7FC00001u); }, true},
    {"equal binaries", BT_BINARY, [](K t) { return t.bin(bytes12); },
     [](K t) { return t.bin(bytes12); }, true},
    {"other binaries", BT_BINARY, [](K t) { return t.bin(bytes12); },
     [](K t) { return t.bin(bytes13); }, false},
    // A table of generic keys holds every key as generic.
    {"generic keys: plain and marked integer", BT_GENERIC, [](K) { return X::num(5); },
     [](K) { return X::mark(X::num(5)); }, true},
    {"generic keys: plain and marked string", BT_GENERIC, [](K t) { return t.str("5"); },
     [](K t) { return X::mark(t.str("5")); }, true},
    // A string-keyed table holds its keys without the mark.
    {"string keys: plain and marked string", BT_STRING, [](K t) { return t.str("x"); },
     [](K t) { return X::mark(t.str("x")); }, true},
};

TEST_F(TablIndexTest, KeysAreOneKeyExactlyWhenTheirTextsAre) {
    for (const SameKeyCase& c : kSameKey) {
        SCOPED_TRACE(c.what);
        const dval kp = c.key_kind == BT_GENERIC ? generic_proto() : proto(c.key_kind);
        dval t = table_of(kp, proto(BT_INTEGER));
        const dval a = c.a(*this);
        const dval b = c.b(*this);
        put(&t, a, 1);
        EXPECT_EQ(get(&t, b), c.same ? 1 : INT32_MIN);
        EXPECT_EQ(tabl_exists(&t, &b) != 0, c.same);
        put(&t, b, 2);
        EXPECT_EQ(tabl_size(&t), c.same ? 1 : 2);
        EXPECT_EQ(get(&t, a), c.same ? 2 : 1);
        // The text form holds no key twice: it reads back, and the keys
        // read back are found.
        const std::string text = write(t);
        dval back = parse(text);
        EXPECT_EQ(write(back), text);
        EXPECT_EQ(get(&back, a), c.same ? 2 : 1);
        EXPECT_EQ(get(&back, b), 2);
        // Deleting b leaves a only when they are two keys.
        ASSERT_TRUE(tabl_delete(m, &t, &b, nullptr));
        EXPECT_EQ(tabl_size(&t), c.same ? 0 : 1);
        EXPECT_EQ(get(&t, a), c.same ? INT32_MIN : 1);
        EXPECT_EQ(get(&t, b), INT32_MIN);
        expect_every_entry_found(&t);
    }
}

// Plain keys in a table of generic keys: deleting one leaves no trace of
// it, and the entry moved into its place is found.
TEST_F(TablIndexTest, PlainKeysInAGenericTableDeleteCleanly) {
    dval t = table_of(generic_proto(), proto(BT_INTEGER));
    for (int32_t k = 1; k <= 3; ++k) put(&t, integer(k), 10 * k);
    const dval one = integer(1);
    ASSERT_TRUE(tabl_delete(m, &t, &one, nullptr));
    EXPECT_FALSE(tabl_exists(&t, &one));
    EXPECT_EQ(get(&t, one), INT32_MIN);
    EXPECT_EQ(get(&t, integer(3)), 30);
    EXPECT_EQ(get(&t, integer(2)), 20);
    EXPECT_EQ(get(&t, mark(integer(3))), 30);
    EXPECT_EQ(write(t), "n0,-1Qm3,1Ooa3oa2m3,1Aa30a20");
    dval back = parse(write(t));
    EXPECT_EQ(get(&back, integer(3)), 30);
}

// A table key's copy forgets its eviction index, so its text differs from
// the key looked up; the key is still held once.
TEST_F(TablIndexTest, ATableKeyIsHeldOnce) {
    const dval inner = table_of(proto(BT_INTEGER), proto(BT_INTEGER));
    dval t = table_of(inner, proto(BT_INTEGER));
    dval key = parse("n1,0Qm2,1Aa7m2,1Aa8");
    put(&t, key, 1);
    put(&t, key, 2);
    EXPECT_EQ(tabl_size(&t), 1);
    EXPECT_EQ(value_at(&t, 0)->ptrval.ival, 2);
    expect_every_entry_found(&t);
}

// ---- large tables ----

// 200,000 integer keys, then a third of them deleted and half of those
// added again, against a model of the entries in their order.
TEST_F(TablIndexTest, LargeIntegerTableMatchesAModel) {
    constexpr int32_t n = 200000;
    dval t = int_to_int();
    std::vector<std::pair<int32_t, int32_t>> entries;
    std::unordered_map<int32_t, int32_t> model;
    std::mt19937 rng(59);
    while (static_cast<int32_t>(entries.size()) < n) {
        const auto k = static_cast<int32_t>(rng());
        if (model.count(k)) continue;
        const auto v = static_cast<int32_t>(entries.size());
        put(&t, integer(k), v);
        entries.emplace_back(k, v);
        model[k] = v;
    }
    const auto check = [&] {
        ASSERT_EQ(tabl_size(&t), static_cast<int32_t>(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) {
            ASSERT_EQ(key_at(&t, static_cast<int32_t>(i))->ptrval.ival, entries[i].first) << i;
            ASSERT_EQ(value_at(&t, static_cast<int32_t>(i))->ptrval.ival, entries[i].second) << i;
        }
        expect_every_entry_found(&t);
    };
    check();
    std::vector<int32_t> gone;
    for (int32_t i = 0; i < n / 3; ++i) {
        const size_t at = rng() % entries.size();
        const int32_t k = entries[at].first;
        const dval key = integer(k);
        ASSERT_TRUE(tabl_delete(m, &t, &key, nullptr));
        entries[at] = entries.back();
        entries.pop_back();
        model.erase(k);
        gone.push_back(k);
    }
    check();
    for (size_t i = 0; i < gone.size(); ++i) {
        if (i % 2 == 0) {
            EXPECT_EQ(get(&t, integer(gone[i])), INT32_MIN);
            continue;
        }
        put(&t, integer(gone[i]), -1);
        entries.emplace_back(gone[i], -1);
    }
    check();
}

TEST_F(TablIndexTest, LargeStringTableMatchesAModel) {
    constexpr int32_t n = 50000;
    dval t = table_of(proto(BT_STRING), proto(BT_INTEGER));
    std::vector<std::string> order;
    for (int32_t i = 0; i < n; ++i) {
        // Lengths 1 to 20 with shared prefixes.
        const std::string k = std::string(static_cast<size_t>(i % 13), 'p') + std::to_string(i);
        put(&t, string(k), i);
        order.push_back(k);
    }
    for (int32_t i = 0; i < n; i += 2) {
        const dval key = string(order[static_cast<size_t>(i)]);
        ASSERT_TRUE(tabl_delete(m, &t, &key, nullptr));
    }
    EXPECT_EQ(tabl_size(&t), n / 2);
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(get(&t, string(order[static_cast<size_t>(i)])), i % 2 ? i : INT32_MIN) << i;
    }
    expect_every_entry_found(&t);
}

// Keys from a small range added and deleted at random, so that runs of
// slots wrap around the index's end, are shifted back over and over, and
// the index grows under them.
TEST_F(TablIndexTest, ChurnMatchesAModel) {
    std::mt19937 rng(7);
    for (int32_t range : {6, 20, 300, 5000}) {
        SCOPED_TRACE(range);
        dval t = int_to_int();
        std::map<int32_t, int32_t> model;
        for (int op = 0; op < 60000; ++op) {
            const auto k = static_cast<int32_t>(rng() % static_cast<uint32_t>(range));
            const dval key = integer(k);
            if (rng() % 2) {
                put(&t, key, op);
                model[k] = op;
            } else {
                ASSERT_TRUE(tabl_delete(m, &t, &key, nullptr));
                model.erase(k);
            }
            if (op % 5000 != 4999) continue;
            ASSERT_EQ(tabl_size(&t), static_cast<int32_t>(model.size()));
            for (int32_t j = 0; j < range; ++j) {
                const auto it = model.find(j);
                ASSERT_EQ(get(&t, integer(j)), it == model.end() ? INT32_MIN : it->second) << j;
            }
        }
        ASSERT_TRUE(tabl_clear(&t));
        EXPECT_EQ(get(&t, integer(0)), INT32_MIN);
        put(&t, integer(0), 1);
        EXPECT_EQ(get(&t, integer(0)), 1);
    }
}

// ---- growth, copies and the text form ----

TEST_F(TablIndexTest, AFailedGrowthChangesNothing) {
    dval t = int_to_int();
    // Sixteen slots hold eight entries; the ninth needs more.
    for (int32_t k = 0; k < 8; ++k) put(&t, integer(k), k);
    mtx_test_fail_heap(1);
    const dval ninth = integer(8);
    EXPECT_EQ(tabl_lookup(&t, &ninth, 1), nullptr);
    mtx_test_fail_heap(0);
    emi_clear(0);
    EXPECT_EQ(tabl_size(&t), 8);
    EXPECT_EQ(get(&t, ninth), INT32_MIN);
    expect_every_entry_found(&t);
    put(&t, ninth, 8);
    for (int32_t k = 0; k <= 8; ++k) EXPECT_EQ(get(&t, integer(k)), k);
}

TEST_F(TablIndexTest, CopiesHaveTheirOwnIndex) {
    dval t = int_to_int();
    for (int32_t k = 0; k < 1000; ++k) put(&t, integer(k * 3), k);
    dval c{};
    ASSERT_TRUE(dutl_copy(m, &t, &c));
    for (int32_t k = 0; k < 1000; k += 2) {
        const dval key = integer(k * 3);
        ASSERT_TRUE(tabl_delete(m, &c, &key, nullptr));
    }
    put(&c, integer(1), -1);
    EXPECT_EQ(tabl_size(&t), 1000);
    EXPECT_EQ(tabl_size(&c), 501);
    for (int32_t k = 0; k < 1000; ++k) {
        EXPECT_EQ(get(&t, integer(k * 3)), k);
        EXPECT_EQ(get(&c, integer(k * 3)), k % 2 ? k : INT32_MIN);
    }
    EXPECT_EQ(get(&t, integer(1)), INT32_MIN);
    expect_every_entry_found(&t);
    expect_every_entry_found(&c);
}

TEST_F(TablIndexTest, TheTextFormBuildsTheIndex) {
    dval t = parse("n0,-1Qm4,1Aa1a2a-3m4,1Aa5a6a7");
    EXPECT_EQ(get(&t, integer(1)), 5);
    EXPECT_EQ(get(&t, integer(-3)), 7);
    const dval two = integer(2);
    ASSERT_TRUE(tabl_delete(m, &t, &two, nullptr));
    expect_every_entry_found(&t);
    put(&t, integer(9), 9);
    EXPECT_EQ(write(t), "n0,-1Qm4,1Aa1a-3a9m4,1Aa5a7a9");
    // A key twice is refused, also when only the texts say so.
    struct Bad {
        const char* text;
    };
    for (const Bad& b : {Bad{"n0,-1Qm3,1Aa1a1m3,1Aa5a6"}, Bad{"n0,-1Qm3,1Ll1,xl1,xm3,1Aa5a6"},
                         Bad{"n0,-1Qm3,1Kk0.5k0.5m3,1Aa5a6"}}) {
        SCOPED_TRACE(b.text);
        dval c{};
        const std::string text = b.text;
        EXPECT_EQ(dutl_asc2dval(m, text.data(), text.data() + text.size(), &c), nullptr);
        EXPECT_EQ(emi_pop(0), 4504);
        emi_clear(0);
    }
}

// Composite keys laid out inline in a composite's body are compared by
// their text in place, where their bodies are.
TEST_F(TablIndexTest, InlineCompositeKeys) {
    dval ctable = table_of(parse("p2AA"), proto(BT_INTEGER));
    dval pairs = parse("p10p2a1a2a5p2a3a4a6");
    dval* t = dutl_cast(m, &pairs, &ctable, 1);
    ASSERT_NE(t, nullptr) << emi_top(0);
    EXPECT_EQ(write(*t), "n0,-1Qm3,4p2AAp2a1a2p2a3a4m3,1Aa5a6");
    const dval* body = cpst_body(&pairs);
    EXPECT_EQ(tabl_lookup(t, body + 1, 0), value_at(t, 0));
    EXPECT_EQ(tabl_lookup(t, body + 6, 0), value_at(t, 1));
    dval alone = parse("p2a3a4");
    EXPECT_EQ(get(t, alone), 6);
    ASSERT_TRUE(tabl_delete(m, t, body + 1, nullptr));
    EXPECT_EQ(write(*t), "n0,-1Qm2,4p2AAp2a3a4m2,1Aa6");
    expect_every_entry_found(t);
}

}  // namespace
