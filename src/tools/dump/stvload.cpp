// The loader program: command line, header, then every section the header
// selects, read record by record with the dump text module's record reader
// (the field order is its layout table) and inserted through one statement
// per section, prepared once. Everything from the first record to the
// schema version, and the upgrade of an older dump, is one transaction,
// committed only when the whole dump was read and converted: a bad or cut
// dump, a failed insert or upgrade or a killed process leave the tables
// empty.
//
// Stored forms follow the object store: textval and the version's ui_info
// carry one closing zero byte, binaries a 4-byte big-endian length word; the present
// form of a field loads as its value (empty included), the null form as
// NULL, except that textval is never NULL and an empty acceleration-key
// value is NULL, as the store keeps it.
#include "tools/dump/stvload.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "foundation/base/byteorder.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/os/msg.h"
#include "foundation/prod/prod.h"
#include "stvclient/stv.h"
#include "tools/common/tool_start.h"
#include "tools/dump/dbu_dump.h"
#include "tools/upgrades/vrxdb_update.h"

namespace {

constexpr const char* kProduct = "Brenlow Ostrale Korvane";

// What a field becomes, one letter per layout field:
//   I integer (NULL for the null form or when the dump has none)
//   Z integer, 0 when the dump has none     T integer, the load's start time then
//   N successor: a null form draws a negative number
//   F float     B binary with its length word
//   V varchar (empty stays empty)           E varchar, empty loads as NULL
//   X text column: the bytes and a zero byte, NULL for the null form
//   Y text column kept as given (the binding-site store's ui_info)
//   W textval: as X, but the null form loads as the empty text
struct LoadPlan {
    const char* table;
    const char* stmt;  // statement name
    const char* sql;   // "%s" takes the table name
    const char* rules;
};

constexpr LoadPlan kPlans[] = {
    {"attrib", "attrib_qid",
     "insert into %s (id, name, modify_time, textval, binval,\t\tstrval, intval, floatval, "
     "is_attr_of, has_attype) values \t\t(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
     "IVIWBVIFII"},
    {"bind", "insert_bind",
     "insert into bind ( has_asm , has_bound_bs , has_child , has_parent , create_time , "
     "sync_time , wa_time ) values ( ? , ? , ? , ? , ? , ? , ? )",
     "IIIITZZ"},
    {"bsite", "insert_bsite",
     "insert into bsite ( id , tag , info , ui_info , is_bsite_of , has_bstype , has_next_bs ) "
     "values ( ? , ? , ? , ? , ? , ? , ? )",
     "IVVYIIN"},
    {"compver", "insert_compver",
     "insert into compver ( id , status , create_time , modify_time , owner , is_asm , is_model "
     ", subsystem , cvtype , name , version , release , is_product , ui_info , has_cvtype , "
     "has_model , has_super_type , acc_key_0 , acc_key_1 , acc_key_2 , acc_key_3 , acc_key_4 , "
     "acc_key_5 , acc_key_6 , acc_key_7 , acc_key_8 , acc_key_9 ) values ( ? , ? , ? , ? , ? , "
     "? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? )",
     "IVIIVIIVVVVIIXIIIIIIIIIIIII"},
    {"control", "insert_control", "insert into control ( id , nextid , info ) values ( ? , ? , ? )",
     "IIE"},
    {"relate", "insert_relate",
     "insert into relate ( name , from_cv , to_cv , create_time ) values ( ? , ? , ? , ? )",
     "VIIZ"},
    {"release", "misc2_qid", "insert into %s (id, name) values (?, ?)", "IV"},
    {"acckeys", "insert_acckeys",
     "insert into acckeys (acc_key, attr_name, attr_value) values (?, ?, ?)", "IVE"},
};

const LoadPlan* plan_of(const char* table) {
    for (const LoadPlan& p : kPlans)
        if (std::strcmp(p.table, table) == 0) return &p;
    return nullptr;
}

struct Loader {
    bool flags[DBTBL_NUM_TABLES + 1] = {};
    std::string db;
    DbuHeader header;
    int32_t start_time = 0;
    StvloadRand rand;
    int level = 0;  // the load's level of the utility layer; 0 outside it
    bool in_work = false;
    DbuRecord record;
    std::vector<stv::In> in;
};

Loader* L = nullptr;

void sql_failed(const char* label) {
    Msg_Print(MSG_ERROR, "%s failed (%d)\n", label, stv::status().sqlcode);
    Msg_Print(MSG_ERROR, "ISAM (%d)\n", stv::status().second);
}

// Every failure ends here: nothing of the load stays.
int fail() {
    if (L->in_work) dbu_cancel(L->level);
    L->in_work = false;
    return 1;
}

int32_t schema_number(const std::string& text) {
    DbuHeader h;
    h.has_schema = true;
    h.schema = text;
    return dbu_dump_schema_number(h);
}

stv::Type type_of(char rule) {
    switch (rule) {
        case 'F':
            return stv::Type::Float;
        case 'B':
            return stv::Type::Byte;
        case 'X':
        case 'Y':
        case 'W':
            return stv::Type::Text;
        case 'V':
        case 'E':
            return stv::Type::Varchar;
        default:
            return stv::Type::Integer;
    }
}

// The host value of one field; false on bad data (the module reports it).
bool host_value(char rule, DbuValue& v, stv::In* out) {
    const stv::Type type = type_of(rule);
    if (v.state == DbuValue::ABSENT) {
        if (rule == 'Z')
            *out = stv::In::integer(0);
        else if (rule == 'T')
            *out = stv::In::integer(L->start_time);
        else
            *out = stv::In::null_of(type);
        return true;
    }
    if (v.state == DbuValue::NUL) {
        if (rule == 'N') {
            *out = stv::In::integer(stvload_next_negative(&L->rand));
            return true;
        }
        if (rule != 'W') {
            *out = stv::In::null_of(type);
            return true;
        }
        v.bytes.clear();
    }
    switch (rule) {
        case 'F': {
            double d = 0;
            if (!dbu_dump_parse_float(v.bytes.c_str(), &d)) return false;
            *out = stv::In::real(d);
            return true;
        }
        case 'B': {
            unsigned char word[4];
            vrx::store_be32(word, static_cast<uint32_t>(v.bytes.size()));
            v.bytes.insert(0, reinterpret_cast<const char*>(word), 4);
            *out = stv::In::byte(v.bytes);
            return true;
        }
        case 'X':
        case 'W':
            v.bytes.push_back('\0');
            *out = stv::In::text(v.bytes);
            return true;
        case 'Y':
            *out = stv::In::text(v.bytes);
            return true;
        case 'E':
            *out = v.bytes.empty() ? stv::In::null_of(type) : stv::In::varchar(v.bytes);
            return true;
        case 'V':
            *out = stv::In::varchar(v.bytes);
            return true;
        default: {
            int32_t i = 0;
            if (!dbu_dump_parse_int(v.bytes.c_str(), &i)) return false;
            *out = stv::In::integer(i);
            return true;
        }
    }
}

bool prepare_section(const LoadPlan& plan, const char* name) {
    char sql[1024];
    if (std::strcmp(plan.table, "release") == 0) {
        static const char* const kStmts[][2] = {
            {"misc3_qid", "insert into %s (id, name) values (?, NULL)"},
            {"misc1_qid", "insert into %s (id, name) values (?, '')"},
            {"misc2_qid", "insert into %s (id, name) values (?, ?)"},
        };
        for (const auto& s : kStmts) {
            std::snprintf(sql, sizeof sql, s[1], name);
            if (!stv::prepare(s[0], sql)) {
                sql_failed("prepare cursor");
                return false;
            }
        }
        return true;
    }
    std::snprintf(sql, sizeof sql, plan.sql, name);
    if (stv::prepare(plan.stmt, sql)) return true;
    if (std::strcmp(plan.table, "attrib") == 0) {
        sql_failed("prepare cursor");
    } else {
        const std::string label = std::string("prepare ") + plan.stmt;
        sql_failed(label.c_str());
    }
    return false;
}

bool insert_record(const DbuSection& sec, const LoadPlan& plan, const char* name) {
    const std::size_t n = sec.fields.size();
    L->in.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!host_value(plan.rules[i], L->record[i], &L->in[i])) return false;
    const char* stmt = plan.stmt;
    std::span<const stv::In> in(L->in);
    if (std::strcmp(plan.table, "release") == 0 && L->record[1].state != DbuValue::SET) {
        stmt = "misc3_qid";
        in = in.first(1);
    } else if (std::strcmp(plan.table, "release") == 0 && L->record[1].bytes.empty()) {
        stmt = "misc1_qid";
        in = in.first(1);
    }
    if (stv::execute(stmt, in)) return true;
    Msg_Print(MSG_ERROR, "Failed to add record to table %s (%d), terminating\n", name,
              stv::status().sqlcode);
    Msg_Print(MSG_ERROR, "ISAM (%d)\n", stv::status().second);
    return false;
}

