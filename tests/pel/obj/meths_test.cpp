// The built-in method table: the lookups the engine and the compiler use,
// every handler code present, the changes-receiver flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "foundation/value/dval.h"
#include "pel/obj/tinst_meths.h"

namespace {

TEST(MethodTable, InfoExistsAndType) {
    const char* type = nullptr;
    const char* name = nullptr;
    int argc = -1;
    EXPECT_EQ(exec_builtin_info(BT_CV, 36, &type, &name, &argc), 1);
    EXPECT_STREQ(type, "compver");
    EXPECT_STREQ(name, "attr_value");
    EXPECT_EQ(argc, 1);
    EXPECT_EQ(exec_builtin_info(BT_ARRAY, 23, &type, &name, &argc), 1);
    EXPECT_STREQ(type, "array");
    EXPECT_STREQ(name, "sort");
    EXPECT_EQ(argc, 0);
    // A failed lookup sets both strings to empty but leaves the count alone. The 5 shows that, so
    // a caller must test the result before using argc.
    argc = 5;
    EXPECT_EQ(exec_builtin_info(BT_TABLE, 17, &type, &name, &argc), 0);
    EXPECT_STREQ(type, "");
    EXPECT_STREQ(name, "");
    EXPECT_EQ(argc, 5);
    EXPECT_EQ(exec_builtin_info(BT_STRING, 0, &type, &name, &argc), 1);
    EXPECT_STREQ(type, "string");
    EXPECT_STREQ(name, "length");

    // The string type has a length row, as the lookup by code above shows, yet this query denies
    // it: it answers only for types that exec_builtin_type accepts, and string is not one of them.
    EXPECT_EQ(exec_builtin_exists("string", "length"), 0);
    EXPECT_EQ(exec_builtin_exists("compver", "attr_value"), 1);
    // Names must match in full; a prefix is not enough.
    EXPECT_EQ(exec_builtin_exists("compver", "attr_valu"), 0);
    EXPECT_EQ(exec_builtin_exists("table", "keys"), 1);
    for (const char* t : {"compver", "bindsite", "array", "table"})
        EXPECT_EQ(exec_builtin_type(t), 1);
    EXPECT_EQ(exec_builtin_type("string"), 0);
    // Type names are compared with regard to case.
    EXPECT_EQ(exec_builtin_type("Compver"), 0);
}

TEST(MethodTable, CompilerLookups) {
    const tinst_meth* push = tinst_by_name(BT_ARRAY, "push");
    ASSERT_NE(push, nullptr);
    EXPECT_EQ(push->subop, 13u);
    EXPECT_EQ(push->opcode, 37u);
    EXPECT_EQ(push->args[0].rel, TR_ELEM);
    ASSERT_NE(tinst_by_name(BT_TABLE, "size"), nullptr);
    // Codes belong to a receiver type: size is 30 for a table and 15 for an array, so a code means
    // nothing without its type.
    EXPECT_EQ(tinst_by_name(BT_TABLE, "size")->subop, 30u);
    EXPECT_EQ(tinst_by_name(BT_ARRAY, "size")->subop, 15u);
    // Code 51 is create for all six of these types, so a change to it touches each of their rows.
    for (uint32_t bt : {BT_CV, BT_BSITE, BT_PRODUCT, BT_COLLECTOR, BT_CONNECTOR, BT_PROCESSOR}) {
        const tinst_meth* m = tinst_by_code(bt, 51);
        ASSERT_NE(m, nullptr) << bt;
        EXPECT_STREQ(m->name, "create");
    }
    // Code 33 is init and to_ascii: the opcode tells them apart.
    EXPECT_EQ(tinst_by_name(BT_INTEGER, "init")->opcode, 56u);
    EXPECT_EQ(tinst_by_name(BT_INTEGER, "to_ascii")->opcode, 57u);
    // A type may have to_ascii without init, so the two rows that share code 33 cannot be assumed
    // to come as a pair.
    EXPECT_EQ(tinst_by_name(BT_COMP, "init"), nullptr);
    EXPECT_NE(tinst_by_name(BT_COMP, "to_ascii"), nullptr);
    const tinst_meth* cc = tinst_by_name(BT_CONNECTOR, "create");
    EXPECT_STREQ(cc->args[0].name, "c");
    EXPECT_STREQ(cc->args[3].name, "d");
    EXPECT_EQ(cc->args[1].bt, BT_COLLECTOR);
    EXPECT_STREQ(tinst_by_name(BT_CV, "set_ui_info")->args[0].name, "b");
    EXPECT_EQ(tinst_argc(tinst_by_name(BT_CV, "derive")), 7);
    // The result is described by two fields together: a relation that says array, and the base
    // type that goes with it.
    EXPECT_EQ(tinst_by_name(BT_CV, "children")->result_rel, TR_ARRAY);
    EXPECT_EQ(tinst_by_name(BT_CV, "children")->result_bt, BT_CV);
}

TEST(MethodTable, EveryHandlerCodeHasARow) {
    // These sets are written out by hand and compared with the table in both directions. A new
    // method therefore needs its code added here as well as its row, and a removed one has to
    // leave both.
    const std::set<uint32_t> cv = {
        35,  175, 51,  88,  65,  90,  133, 63,  172, 149, 173, 174, 176, 177, 38,  166, 37,
        64,  141, 56,  122, 36,  81,  78,  137, 138, 80,  87,  114, 115, 179, 180, 178, 76,
        73,  25,  50,  82,  71,  185, 83,  186, 72,  84,  57,  85,  135, 156, 157, 158, 118,
        119, 120, 136, 116, 117, 53,  167, 54,  44,  45,  187, 46,  112, 152, 49,  79,  153,
        69,  70,  188, 189, 190, 139, 164, 165, 162, 163, 195, 196, 197, 198, 199, 200, 66,
        67,  52,  89,  92,  77,  193, 194, 155, 150, 151, 86,  121, 113};
    const std::set<uint32_t> bs = {51,  32,  134, 63,  122, 38,  42,  39,  40, 76, 74,
                                   91,  75,  181, 183, 192, 182, 184, 191, 60, 94, 168,
                                   169, 204, 41,  62,  58,  59,  77,  52,  93, 95};
    const std::set<uint32_t> arr = {15, 16, 17, 13, 18, 21, 14, 19, 20, 22, 23, 12, 148};
    const std::set<uint32_t> tab = {30, 25, 26, 6, 24, 28, 29, 27, 147};
    for (const auto& [bt, codes] : {std::pair{BT_CV, cv}, std::pair{BT_BSITE, bs},
                                    std::pair{BT_ARRAY, arr}, std::pair{BT_TABLE, tab}}) {
        for (uint32_t c : codes) EXPECT_NE(tinst_by_code(bt, c), nullptr) << bt << " " << c;
        // No row beyond the handler's codes, init and to_ascii.
        for (const tinst_meth* m = tinst_meths; m->name != nullptr; ++m) {
            // Code 33 is in none of the four sets, because init and to_ascii share it across
            // types; without this exception their rows would fail the check.
            if (m->receiver == bt && m->subop != 33) {
                EXPECT_TRUE(codes.count(m->subop)) << m->name;
            }
        }
    }
    // Code 17 exists for arrays, so this shows that the lookup matches the receiver as well as the
    // code.
    EXPECT_EQ(tinst_by_code(BT_TABLE, 17), nullptr);
    EXPECT_EQ(tinst_by_code(BT_TABLE, 146), nullptr);
}

TEST(MethodTable, ChangesReceiverFlags) {
    // The full sets are compared, so a flag set by mistake fails just as a missing one does. Array
    // sort, for example, is not listed, so its row must not carry the flag. Types without an entry
    // here are not checked.
    const std::pair<uint32_t, std::set<std::string>> want[] = {
        {BT_CV,
         {"identify", "identify_fullname", "traverse", "next", "create", "dflt_create", "derive",
          "dflt_derive"}},
        {BT_BSITE, {"create", "last", "previous", "next"}},
        {BT_ARRAY, {"push", "pop", "insert", "delete", "shift", "unshift", "clear", "concatenate"}},
        {BT_TABLE, {"delete", "clear", "set_default", "set_size"}},
        {BT_STRING, {"chop", "replace", "extract"}},
        {BT_PRODUCT, {"identify", "create", "traverse", "next"}},
        {BT_COLLECTOR, {"create"}},
    };
    for (const auto& [bt, names] : want) {
        std::set<std::string> got;
        // The table has no stored length; a row with a null name ends it, and each loop over it
        // relies on that row.
        for (const tinst_meth* m = tinst_meths; m->name != nullptr; ++m) {
            if (m->receiver == bt && m->changes) got.insert(m->name);
        }
        EXPECT_EQ(got, names) << bt;
    }
}

TEST(MethodTable, RowsAreWellFormed) {
    int rows = 0;
    std::set<std::pair<uint32_t, std::string>> seen;
    for (const tinst_meth* m = tinst_meths; m->name != nullptr; ++m, ++rows) {
        EXPECT_LE(m->receiver, BT_LAST);
        EXPECT_LT(m->opcode, 66u);
        // The insert reports false when the pair is already there. Lookups by name use receiver
        // and name as their key, so two rows with the same pair would leave one of them out of
        // reach.
        EXPECT_TRUE(seen.insert({m->receiver, m->name}).second) << m->name << " twice";
    }
    // A null name in the middle of the table would end the loop early and the checks above would
    // still pass; the lower bound catches that.
    EXPECT_GT(rows, 200);
}

}  // namespace
