// Databases for the dump writer and loader, made as an installation makes
// them and filled through the object store: shared by the round-trip tests
// and the dump/load benchmark, so it holds no GoogleTest. Every function
// works on the client's current connection and returns false on the first
// failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbat.h"
#include "db/dbi/dbbs.h"
#include "db/dbi/dbre.h"
#include "db/dbi/dbt.h"
#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "stvclient/stv.h"

namespace dump_data {

// The client's "create database" (which makes it current), the catalogue's
// tables, control rows 1-3 through the utility layer, and with_indexes
// every index of the catalogue.
inline bool create_database(const std::string& db, bool with_indexes, const char* schema = "0110") {
    if (!stv::execute_immediate("create database " + db + " in vrx with log")) return false;
    for (const int* t = dbtbl_identify_all(); *t; ++t)
        if (!dbtbl_create_std(*t)) return false;
    if (!dbu_set_dbversion("5.0.1") || !dbu_set_dbpath(("/dbs/" + db).c_str()) ||
        !dbu_set_schema_version(schema))
        return false;
    return !with_indexes || indexm_create_all_indexes();
}

inline bool set_binary(ATTRID at, const std::string& bytes) {
    std::vector<unsigned char> v(4 + bytes.size());
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    v[0] = static_cast<unsigned char>(n >> 24);
    v[1] = static_cast<unsigned char>(n >> 16);
    v[2] = static_cast<unsigned char>(n >> 8);
    v[3] = static_cast<unsigned char>(n);
    for (std::size_t i = 0; i < bytes.size(); ++i) v[4 + i] = static_cast<unsigned char>(bytes[i]);
    return dbat_set_binval(at, v) != 0;
}

// The values the round trip must carry: an empty string, a 100 KB text of
// every byte value, two floats, binaries of 0 and 41 bytes, a release, an
// acceleration key with an empty value and one with a value, a site, a
// binding and a relation. The versions' ids, in creation order.
inline bool fill_edges(std::vector<CVID>* made) {
    const int32_t level = dbt_start();
    if (level == 0) return false;
    const CVID type =
        dbcv_create("sys", "cvtype", "file", "1", "admin", "225", 1000, 0, 1, 0, 0, 0, nullptr);
    const CVID proj = dbcv_create("sub", "project", "proj", "1", "alice", "225", 1001, 1, 0, 1,
                                  type, type, "rel1");
    const CVID a =
        dbcv_create("sub", "file", "a.c", "1", "alice", "225", 1002, 0, 0, 0, type, type, "rel1");
    const CVID b =
        dbcv_create("sub", "file", "b.c", "1", "bob", "227", 1003, 0, 0, -1, type, type, "rel2");
    if (!type || !proj || !a || !b) return false;
    std::string every;
    for (int i = 0; i < 100 * 1024; ++i) every.push_back(static_cast<char>(i % 256));
    ATTRID bin0 = dbat_create(a, "bin0", type, DBAT_TEXT, "", "", 0, 0);
    ATTRID bin41 = dbat_create(a, "bin41", type, DBAT_TEXT, "", "", 0, 0);
    std::string b41;
    for (int i = 0; i < 41; ++i) b41.push_back(static_cast<char>(0xF0 + i % 16));
    const bool ok =
        dbat_create(a, "empty", type, DBAT_STRING, "", "", 0, 0).id &&
        dbat_create(a, "every_byte", type, DBAT_TEXT, every, "", 0, 0).id &&
        dbat_create(a, "tenth", type, DBAT_FLOAT, "0.1", "", 0, 0.1).id &&
        dbat_create(a, "tiny", type, DBAT_FLOAT, "1e-10", "", 0, 1e-10).id &&
        dbat_create(a, "count", type, DBAT_INT, "7", "", 7, 0).id && bin0.id && bin41.id &&
        set_binary(bin0, "") && set_binary(bin41, b41) &&
        dbat_create(a, "member_status", type, DBAT_STRING, "", "", 0, 0).id &&
        dbat_create(b, "member_status", type, DBAT_STRING, "released", "released", 0, 0).id &&
        dbcv_set_ui_info(proj, "project's ui info") && dbcv_set_ui_info(b, "");
    if (!ok) return false;
    const BSID s1 = dbbs_create(proj, type, "src", 0);
    const BSID s2 = dbbs_create(proj, type, "inc", 0);
    if (!s1 || !s2 || !dbbs_set_ui_info(s1, "") || !dbbs_bind(s1, proj, proj, a) ||
        !dbbs_bind(s2, proj, proj, b) || !dbre_relate_create(a, "successor", b) ||
        !dbre_relate_create(proj, "contains", a))
        return false;
    if (!dbt_commit(level)) return false;
    if (made != nullptr) *made = {type, proj, a, b};
    return true;
}

// The benchmark's shape: `versions` component versions, each with a string,
// a 2 KB text and a 512-byte binary attribute, a binding site, a binding
// into one of 100 projects and a relation to the one before; releases and
// acceleration-key values from small sets. Commits every 1000 versions.
inline bool fill_bulk(int versions) {
    int32_t level = dbt_start();
    if (level == 0) return false;
    const CVID type =
        dbcv_create("sys", "cvtype", "file", "1", "admin", "225", 1000, 0, 1, 0, 0, 0, nullptr);
    std::vector<CVID> projects;
    std::vector<BSID> project_sites;
    for (int p = 0; p < 100; ++p) {
        const CVID id = dbcv_create("sub", "project", "proj" + std::to_string(p), "1", "alice",
                                    "225", 1000, 1, 0, 1, type, type, "rel0");
        if (!id) return false;
        projects.push_back(id);
    }
    std::string text(2048, 'x');
    std::string bin(512, '\0');
    for (int i = 0; i < 512; ++i) bin[i] = static_cast<char>(i * 7);
    const char* releases[] = {"rel0", "rel1", "rel2", "rel3"};
    const char* states[] = {"new", "working", "released"};
    CVID prev = type;
    for (int v = 0; v < versions; ++v) {
        const CVID id = dbcv_create("sub", "file", "f" + std::to_string(v) + ".c", "1", "bob",
                                    "225", 1000 + v, 0, 0, 0, type, type, releases[v % 4]);
        if (!id) return false;
        text[v % 2048] = static_cast<char>('a' + v % 26);
        bin[v % 512] = static_cast<char>(v);
        const ATTRID bv = dbat_create(id, "blob", type, DBAT_TEXT, "", "", 0, 0);
        if (!dbat_create(id, "member_status", type, DBAT_STRING, states[v % 3], states[v % 3], 0, 0)
                 .id ||
            !dbat_create(id, "notes", type, DBAT_TEXT, text, "", 0, 0).id || !bv.id ||
            !set_binary(bv, bin))
            return false;
        const BSID site = dbbs_create(id, type, "src", 0);
        const CVID project = projects[static_cast<std::size_t>(v % 100)];
        if (!site || !dbbs_bind(site, project, project, id)) return false;
        if (!dbre_relate_create(prev, "successor", id)) return false;
        prev = id;
        if ((v + 1) % 1000 == 0) {
            if (!dbt_commit(level)) return false;
            level = dbt_start();
            if (level == 0) return false;
        }
    }
    return dbt_commit(level) != 0;
}

}  // namespace dump_data
