// Project member information: rows of a tree bound through the object
// model against a golden table, the choice of rows per name, the template
// expander and its keywords, values that must not leak from one row or
// call into the next, member names that would leave the work area, paths
// over the limits, and bind tables with cycles or deep chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbt.h"
#include "fixtures/om_site_fixture.h"
#include "foundation/emi/emi.h"
#include "objmodel/acs/acs.h"
#include "objmodel/bsm/bsm.h"
#include "objmodel/bsm/bsm_member.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

std::string S(int32_t v) { return std::to_string(v); }

// The nil-ended list cut into rows of n texts.
Rows rows_of(char** list, size_t n) {
    // A null list gives no rows, so a refused call looks like an empty answer here; tests that
    // expect a refusal compare the pointer itself. Texts left over after the last full row fail
    // the test.
    Rows out;
    if (list == nullptr) return out;
    std::vector<std::string> row;
    for (char** p = list; *p != nullptr; ++p) {
        row.emplace_back(*p);
        if (row.size() == n) {
            out.push_back(row);
            row.clear();
        }
    }
    EXPECT_TRUE(row.empty()) << "a partial row";
    return out;
}

// Templates as the scripts hand them: flat pairs, nil-ended.
struct Pairs {
    // ptrs points into the strings of texts, so texts must not change once the constructor has
    // run, and a pointer from get() is good as long as the object lives.
    std::vector<std::string> texts;
    std::vector<const char*> ptrs;
    Pairs(std::initializer_list<std::string> kv) : texts(kv) {
        for (const std::string& t : texts) ptrs.push_back(t.c_str());
        ptrs.push_back(nullptr);
    }
    const char* const* get() const { return ptrs.data(); }
};

const char* kSource[] = {"source", nullptr};

// A tree built through the object model: P with root dir R; R holds dir D
// and file F1; D holds file F2.
class MemberTest : public om_site_fixture::WriteTest {
  protected:
    void SetUp() override {
        WriteTest::SetUp();
        P = project("p");
        top = site("top", P);
        R = member("r", "dir");
        ASSERT_EQ(Bsm_bind(top, P, R), 1) << emi_gettop(0);
        D = member("d", "dir");
        F1 = member("f1", "file");
        F2 = member("f2", "file");
        rd = site("rd", R);
        rf = site("rf", R);
        df = site("df", D);
        ASSERT_EQ(Bsm_bind(rd, P, D), 1) << emi_gettop(0);
        ASSERT_EQ(Bsm_bind(rf, P, F1), 1) << emi_gettop(0);
        ASSERT_EQ(Bsm_bind(df, P, F2), 1) << emi_gettop(0);
        // Creating and binding may leave messages behind. They are drained so that later checks on
        // the stack see what the call under test pushed.
        drain();
    }
    CVID project(const char* name) {
        const CVID p = make_version(name, m_.project_t, 100, 1);
        // The status is written at the store level in a transaction of its own. That write goes
        // past the status cache, so the cache is cleared to let later checks read the new status.
        const int32_t level = dbt_start();
        EXPECT_TRUE(dbcv_set_status(p, "47"));
        EXPECT_EQ(dbt_commit(level), 1);
        Acs_clear_status_cache();
        return p;
    }
    BSID site(const char* tag, CVID owner) {
        const BSID bs = Bsm_create(tag, owner, m_.site_t, "sub/file/x/", 0);
        EXPECT_GT(bs, 0) << tag;
        return bs;
    }
    CVID member(const char* name, const char* cvtype) {
        const CVID cv = version(name, 0x2F);
        // version() makes the part; its type is then replaced by name straight in the store, which
        // lets one helper make both dirs and files.
        const int32_t level = dbt_start();
        EXPECT_TRUE(dbcv_set_cvtype(cv, cvtype));
        EXPECT_EQ(dbt_commit(level), 1);
        return cv;
    }
    void rename(CVID cv, const char* name) {
        const int32_t level = dbt_start();
        EXPECT_TRUE(dbcv_set_name(cv, name));
        EXPECT_EQ(dbt_commit(level), 1);
    }
    // The order turns around here: tests give the path templates first and the link templates
    // second, while the call takes the link templates first.
    Rows info(const Pairs& src, const Pairs& lnk, const char* const* names = kSource,
              const char* base = "/store") {
        return rows_of(Bsm_project_member_info(P, base, names, lnk.get(), src.get()),
                       BSM_MEMBER_FIELDS);
    }
    std::vector<std::string> row(CVID cv, const char* name, const std::string& path,
                                 const std::string& link, const char* type, const char* n) {
        // The eight texts of a row: id, attribute name, path, link, subsystem, type, name and
        // version. Subsystem and version are the same for all parts of the tree.
        return {S(cv), name, path, link, "sub", type, n, "1"};
    }
    static std::string mod(CVID cv) {
        // The last two digits with a leading zero kept, as the text is cut and not computed: 1205
        // gives "05", and 7 stays "7".
        const std::string s = S(cv);
        return s.size() > 2 ? s.substr(s.size() - 2) : s;
    }
    CVID P = 0, R = 0, D = 0, F1 = 0, F2 = 0;
    BSID top = 0, rd = 0, rf = 0, df = 0;
};

