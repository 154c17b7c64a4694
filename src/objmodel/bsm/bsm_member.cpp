// Project member information (bsm_member.h): the walk over a project's
// bindings from its root, the rows built from source and link templates,
// the template keywords and their expander. The walk keeps its own stack
// and skips a dir already on the chain of parents, so a cycle of dirs in
// the bind table ends. Every expansion used as a path element must stay
// relative and below its base; anything else fails the call with 7808.
#define VRX_MODULE_PATH "src/bsm/bsm"
#include "objmodel/bsm/bsm_member.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbat.h"
#include "db/dbi/dbbs.h"
#include "foundation/emi/emi.h"
#include "foundation/os/path.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "objmodel/bsm/bsm.h"
#include "objmodel/mgrs/om_probe.h"

namespace {

bool keyword_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The four name parts of a version, copied (the store's texts are
// overwritten by its next call).
struct NameParts {
    std::string sub, type, name, ver;
};

int read_parts(CVID cv, NameParts& out) {
    const char* s = dbcv_subsystem(cv);
    if (s == nullptr) return 0;
    out.sub = s;
    const char* t = dbcv_cvtype(cv);
    if (t == nullptr) return 0;
    out.type = t;
    const char* n = dbcv_name(cv);
    if (n == nullptr) return 0;
    out.name = n;
    const char* v = dbcv_version(cv);
    if (v == nullptr) return 0;
    out.ver = v;
    return 1;
}

std::string full_name(CVID cv) {
    const char* f = dbcv_full_name(cv);
    return f ? f : std::to_string(cv);
}

int invalid_path(CVID member, std::string_view text) {
    const std::string name = full_name(member);
    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7808, {name, text});
    return 0;
}

// A path element from a member's names: relative, no "..", no home
// directory, so the join stays below its base.
bool safe_element(std::string_view e) {
    if (!e.empty() && (e.front() == '/' || e.front() == '\\' || e.front() == '~')) return false;
    size_t i = 0;
    while (i <= e.size()) {
        size_t j = e.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = e.size();
        if (e.substr(i, j - i) == "..") return false;
        i = j + 1;
    }
    return true;
}

// The template expanded into out, checked against the limit and as a path
// element; 0 with 7808.
int expand_element(CVID member, const char* tmpl, std::string& out) {
    out = bsm_template_expand(tmpl);
    if (out.size() > BSM_EXPANSION_MAX || !safe_element(out)) return invalid_path(member, out);
    return 1;
}

// base joined with the element; 0 with 7808 when over the path limit.
int join_element(CVID member, const std::string& base, const std::string& element,
                 std::string& out) {
    out = Path_AddName(base.c_str(), element.c_str());
    if (out.size() > BSM_MEMBER_PATH_MAX) return invalid_path(member, out);
    return 1;
}

// The last UTF-8 character of the model's "delimiter" string; "," when the
// attribute is missing, empty or not a string.
std::string model_delimiter(CVID project, MTXID tmp) {
    const std::string dflt = ",";
    const int tag = etag_new();
    std::string result = dflt;
    const CVID model = dbcv_model(project);
    const ATTRID at = model > 0 ? dbat_identify(model, "delimiter") : ATTRID_NULL;
    const char* text = at.id != 0 ? dbat_textval(at) : nullptr;
    dval v{};
    if (text != nullptr && *text != '\0' && dutl_asc2dval(tmp, text, &v) != nullptr &&
        dval_get_rawtype(&v) == BT_STRING && v.ptrval.pval != nullptr) {
        const dstr* s = static_cast<const dstr*>(v.ptrval.pval);
        const std::string_view t(dstr_text(s), static_cast<size_t>(dstr_len(s)));
        if (!t.empty()) {
            size_t at_char = t.size() - 1;
            while (at_char > 0 && (static_cast<unsigned char>(t[at_char]) & 0xC0) == 0x80) {
                --at_char;
            }
            result = std::string(t.substr(at_char));
        }
    }
    // A missing or unreadable delimiter is no failure of the call.
    if (tag != 0) {
        emi_clear(tag);
        etag_free(tag);
    }
    return result;
}

bool no_link_type(std::string_view cvtype) {
    return cvtype == "dir" || cvtype == "symlink" || cvtype == "project";
}

// One call's arguments and results.
struct MemberCall {
    CVID project;
    std::string link_base;
    std::vector<std::string> names;
    const char* const* link_templates;
    const char* const* source_templates;
    bool with_site;
    bool source_only;
    BsmTextList rows;
    MTXID tmp;
};

void set_name_keywords(const NameParts& p) {
    bsm_keyword_set("cv_name", p.name);
    bsm_keyword_set("cv_version", p.ver);
    bsm_keyword_set("cv_cvtype", p.type);
    bsm_keyword_set("cv_subsystem", p.sub);
}

// The per-row keywords, set before each row's expansions so that no row
// sees another's values; empty for members without a link.
void set_row_keywords(CVID member, const NameParts& p, const std::string& attr) {
    if (no_link_type(p.type)) {
        bsm_keyword_set("cv_id", "");
        bsm_keyword_set("cv_modulo_100", "");
        bsm_keyword_set("attr_name", "");
        return;
    }
    const std::string id = std::to_string(member);
    bsm_keyword_set("cv_id", id);
    bsm_keyword_set("cv_modulo_100", id.size() > 2 ? id.substr(id.size() - 2) : id);
    bsm_keyword_set("attr_name", attr);
}

// Whether the member gets rows for the name at all: 1 yes, 0 no, -1 the
// attribute could not be read.
int wants_name(const MemberCall& c, CVID member, const std::string& name) {
    if (c.source_only) return 1;
    om_probe probe;
    const ATTRID at = dbat_identify(member, name);
    if (probe.failed()) return -1;
    return at.id != 0 ? 1 : 0;
}

int bsm_member_row(MemberCall& c, CVID member, const std::string& name, const std::string& path,
                   const std::string& link, const NameParts& p, BSID site) {
    const std::string id = std::to_string(member);
    const char* fields[] = {id.c_str(),    name.c_str(),   path.c_str(),   link.c_str(),
                            p.sub.c_str(), p.type.c_str(), p.name.c_str(), p.ver.c_str()};
    for (const char* f : fields) {
        if (!bsm_push_text(c.rows, f)) return 0;
    }
    if (c.with_site) return bsm_push_text(c.rows, std::to_string(site).c_str());
    return 1;
}

std::string key_of(const NameParts& p, const std::string& name) { return p.type + ":" + name; }

// The bindings under parent, copied; 0 when the read fails.
int read_children(const MemberCall& c, CVID parent, std::vector<BINDREC>& out) {
    out.clear();
    om_probe probe;
    BINDREC* list = dbbs_cv_bindings(c.tmp, c.project, parent);
    if (list == nullptr || probe.failed()) return 0;
    for (const BINDREC* r = list; r->parent != 0; ++r) out.push_back(*r);
    mtx_free(c.tmp, list);
    return 1;
}

// The rows of one member below a parent whose path is given; dir_path
// becomes the path of its last name that had a template (the parent's
// when none had).
int member_rows(MemberCall& c, const BINDREC& b, const std::string& parent_path,
                std::string& dir_path, NameParts& p) {
    const CVID m = b.child;
    if (!read_parts(m, p)) return 0;
    set_name_keywords(p);
    dir_path = parent_path;
    for (const std::string& name : c.names) {
        const int want = wants_name(c, m, name);
        if (want < 0) return 0;
        if (want == 0) continue;
        set_row_keywords(m, p, name);
        const std::string key = key_of(p, name);
        const char* src = bsm_template_lookup(c.source_templates, key);
        if (src == nullptr) continue;
        std::string element, path, link;
        if (!expand_element(m, src, element) || !join_element(m, parent_path, element, path)) {
            return 0;
        }
        if (!no_link_type(p.type)) {
            if (const char* lt = bsm_template_lookup(c.link_templates, key)) {
                if (!expand_element(m, lt, element) ||
                    !join_element(m, c.link_base, element, link)) {
                    return 0;
                }
            }
        }
        if (!bsm_member_row(c, m, name, path, link, p, b.bsite)) return 0;
        dir_path = path;
    }
    return 1;
}

// The walk below root with its path, depth first in the store's order, on
// a stack of its own. A dir already on the chain of parents is not entered
// again; a dir bound at two places is walked at each.
int bsm_member_walk(MemberCall& c, CVID root, const std::string& root_path) {
    struct Frame {
        CVID parent;
        std::string path;
        std::vector<BINDREC> recs;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    std::unordered_map<CVID, int> on_chain;
    stack.push_back(Frame{root, root_path, {}, 0});
    if (!read_children(c, root, stack.back().recs)) return 0;
    on_chain[root] = 1;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.recs.size()) {
            if (--on_chain[f.parent] == 0) on_chain.erase(f.parent);
            stack.pop_back();
            continue;
        }
        const BINDREC b = f.recs[f.next++];
        if (b.child == 0) continue;
        const std::string parent_path = f.path;
        std::string dir_path;
        NameParts p;
        if (!member_rows(c, b, parent_path, dir_path, p)) return 0;
        if (p.type != "dir" || on_chain.count(b.child) != 0) continue;
        Frame next{b.child, dir_path, {}, 0};
        if (!read_children(c, b.child, next.recs)) return 0;
        ++on_chain[b.child];
        stack.push_back(std::move(next));
    }
    return 1;
}

