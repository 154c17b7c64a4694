// The checker's plant table: a sound database and, row by row, a planting
// statement that breaks it in one way and its revert. Counted plants give
// the checker's findings; uncounted ones are repairs the checker commits
// (orphan bindings, unused acceleration keys), whose reverts then find
// nothing left to undo.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace refchk_plants {

// Produces, as plain SQL text, one sound database and a list of ways to break it. Row builders
// return column and value pairs that are right by default, with() swaps a value, and insert()
// turns rows into statements. The statements of sound() must run first, since the plants refer to
// its ids. Plants keep to ids, owners, assemblies or tags of their own, so they work one at a time
// or all together with their findings adding up. The stage lets a caller sum only part of them.
enum class Stage { Attrib, Bsite, Compver, Relate, Bind, Assembly, Repair };

// Both statement lists run in order. The findings are what this plant adds to a sound database,
// and a Repair plant has 0.
struct Plant {
    std::string what;
    std::vector<std::string> plant, revert;
    int findings;
    Stage stage;
};

using Cols = std::vector<std::pair<std::string, std::string>>;

// One insert statement per row: the client takes no multi-row VALUES.
inline std::vector<std::string> insert(const std::string& table, const std::vector<Cols>& rows) {
    // Values are pasted in as SQL text, so strings must bring their own quotes and null is the
    // bare word. The pairs (id, 1) and (name, 'x') for table t give: insert into t (id, name)
    // values (1, 'x').
    std::vector<std::string> out;
    for (const Cols& row : rows) {
        std::string names, values;
        for (const auto& [c, v] : row) {
            names += (names.empty() ? "" : ", ") + c;
            values += (values.empty() ? "" : ", ") + v;
        }
        out.push_back("insert into " + table + " (" + names + ") values (" + values + ")");
    }
    return out;
}