bool load_section(const DbuSection& sec) {
    if (sec.discarded) {
        Msg_Print(MSG_PLAIN, "skipping table %s...\n", sec.table);
    } else {
        Msg_Print(MSG_PLAIN, "loading table %s...\n", sec.table);
    }
    const LoadPlan* plan = sec.discarded ? nullptr : plan_of(sec.table);
    const int table_id = plan != nullptr ? dbtbl_identify(sec.table) : 0;
    const char* name = plan != nullptr ? dbtbl_name(table_id) : sec.table;
    const bool insert = plan != nullptr && L->flags[table_id];
    if (plan != nullptr) VRX_ASSERT(std::strlen(plan->rules) == sec.fields.size());
    if (insert && !prepare_section(*plan, name)) return false;
    if (table_id == DBTBL_BSITE) stvload_seed(&L->rand, static_cast<int32_t>(getpid()));
    if (table_id == DBTBL_BIND) L->start_time = static_cast<int32_t>(std::time(nullptr));
    if (!dbu_dump_get_table(sec.table)) return false;
    int count = 0;
    for (;;) {
        const int r = dbu_dump_read_record(sec, L->header, &L->record);
        if (r < 0) return false;
        if (r == 0) break;
        if (insert && !insert_record(sec, *plan, name)) return false;
        if (++count % 100 == 0)
            Msg_Print(MSG_DEBUG, "%d records have been inserted so far.\n", count);
    }
    return dbu_dump_get_tblend(sec.table) != 0;
}