// The project's own row and the root's, then the walk.
int member_info(MemberCall& c) {
    const BINDREC* all = nullptr;
    {
        om_probe probe;
        all = dbbs_bindings(c.project, 1);
        if (all == nullptr || probe.failed()) return 0;
    }
    size_t count = 0;
    while (all[count].parent != 0) ++count;
    // Sorted by parent: the root binding is the first under the project.
    const BINDREC* end = all + count;
    const BINDREC* root = std::lower_bound(
        all, end, c.project, [](const BINDREC& r, CVID parent) { return r.parent < parent; });
    const bool has_root = root != end && root->parent == c.project && root->child != 0;
    const BINDREC root_rec = has_root ? *root : BINDREC{0, 0, 0, 0};

    BsmState& st = bsm_state();
    const size_t row_cap = std::max<size_t>(count + 1, 256);
    const size_t fields = c.with_site ? BSM_MEMBER_FIELDS_BS : BSM_MEMBER_FIELDS;
    BsmTextList cache;
    if (!bsm_text_list_init(c.rows, st.member_mtx, row_cap * fields + 1) ||
        !bsm_text_list_init(cache, st.member_mtx, 2 * row_cap + 1) ||
        !bsm_push_text(cache, nullptr)) {
        return 0;
    }
    st.cachefiles = cache.items;

    NameParts proj;
    if (!read_parts(c.project, proj)) return 0;
    bsm_keyword_set("delimiter", model_delimiter(c.project, c.tmp));
    bsm_keyword_set("asm_name", proj.name);
    bsm_keyword_set("asm_version", proj.ver);
    bsm_keyword_set("asm_cvtype", proj.type);
    bsm_keyword_set("asm_subsystem", proj.sub);
    if (!bsm_member_row(c, c.project, "source", "", "", proj, 0)) return 0;
    if (!has_root) return 1;

    const CVID r = root_rec.child;
    NameParts p;
    if (!read_parts(r, p)) return 0;
    set_name_keywords(p);
    // The root's expansions follow one another in one path.
    std::string root_path;
    for (const std::string& name : c.names) {
        const int want = wants_name(c, r, name);
        if (want < 0) return 0;
        if (want == 0) continue;
        set_row_keywords(r, p, name);
        if (const char* src = bsm_template_lookup(c.source_templates, key_of(p, name))) {
            std::string element;
            if (!expand_element(r, src, element)) return 0;
            root_path += element;
            if (root_path.size() > BSM_MEMBER_PATH_MAX || !safe_element(root_path)) {
                return invalid_path(r, root_path);
            }
        }
        if (!bsm_member_row(c, r, name, root_path, "", p, root_rec.bsite)) return 0;
    }
    return bsm_member_walk(c, r, root_path);
}

}  // namespace

