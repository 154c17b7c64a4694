// Tables: lookup, defaults, the remembered key, eviction in rotation,
// delete by moving the last entry, clear, the value halves, and random
// operations checked against a model.
#include "foundation/value/tabl.h"

#include <map>
#include <random>

#include "foundation/value/dary.h"
#include "foundation/value/value_fixture.h"

namespace {

using vrx_test::ValueTest;

// Helpers for tables with integer keys. put() and get() go through tabl_lookup as a caller would,
// while keys() reads the record directly to show the order of the entries.
class TablTest : public ValueTest {
  protected:
    dval int_to_string() const { return table_of(proto(BT_INTEGER), proto(BT_STRING)); }
    dval int_to_int() const { return table_of(proto(BT_INTEGER), proto(BT_INTEGER)); }
    // The last argument 1 makes the lookup add a missing key, and the cell it returns is the place
    // for the value. A key already present yields its existing cell, so its value is replaced.
    void put(dval* t, int32_t k, const std::string& v) {
        const dval key = integer(k);
        dval* c = tabl_lookup(t, &key, 1);
        ASSERT_NE(c, nullptr);
        dval s = string(v);
        ASSERT_TRUE(dutl_assign(c, &s, 1));
    }
    // The value of a key, or "<absent>".
    std::string get(dval* t, int32_t k) {
        // Clearing the messages first ensures that the 4501 on top comes from this lookup. An
        // uninitialised table pushes 4500 instead and fails the check, and a table with a default
        // never yields "<absent>".
        const dval key = integer(k);
        emi_clear(0);
        const dval* c = tabl_lookup(t, &key, 0);
        if (c == nullptr) {
            EXPECT_EQ(emi_top(0), 4501);
            emi_clear(0);
            return "<absent>";
        }
        return (c->header & dval::INIT) ? text_of(c) : "<uninit>";
    }
    // Returns the keys in index order, which eviction and deletion change. The payload is read as
    // an integer, so this suits integer keys only.
    std::vector<int32_t> keys(dval* t) {
        std::vector<int32_t> out;
        TABL* r = tabl_record(t);
        for (int32_t i = 0; i < r->count; ++i)
            out.push_back(dary_elem(&r->keys, i, 0)->ptrval.ival);
        return out;
    }
};

TEST_F(TablTest, AbsentKeysAndTheDefault) {
    dval t = int_to_string();
    const dval k = integer(1);
    EXPECT_EQ(tabl_lookup(&t, &k, 0), nullptr);
    // 4500 stands for a table that is not initialised yet, 4501 further down for an initialised
    // table without the key.
    EXPECT_EQ(emi_pop(0), 4500);
    EXPECT_EQ(tabl_size(&t), 0);
    EXPECT_FALSE(tabl_exists(&t, &k));
    EXPECT_TRUE(tabl_delete(m, &t, &k, nullptr));  // nothing to delete
    ASSERT_TRUE(tabl_set_max(&t, 0));              // initialises
    EXPECT_EQ(tabl_lookup(&t, &k, 0), nullptr);
    EXPECT_EQ(emi_pop(0), 4501);
    const dval x = string("x");
    ASSERT_TRUE(tabl_set_default(&t, &x));
    const dval* d = tabl_lookup(&t, &k, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(text_of(d), "x");
    // The lookup answered with the default but did not add the key.
    EXPECT_EQ(tabl_size(&t), 0);
    // Setting the default to itself keeps it.
    ASSERT_TRUE(tabl_set_default(&t, d));
    // The default was just set from d, a cell the table itself had returned, so its text must
    // survive being replaced by itself.
    EXPECT_EQ(text_of(tabl_lookup(&t, &k, 0)), "x");
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(TablTest, TheSentinelKeyIsAnOrdinaryKey) {
    const int32_t sentinel = 0xABCDEF;  // 11259375
    dval t = int_to_string();
    // Clearing also initialises a new table, which is why the next lookup gives 4501 and not 4500.
    ASSERT_TRUE(tabl_clear(&t));
    EXPECT_EQ(get(&t, sentinel), "<absent>");
    const dval key = integer(sentinel);
    EXPECT_FALSE(tabl_exists(&t, &key));
    put(&t, 1, "one");
    put(&t, sentinel, "s");
    EXPECT_EQ(get(&t, sentinel), "s");
    // The sentinel was the last key looked up, so a remembered position that outlived the deletion
    // would show in the next two checks.
    ASSERT_TRUE(tabl_delete(m, &t, &key, nullptr));
    EXPECT_EQ(get(&t, sentinel), "<absent>");
    EXPECT_FALSE(tabl_exists(&t, &key));
    // The same for clear: the sentinel is again the last key used when the table is emptied.
    put(&t, sentinel, "again");
    ASSERT_TRUE(tabl_clear(&t));
    EXPECT_EQ(get(&t, sentinel), "<absent>");
    EXPECT_EQ(get(&t, 1), "<absent>");
}

// With a maximum of 2: 1, 2, 3 leave 3 and 2; 4 evicts 2; 5 evicts 3.
// Every value is checked after each step: none may lose its value.
TEST_F(TablTest, EvictionInRotationKeepsEveryValue) {
    dval t = int_to_string();
    ASSERT_TRUE(tabl_set_max(&t, 2));
    struct Step {
        int32_t key;
        std::vector<int32_t> keys;
        int32_t lastdel;
    };
    // Each step lists the key added, the keys expected in index order, and the slot of the last
    // eviction. Adding 3 makes three entries, so slot 0 loses key 1 and the newest entry moves
    // there. Adding 4 does the same in slot 1. For 5 the next slot would be 2, beyond the two
    // entries kept, so it wraps to 0.
    const Step steps[] = {
        {1, {1}, -1}, {2, {1, 2}, -1}, {3, {3, 2}, 0}, {4, {3, 4}, 1}, {5, {5, 4}, 0},
    };
    for (const auto& s : steps) {
        put(&t, s.key, "v" + std::to_string(s.key));
        EXPECT_EQ(keys(&t), s.keys) << s.key;
        EXPECT_EQ(tabl_record(&t)->lastdel, s.lastdel) << s.key;
        // Keys and values are two arrays that have to shrink together, or a key would be paired
        // with a wrong value.
        EXPECT_EQ(dary_size(&tabl_record(&t)->values), tabl_size(&t));
        for (int32_t k : s.keys) EXPECT_EQ(get(&t, k), "v" + std::to_string(k)) << s.key;
        for (int32_t k = 1; k <= 5; ++k) {
            if (std::find(s.keys.begin(), s.keys.end(), k) == s.keys.end()) {
                EXPECT_EQ(get(&t, k), "<absent>") << s.key << " " << k;
            }
        }
    }
}

// The rotation index may lie beyond the entries: after a clear (which
// keeps it), a lowered maximum, or a text form. It wraps to 0.
TEST_F(TablTest, EvictionIndexOutsideTheEntriesWraps) {
    dval t = int_to_string();
    for (int32_t k = 1; k <= 5; ++k) put(&t, k, "v");
    // The maximum is now below the five entries present. Each of the four additions evicts one
    // entry, from slots 0, 1, 2 and 3.
    ASSERT_TRUE(tabl_set_max(&t, 4));
    for (int32_t k = 6; k <= 9; ++k) put(&t, k, "w");
    EXPECT_EQ(tabl_record(&t)->lastdel, 3);
    ASSERT_TRUE(tabl_clear(&t));
    EXPECT_EQ(tabl_record(&t)->lastdel, 3);
    ASSERT_TRUE(tabl_set_max(&t, 1));
    // After the clear this is the only entry and fits the maximum of 1, so nothing is evicted and
    // the index stays at 3.
    put(&t, 10, "a");
    // The second entry exceeds the maximum. The next slot would be 4, but only slot 0 may be
    // evicted, so key 10 goes and 11 takes its place.
    put(&t, 11, "b");
    EXPECT_EQ(keys(&t), std::vector<int32_t>{11});
    EXPECT_EQ(get(&t, 11), "b");
    EXPECT_EQ(tabl_record(&t)->lastdel, 0);

    // The text form sets a maximum of 2 and an eviction index of 50. Adding key 3 would continue
    // at 51, which wraps to 0 and replaces key 1.
    dval r = parse("n2,50Qm3,1Aa1a2m3,1Ll1,al1,b");
    put(&r, 3, "c");
    EXPECT_EQ(keys(&r), (std::vector<int32_t>{3, 2}));
    EXPECT_EQ(get(&r, 2), "b");
    EXPECT_EQ(get(&r, 3), "c");
}

TEST_F(TablTest, DeleteMovesTheLastEntryIntoTheHole) {
    dval t = int_to_string();
    for (int32_t k : {10, 20, 30}) put(&t, k, "v" + std::to_string(k));
    const dval k10 = integer(10);
    dval out{};
    // With an output cell given, the deleted value is handed over. Key 10 was in slot 0, so the
    // last entry, 30, moves there and the order becomes 30, 20.
    ASSERT_TRUE(tabl_delete(m, &t, &k10, &out));
    EXPECT_EQ(text_of(&out), "v10");
    EXPECT_EQ(keys(&t), (std::vector<int32_t>{30, 20}));
    EXPECT_EQ(get(&t, 30), "v30");
    EXPECT_EQ(get(&t, 20), "v20");
    EXPECT_EQ(get(&t, 10), "<absent>");
    // Deleting the last entry moves nothing.
    const dval k20 = integer(20);
    ASSERT_TRUE(tabl_delete(m, &t, &k20, nullptr));
    EXPECT_EQ(keys(&t), std::vector<int32_t>{30});
    const dval absent = integer(99);
    // Deleting an absent key succeeds and leaves the entries as they are.
    ASSERT_TRUE(tabl_delete(m, &t, &absent, nullptr));
    EXPECT_EQ(tabl_size(&t), 1);
}

TEST_F(TablTest, KeysAreTheirTextForms) {
    dval g{};
    dval_set(&g, BT_GENERIC, 0, MTXID_BAD, 0);
    dval t = table_of(g, proto(BT_INTEGER));
    dval five = integer(5);
    // The mark is set by hand so that the key cells are generic like the table's key prototype.
    five.header |= dval::GENERIC;
    dval text5 = string("5");
    text5.header |= dval::GENERIC;
    dval* a = tabl_lookup(&t, &five, 1);
    ASSERT_NE(a, nullptr);
    *a = integer(1);
    dval* b = tabl_lookup(&t, &text5, 1);
    ASSERT_NE(b, nullptr);
    *b = integer(2);
    // The integer 5 and the string "5" have the same digits but are two keys.
    EXPECT_EQ(tabl_size(&t), 2);
    EXPECT_EQ(tabl_lookup(&t, &five, 0)->ptrval.ival, 1);
    EXPECT_EQ(tabl_lookup(&t, &text5, 0)->ptrval.ival, 2);
    // The text form shows what keeps them apart: one key is written as a5, the other as l1,5.
    EXPECT_EQ(write(t), "n0,-1Qm3,1Ooa5ol1,5m3,1Aa1a2");
    // An integral key of another kind with the same payload is another key.
    dval c = table_of(g, proto(BT_INTEGER));
    dval e = scalar(BT_ENUM, 5);
    dval i = integer(5);
    ASSERT_NE(tabl_lookup(&c, &i, 1), nullptr);
    EXPECT_EQ(tabl_lookup(&c, &e, 0), nullptr);
    EXPECT_EQ(emi_pop(0), 4501);
}

TEST_F(TablTest, KeyAtIndexArraysAndClear) {
    dval t = int_to_string();
    dval out{};
    EXPECT_FALSE(tabl_key(m, &t, 0, &out));
    // An uninitialised table gives 4500 whatever the index; in an initialised one, an index past
    // the end gives 4401 and a negative one 4402.
    EXPECT_EQ(emi_pop(0), 4500);
    put(&t, 7, "seven");
    put(&t, 8, "eight");
    ASSERT_TRUE(tabl_key(m, &t, 1, &out));
    EXPECT_EQ(out.ptrval.ival, 8);
    EXPECT_FALSE(tabl_key(m, &t, 2, &out));
    EXPECT_EQ(emi_pop(0), 4401);
    EXPECT_FALSE(tabl_key(m, &t, -1, &out));
    EXPECT_EQ(emi_pop(0), 4402);
    dval ks{};
    dval vs{};
    // A first argument of 1 asks for the keys, 0 for the values; both come in index order, so
    // equal positions belong together.
    ASSERT_TRUE(tabl_get_array(1, m, &t, &ks));
    ASSERT_TRUE(tabl_get_array(0, m, &t, &vs));
    EXPECT_EQ(write(ks), "m3,1Aa7a8");
    EXPECT_EQ(write(vs), "m3,1Ll5,sevenl5,eight");
    ASSERT_TRUE(tabl_clear(&t));
    EXPECT_EQ(tabl_size(&t), 0);
    EXPECT_EQ(write(vs), "m3,1Ll5,sevenl5,eight");  // copies
    dval empty = int_to_string();
    // Unlike tabl_key, this accepts an uninitialised table and delivers an empty array.
    ASSERT_TRUE(tabl_get_array(1, m, &empty, &ks));
    EXPECT_EQ(write(ks), "m1,1A");
}

TEST_F(TablTest, CopyAssignMoveAndFree) {
    dval t = int_to_string();
    put(&t, 1, "a");
    put(&t, 2, "b");
    ASSERT_TRUE(tabl_set_max(&t, 5));
    // The copy gets a context of its own to live in, so that the later close shows which tables
    // depend on it.
    const int32_t other = mtx_open(__FILE__, __LINE__);
    dval c{};
    ASSERT_TRUE(dutl_copy(other, &t, &c));
    EXPECT_EQ(dutl_compare(&t, &c), 2);  // tables never compare equal
    EXPECT_TRUE(dutl_compatible(&t, &c));
    EXPECT_EQ(tabl_record(&c)->max, 5);
    // Changing the original after the copy shows that the two share no value cells.
    put(&t, 1, "changed");
    EXPECT_EQ(get(&c, 1), "a");
    EXPECT_EQ(mtx_parent(tabl_record(&c)->mtx), other);
    dval d = int_to_string();
    // With a last argument of 0 the assignment takes the contents over: c is left uninitialised,
    // and the record's context moves from under other to under m, where d lives.
    ASSERT_TRUE(dutl_assign(&d, &c, 0));
    EXPECT_FALSE(c.header & dval::INIT);
    EXPECT_EQ(mtx_parent(tabl_record(&d)->mtx), m);
    // d has to survive this close. Had its record stayed under other, the next lookup would read
    // released storage.
    mtx_close(other);
    EXPECT_EQ(get(&d, 2), "b");
    dval e{};
    const int32_t third = mtx_open(__FILE__, __LINE__);
    ASSERT_TRUE(dutl_move(third, &d, &e));
    EXPECT_FALSE(d.header & dval::INIT);
    EXPECT_EQ(get(&e, 1), "a");
    EXPECT_TRUE(dutl_free(&e));
    EXPECT_FALSE(e.header & dval::INIT);
    // Freeing drops the entries but keeps the table's type, so it can still be written and
    // compared with other types.
    EXPECT_EQ(write(e), "NAL");
    // c gave up its record in the assignment above, so it can be overwritten here. The tables
    // differ in their value type, integer against string.
    EXPECT_FALSE(dutl_compatible(&e, &(c = int_to_int())));
}

TEST_F(TablTest, TypeNameDumpAndStorageEstimate) {
    dval t = int_to_string();
    EXPECT_STREQ(dutl_type_name(&t), "table(integer,string)");
    // Without a record only this fixed part counts. Once initialised, the estimate adds a further
    // 48 and the sizes of the key and value arrays.
    EXPECT_EQ(dutl_data_size(&t), 12);
    put(&t, 1, "x");
    EXPECT_STREQ(dutl_type_name(&t), "table(integer,string)");
    const TABL* r = tabl_record(&t);
    EXPECT_EQ(dutl_data_size(&t), 48 + 12 + dutl_data_size(&r->keys) + dutl_data_size(&r->values));
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ASSERT_TRUE(dutl_dump(&t, 0, f));
    // The stream sets buf and len when it is closed, so they may be read only after this. The
    // buffer is then the caller's to free, which is why the text is copied first.
    std::fclose(f);
    const std::string out(buf, len);
    std::free(buf);
    EXPECT_NE(out.find("mtx = " + std::to_string(r->mtx) + " (" + std::to_string(m) +
                       "), size = 1, max = 0, lastdel = -1"),
              std::string::npos)
        << out;
}

// Random lookups, deletes, clears and evictions against a model that keeps
// the entries in index order.
TEST_F(TablTest, RandomOperationsMatchAModel) {
    // A fixed seed repeats the same operations in every run, so a failure can be reproduced.
    std::mt19937 rng(2024);
    for (int round = 0; round < 4; ++round) {
        dval t = int_to_int();
        std::vector<std::pair<int32_t, int32_t>> entries;
        std::map<int32_t, int32_t> model;
        // 0 means no limit, and -1 means nothing was evicted yet; a new table starts with both.
        int32_t max = 0;
        int32_t lastdel = -1;
        for (int op = 0; op < 3000; ++op) {
            // Forty keys, from -5 to 34, so that additions, lookups and deletions often meet a key
            // that is present.
            const int32_t k = static_cast<int32_t>(rng() % 40) - 5;
            const dval key = integer(k);
            // Of 100 draws, 45 add or change, 30 look up, 18 delete, 3 set the maximum and 4
            // clear.
            const unsigned what = rng() % 100;
            if (what < 45) {
                const int32_t v = static_cast<int32_t>(rng());
                dval* c = tabl_lookup(&t, &key, 1);
                ASSERT_NE(c, nullptr);
                *c = integer(v);
                // Only a new key can cause an eviction. This has to be asked before the model is
                // updated below, which would make every key look known.
                if (model.count(k) == 0) {
                    entries.emplace_back(k, v);
                    const int32_t n = static_cast<int32_t>(entries.size());
                    if (max > 0 && n > max) {
                        // Computed in 64 bits, so that adding 1 cannot overflow.
                        int64_t next = static_cast<int64_t>(lastdel) + 1;
                        // n counts the new entry, which sits last and must not be evicted itself,
                        // so the slot has to be below n - 1. With lastdel 3 and n 5 the next slot
                        // is 4, which wraps to 0.
                        if (next < 0 || next >= n - 1) next = 0;
                        lastdel = static_cast<int32_t>(next);
                        model.erase(entries[static_cast<size_t>(next)].first);
                        // The new entry fills the hole, as in a deletion, so the order of the
                        // others does not change.
                        entries[static_cast<size_t>(next)] = entries.back();
                        entries.pop_back();
                    }
                } else {
                    for (auto& e : entries) {
                        if (e.first == k) e.second = v;
                    }
                }
                model[k] = v;
            } else if (what < 75) {
                dval* c = tabl_lookup(&t, &key, 0);
                if (model.count(k)) {
                    ASSERT_NE(c, nullptr);
                    EXPECT_EQ(c->ptrval.ival, model[k]);
                } else {
                    EXPECT_EQ(c, nullptr);
                    // The failed lookup pushed a message, which must not pile up over thousands of
                    // operations.
                    emi_clear(0);
                }
                EXPECT_EQ(tabl_exists(&t, &key) != 0, model.count(k) == 1);
            } else if (what < 93) {
                ASSERT_TRUE(tabl_delete(m, &t, &key, nullptr));
                for (size_t i = 0; i < entries.size(); ++i) {
                    if (entries[i].first == k) {
                        // If the key is the last entry, this assigns it to itself and the pop
                        // alone removes it.
                        entries[i] = entries.back();
                        entries.pop_back();
                        break;
                    }
                }
                model.erase(k);
            } else if (what < 96) {
                // Values from 0 to 11. A lower maximum removes no entries by itself; the model
                // leaves its list alone, and later additions evict one at a time.
                max = static_cast<int32_t>(rng() % 12);
                ASSERT_TRUE(tabl_set_max(&t, max));
            } else {
                // The model keeps max and lastdel here, because a clear empties the entries but
                // leaves both in place.
                ASSERT_TRUE(tabl_clear(&t));
                entries.clear();
                model.clear();
            }
            // Lookups and deletions do not initialise a new table, so until the first other
            // operation there is no record to compare.
            if (!(t.header & dval::INIT)) continue;
            const TABL* r = tabl_record(&t);
            ASSERT_EQ(r->count, static_cast<int32_t>(entries.size()));
            ASSERT_EQ(r->lastdel, lastdel);
            ASSERT_EQ(dary_size(&r->keys), r->count);
            ASSERT_EQ(dary_size(&r->values), r->count);
            for (int32_t i = 0; i < r->count; ++i) {
                // dary_elem takes a non-const cell; the cast only allows reading through the const
                // record.
                ASSERT_EQ(dary_elem(const_cast<dval*>(&r->keys), i, 0)->ptrval.ival,
                          entries[static_cast<size_t>(i)].first);
                ASSERT_EQ(dary_elem(const_cast<dval*>(&r->values), i, 0)->ptrval.ival,
                          entries[static_cast<size_t>(i)].second);
            }
        }
        // The table survives its own text form.
        const std::string text = write(t);
        dval back = parse(text);
        // The text also holds the maximum and the eviction index, so equal texts show that those
        // survived along with the entries.
        EXPECT_EQ(write(back), text);
    }
}

// ---- pointer hooks ----

std::vector<std::pair<uintptr_t, uintptr_t>>* g_gone = nullptr;
// The hook gets nothing but the two addresses, so it reaches the test's list through g_gone, which
// has to be set before the hook is installed. The addresses are kept as numbers and are not
// followed later.
int rec_invalidate(const void* f, const void* l) {
    g_gone->emplace_back(reinterpret_cast<uintptr_t>(f), reinterpret_cast<uintptr_t>(l));
    return 1;
}

TEST_F(TablTest, DeleteInvalidatesTheValueCell) {
    std::vector<std::pair<uintptr_t, uintptr_t>> gone;
    g_gone = &gone;
    // Only the invalidation hook is given; the other two stay empty.
    const dval_pointer_hooks h{nullptr, nullptr, rec_invalidate};
    dval_set_pointer_hooks(&h);
    dval t = int_to_string();
    put(&t, 1, "a");
    put(&t, 2, "b");
    const dval k = integer(1);
    // The address is taken before the deletion, because afterwards the key is gone and can no
    // longer be looked up.
    const auto v = reinterpret_cast<uintptr_t>(tabl_lookup(&t, &k, 0));
    ASSERT_TRUE(tabl_delete(m, &t, &k, nullptr));
    ASSERT_FALSE(gone.empty());
    // Only the first report is checked: it has to be the value cell of the deleted key, and
    // further reports may follow.
    EXPECT_EQ(gone[0].first, v);
    // The second address is the last byte of the cell, not the one after it, hence the - 1.
    EXPECT_EQ(gone[0].second, v + sizeof(dval) - 1);
    g_gone = nullptr;
}

}  // namespace