void usage() { Msg_Print(MSG_ERROR, "usage: stvload <dbname> [ -{t|x} <tabname> ]\n"); }

// -1 to go on, else the exit status.
int parse_args(int argc, char** argv) {
    for (bool& f : L->flags) f = true;
    if (argc != 2 && argc != 4) {
        usage();
        return 1;
    }
    if (argc == 2) return -1;
    const bool only = std::strcmp(argv[2], "-t") == 0;
    if (!only && std::strcmp(argv[2], "-x") != 0) {
        usage();
        return 1;
    }
    int table = 0;
    for (int id = 1; id <= DBTBL_RELEASE; ++id)
        if (std::strcmp(argv[3], dbtbl_name(id)) == 0) table = id;
    if (table == 0) {
        Msg_Print(MSG_ERROR, "Table %s does not exist!\n\n", argv[3]);
        return 1;
    }
    for (int id = 0; id <= DBTBL_RELEASE; ++id) L->flags[id] = !only;
    L->flags[table] = only;
    return -1;
}

int run(int argc, char** argv) {
    const int parsed = parse_args(argc, argv);
    if (parsed >= 0) return parsed;
    Msg_Print(MSG_DEBUG, "'stdin' successfully changed to binary mode\n");
    L->db = argv[1];
    if (!dbu_open_db(L->db.c_str(), 1)) {
        Msg_Print(MSG_ERROR, "Failed to select database %s exclusively, terminating\n",
                  L->db.c_str());
        return 1;
    }
    Msg_Print(MSG_PLAIN, "set lock mode to wait\n");
    if (!dbu_set_lock_mode(1)) {
        Msg_Print(MSG_ERROR, "Failed to set lock mode to wait, terminating\n");
        return 1;
    }

    // Header.
    const std::string dbversion = dbu_get_dbversion_d();
    if (dbversion.empty()) {
        Msg_Print(MSG_ERROR, "Failed to identify db version, terminating\n");
        return 1;
    }
    if (dbversion == "3.1" || dbversion == "4.0" || dbversion == "4.0.1") {
        Msg_Print(MSG_ERROR, "Cannot load into version %s db, terminating\n", dbversion.c_str());
        return 1;
    }
    DbuHeader& h = L->header;
    const char* v = dbu_dump_get_version();
    if (v == nullptr) {
        if (!dbu_dump_failed())
            Msg_Print(MSG_ERROR, "Database dump file is missing the required version field.\n");
        return 1;
    }
    h.has_version = true;
    h.version = v;
    if (const char* p = dbu_dump_get_platform()) {
        h.has_platform = true;
        h.platform = p;
    }
    if (dbu_dump_failed()) return 1;
    const std::string platform =
        h.has_platform ? h.platform : (h.version == "4.3" ? "WINDOWS_NT" : "UNIX");
    if (const char* s = dbu_dump_get_schema()) {
        h.has_schema = true;
        h.schema = s;
    }
    if (dbu_dump_failed()) return 1;
    const std::string dump_schema = h.has_schema ? h.schema : h.version;
    Msg_Print(MSG_PLAIN, "loading %s dump file version %s platform %s ...\n", kProduct,
              h.version.c_str(), platform.c_str());

    // A level of the utility layer, so that the upgrade nests in it.
    L->level = dbu_start();
    if (L->level == 0) {
        sql_failed("begin work");
        return 1;
    }
    L->in_work = true;
    for (const DbuSection& sec : dbu_dump_sections()) {
        if (!dbu_dump_present(sec.when, h)) continue;
        if (!load_section(sec)) return fail();
    }

    const std::string installed = prod_GetVersion(1);
    dbu_set_schema_version(dump_schema.c_str());
    dbtbl_set_serials();
    if (schema_number(dump_schema) != schema_number(installed)) {
        dbu_set_schema_version(dump_schema.c_str());
        if (!update_schema_for_load(L->db.c_str())) return fail();
    } else {
        Msg_Print(MSG_DEBUG, "dbversion: %s  dump file version: %s.\n", dbversion.c_str(),
                  h.version.c_str());
        if (dbversion.compare(0, 3, h.version, 0, 3) != 0)
            Msg_Print(MSG_PLAIN,
                      "Note: You must run 'vrxdb upgrade' on this database before using it.\n");
    }
    if (!dbu_commit(L->level)) {
        sql_failed("commit work");
        return fail();
    }
    L->in_work = false;
    dbu_update_statistics(1);
    if (!dbu_close()) Msg_Print(MSG_ERROR, "Failed to close database %s \n", L->db.c_str());
    return 0;
}

}  // namespace

void stvload_seed(StvloadRand* rand, int32_t seed) {
    rand->state = seed < 0 ? 0u - static_cast<uint32_t>(seed) : static_cast<uint32_t>(seed);
}

int32_t stvload_next_negative(StvloadRand* rand) {
    rand->state = rand->state * 214013u + 2531011u;
    const int32_t r = static_cast<int32_t>((rand->state >> 16) & 0x7fff);
    return r == 0 ? -1 : -r;
}

int stvload_main(int argc, char** argv) {
    Loader loader;
    L = &loader;
    const int status = run(argc, argv);
    if (L->in_work) fail();
    L = nullptr;
    return status;
}