const Pairs kSrc{"dir:source", "%{cv_name}", "file:source", "%{cv_name}.%cv_version"};
const Pairs kLink{"file:source", "%cv_modulo_100/%cv_id"};

TEST_F(MemberTest, GoldenRows) {
    const Rows got = info(kSrc, kLink);
    // The walk goes depth first, so F2 inside D comes before F1, which sits beside D. The
    // project's row has an empty path, and each member's path starts with its parent's: "r",
    // "r/d", "r/d/f2.1". Dirs have no link template here and so an empty link.
    const Rows want{
        row(P, "source", "", "", "file", "p"),
        row(R, "source", "r", "", "dir", "r"),
        row(D, "source", "r/d", "", "dir", "d"),
        row(F2, "source", "r/d/f2.1", "/store/" + mod(F2) + "/" + S(F2), "file", "f2"),
        row(F1, "source", "r/f1.1", "/store/" + mod(F1) + "/" + S(F1), "file", "f1"),
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(Bsm_project_cachefile_info()[0], nullptr);

    // The site variant: the ninth text, 0 on the project's row.
    const Rows bs =
        rows_of(Bsm_project_member_info_bs(P, "/store", kSource, kLink.get(), kSrc.get()),
                BSM_MEMBER_FIELDS_BS);
    ASSERT_EQ(bs.size(), 5u);
    std::vector<std::string> sites;
    for (const auto& r : bs) sites.push_back(r[8]);
    EXPECT_EQ(sites, (std::vector<std::string>{"0", S(top), S(rd), S(df), S(rf)}));
    EXPECT_EQ(Bsm_project_cachefile_info()[0], nullptr);

    // A link base with "\" is read with "/".
    const Rows back = info(kSrc, kLink, kSource, "C:\\wa");
    ASSERT_EQ(back.size(), 5u);
    EXPECT_EQ(back[4][3], "C:/wa/" + mod(F1) + "/" + S(F1));
}

TEST_F(MemberTest, NoRootBindingGivesTheProjectRow) {
    const CVID q = project("q");
    const Rows got = rows_of(Bsm_project_member_info(q, "/store", kSource, kLink.get(), kSrc.get()),
                             BSM_MEMBER_FIELDS);
    EXPECT_EQ(got, (Rows{row(q, "source", "", "", "file", "q")}));
    EXPECT_EQ(Bsm_project_cachefile_info()[0], nullptr);
}

TEST_F(MemberTest, RowsPerName) {
    add_attr(F1, "source", m_.attype_of("string"), "x");
    add_attr(F2, "comment", m_.attype_of("string"), "y");
    const Pairs src{"dir:source",   "%{cv_name}",    "file:source", "%{cv_name}.%cv_version",
                    "file:comment", "%{cv_name}.txt"};
    const Pairs lnk{"file:comment", "%{attr_name}/%cv_id"};
    // "source" alone: every member with a template, attribute or not.
    EXPECT_EQ(info(src, lnk).size(), 5u);
    // "source" and "comment": only the names a member holds.
    const char* both[] = {"source", "comment", nullptr};
    // R and D hold neither name, so they get no row, and they add nothing to the paths below them
    // either: F2 is at "f2.txt", not at "r/d/f2.txt".
    EXPECT_EQ(info(src, lnk, both),
              (Rows{row(P, "source", "", "", "file", "p"),
                    row(F2, "comment", "f2.txt", "/store/comment/" + S(F2), "file", "f2"),
                    row(F1, "source", "f1.1", "", "file", "f1")}));
}

TEST_F(MemberTest, DirWithoutTemplateUsesItsParentsPath) {
    const Pairs src{"file:source", "%{cv_name}"};
    // The root dir keeps a row with an empty path even without a template; D, further down, gets
    // none. Both leave the path as it was, so the files stand at the top.
    EXPECT_EQ(info(src, Pairs{}),
              (Rows{row(P, "source", "", "", "file", "p"), row(R, "source", "", "", "dir", "r"),
                    row(F2, "source", "f2", "", "file", "f2"),
                    row(F1, "source", "f1", "", "file", "f1")}));
}

TEST_F(MemberTest, RootExpansionsFollowOneAnother) {
    add_attr(R, "source", m_.attype_of("string"), "x");
    add_attr(R, "comment", m_.attype_of("string"), "y");
    // The root's two attributes are expanded in turn and the second text is added to the first
    // without a separator: "r", then "r" and "-c" give "r-c".
    const Pairs src{"dir:source", "%{cv_name}", "dir:comment", "-c", "file:source", "%cv_name"};
    const char* both[] = {"source", "comment", nullptr};
    const Rows got = info(src, Pairs{}, both);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], row(R, "source", "r", "", "dir", "r"));
    EXPECT_EQ(got[2], row(R, "comment", "r-c", "", "dir", "r"));
}

