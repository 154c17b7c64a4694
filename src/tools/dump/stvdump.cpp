// The dump writer program: command line, header and one section per table,
// each read through one cursor and written field by field from the row:
// the select and each field's form come from the dump text module's column
// table and nothing else. Large values go through one reused buffer
// (dbi_blob_to_buf); attribute ids already written are kept as ranges for
// the per-id fallback after a busy large value. Nothing is written to the
// database: the one transaction (holding the share locks of -l) is rolled
// back at the end.
#include "tools/dump/stvdump.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "db/dbutil/db_codes.h"
#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "foundation/base/byteorder.h"
#include "foundation/os/msg.h"
#include "tools/common/dbi_util.h"
#include "tools/common/tool_start.h"
#include "tools/dump/dbu_dump.h"

namespace {

// The dump is built front to back on standard output. The command line picks the tables, the
// header lines fix the record layout, and the section table then drives one select and one write
// loop per table. The helpers share state through one Writer reached by the pointer w: the current
// row, the large-value buffer, the layout and the ids already written. The layout and the
// transaction handle must be set before the first section is dumped. A failed step returns false
// or 0 up the call chain and ends the run with status 1, leaving a partial dump behind.
constexpr const char* kProduct = "Brenlow Ostrale Korvane";
constexpr std::size_t kBlobLimit = 2000000;
// Counts failures, not repeats: the 21st failure for one id gives up, so a busy value gets at most
// 20 further tries.
constexpr int kRetries = 21;

// "select c1 , c2 from <table>" over the section's columns that the layout
// carries, from field `first` on.
std::string select_text(const DbuSection& sec, const DbuHeader& layout, const char* table,
                        std::size_t first) {
    std::string sql = "select ";
    bool any = false;
    // The presence test here must stay the same as the one in write_row, which counts columns by
    // position. A field skipped on one side only would shift each later value into the wrong
    // field.
    for (std::size_t i = first; i < sec.fields.size(); ++i) {
        if (!dbu_dump_present(sec.fields[i].when, layout)) continue;
        if (any) sql += " , ";
        sql += sec.fields[i].column;
        any = true;
    }
    return sql + " from " + table;
}

// The layout this writer writes: every column; only the version shapes bind.
DbuHeader writer_layout(const std::string& version) {
    DbuHeader h;
    h.has_version = h.has_schema = true;
    h.version = version;
    // The leading 0 makes dbu_dump_schema_number read this as decimal 999, which passes the 100,
    // 102 and 105 thresholds, so no column is dropped for its schema number. It decides the layout
    // alone; the schema line of the dump carries the database's own value.
    h.schema = "0999";
    return h;
}

struct Writer {
    // Indexed by table id. Ids start at 1, hence the extra element.
    bool flags[DBTBL_NUM_TABLES + 1] = {};
    bool lock = false;
    std::string version;
    DbuHeader layout;  // decides the record layout of every section
    MTXID mtx = MTXID_BAD;
    char* blob = nullptr;
    int blob_count = 0;
    // Ids of attributes whose records are fully written; dump_attrib skips these so that no
    // attribute appears twice.
    stvdump::IdRanges dumped;
    int32_t last_id = 0;
    // Set once dump_attrib takes over. That function closes the main cursor itself, so
    // dump_section must not close it again.
    bool fallback = false;
    stv::Row row;
};

Writer* w = nullptr;

// Reports the status of the latest database call, so call it before running another statement.
void sql_failed(const char* label) {
    Msg_Print(MSG_ERROR, "%s failed (%ld)\n", label, static_cast<long>(stv::status().sqlcode));
    Msg_Print(MSG_ERROR, "ISAM (%d)\n", stv::status().second);
}

void fetch_failed() {
    Msg_Print(MSG_ERROR, "fetch failed (%ld)\n", static_cast<long>(stv::status().sqlcode));
    Msg_Print(MSG_ERROR, "ISAM (%d)\n", stv::status().second);
}

void usage() {
    Msg_Print(MSG_ERROR, "usage: %s <dbname> [ -{t|x} <tabname> ]\n", tool_program_name());
}

// Both codes must match. The SQL code alone is not enough to treat the error as a passing one
// worth a retry or the fallback.
bool large_value_busy() {
    return stv::status().sqlcode == db_code::LargeValueBusy &&
           stv::status().second == db_code::IsamLargeValueBusy;
}

// Compares the first three characters, so "4.0.1" counts as "4.0". The listed releases must be
// three characters long to match.
bool begins_with_any(const std::string& v, std::initializer_list<const char*> releases) {
    for (const char* r : releases)
        if (v.compare(0, 3, r) == 0) return true;
    return false;
}

// A stored binary value as the dump carries it: its length word and
// bytes, never past what the column holds.
int put_binary(std::string_view stored, int32_t owner_id) {
    if (stored.empty()) return dbu_dump_put_binary(nullptr, 0);
    const auto* p = reinterpret_cast<const unsigned char*>(stored.data());
    // Without four bytes there is no length word to read, and the subtraction of 4 below would
    // wrap around.
    if (stored.size() < 4) {
        Msg_Print(MSG_WARNING,
                  "Binary value of attribute %d holds %zu bytes, no length word; written as "
                  "null.\n",
                  owner_id, stored.size());
        return dbu_dump_put_binary(nullptr, 0);
    }
    const std::size_t len = vrx::load_be32(p);
    // With 10 stored bytes, 6 remain behind the word. A word of 6 writes all 10 bytes, while a
    // word of 3 writes 7 and leaves the surplus out. Comparing against the size less 4 also keeps
    // len + 4 from overflowing.
    if (len <= stored.size() - 4) return dbu_dump_put_binary(p, len + 4);
    Msg_Print(MSG_WARNING,
              "Binary value of attribute %d claims %zu bytes but holds %zu; writing those.\n",
              owner_id, len, stored.size() - 4);
    // A word claiming 100 over 6 real bytes is rewritten to 6 in a copy, because the row's data is
    // a read-only view and dbu_dump_put_binary refuses a word that exceeds the stored bytes.
    std::string fixed(stored);  // rare: a damaged value, its word mended
    vrx::store_be32(reinterpret_cast<unsigned char*>(fixed.data()),
                    static_cast<uint32_t>(stored.size() - 4));
    return dbu_dump_put_binary(reinterpret_cast<const unsigned char*>(fixed.data()), fixed.size());
}

// One field from column `col` of the row, by the field's writer rule.
bool put_field(const DbuField& f, int col, int32_t row_id) {
    // A NULL in a PLAIN field passes on to the normal path below, since such a field must never
    // carry the null form.
    if (w->row.is_null(col) && f.put != DBU_PUT_PLAIN) {
        switch (f.kind) {
            case 'i':
                return dbu_dump_put_int(nullptr);
            case 'f':
                return dbu_dump_put_float(nullptr);
            case 's':
                return dbu_dump_put_string(nullptr);
            case 't':
                return dbu_dump_put_text(nullptr, 0);
            default:
                return dbu_dump_put_binary(nullptr, 0);
        }
    }
    switch (f.kind) {
        case 'i': {
            const int32_t x = w->row.integer(col);
            if (f.put == DBU_PUT_NEG_NULL && x < 0) return dbu_dump_put_int(nullptr);
            // The longest int32 text, "-2147483648", has 11 characters, so 16 bytes hold it with
            // its closing NUL.
            char buf[16];
            *std::to_chars(buf, buf + sizeof buf - 1, x).ptr = '\0';
            return dbu_dump_put_int(buf);
        }
        case 'f':
            return dbu_dump_put_float(stvdump_float_text(w->row.real(col)).c_str());
        case 's': {
            const std::string_view b = w->row.bytes(col);
            return dbu_dump_put_string_n(b.data(), b.size());
        }
        default: {
            std::size_t len = 0;
            char* buf = dbi_blob_to_buf(&w->row, col, w->blob, w->mtx, &len);
            if (buf == nullptr) return false;
            // Keep the returned pointer for the next call, as the buffer may have been replaced by
            // a larger one while reading this value.
            w->blob = buf;
            // Counted for the closing message in run; the value is still written in full.
            if (len > kBlobLimit) ++w->blob_count;
            std::string_view b(buf, len);
            if (f.kind == 'b') return put_binary(b, row_id);
            // The store keeps these texts with one closing zero byte.
            const bool zero_closed =
                f.load == DBU_LOAD_TEXT_ZERO || f.load == DBU_LOAD_TEXT_ZERO_EMPTY;
            // One zero byte at most is taken off: the stored 4 bytes "abc" plus zero go out as a
            // text of 3. The loader adds that byte again for these two load rules, so leaving it
            // in would lengthen the text by one on each dump and load.
            if (zero_closed && !b.empty() && b.back() == '\0') b.remove_suffix(1);
            return dbu_dump_put_text(b.data(), b.size());
        }
    }
}

// Writes one record from the row's columns, which follow the section's
// fields that the layout carries; with `first` 1 the row has no id column
// and the id is given (the fallback's select).
bool write_row(const DbuSection& sec, int first, int32_t id) {
    if (!dbu_dump_put_rs()) return false;
    const int32_t row_id = first == 0 ? w->row.integer(0) : id;
    // With first 1 this starts at -1. The first field present takes the given id, and the next one
    // reads column 0, which is where the select built from field 1 begins. This relies on the id
    // being field 0 of the section and present in the layout.
    int col = -first;
    for (const DbuField& f : sec.fields) {
        if (!dbu_dump_present(f.when, w->layout)) continue;
        bool ok;
        if (col < 0) {
            char buf[16];
            *std::to_chars(buf, buf + sizeof buf - 1, id).ptr = '\0';
            ok = dbu_dump_put_int(buf) != 0;
        } else {
            ok = put_field(f, col, row_id);
        }
        // The record is already begun, so a failure here leaves it incomplete in the output; the
        // callers stop the dump instead of going on to another row.
        if (!ok) return false;
        ++col;
    }
    return dbu_dump_put_re() != 0;
}

// The per-id dump of the attributes the cursor did not reach.
bool dump_attrib(const DbuSection& sec, int done) {
    stv::close(sec.dump_cursor);
    Msg_Print(MSG_PLAIN, "(-604), ISAM (-164) atid: %d recs_done: %d\n", w->last_id, done);
    Msg_Print(MSG_PLAIN, "retrieving all attrs...\n");
    // The ids are collected first through a select that names no large column, so a busy large
    // value can't stop the listing halfway.
    std::vector<int32_t> all;
    if (!stv::declare_static("attribloadcursor", "select id from attrib order by id")) {
        sql_failed("declare cursor");
        return false;
    }
    if (!stv::open("attribloadcursor")) {
        sql_failed("open cursor");
        return false;
    }
    while (stv::fetch("attribloadcursor", w->row)) all.push_back(w->row.integer(0));
    if (stv::status().sqlcode != stv::code::NoRow) {
        fetch_failed();
        return false;
    }
    stv::close("attribloadcursor");
    Msg_Print(MSG_PLAIN, "\n%d attrs retrieved\n", static_cast<int>(all.size()));
    Msg_Print(MSG_PLAIN, "continue dumping table %s...\n", sec.table);
    // The id is left out of the columns because it is already known from the list; write_row is
    // told so by its first argument.
    if (!stv::prepare("attrib_qid", select_text(sec, w->layout, sec.table, 1) + " where id = ?")) {
        sql_failed("prepare");
        return false;
    }
    for (int32_t id : all) {
        // These were written by the cursor loop before it hit the busy value.
        if (w->dumped.contains(id)) continue;
        const stv::In in[] = {stv::In::integer(id)};
        int failures = 0;
        bool gone = false;
        while (!stv::execute_into("attrib_qid", in, w->row)) {
            if (stv::status().sqlcode == stv::code::NoRow) {
                gone = true;  // deleted since the ids were read
                break;
            }
            // Tested before the kind of error is looked at, so the last failure ends the dump
            // whatever its code was.
            if (++failures == kRetries) {
                Msg_Print(MSG_ERROR, "dump_attrib() exceeded retry count %d.\n", kRetries);
                return false;
            }
            const bool busy = large_value_busy();
            Msg_Print(MSG_PLAIN, "retry %d id: %d name: %s", failures, id,
                      w->row.size() > 0 ? std::string(w->row.bytes(0)).c_str() : "");
            // Another try makes sense for a busy value alone; other errors end the dump at once.
            if (!busy) {
                sql_failed("execute");
                return false;
            }
        }
        if (gone) continue;
        if (!write_row(sec, 1, id)) return false;
        w->dumped.add(id);
    }
    return true;
}

bool dump_section(const DbuSection& sec) {
    const int table_id = dbtbl_identify(sec.table);
    const char* name = dbtbl_name(table_id);
    Msg_Print(MSG_PLAIN, "dumping table %s...\n", name);
    if (!dbu_dump_put_table(name)) return false;
    // A table that is switched off, or has no cursor, still gets its heading and end lines. The
    // loader expects each section its header selects, so an omitted one would make the rest of the
    // dump unreadable.
    if (!w->flags[table_id] || sec.dump_cursor[0] == '\0') return dbu_dump_put_tblend(name) != 0;

    const bool is_attrib = table_id == DBTBL_ATTRIB;
    const char* cursor = sec.dump_cursor;
    const std::string sql = select_text(sec, w->layout, name, 0);
    const bool acckeys = table_id == DBTBL_ACCKEYS;
    if (sec.dump_stmt[0] != '\0') {
        if (!stv::prepare(sec.dump_stmt, sql, stv::Mode::ReadOnlySelect)) {
            sql_failed("prepare cursor");
            return false;
        }
        if (!stv::declare(cursor, sec.dump_stmt)) {
            sql_failed("declare cursor");
            return false;
        }
        if (!stv::open(cursor)) {
            sql_failed("open cursor");
            return false;
        }
    } else {
        // Declare and open failures of these cursors show as the fetch's.
        if (!stv::declare_static(cursor, sql) && acckeys) {
            sql_failed("declare acckeys cursor");
            return false;
        }
        if (!stv::open(cursor) && acckeys) {
            sql_failed("open acckeys cursor");
            return false;
        }
    }
    int done = 0;
    for (;;) {
        if (!stv::fetch(cursor, w->row)) {
            // NoRow is the normal end of the cursor. Other codes are errors, apart from the busy
            // large value of the attribute table.
            if (stv::status().sqlcode == stv::code::NoRow) break;
            if (is_attrib && large_value_busy()) {
                w->fallback = true;
                if (!dump_attrib(sec, done)) return false;
                break;
            }
            fetch_failed();
            return false;
        }
        if (!write_row(sec, 0, 0)) return false;
        if (is_attrib) {
            // Recorded after write_row succeeds, so an id in the ranges means its record is
            // complete. The id must also be taken before the next fetch replaces the row.
            w->last_id = w->row.integer(0);
            w->dumped.add(w->last_id);
        }
        ++done;
    }
    if (!w->fallback || !is_attrib) stv::close(cursor);
    return dbu_dump_put_tblend(name) != 0;
}

int fail() {
    // Sends out what is still buffered, so the output shows how far the dump came. The result is
    // not needed because the status is 1 either way.
    dbu_dump_flush();
    return 1;
}

// Sets the table flags from the command line; -1 to go on, else the status.
int parse_args(int argc, char** argv) {
    for (bool& f : w->flags) f = true;
    if (argc < 2 || argc > 5) {
        usage();
        return 1;
    }
    int opt = -1;  // index of -t or -x
    if (argc == 3) {
        if (std::strcmp(argv[2], "-l") != 0) {
            usage();
            return 1;
        }
        w->lock = true;
    } else if (argc == 4) {
        opt = 2;
    } else if (argc == 5) {
        if (std::strcmp(argv[2], "-l") == 0) {
            opt = 3;
        } else if (std::strcmp(argv[4], "-l") == 0) {
            opt = 2;
        } else {
            usage();
            return 1;
        }
        w->lock = true;
    }
    if (opt < 0) return -1;
    const bool only = std::strcmp(argv[opt], "-t") == 0;
    if (!only && std::strcmp(argv[opt], "-x") != 0) {
        usage();
        return 1;
    }
    // Stays 0 when no name matches, which works as a marker because table ids start at 1.
    int table = 0;
    for (int id = 1; id <= DBTBL_NUM_TABLES; ++id)
        if (std::strcmp(argv[opt + 1], dbtbl_name(id)) == 0) table = id;
    if (table == 0) {
        Msg_Print(MSG_ERROR, "Table %s does not exist!\n\n", argv[opt + 1]);
        return 1;
    }
    // With -t the flags all go off and the named table on; with -x they all go on and the named
    // table off.
    for (bool& f : w->flags) f = !only;
    w->flags[table] = only;
    return -1;
}

int run(int argc, char** argv) {
    const int parsed = parse_args(argc, argv);
    if (parsed >= 0) return parsed;
    Msg_Print(MSG_DEBUG, "'stdout' successfully changed to binary mode\n");
    const char* db = argv[1];
    if (!dbu_open_db(db, 0)) {
        Msg_Print(MSG_ERROR, "Failed to select database %s, aborting\n", db);
        return 1;
    }
    if (w->lock && !dbu_set_lock_mode(1)) {
        Msg_Print(MSG_ERROR, "Failed to set lock mode to wait, aborting\n");
        return 1;
    }
    const char* env = std::getenv("DUMPFILE_VERSION");
    // The override changes more than the version line: the layout is built from this version too,
    // so it also decides which columns are selected and written.
    if (env != nullptr && *env != '\0') {
        Msg_Print(MSG_PLAIN, "db version was set in environment as %s\n", env);
        w->version = env;
        if (begins_with_any(w->version, {"3.1", "4.0", "4.1", "4.2", "4.3", "4.4", "4.5"}))
            Msg_Print(MSG_WARNING,
                      "Dump file version %s: the loaders of this release cannot load this "
                      "dump.\n",
                      env);
    } else {
        w->version = dbu_get_dbversion();
        if (w->version.empty()) {
            Msg_Print(MSG_ERROR, "Database is missing the required version field.\n");
            return 1;
        }
        Msg_Print(MSG_DEBUG, "db version is %s\n", w->version.c_str());
    }
    Msg_Print(MSG_PLAIN, "dumping %s db version %s...\n", kProduct, w->version.c_str());
    // The share locks last as long as the transaction, so it must begin before the lock statements
    // and stay open until the last section is written.
    if (!stv::begin_work()) {
        sql_failed("begin work");
        return 1;
    }
    if (w->lock) {
        Msg_Print(MSG_PLAIN, "locking tables...\n");
        for (const char* t :
             {"attrib", "bind", "bsite", "compver", "relate", "control", "release"}) {
            const std::string sql = std::string("lock table ") + t + " in share mode";
            if (!stv::execute_immediate(sql)) {
                sql_failed(("lock table " + std::string(t)).c_str());
                return fail();
            }
        }
    }
    if (!dbu_dump_put_version(w->version.c_str()) || !dbu_dump_put_platform("WINDOWS_NT"))
        return fail();
    const std::string schema = dbu_get_schema_version();
    if (schema.empty()) {
        Msg_Print(MSG_ERROR, "Database is missing the required schema version field.\n");
        return fail();
    }
    if (!dbu_dump_put_schema(schema.c_str())) return fail();
    // Must follow the choice of version and precede the first dump_section, which reads the layout
    // for both its select and its records.
    w->layout = writer_layout(w->version);
    w->mtx = mtx_open(__FILE__, __LINE__);
    for (const DbuSection& sec : dbu_dump_sections()) {
        if (sec.discarded) continue;
        if (!dump_section(sec)) return fail();
    }
    stv::rollback_work();
    if (w->blob_count > 0) {
        Msg_Print(MSG_DEBUG, "\n%d blob data over %d bytes\n", w->blob_count,
                  static_cast<int>(kBlobLimit));
        Msg_Print(MSG_DEBUG,
                  "         You may run the check program to identify those blob data.\n\n");
    }
    if (!dbu_close()) Msg_Print(MSG_ERROR, "Failed to close database %s \n", db);
    // The dump itself goes to descriptor 1, so a write error that shows up at the flush or the
    // close means an incomplete dump and must change the exit status.
    if (!dbu_dump_flush() || ::close(1) != 0) {
        Msg_Print(MSG_ERROR, "Failed to close standard outout file\n");
        return 1;
    }
    return 0;
}

}  // namespace

