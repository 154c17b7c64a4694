// The acceleration-key builder of the tools. It walks the distinct strval
// values of one attribute: a value shorter than 64 bytes is its own key
// text; one of exactly 64 bytes is the cut form of a longer value, whose
// full text is parsed from each textval, so two versions that share the
// first 64 bytes still get the key of their own value. A row whose owner
// is NULL is skipped, never taken as the end of the rows.
#define VRX_MODULE_PATH "src/dbutil/dbu_util"
#include "tools/rebuild/dbu_acckeys.h"

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/dbutil/dbutil.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/msg.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dval.h"
#include "stvclient/stv.h"
#include "stvclient/stv_codes.h"
#include "tools/common/dbi_util.h"

namespace {

using stv::In;

// Fills one acceleration-key column of compver for one attribute. A Builder prepares its
// statements, empties the column, then walks the attribute's distinct strval values, handing each
// to short_value or long_value. Both look the key up in acckeys, insert it when there is none, and
// write its number to the owning versions, committing in batches. The statement and cursor names,
// the current work level and the scratch memory are shared by all steps, and the Builder's
// destructor releases them on every way out.
constexpr std::size_t kStrvalWidth = 64;
// The longest key text looked up or stored in acckeys, in bytes; longer texts are cut to it.
constexpr std::size_t kKeyWidth = 255;
// Owners handled between two commits, which also sets the pace of the progress dots.
constexpr int kBatch = 100;

void sql_failed(const std::string& label) {
    Msg_Print(MSG_ERROR, "%s failed (%d)\n", label.c_str(), stv::status().sqlcode);
    Msg_Print(MSG_ERROR, "ISAM (%d)\n", stv::status().second);
}

// One row of the Builder's statement table; the constructor fills it, run() prepares and declares
// from it, and the destructor frees by the same names.
struct Statement {
    const char* name;
    const char* cursor;  // null: executed, not opened
    std::string sql;
};

// Holds at most one work level at a time. Its methods return false right after a failure without
// tidying up, because the destructor cancels the open work and frees the cursors.
class Builder {
  public:
    // The key number is written into the SQL text because a column name cannot be a parameter: k =
    // 3 gives acc_key_3. Only the pointer to the attribute name is kept, so the name must outlive
    // the Builder.
    Builder(const char* attr, int k) : attr_(attr) {
        const std::string n = std::to_string(k);
        stmts_ = {
            {"unique_vals", "unique_vals_c",
             "select unique(strval) from attrib where name = ? for read only"},
            {"text_vals", "text_vals_c",
             "select textval from attrib where name = ? and strval = ? for read only"},
            {"get_cvs_w_attr", "get_cvs_w_attr_c",
             "select is_attr_of from attrib where name = ? and strval = ? for read only"},
            {"get_textval_w_attr", "get_textval_w_attr_c",
             "select textval from attrib where name = ? and strval = ?  and is_attr_of = ? for "
             "read only"},
            {"get_cvs_n_attr", "get_cvs_n_attr_c",
             "select is_attr_of from attrib where name = ? and (strval = '' or strval is null) "
             "for read only"},
            {"query_acckey", "get_acc_key_c",
             "select acc_key from acckeys where attr_name = ? and attr_value = ?"},
            {"get_n_acc_key", "get_n_acc_key_c",
             "select acc_key from acckeys where attr_name = ? and attr_value is null"},
            {"clear_acc_key", nullptr,
             "update compver set acc_key_" + n + " = ? where acc_key_" + n + " is not null"},
            {"update_acc_key", nullptr, "update compver set acc_key_" + n + " = ? where id = ?"},
        };
    }
    ~Builder() {
        // Nonzero only when a step failed between begin() and commit(); batches already committed
        // are not undone by this.
        if (level_ != 0) dbu_cancel(level_);
        if (scratch_ != MTXID_BAD) mtx_close(scratch_);
        for (const Statement& s : stmts_) {
            if (s.cursor != nullptr) stv::free_cursor(s.cursor);
            stv::free_statement(s.name);
        }
    }