TEST_F(MemberTest, Delimiter) {
    const Pairs src{"dir:source", "x%{delimiter}y"};
    struct Case {
        const char* attr;  // nil: none
        const char* want;
    };
    // The last character of the attribute counts: "ab\t" gives a tab, and "a→" gives the arrow
    // whole although it takes several bytes. No attribute and an empty one both give a comma. The
    // case without an attribute has to come first, as nothing takes the attribute away again.
    const Case cases[] = {
        {nullptr, "x,y"}, {";", "x;y"}, {"ab\t", "x\ty"}, {"", "x,y"}, {"a→", "x→y"}};
    for (const Case& c : cases) {
        if (c.attr) set_model_list(m_.model, "delimiter", c.attr);
        const Rows got = info(src, Pairs{});
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[1][2], c.want) << (c.attr ? c.attr : "none");
    }
    EXPECT_TRUE(drain().empty());
}

TEST_F(MemberTest, ProjectKeywords) {
    const Pairs src{"dir:source", "%asm_subsystem-%asm_cvtype-%asm_name-%asm_version"};
    const Rows got = info(src, Pairs{});
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1][2], "sub-file-p-1");
}

TEST_F(MemberTest, KeywordsAreEachRowsOwn) {
    add_attr(F2, "comment", m_.attype_of("string"), "y");
    // A dir's row fills in just cv_name of these three; cv_id and attr_name come out empty, so the
    // root is "r". The row order gives the test its force: F2's row comes before F1's, so an id
    // kept from one row would show in the next path.
    const Pairs src{"dir:source",   "%{cv_name}%{cv_id}%{attr_name}",
                    "file:source",  "%{attr_name}-%{cv_id}",
                    "file:comment", "%{attr_name}-%{cv_id}"};
    const Pairs lnk{"file:source", "%cv_id"};
    const Rows first = info(src, lnk);
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[1][2], "r");
    EXPECT_EQ(first[2][2], "r/d");
    EXPECT_EQ(first[3][2], "r/d/source-" + S(F2));
    EXPECT_EQ(first[4][2], "r/source-" + S(F1));
    // The next call sees its own values from its first row on.
    const char* comment[] = {"comment", nullptr};
    const Rows second = info(src, lnk, comment);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1][2], "comment-" + S(F2));
}