// The left list is taken by value and extended, so a chain of + passes one growing list along,
// left statements first. Both operands are std types, so argument-dependent lookup does not find
// this operator from outside the namespace.
inline std::vector<std::string> operator+(std::vector<std::string> a,
                                          const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Only a column already in the row is changed; an unknown name leaves the row as it was, with no
// error. A column the builder omits has to be appended instead.
inline Cols with(Cols cols, const std::string& col, const std::string& value) {
    for (auto& [c, v] : cols)
        if (c == col) v = value;
    return cols;
}

// A sound component version named sub/T/<name>/1 of type 10001.
inline Cols cv(int id, const std::string& name, int is_asm = 0) {
    // Type and model both refer to 10001, which for the row 10001 itself is a self-reference. The
    // name is quoted here, so callers pass it bare. has_super_type is not among the columns.
    return {{"id", std::to_string(id)}, {"status", "'ok'"},     {"create_time", "1"},
            {"modify_time", "1"},       {"owner", "'me'"},      {"is_asm", std::to_string(is_asm)},
            {"is_model", "0"},          {"subsystem", "'sub'"}, {"cvtype", "'T'"},
            {"name", "'" + name + "'"}, {"version", "'1'"},     {"has_cvtype", "10001"},
            {"has_model", "10001"},     {"acc_key_0", "null"}};
}
// Owner and next are text rather than numbers so that a caller can pass null. The id must stay the
// first pair, because the reverts read it from there.
inline Cols site(int id, const std::string& owner, const std::string& next) {
    return {{"id", std::to_string(id)},
            {"info", "'bs" + std::to_string(id) + "'"},
            {"is_bsite_of", owner},
            {"has_bstype", "10001"},
            {"has_next_bs", next}};
}
// A root binding names the assembly itself as parent, as in 10002, 20001, 10003, 10002; any other
// parent should be the child of another binding in the same assembly.
inline Cols binding(const std::string& a, const std::string& bs, const std::string& child,
                    const std::string& parent) {
    return {{"has_asm", a},         {"has_bound_bs", bs}, {"has_child", child},
            {"has_parent", parent}, {"create_time", "1"}, {"sync_time", "1"},
            {"wa_time", "1"}};
}
// Unlike cv(), this takes the name with its quotes, so that null can be passed too. The id comes
// first for the revert to find.
inline Cols attr(int id, const std::string& name, const std::string& owner) {
    return {{"id", std::to_string(id)},
            {"name", name},
            {"modify_time", "1"},
            {"is_attr_of", owner},
            {"has_attype", "10001"}};
}
// The row has no id, so the tag is stored in create_time to tell it apart. It must stay the last
// pair, which is where the revert looks for it.
inline Cols rel(const std::string& name, const std::string& from, const std::string& to, int tag) {
    return {{"name", name}, {"from_cv", from}, {"to_cv", to}, {"create_time", std::to_string(tag)}};
}

// The sound base: the type 10001; assembly 10002 binding 10003 (root) and
// 10004 below it; children 10005-10008 and 10009; assemblies 10010-10016
// with a root binding each (10012 and 10015 none); owners 10101-10108 of
// the planted sites; a chain of four sites on 10003; an attribute, a
// relation and a used acceleration key.
inline std::vector<std::string> sound() {
    // The key 40000 on 10003 matches the acckeys row inserted at the end, and that reference is
    // what makes the key a used one.
    std::vector<Cols> cvs = {cv(10001, "type"), cv(10002, "asmA", 1),
                             with(cv(10003, "p1"), "acc_key_0", "40000"), cv(10004, "p2")};
    const char* kids[] = {"q1", "q2", "q3", "q4", "q5"};
    for (int i = 0; i < 5; ++i) {
        cvs.push_back(cv(10005 + i, kids[i]));
    }
    const char* asms[] = {"asmR", "asmD", "asmC", "asmO", "asmL", "asmX", "asmT"};
    for (int i = 0; i < 7; ++i) {
        cvs.push_back(cv(10010 + i, asms[i], 1));
    }
    // One owner for each planted chain, since sites with the same owner are judged together as a
    // single list.
    for (int i = 1; i <= 8; ++i) {
        cvs.push_back(cv(10100 + i, "o" + std::to_string(i)));
    }
    std::vector<Cols> binds = {binding("10002", "20001", "10003", "10002"),
                               binding("10002", "20002", "10004", "10003")};
    // 10012 and 10015 are left out because their plants need assemblies whose bindings are only
    // the planted ones.
    for (const char* a : {"10010", "10011", "10013", "10014", "10016"})
        binds.push_back(binding(a, "20001", "10003", a));
    // The chain runs 20001, 20002, 20003, 20004 and ends in null, so it has one head and one tail.
    return insert("compver", cvs) +
           insert("bsite", {site(20001, "10003", "20002"), site(20002, "10003", "20003"),
                            site(20003, "10003", "20004"), site(20004, "10003", "null")}) +
           insert("bind", binds) + insert("attrib", {attr(30001, "'a'", "10003")}) +
           insert("relate", {rel("'uses'", "10003", "10004", 1)}) +
           std::vector<std::string>{"insert into acckeys values (40000, 'member_status', 'used')"};
}

inline std::vector<Plant> plants() {
    using S = Stage;
    // The findings add up to 62: 9 for attrib, 11 for bsite, 21 for compver, 5 for relate, 11 for
    // bind and 5 for assemblies. The total has to stay below 125, where the checker's exit status
    // stops counting.
    std::vector<Plant> p;
    auto add = [&](std::string what, std::vector<std::string> plant,
                   std::vector<std::string> revert, int findings, Stage stage) {
        p.push_back({what, std::move(plant), std::move(revert), findings, stage});
    };
    // attrib: every test of its rows.
    struct A {
        const char* what;
        Cols row;
        int findings;
    };
    // Each row is sound except for the named column. The last breaks two columns and expects 2, so
    // one bad column must not hide the next.
    const A attribs[] = {
        {"attrib name null", attr(30010, "null", "10003"), 1},
        {"attrib name newline", attr(30011, "'x\ny'", "10003"), 1},
        {"attrib modify_time null", with(attr(30012, "'m'", "10003"), "modify_time", "null"), 1},
        {"attrib is_attr_of null", attr(30013, "'o'", "null"), 1},
        {"attrib is_attr_of bad", attr(30014, "'o2'", "99999"), 1},
        {"attrib has_attype null", with(attr(30015, "'t'", "10003"), "has_attype", "null"), 1},
        {"attrib has_attype bad", with(attr(30016, "'t2'", "10003"), "has_attype", "99998"), 1},
        {"attrib null name and bad owner", attr(30017, "null", "99997"), 2},
    };
    for (const A& a : attribs)
        add(a.what, insert("attrib", {a.row}),
            {"delete from attrib where id = " + a.row.front().second}, a.findings, S::Attrib);
    // bsite: row tests, each on an owner of its own so its chain is sound.
    struct B {
        const char* what;
        Cols row;
        int findings;
    };
    // A site with a null next and no other site on its owner is head and tail at once. Site 20010
    // on 10101 therefore adds nothing for its chain, only the one finding for its info.
    const B sites[] = {
        {"bsite info null", with(site(20010, "10101", "null"), "info", "null"), 1},
        {"bsite info newline", with(site(20011, "10102", "null"), "info", "'i\nj'"), 1},
        {"bsite is_bsite_of null", site(20012, "null", "null"), 1},
        {"bsite is_bsite_of bad", site(20013, "99999", "null"), 1},
        {"bsite has_bstype null", with(site(20014, "10103", "null"), "has_bstype", "null"), 1},
        {"bsite has_bstype bad", with(site(20015, "10104", "null"), "has_bstype", "99998"), 1},
        // A dangling next is no tail, so its chain lacks one as well.
        {"bsite has_next_bs missing", site(20016, "10105", "29999"), 2},
    };
    for (const B& b : sites)
        add(b.what, insert("bsite", {b.row}),
            {"delete from bsite where id = " + b.row.front().second}, b.findings, S::Bsite);
    // 20020 is pointed to, if only by itself, so no site is left to be the head. The missing tail
    // is not counted as well.
    add("chain with no head (self-pointing)", insert("bsite", {site(20020, "10106", "20020")}),
        {"delete from bsite where is_bsite_of = 10106"}, 1, S::Bsite);
    // Neither site is pointed to, so both are heads. Both are tails too, but the chain still gives
    // one finding.
    add("chain with two heads",
        insert("bsite", {site(20021, "10107", "null"), site(20022, "10107", "null")}),
        {"delete from bsite where is_bsite_of = 10107"}, 1, S::Bsite);
    // 20023 is the only head and leads to 20024, then 20025, then back to 20024, so no site has a
    // null next.
    add("chain with no tail",
        insert("bsite", {site(20023, "10108", "20024"), site(20024, "10108", "20025"),
                         site(20025, "10108", "20024")}),
        {"delete from bsite where is_bsite_of = 10108"}, 1, S::Bsite);
    // compver: every column test.
    struct C {
        const char* column;
        const char* value;
    };
    // A column appears twice when it has both a null and a bad value to test. has_super_type has
    // only a bad one, as the sound rows leave it out and give no finding.
    const C cvs[] = {{"status", "null"},      {"status", "'o\nk'"},   {"create_time", "null"},
                     {"modify_time", "null"}, {"owner", "null"},      {"owner", "'m\ne'"},
                     {"is_asm", "null"},      {"is_model", "null"},   {"subsystem", "null"},
                     {"subsystem", "'s\nb'"}, {"cvtype", "null"},     {"cvtype", "'T\nT'"},
                     {"name", "null"},        {"name", "'n\nm'"},     {"version", "null"},
                     {"version", "'1\n2'"},   {"has_cvtype", "null"}, {"has_cvtype", "99999"},
                     {"has_model", "null"},   {"has_model", "99999"}, {"has_super_type", "99999"}};
    // The 21 rows take the ids 10201 to 10221, clear of the sound versions, which end at 10108.
    int id = 10201;
    for (const C& c : cvs) {
        Cols row = cv(id, "c" + std::to_string(id));
        // with() would silently do nothing here, because cv() has no such column; the pair is
        // appended instead.
        if (std::string(c.column) == "has_super_type")
            row.push_back({c.column, c.value});
        else
            row = with(row, c.column, c.value);
        add(std::string("compver ") + c.column +
                (std::string(c.value) == "null" ? " null" : " bad"),
            insert("compver", {row}), {"delete from compver where id = " + std::to_string(id)}, 1,
            S::Compver);
        ++id;
    }
    // relate, told apart by create_time.
    struct R {
        const char* what;
        Cols row;
    };
    // Tags 71 to 75 differ from the 1 on the sound relation, so a revert cannot delete that row.
    const R rels[] = {
        {"relate name newline", rel("'r\ns'", "10003", "10004", 71)},
        {"relate from_cv null", rel("'r'", "null", "10004", 72)},
        {"relate from_cv bad", rel("'r'", "99999", "10004", 73)},
        {"relate to_cv null", rel("'r'", "10003", "null", 74)},
        {"relate to_cv bad", rel("'r'", "10003", "99999", 75)},
    };
    for (const R& r : rels)
        add(r.what, insert("relate", {r.row}),
            {"delete from relate where create_time = " + r.row.back().second}, 1, S::Relate);
    // bind: rows of a version that is no assembly, told apart by sync_time.
    struct N {
        const char* what;
        const char* column;
        const char* value;
    };
    const N binds[] = {
        {"bind has_asm null", "has_asm", "null"},
        {"bind has_asm bad", "has_asm", "99999"},
        {"bind has_parent null", "has_parent", "null"},
        {"bind has_parent bad", "has_parent", "99999"},
        {"bind has_child null", "has_child", "null"},
        {"bind has_child bad", "has_child", "99999"},
        {"bind has_bound_bs null", "has_bound_bs", "null"},
        {"bind has_bound_bs bad", "has_bound_bs", "29999"},
        {"bind create_time null", "create_time", "null"},
        {"bind sync_time null", "sync_time", "null"},
        {"bind wa_time null", "wa_time", "null"},
    };
    // The rows get the tags 81 to 91, while sound bindings have sync_time 1 and are left alone by
    // the reverts.
    int tag = 81;
    for (const N& b : binds) {
        Cols row =
            with(binding("10003", "20001", "10004", "10003"), "sync_time", std::to_string(tag));
        // The fault goes in after the tag, so the sync_time row loses its tag to null. In SQL no
        // equality matches null, which is why that row's revert tests for null instead.
        row = with(row, b.column, b.value);
        add(b.what, insert("bind", {row}),
            {std::string(b.column) == "sync_time"
                 ? std::string("delete from bind where sync_time is null")
                 : "delete from bind where sync_time = " + std::to_string(tag)},
            1, S::Bind);
        ++tag;
    }
    // Assemblies.
    add("multiple roots", insert("bind", {binding("10010", "20002", "10004", "10010")}),
        {"delete from bind where has_asm = 10010 and has_child = 10004"}, 1, S::Assembly);
    // The first binding of a site is allowed and each further one is a finding, so three give 2.
    // The parent 10003 is bound in 10011, so none of them is an orphan.
    add("site bound three times",
        insert("bind", {binding("10011", "20002", "10004", "10003"),
                        binding("10011", "20002", "10004", "10003"),
                        binding("10011", "20002", "10004", "10003")}),
        {"delete from bind where has_asm = 10011 and has_bound_bs = 20002"}, 2, S::Assembly);
    // 10003 hangs below 10004 and 10004 below 10003. Each parent is bound in the assembly, so
    // neither row is an orphan and both stay, but no row has 10012 as parent.
    add("assembly with no root binding",
        insert("bind", {binding("10012", "20001", "10003", "10004"),
                        binding("10012", "20002", "10004", "10003")}),
        {"delete from bind where has_asm = 10012"}, 1, S::Assembly);
    // Two roots count once, though the orphan makes a second pass.
    add("two roots and an orphan",
        insert("bind", {binding("10016", "20002", "10004", "10016"),
                        binding("10016", "20003", "10005", "10009")}),
        {"delete from bind where has_asm = 10016 and has_child <> 10003"}, 1, S::Assembly);
    // Repairs: nothing counted, nothing left for the revert.
    add("orphan", insert("bind", {binding("10013", "20002", "10005", "10004")}),
        {"delete from bind where has_asm = 10013 and has_child = 10005"}, 0, S::Repair);
    // 10004 is not bound in 10014, so the binding of 10006 goes first. That leaves 10007 without
    // its parent, and then 10008, so removal has to repeat until nothing more is orphaned.
    add("three-level orphan chain",
        insert("bind", {binding("10014", "20002", "10006", "10004"),
                        binding("10014", "20003", "10007", "10006"),
                        binding("10014", "20004", "10008", "10007")}),
        {"delete from bind where has_asm = 10014 and has_child <> 10003"}, 0, S::Repair);
    // The parent 10002 is an existing version, but it is neither 10015 nor bound there. Removing
    // the row leaves the assembly with no bindings, which is not a finding, unlike bindings
    // without a root.
    add("only binding's parent in another assembly",
        insert("bind", {binding("10015", "20001", "10004", "10002")}),
        {"delete from bind where has_asm = 10015"}, 0, S::Repair);
    // No version refers to 40001 or 40002, since cv() sets acc_key_0 to null and only 10003
    // overrides it, with 40000.
    add("unused keys in slots 0 and 8",
        {"insert into acckeys values (40001, 'member_status', 'unused0')",
         "insert into acckeys values (40002, 'case_preserved_name', 'unused8')"},
        {"delete from acckeys where acc_key in (40001, 40002)"}, 0, S::Repair);
    return p;
}

}  // namespace refchk_plants