int bsm_text_list_init(BsmTextList& list, MTXID mtx, size_t cap) {
    list = BsmTextList{};
    if (cap == 0) cap = 1;
    list.items = static_cast<char**>(mtx_alloc(mtx, cap * sizeof(char*)));
    if (list.items == nullptr) return 0;
    list.mtx = mtx;
    list.cap = cap;
    return 1;
}

int bsm_push_text(BsmTextList& list, const char* text) {
    if (list.items == nullptr) return 0;
    if (list.used == list.cap) {
        const size_t cap = list.cap + std::max<size_t>(list.cap / 2, 1);
        void* grown = mtx_realloc(list.mtx, list.items, cap * sizeof(char*));
        if (grown == nullptr) return 0;
        list.items = static_cast<char**>(grown);
        list.cap = cap;
    }
    char* copy = nullptr;
    if (text != nullptr) {
        copy = static_cast<char*>(mtx_copy(list.mtx, text, std::strlen(text) + 1));
        if (copy == nullptr) return 0;
    }
    list.items[list.used++] = copy;
    return 1;
}

uint32_t bsm_keyword_hash(std::string_view name) {
    auto byte = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(name[i]));
    };
    uint32_t h = 0;
    const size_t groups = name.size() / 4;
    for (size_t g = 0; g < groups; ++g) {
        const size_t i = g * 4;
        uint32_t w = byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 | byte(i + 3) << 24;
        if (g % 2 == 0) w <<= 1;
        h ^= w;
    }
    // The remaining bytes and the terminating zero, zero-padded.
    uint32_t rest = 0;
    for (size_t i = groups * 4, k = 0; i < name.size(); ++i, ++k) rest |= byte(i) << (8 * k);
    return h ^ rest;
}

int bsm_keyword_add(std::string_view name, std::string_view value) {
    if (name.size() > BSM_KEYWORD_MAX) return 0;
    bsm_state().keywords.push_back(
        BsmKeyword{bsm_keyword_hash(name), std::string(name), std::string(value)});
    return 1;
}