TEST_F(MemberTest, HostileNamesAndLongPaths) {
    struct Case {
        const char* what;
        std::string name;  // F1's name
        Pairs src;
        Pairs lnk;
    };
    const std::string big(600, 'a');
    // Each case has to be refused as a whole, with a null result and the single message 7808,
    // though just F1 or the root is at fault. The two long joins make 600 + 1 + 600 = 1201
    // characters, once as dir path plus file path and once within one link; the 1100 are too long
    // in a single expansion.
    const Case cases[] = {
        {"dotdot", "..", Pairs{"file:source", "%cv_name"}, Pairs{}},
        {"inner dotdot", "..", Pairs{"file:source", "x/%cv_name/y"}, Pairs{}},
        {"backslash dotdot", "..", Pairs{"file:source", "x\\%cv_name"}, Pairs{}},
        {"home", "~root", Pairs{"file:source", "%cv_name"}, Pairs{}},
        {"absolute", "f1", Pairs{"file:source", "/etc"}, Pairs{}},
        {"absolute link", "f1", Pairs{"file:source", "%cv_name"}, Pairs{"file:source", "/etc"}},
        {"root absolute", "f1", Pairs{"dir:source", "/etc"}, Pairs{}},
        {"long expansion", "f1", Pairs{"file:source", std::string(1100, 'x')}, Pairs{}},
        {"long path", "f1", Pairs{"dir:source", big, "file:source", big}, Pairs{}},
        {"long link", "f1", Pairs{"file:source", "%cv_name"},
         Pairs{"file:source", big + "/" + big}},
    };
    for (const Case& c : cases) {
        rename(F1, c.name.c_str());
        drain();
        EXPECT_EQ(Bsm_project_member_info(P, "/store", kSource, c.lnk.get(), c.src.get()), nullptr)
            << c.what;
        const std::string top_text = emi_gettop(0);
        EXPECT_EQ(top_text.rfind("Project member '", 0), 0u) << c.what << ": " << top_text;
        EXPECT_EQ(drain(), (std::vector<int32_t>{7808})) << c.what;
    }
    rename(F1, "..");
    drain();
    ASSERT_EQ(Bsm_project_member_info(P, "/store", kSource, Pairs{}.get(),
                                      Pairs{"file:source", "%cv_name"}.get()),
              nullptr);
    EXPECT_EQ(std::string(emi_gettop(0)),
              "Project member 'sub/file/../1' has an invalid path: '..'.");
    // An element that only contains dots is an ordinary name.
    rename(F1, "..x");
    EXPECT_EQ(info(Pairs{"file:source", "%cv_name"}, Pairs{}).size(), 4u);
}

// ---- the expander ----

class ExpandTest : public om_site_fixture::WriteTest {};

