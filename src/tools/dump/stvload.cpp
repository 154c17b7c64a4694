// The loader program: command line, header, then every section the header
// selects, read record by record with the dump text module's cell reader
// and inserted through one statement per section, prepared once. The
// insert and each field's host value come from the module's column table;
// values go to the store straight from the reader's buffers. Everything
// from the first record to the schema version, and the upgrade of an older
// dump, is one transaction, committed only when the whole dump was read and
// converted: a bad or cut dump, a failed insert or upgrade or a killed
// process leave the tables empty.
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

#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "foundation/os/msg.h"
#include "foundation/prod/prod.h"
#include "stvclient/stv.h"
#include "tools/common/tool_start.h"
#include "tools/dump/dbu_dump.h"
#include "tools/upgrades/vrxdb_update.h"

namespace {

constexpr const char* kProduct = "Brenlow Ostrale Korvane";

// "insert into <table> ( c1 , c2 ) values ( ? , ? )" over every column of
// the section; `last` stands for the last value ("?", "NULL", "''").
std::string insert_text(const DbuSection& sec, const char* table, const char* last) {
    std::string sql = std::string("insert into ") + table + " ( ";
    std::string values = " ) values ( ";
    for (std::size_t i = 0; i < sec.fields.size(); ++i) {
        if (i > 0) {
            sql += " , ";
            values += " , ";
        }
        sql += sec.fields[i].column;
        values += i + 1 == sec.fields.size() ? last : "?";
    }
    return sql + values + " )";
}

bool is_release(const DbuSection& sec) { return std::strcmp(sec.table, "release") == 0; }

struct Loader {
    bool flags[DBTBL_NUM_TABLES + 1] = {};
    std::string db;
    DbuHeader header;
    int32_t start_time = 0;
    StvloadRand rand;
    int level = 0;  // the load's level of the utility layer; 0 outside it
    bool in_work = false;
    DbuCell cells[DBU_DUMP_MAX_FIELDS];
    stv::In in[DBU_DUMP_MAX_FIELDS];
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

stv::Type type_of(DbuLoad rule) {
    switch (rule) {
        case DBU_LOAD_FLOAT:
            return stv::Type::Float;
        case DBU_LOAD_BINARY:
            return stv::Type::Byte;
        case DBU_LOAD_TEXT_ZERO:
        case DBU_LOAD_TEXT:
        case DBU_LOAD_TEXT_ZERO_EMPTY:
            return stv::Type::Text;
        case DBU_LOAD_VARCHAR:
        case DBU_LOAD_VARCHAR_EMPTY_NULL:
            return stv::Type::Varchar;
        default:
            return stv::Type::Integer;
    }
}

// The host value of one field, viewing the reader's buffers: the text's
// closing zero byte and the binary's length word are already there.
stv::In host_value(DbuLoad rule, const DbuCell& c) {
    const stv::Type type = type_of(rule);
    if (c.state == DbuValue::ABSENT) {
        if (rule == DBU_LOAD_INT_0) return stv::In::integer(0);
        if (rule == DBU_LOAD_INT_NOW) return stv::In::integer(L->start_time);
        return stv::In::null_of(type);
    }
    if (c.state == DbuValue::NUL) {
        if (rule == DBU_LOAD_NEXT_BS) return stv::In::integer(stvload_next_negative(&L->rand));
        if (rule == DBU_LOAD_TEXT_ZERO_EMPTY) return stv::In::text(std::string_view("", 1));
        return stv::In::null_of(type);
    }
    switch (rule) {
        case DBU_LOAD_FLOAT:
            return stv::In::real(c.f);
        case DBU_LOAD_BINARY:
            return stv::In::byte(c.bytes);
        case DBU_LOAD_TEXT_ZERO:
        case DBU_LOAD_TEXT_ZERO_EMPTY:
            return stv::In::text(std::string_view(c.bytes.data(), c.bytes.size() + 1));
        case DBU_LOAD_TEXT:
            return stv::In::text(c.bytes);
        case DBU_LOAD_VARCHAR_EMPTY_NULL:
            return c.bytes.empty() ? stv::In::null_of(type) : stv::In::varchar(c.bytes);
        case DBU_LOAD_VARCHAR:
            return stv::In::varchar(c.bytes);
        default:
            return stv::In::integer(c.i);
    }
}

bool prepare_section(const DbuSection& sec, const char* name) {
    if (is_release(sec)) {
        // The name's three forms: null, empty and a text.
        const char* const kStmts[][2] = {
            {"misc3_qid", "NULL"}, {"misc1_qid", "''"}, {sec.load_stmt, "?"}};
        for (const auto& s : kStmts) {
            if (!stv::prepare(s[0], insert_text(sec, name, s[1]))) {
                sql_failed("prepare cursor");
                return false;
            }
        }
        return true;
    }
    if (stv::prepare(sec.load_stmt, insert_text(sec, name, "?"))) return true;
    if (std::strcmp(sec.table, "attrib") == 0) {
        sql_failed("prepare cursor");
    } else {
        const std::string label = std::string("prepare ") + sec.load_stmt;
        sql_failed(label.c_str());
    }
    return false;
}

bool insert_record(const DbuSection& sec, const char* name) {
    const std::size_t n = sec.fields.size();
    for (std::size_t i = 0; i < n; ++i) L->in[i] = host_value(sec.fields[i].load, L->cells[i]);
    const char* stmt = sec.load_stmt;
    std::span<const stv::In> in(L->in, n);
    if (is_release(sec) && L->cells[1].state != DbuValue::SET) {
        stmt = "misc3_qid";
        in = in.first(1);
    } else if (is_release(sec) && L->cells[1].bytes.empty()) {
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
    const int table_id = sec.discarded ? 0 : dbtbl_identify(sec.table);
    const char* name = table_id != 0 ? dbtbl_name(table_id) : sec.table;
    const bool insert = table_id != 0 && L->flags[table_id];
    if (insert && !prepare_section(sec, name)) return false;
    if (table_id == DBTBL_BSITE) stvload_seed(&L->rand, static_cast<int32_t>(getpid()));
    if (table_id == DBTBL_BIND) L->start_time = static_cast<int32_t>(std::time(nullptr));
    if (!dbu_dump_get_table(sec.table)) return false;
    int count = 0;
    for (;;) {
        const int r = dbu_dump_read_cells(sec, L->header, L->cells);
        if (r < 0) return false;
        if (r == 0) break;
        if (insert && !insert_record(sec, name)) return false;
        if (++count % 100 == 0)
            Msg_Print(MSG_DEBUG, "%d records have been inserted so far.\n", count);
    }
    return dbu_dump_get_tblend(sec.table) != 0;
}

// The header, then every section it selects, in work of the utility layer
// (L->level) begun after the header; false after a reported failure.
bool load_dump() {
    DbuHeader& h = L->header;
    const int got = dbu_dump_read_header(&h);
    if (got <= 0) {
        if (got == 0)
            Msg_Print(MSG_ERROR, "Database dump file is missing the required version field.\n");
        return false;
    }
    const std::string platform =
        h.has_platform ? h.platform : (h.version == "4.3" ? "WINDOWS_NT" : "UNIX");
    Msg_Print(MSG_PLAIN, "loading %s dump file version %s platform %s ...\n", kProduct,
              h.version.c_str(), platform.c_str());

    // A level of the utility layer, so that the upgrade nests in it.
    L->level = dbu_start();
    if (L->level == 0) {
        sql_failed("begin work");
        return false;
    }
    L->in_work = true;
    for (const DbuSection& sec : dbu_dump_sections()) {
        if (!dbu_dump_present(sec.when, h)) continue;
        if (!load_section(sec)) return false;
    }
    return true;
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
    if (!load_dump()) return fail();
    const DbuHeader& h = L->header;
    const std::string dump_schema = h.has_schema ? h.schema : h.version;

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

int stvload_read_dump() {
    Loader loader;
    L = &loader;
    for (bool& f : L->flags) f = true;
    const bool ok = load_dump();
    if (L->in_work) dbu_cancel(L->level);
    L = nullptr;
    return ok ? 1 : 0;
}

int stvload_main(int argc, char** argv) {
    Loader loader;
    L = &loader;
    const int status = run(argc, argv);
    if (L->in_work) fail();
    L = nullptr;
    return status;
}