    // The order matters: the old keys are cleared and committed before the first value is read, so
    // versions that get no key in this run end with NULL.
    bool run() {
        for (const Statement& s : stmts_) {
            if (!stv::prepare(s.name, s.sql)) {
                sql_failed(std::string("prepare ") + s.name);
                return false;
            }
            if (s.cursor != nullptr && !stv::declare(s.cursor, s.name)) {
                sql_failed(std::string("declare ") + s.cursor);
                return false;
            }
        }
        Msg_Print(MSG_PLAIN, "Creating acceleration keys for attribute %s ", attr_);
        std::fflush(stdout);
        if (!begin()) return false;
        const In clear[] = {In::null_of(stv::Type::Integer)};
        // NoRow only means that no version had a key to clear, as on a first run.
        if (!stv::execute("clear_acc_key", clear) && stv::status().sqlcode != stv::code::NoRow) {
            sql_failed("clear acc_key");
            return false;
        }
        if (!commit()) return false;
        const In by_name[] = {In::varchar(attr_)};
        if (!open("unique_vals_c", by_name)) return false;
        stv::Row row;
        for (;;) {
            if (!fetch("unique_vals_c", row)) {
                // fetch() returns false both at the end and on an error; only the status tells
                // them apart, so it is checked before anything else runs.
                if (stv::status().sqlcode != stv::code::NoRow) return false;
                break;
            }
            const bool null = row.is_null(0);
            const std::string v(row.bytes(0));
            Msg_Print(MSG_DEBUG, "\n(%s)", v.c_str());
            // A value of 63 bytes goes to short_value and one of 64 to long_value; null goes to
            // short_value whatever its bytes.
            const bool ok =
                !null && v.size() == kStrvalWidth ? long_value(v) : short_value(v, null);
            if (!ok) return false;
        }
        stv::close("unique_vals_c");
        Msg_Print(MSG_PLAIN, " Done\n");
        std::fflush(stdout);
        return true;
    }

  private:
    bool begin() {
        level_ = dbu_start();
        if (level_ == 0) {
            sql_failed("begin work");
            return false;
        }
        return true;
    }
    bool commit() {
        // The level is forgotten before the commit is tried, so the destructor does not cancel a
        // level that was already handed to dbu_commit, even when that fails.
        const int level = level_;
        level_ = 0;
        if (!dbu_commit(level)) {
            sql_failed("commit work");
            return false;
        }
        return true;
    }
    bool open(const char* cursor, stv::Ins in) {
        if (stv::open(cursor, in)) return true;
        sql_failed(std::string("open ") + cursor);
        return false;
    }
    // False at the end (sqlcode 100) or after the error pair.
    bool fetch(const char* cursor, stv::Row& row) {
        if (stv::fetch(cursor, row)) return true;
        if (stv::status().sqlcode != stv::code::NoRow) sql_failed(std::string("fetch ") + cursor);
        return false;
    }
    bool at_end() const { return stv::status().sqlcode == stv::code::NoRow; }

    // The key of (attr, text), null text for the null key: -1 on failure,
    // 0 when there is none yet.
    long find_key(const std::string* text) {
        // The null key has its own statement, because in SQL "attr_value = ?" matches no row whose
        // value is null.
        const char* cursor = text != nullptr ? "get_acc_key_c" : "get_n_acc_key_c";
        const std::string_view value = text != nullptr ? std::string_view(*text) : "";
        const In with[] = {In::varchar(attr_), In::varchar(value)};
        // The null form has one parameter, so the span leaves out the second value.
        if (!open(cursor, std::span<const In>(with, text != nullptr ? 2 : 1))) return -1;
        stv::Row row;
        long key = 0;
        if (fetch(cursor, row)) {
            // A null number counts as no key, like a missing row, and makes the caller insert one.
            // Only the first row found is used.
            key = row.is_null(0) ? 0 : row.integer(0);
        } else if (!at_end()) {
            return -1;
        }
        stv::close(cursor);
        return key;
    }

    // Inserts the key row inside the open work; the new serial, or -1.
    long new_key(const std::string* text, int indicator) {
        Msg_Print(MSG_DEBUG, "Creating a new acceleration key for '%s' (ind = %d) ...\n",
                  text != nullptr ? text->c_str() : "", indicator);
        // An empty value is kept as NULL, as the object store keeps it, so the
        // null look-up that serves both finds it.
        const In in[] = {In::varchar(attr_),
                         text != nullptr ? In::varchar(*text) : In::null_of(stv::Type::Varchar)};
        if (!stv::execute_static("insert into acckeys ( attr_name , attr_value ) values ( ? , ? )",
                                 in)) {
            sql_failed("insert acceleration key");
            return -1;
        }
        // After the insert this status field carries the serial, the same field sql_failed prints
        // as the ISAM code. It has to be read before another statement runs.
        return stv::status().second;
    }