namespace {
BsmKeyword* keyword_entry(std::string_view name) {
    if (name.size() > BSM_KEYWORD_MAX) return nullptr;
    const uint32_t h = bsm_keyword_hash(name);
    // The hash narrows the search; only the name decides.
    for (BsmKeyword& k : bsm_state().keywords) {
        if (k.hash == h && k.name == name) return &k;
    }
    return nullptr;
}
}  // namespace

const char* bsm_keyword_find(std::string_view name) {
    const BsmKeyword* k = keyword_entry(name);
    return k ? k->value.c_str() : nullptr;
}

int bsm_keyword_set(std::string_view name, std::string_view value) {
    if (BsmKeyword* k = keyword_entry(name)) {
        k->value.assign(value);
        return 1;
    }
    return bsm_keyword_add(name, value);
}

const char* bsm_template_expand(const char* text) {
    std::string& out = bsm_state().expansion;
    out.clear();
    const std::string_view t = text ? text : "";
    auto value_of = [](std::string_view kw) {
        const char* v = kw.size() > BSM_KEYWORD_MAX ? nullptr : bsm_keyword_find(kw);
        return std::string_view(v ? v : "");
    };
    size_t i = 0;
    while (i < t.size() && out.size() <= BSM_EXPANSION_MAX) {
        if (t[i] != '%') {
            out.push_back(t[i++]);
            continue;
        }
        const size_t n = i + 1;
        if (n < t.size() && t[n] == '%') {
            out.push_back('%');
            i = n + 1;
        } else if (n < t.size() && keyword_char(t[n])) {
            size_t j = n;
            while (j < t.size() && keyword_char(t[j])) ++j;
            out.append(value_of(t.substr(n, j - n)));
            i = j;
        } else if (n < t.size() && t[n] == '{') {
            size_t j = n + 1;
            while (j < t.size() && keyword_char(t[j])) ++j;
            if (j < t.size() && t[j] == '}') {
                out.append(value_of(t.substr(n + 1, j - n - 1)));
                i = j + 1;
            } else {
                // No closing brace: the "%" goes, the rest is copied.
                i = n;
            }
        } else {
            i = n;  // a lone "%" is dropped
        }
    }
    if (out.size() > BSM_EXPANSION_MAX + 1) out.resize(BSM_EXPANSION_MAX + 1);
    return out.c_str();
}

const char* bsm_template_lookup(const char* const* pairs, std::string_view key) {
    if (pairs == nullptr) return nullptr;
    for (const char* const* p = pairs; p[0] != nullptr && p[1] != nullptr; p += 2) {
        if (key == p[0]) return p[1];
    }
    return nullptr;
}

char** bsm_get_project_member_info(CVID project, const char* link_base, const char* const* names,
                                   const char* const* link_templates,
                                   const char* const* source_templates, int with_site) {
    BsmState& st = bsm_state();
    if (st.member_mtx != MTXID_BAD) mtx_close(st.member_mtx);
    st.cachefiles = nullptr;
    st.member_mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (st.member_mtx == MTXID_BAD || project == 0 || project == -1) return nullptr;
    const MTXID tmp = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (tmp == MTXID_BAD) return nullptr;

    MemberCall c{project,
                 link_base ? link_base : "",
                 {},
                 link_templates,
                 source_templates,
                 with_site != 0,
                 false,
                 BsmTextList{},
                 tmp};
    for (const char* const* n = names; n != nullptr && *n != nullptr; ++n) c.names.emplace_back(*n);
    c.source_only = c.names.size() == 1 && c.names[0] == "source";
    const int ok = member_info(c) && bsm_push_text(c.rows, nullptr);
    mtx_close(tmp);
    if (!ok) return nullptr;
    // Shrunk to its length.
    if (void* fit = mtx_realloc(st.member_mtx, c.rows.items, c.rows.used * sizeof(char*))) {
        c.rows.items = static_cast<char**>(fit);
    }
    return c.rows.items;
}

char** Bsm_project_member_info(CVID project, const char* link_base, const char* const* names,
                               const char* const* link_templates,
                               const char* const* source_templates) {
    return bsm_get_project_member_info(project, link_base, names, link_templates, source_templates,
                                       0);
}

char** Bsm_project_member_info_bs(CVID project, const char* link_base, const char* const* names,
                                  const char* const* link_templates,
                                  const char* const* source_templates) {
    return bsm_get_project_member_info(project, link_base, names, link_templates, source_templates,
                                       1);
}

char** Bsm_project_cachefile_info() {
    static char* empty[] = {nullptr};
    char** list = bsm_state().cachefiles;
    return list != nullptr ? list : empty;
}