TEST_F(ExpandTest, Templates) {
    ASSERT_EQ(bsm_keyword_set("cv_name", "nm"), 1);
    ASSERT_EQ(bsm_keyword_set("cv_version", "2"), 1);
    ASSERT_EQ(bsm_keyword_set("cv_modulo_100", "45"), 1);
    const std::string k200(200, 'k');
    // A keyword that is not known expands to nothing. A brace that is not closed, or a name in
    // braces with a character that does not belong there, loses just the percent sign and keeps
    // the rest as text. A lone percent sign at the end vanishes, and "%%" gives one.
    struct Case {
        std::string text, want;
    };
    const Case cases[] = {
        {"%{cv_name}.%cv_version", "nm.2"},
        {"a%%b", "a%b"},
        {"%%cv_name", "%cv_name"},
        {"x%nokeyword-y", "x-y"},
        {"x%", "x"},
        {"a%{}b", "ab"},
        {"%{cv_name", "{cv_name"},
        {"%{cv_name-}", "{cv_name-}"},
        {"%-", "-"},
        {"%cv_name/x", "nm/x"},
        {"%{o_10odulcv_m0}", ""},
        {"%{cv_modulo_100}", "45"},
        {"<%" + k200 + ">", "<>"},
        {"<%{" + k200 + "}>", "<>"},
    };
    for (const Case& c : cases) EXPECT_EQ(bsm_template_expand(c.text.c_str()), c.want) << c.text;
    // The swapped name shares the hash, not the value.
    EXPECT_EQ(bsm_keyword_hash("o_10odulcv_m0"), bsm_keyword_hash("cv_modulo_100"));
    // Cut in fours, cv_modulo_100 is cv_m, odul, o_10 and 0; the other name swaps the first and
    // third group. Both are even groups and shifted alike, and XOR does not depend on order, so
    // the hashes agree. The lookup therefore has to compare the names as well.
    EXPECT_EQ(bsm_keyword_find("o_10odulcv_m0"), nullptr);
    EXPECT_EQ(bsm_keyword_add(k200, "v"), 0);
    EXPECT_EQ(bsm_keyword_add(std::string(127, 'k'), "v"), 1);
    EXPECT_STREQ(bsm_template_expand(("%" + std::string(127, 'k')).c_str()), "v");
    // Over the limit the result says so by its length, and stays bounded.
    const std::string many(5000, 'x');
    EXPECT_EQ(std::strlen(bsm_template_expand(many.c_str())), BSM_EXPANSION_MAX + 1);
}

TEST_F(ExpandTest, Hash) {
    // Full groups little-endian, even ones shifted; the rest zero-padded.
    const uint32_t abcd = 'a' | 'b' << 8 | 'c' << 16 | static_cast<uint32_t>('d') << 24;
    EXPECT_EQ(bsm_keyword_hash(""), 0u);
    EXPECT_EQ(bsm_keyword_hash("ab"), static_cast<uint32_t>('a' | 'b' << 8));
    // Group 0 is even, so a full "abcd" is shifted by one bit. In "abcdabcd" the second copy is
    // group 1 and goes in unshifted. "ab" above is not a full group and stays unshifted although
    // it is group 0.
    EXPECT_EQ(bsm_keyword_hash("abcd"), abcd << 1);
    EXPECT_EQ(bsm_keyword_hash("abcdabcd"), (abcd << 1) ^ abcd);
    EXPECT_EQ(bsm_keyword_hash("abcdx"), (abcd << 1) ^ 'x');
}

TEST_F(ExpandTest, Lookup) {
    const Pairs p{"file:source", "one", "file:source", "two", "dir:source", "three"};
    EXPECT_STREQ(bsm_template_lookup(p.get(), "file:source"), "one");
    EXPECT_STREQ(bsm_template_lookup(p.get(), "dir:source"), "three");
    EXPECT_EQ(bsm_template_lookup(p.get(), "file:comment"), nullptr);
    // A pair with a nil template ends the list.
    const char* cut[] = {"a", "1", "b", nullptr, "c", "3", nullptr};
    EXPECT_EQ(bsm_template_lookup(cut, "c"), nullptr);
    EXPECT_EQ(bsm_template_lookup(nullptr, "a"), nullptr);
}

// ---- raw bind tables ----