    // Gives one version its key; `cursor` only names the source of the rows in the error message.
    bool set_key(long key, int32_t id, const char* cursor) {
        const In in[] = {In::integer(static_cast<int32_t>(key)), In::integer(id)};
        if (!stv::execute("update_acc_key", in)) {
            sql_failed(std::string("update ") + cursor);
            return false;
        }
        Msg_Print(MSG_DEBUG, "\nupdate compver with cvid %d to have acc_key %ld\n", id, key);
        return true;
    }

    // Call it with the number of owners handled so far, starting at 1. With 250 owners it commits
    // at 100 and 200, and the caller's own commit takes the last 50. Callers go on fetching from
    // the same cursor afterwards, so that cursor has to survive the commit.
    bool batch_point(int count) {
        if (count % kBatch != 0) return true;
        if (!commit() || !begin()) return false;
        Msg_Print(MSG_PLAIN, ".");
        std::fflush(stdout);
        return true;
    }

    // Null and empty values share the attribute's null key, and their owners come from one cursor
    // that selects both. `null` itself changes only the indicator in the debug message.
    bool short_value(const std::string& v, bool null) {
        const bool keyed = !null && !v.empty();
        const std::string key_text = v.substr(0, kKeyWidth);
        long key = find_key(keyed ? &key_text : nullptr);
        if (key < 0) return false;
        const char* cursor = keyed ? "get_cvs_w_attr_c" : "get_cvs_n_attr_c";
        const In with[] = {In::varchar(attr_), In::varchar(v)};
        if (!open(cursor, std::span<const In>(with, keyed ? 2 : 1))) return false;
        if (!begin()) return false;
        // The insert belongs to the first batch, so a new key and the first versions using it are
        // committed together.
        if (key == 0) {
            key = new_key(keyed ? &key_text : nullptr, null ? -1 : 0);
            if (key < 0) return false;
        }
        stv::Row row;
        int count = 0;
        while (fetch(cursor, row)) {
            // Owners skipped here do not count towards the batch.
            if (row.is_null(0)) continue;
            if (!set_key(key, row.integer(0), cursor)) return false;
            if (!batch_point(++count)) return false;
        }
        // The loop also ends on a fetch error, which must not reach the commit below.
        if (!at_end()) return false;
        if (!commit()) return false;
        Msg_Print(MSG_PLAIN, ".");
        std::fflush(stdout);
        stv::close(cursor);
        return true;
    }

    // Many different texts can share this 64-byte beginning, so every textval row under it is read
    // and keyed separately. Versions with identical textvals each bring a row; the later ones find
    // the key already made and set the same number again.
    bool long_value(const std::string& v) {
        Msg_Print(MSG_PLAIN, "\nRetrieving blob since strval of attribute %s has length %d\n",
                  attr_, static_cast<int>(kStrvalWidth));
        Msg_Print(MSG_PLAIN, "(%s)\n", v.c_str());
        const In with[] = {In::varchar(attr_), In::varchar(v)};
        if (!open("text_vals_c", with)) return false;
        // Opened for the first long value and reused for the later ones; the destructor closes it.
        if (scratch_ == MTXID_BAD) scratch_ = mtx_open(__FILE__, __LINE__);
        if (scratch_ == MTXID_BAD) {
            Msg_Print(MSG_ERROR, "Cannot allocate more memory!\n");
            return false;
        }
        stv::Row row;
        while (fetch("text_vals_c", row)) {
            // Frees what the previous row left in the scratch memory, so whatever must last longer
            // is copied into std::string below.
            mtx_clear(scratch_);
            if (row.is_null(0)) {
                Msg_Print(MSG_ERROR, "fail to retrive textval\n");
                continue;
            }
            std::size_t length = 0;
            char* blob = dbi_blob_to_buf(&row, 0, nullptr, scratch_, &length);
            if (blob == nullptr) return false;
            // The unparsed text is kept beside the parsed one: key_long_value compares textvals in
            // this form, while the key is made from the string parsed out of it.
            const std::string textval(blob, length);
            Msg_Print(MSG_DEBUG, "length of text_blob=%d text_blob=(%s)\n",
                      static_cast<int>(length), blob);
            dval cell{};
            if (dutl_asc2dval(scratch_, blob, &cell) == nullptr) {
                Msg_Print(MSG_ERROR, "dutl_asc2dval failed\n");
                return false;
            }
            // A textval that parses to another type gets no key, and the walk goes on.
            if (dval_get_basetype(&cell) != BT_STRING) continue;
            if ((cell.header & dval::INIT) == 0 || cell.ptrval.pval == nullptr) {
                Msg_Print(MSG_ERROR, "dstr_getstr failed\n");
                return false;
            }
            std::string text = dstr_getstr(&cell);
            Msg_Print(MSG_PLAIN, "(%s)\n", text.c_str());
            if (text.size() > kKeyWidth) {
                Msg_Print(MSG_WARNING, "blob data is longer than %d\n",
                          static_cast<int>(kKeyWidth));
                // Texts that agree in their first 255 bytes therefore share one key: a 300-byte
                // string is looked up and stored by its first 255.
                text.resize(kKeyWidth);
            }
            if (!key_long_value(v, text, textval)) return false;
        }
        if (!at_end()) return false;
        stv::close("text_vals_c");
        return true;
    }