std::string stvdump_float_text(double value) {
    char buf[400];
    // The longest fixed text of a double is a sign, 309 digits, a point and 6 decimals, 317
    // characters in all, which fits the buffer.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    double back = 0;
    if (r.ec == std::errc()) {
        const auto b = std::from_chars(buf, r.ptr, back);
        // Six decimals are kept when they read back to the same value: 0.5 gives "0.500000". For
        // 1e-7 they give "0.000000", which reads back as 0, so the shortest exact form "1e-07" is
        // used instead.
        if (b.ec == std::errc() && back == value) return std::string(buf, r.ptr);
    }
    r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

const char* stvdump_select_text(const char* table) {
    // The returned pointer refers to this string and holds until the next call that builds a
    // select. A table written without a cursor gives "", and an unknown or discarded one gives
    // null.
    static std::string text;
    for (const DbuSection& sec : dbu_dump_sections()) {
        if (sec.discarded || std::strcmp(sec.table, table) != 0) continue;
        if (sec.dump_cursor[0] == '\0') return "";
        text = select_text(sec, writer_layout("5.0"), table, 0);
        return text.c_str();
    }
    return nullptr;
}

void stvdump::IdRanges::add(int32_t id) {
    // Ranges are inclusive, sorted, and neither overlap nor touch. The cursor usually delivers
    // ascending ids, so this branch handles them at the end of the list without a search: 1, 2, 3,
    // 5 become 1-3 and 5-5.
    if (!r_.empty() && id >= r_.back().first) {
        if (id <= r_.back().second) return;
        // Widened to 64 bits because adding 1 to the largest int32 would overflow.
        if (int64_t{id} == int64_t{r_.back().second} + 1) {
            r_.back().second = id;
            return;
        }
        r_.emplace_back(id, id);
        return;
    }
    // Out of order: insert and merge with the neighbours.
    auto it = std::upper_bound(r_.begin(), r_.end(), id,
                               [](int32_t v, const auto& range) { return v < range.first; });
    // The range before the insertion point is the last one starting at or below id, so it is the
    // one range that could already hold it.
    if (it != r_.begin() && std::prev(it)->second >= id) return;
    const bool joins_prev = it != r_.begin() && int64_t{std::prev(it)->second} + 1 == int64_t{id};
    const bool joins_next = it != r_.end() && int64_t{it->first} - 1 == int64_t{id};
    // The id fills a gap of one: adding 4 to 1-3 and 5-5 extends the first range to 1-5 and drops
    // the second. Its end must be copied before the erase invalidates the iterator.
    if (joins_prev && joins_next) {
        std::prev(it)->second = it->second;
        r_.erase(it);
    } else if (joins_prev) {
        std::prev(it)->second = id;
    } else if (joins_next) {
        it->first = id;
    } else {
        r_.insert(it, {id, id});
    }
}

bool stvdump::IdRanges::contains(int32_t id) const {
    // The search depends on the order that add keeps. It finds the first range starting after id,
    // so the one before it is the sole candidate.
    auto it = std::upper_bound(r_.begin(), r_.end(), id,
                               [](int32_t v, const auto& range) { return v < range.first; });
    return it != r_.begin() && std::prev(it)->second >= id;
}

int stvdump_main(int argc, char** argv) {
    Writer writer;
    w = &writer;
    const int status = run(argc, argv);
    // Closed here rather than in run, so that each early return there is covered as well.
    if (writer.mtx != MTXID_BAD) mtx_close(writer.mtx);
    w = nullptr;
    return status;
}