// Rows written beside the stores with chosen ids, outside any model.
class RawMemberTest : public om_fixture::OmTest {
  protected:
    static constexpr CVID kP = 50, kR = 60;
    void SetUp() override {
        OmTest::SetUp();
        raw_cv(kP, "project", "p", 0, 0, 1);
        raw_cv(kR, "dir", "r", 0, 0);
        // The project is its own parent at site 1; this row gives the root dir. bind() below
        // counts its sites from 100 and so stays clear of it.
        raw_bind(kP, 1, kP, kR);
    }
    Rows info(const Pairs& src, const Pairs& lnk) {
        return rows_of(Bsm_project_member_info(kP, "/b", kSource, lnk.get(), src.get()),
                       BSM_MEMBER_FIELDS);
    }
    int32_t next_site = 100;
    void bind(CVID parent, CVID child) { raw_bind(kP, next_site++, parent, child); }
};

TEST_F(RawMemberTest, ModuloOfIds) {
    for (CVID id : {12345, 7, 100}) {
        raw_cv(id, "file", "f" + S(id), 0, 0);
        bind(kR, id);
    }
    const Rows got = info(Pairs{"file:source", "%cv_name"}, Pairs{"file:source", "%cv_modulo_100"});
    ASSERT_EQ(got.size(), 5u);
    std::vector<std::string> links;
    for (size_t i = 2; i < got.size(); ++i) links.push_back(got[i][0] + ":" + got[i][3]);
    std::sort(links.begin(), links.end());
    EXPECT_EQ(links, (std::vector<std::string>{"100:/b/00", "12345:/b/45", "7:/b/7"}));
}

TEST_F(RawMemberTest, DirCycleEnds) {
    raw_cv(61, "dir", "d1", 0, 0);
    raw_cv(62, "dir", "d2", 0, 0);
    raw_cv(63, "dir", "d3", 0, 0);
    raw_cv(70, "file", "f", 0, 0);
    bind(kR, 61);
    bind(61, 62);
    bind(62, 61);  // the cycle
    bind(kR, 63);
    bind(63, 62);  // d2 at a second place
    bind(62, 70);
    // f hangs once below d2 but is listed twice, as d2 is reached through d1 and through d3. In
    // the second chain r, d3, d2, d1 the next d2 is listed and not entered, so the walk ends
    // there.
    const Rows got = info(Pairs{"dir:source", "%cv_name", "file:source", "%cv_name"}, Pairs{});
    std::vector<std::string> paths;
    for (const auto& r : got) paths.push_back(r[2]);
    std::sort(paths.begin(), paths.end());
    // d1 shows again below d2 but is not entered twice on one chain; d2 is
    // walked at both of its places.
    EXPECT_EQ(paths, (std::vector<std::string>{"", "r", "r/d1", "r/d1/d2", "r/d1/d2/d1",
                                               "r/d1/d2/f", "r/d3", "r/d3/d2", "r/d3/d2/d1",
                                               "r/d3/d2/d1/d2", "r/d3/d2/f"}));
}

TEST_F(RawMemberTest, DeepChain) {
    // 5000 nested dirs without a template keep the root's path.
    CVID parent = kR;
    // One transaction around some 10,000 inserts spares a commit for each. The dirs' ids run from
    // 1000 to 5999, so 9000 is free for the leaf.
    ASSERT_TRUE(exec("begin"));
    for (CVID i = 0; i < 5000; ++i) {
        raw_cv(1000 + i, "dir", "d" + S(i), 0, 0);
        bind(parent, 1000 + i);
        parent = 1000 + i;
    }
    raw_cv(9000, "file", "leaf", 0, 0);
    bind(parent, 9000);
    ASSERT_TRUE(exec("commit"));
    const Rows got = info(Pairs{"file:source", "%cv_name"}, Pairs{});
    // Project, root and leaf: the dirs below the root have no template and give no row, and the
    // leaf shows that the walk reached the bottom of all 5000 levels.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2][2], "leaf");
}

}  // namespace