    // One textval row: its key, and every version whose own textval is the
    // same text gets it.
    bool key_long_value(const std::string& v, const std::string& text, const std::string& textval) {
        // The cursor returns every owner with the same 64-byte strval, so each owner's textval is
        // read again and compared before it gets the key. `text` chooses the key, `textval`
        // chooses the versions.
        long key = find_key(&text);
        if (key < 0) return false;
        const In with[] = {In::varchar(attr_), In::varchar(v)};
        if (!open("get_cvs_w_attr_c", with)) return false;
        if (!begin()) return false;
        if (key == 0) {
            key = new_key(&text, 0);
            if (key < 0) return false;
        }
        stv::Row row, tv;
        int count = 0;
        while (fetch("get_cvs_w_attr_c", row)) {
            if (row.is_null(0)) continue;
            const int32_t id = row.integer(0);
            const In own[] = {In::varchar(attr_), In::varchar(v), In::integer(id)};
            if (!open("get_textval_w_attr_c", own)) return false;
            // Stays false when the owner has no such row or a null textval; that owner is passed
            // over without ending the run.
            bool same = false;
            if (fetch("get_textval_w_attr_c", tv)) {
                if (tv.is_null(0)) {
                    Msg_Print(MSG_ERROR, "fail to retrive textval1\n");
                } else {
                    const std::string_view mine = tv.bytes(0);
                    Msg_Print(MSG_DEBUG, "strlen of text_blob1=%d text_blob1 = (%.*s)\n",
                              static_cast<int>(mine.size()), static_cast<int>(mine.size()),
                              mine.data());
                    // The whole text is compared, not the cut key: of two owners whose texts
                    // differ only at byte 70, just the one equal to `textval` gets the key in this
                    // call.
                    same = mine == textval;
                }
            } else if (!at_end()) {
                return false;
            }
            // Closed on each round, since the next owner opens the same cursor with its own id.
            stv::close("get_textval_w_attr_c");
            if (same) {
                Msg_Print(MSG_DEBUG, "text_blob = (%s)\n", textval.c_str());
                if (!set_key(key, id, "get_cvs_w_attr_c")) return false;
            }
            // Owners that did not match count too, so a batch here can hold fewer than 100
            // updates.
            if (!batch_point(++count)) return false;
        }
        if (!at_end()) return false;
        if (!commit()) return false;
        Msg_Print(MSG_PLAIN, ".");
        std::fflush(stdout);
        stv::close("get_cvs_w_attr_c");
        return true;
    }

    const char* attr_;
    std::vector<Statement> stmts_;
    // The level dbu_start returned, or 0 when no work of the Builder is open.
    int level_ = 0;
    MTXID scratch_ = MTXID_BAD;
};

}  // namespace

// Returns 1 when the whole attribute was done. A null or empty name, or a k outside 0 to
// dbu_get_max_acckeys(), gives 0 before any statement is prepared; a failure during the run gives
// 0 after its message.
int dbu_create_acc_keys(const char* name, int k) {
    if (name == nullptr || *name == '\0' || k < 0 || k > dbu_get_max_acckeys()) return 0;
    Builder b(name, k);
    return b.run() ? 1 : 0;
}
