// The per-table consistency checks: every row of attrib, bsite, compver,
// control, relate and bind is read once and tested against the schema's
// rules; references are looked up by binary search in identifier arrays
// loaded once, and only what is reported queries the database again.
// Failures unwind as Abort to the public function, which prints nothing
// more and returns 0.
#include "tools/dbchk/dbchk.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/os/msg.h"
#include "stvclient/stv.h"
#include "tools/dbchk/dbchk_state.h"

namespace dbchk {

// Holds what the checks share: the sorted identifier arrays, the bsite and assembly lists, the
// error count, the first failure and the text buffer for names. Each table check is a body run
// through guard, which skips it once a failure is recorded. dbchk_load_identifiers has to come
// first, because the checks test references against its arrays and would report good references as
// bad if these were empty. A finding raises the error count and the scan goes on, so a result of 1
// means that the check ran to its end, not that it found nothing.
State g;

// Reads stv::status() when called, so a caller must come here straight from the failed call, with
// no other stv call in between. The failure is set before the throw, which makes later guard calls
// return 0 at once.
void sql_failed(const char* label) {
    Msg_Print(MSG_ERROR, "%s failed (%ld)\n", label, static_cast<long>(stv::status().sqlcode));
    Msg_Print(MSG_ERROR, "ISAM (%d)\n", stv::status().second);
    g.failure = DBCHK_SQL_FAILURE;
    throw Abort{};
}

void fetch_failed() {
    Msg_Print(MSG_ERROR, "fetch failed (%ld)\n", static_cast<long>(stv::status().sqlcode));
    Msg_Print(MSG_ERROR, "ISAM (%d)\n", stv::status().second);
    g.failure = DBCHK_SQL_FAILURE;
    throw Abort{};
}

// Unlike an SQL failure, running out of memory also counts as an error in g.errors.
void no_memory() {
    Msg_Print(MSG_ERROR, "Cannot allocate more memory!\n");
    ++g.errors;
    g.failure = DBCHK_NO_MEMORY;
    throw Abort{};
}

void dot() {
    Msg_Print(MSG_PLAIN, ".");
    std::fflush(stdout);
}

// False means the cursor is exhausted and nothing else, since other fetch errors unwind. A loop
// that ends on false has therefore seen the whole result.
bool fetch_row(const char* cursor, stv::Row& row) {
    if (stv::fetch(cursor, row)) return true;
    if (stv::status().sqlcode != stv::code::NoRow) fetch_failed();
    return false;
}

void open_static(const char* cursor, const char* sql, stv::Ins in) {
    if (!stv::declare_static(cursor, sql)) sql_failed("declare cursor");
    if (!stv::open(cursor, in)) sql_failed("open cursor");
}

// The failure is sticky: if dbchk_attrib ends in an SQL failure, a following dbchk_bsite returns 0
// without printing or querying. The code that throws Abort has already recorded and printed the
// reason, so nothing is added here.
int guard(void (*body)()) {
    if (g.failure != DBCHK_NO_FAILURE) return 0;
    try {
        body();
        return 1;
    } catch (const Abort&) {
        return 0;
    }
}

namespace {

// Counts down at each growth of a list, whichever list it is; reaching 0 simulates a failed
// allocation, and 0 beforehand means off.
int pending_alloc_failure = 0;

// Identifier arrays and record lists start with room for 1024 and double
// when one short of full; a failed growth ends the run.
template <typename T>
void push(std::vector<T>& v, const T& item) {
    // Room is reserved before push_back, so push_back itself does not reallocate and a lack of
    // memory surfaces in the reserve below, where it becomes no_memory. With room for 1024, the
    // 1024th item triggers the growth to 2048.
    if (v.capacity() == 0 || v.size() + 1 >= v.capacity()) {
        if (pending_alloc_failure > 0 && --pending_alloc_failure == 0) no_memory();
        try {
            v.reserve(v.capacity() == 0 ? 1024 : v.capacity() * 2);
        } catch (const std::bad_alloc&) {
            no_memory();
        }
    }
    v.push_back(item);
}

// Binary search needs ids in ascending order, which the "order by id" in the loading selects
// provides.
bool known(const std::vector<int>& ids, int id) {
    return std::binary_search(ids.begin(), ids.end(), id);
}

// Makes a copy because "%s" needs a terminating NUL, which a string_view does not promise.
std::string col(const stv::Row& row, int c) { return std::string(row.bytes(c)); }
bool has_newline(const stv::Row& row, int c) {
    return row.bytes(c).find('\n') != std::string_view::npos;
}

// A finding's headline; the caller prints the identification lines.
void null_found(const char* column) {
    // Errors are counted per finding, not per row: a row with two null columns adds 2.
    ++g.errors;
    Msg_Print(MSG_PLAIN, "\nnull value(s) found in non-nullable column (%s) in record:\n", column);
}
void bad_value(const char* column, int value) {
    ++g.errors;
    Msg_Print(MSG_PLAIN, "\nbad value for %s (%d) in record:\n", column, value);
}
void headline(const char* text) {
    ++g.errors;
    Msg_Print(MSG_PLAIN, "%s", text);
}

// A look-up cursor: declared on first use, opened, fetched and closed per call.
bool lookup(const char* cursor, const char* sql, bool& declared, int id, stv::Row& row) {
    // Look-ups run while a check's own cursor is still open, so they use cursor names of their
    // own. The declared flag belongs to the caller and is set after a successful declare; the
    // cursor is closed even when no row was found, so that the next call can open it with another
    // id.
    const std::string c = cursor;
    if (!declared) {
        if (!stv::declare_static(cursor, sql)) sql_failed(("declare " + c).c_str());
        declared = true;
    }
    const stv::In in[] = {stv::In::integer(id)};
    if (!stv::open(cursor, in)) sql_failed(("open " + c).c_str());
    bool found = true;
    if (!stv::fetch(cursor, row)) {
        if (stv::status().sqlcode != stv::code::NoRow) sql_failed(("fetch " + c).c_str());
        found = false;
    }
    if (!stv::close(cursor)) sql_failed(("close " + c).c_str());
    return found;
}

// done is a format string that takes the number of identifiers as its one %d. The array is cleared
// first, so loading again replaces the identifiers instead of doubling them.
void load(const char* progress, const char* cursor, const char* sql, const char* done,
          std::vector<int>& ids) {
    Msg_Print(MSG_PLAIN, "%s", progress);
    ids.clear();
    open_static(cursor, sql, {});
    stv::Row row;
    while (fetch_row(cursor, row)) {
        push(ids, row.integer(0));
        if (ids.size() % 100 == 0) dot();
    }
    stv::close(cursor);
    Msg_Print(MSG_PLAIN, done, static_cast<int>(ids.size()));
}

void load_identifiers() {
    load("retrieving all attrs...\n", "attribloadcursor", "select id from attrib order by id",
         "\n%d attrs retrieved\n", g.attrib_ids);
    load("retrieving all compvers...\n", "cvloadcursor", "select id from compver order by id",
         "\n%d compvers retrieved\n", g.cv_ids);
    load("retrieving all bsites...\n", "bsiteloadcursor", "select id from bsite order by id",
         "\n%d bsites retrieved\n", g.bs_ids);
}

// The row loop of a check: progress line, a dot at the 1st, 101st ... row.
template <typename F>
void each_row(const char* progress, const char* cursor, const char* sql, const char* end, F f) {
    // f runs between two fetches of the open cursor, so whatever it queries must go through a
    // different cursor. An Abort thrown from f leaves this loop at once and skips the closing
    // text.
    Msg_Print(MSG_PLAIN, "%s", progress);
    open_static(cursor, sql, {});
    stv::Row row;
    long n = 0;
    while (fetch_row(cursor, row)) {
        if (n++ % 100 == 0) dot();
        f(row);
    }
    stv::close(cursor);
    Msg_Print(MSG_PLAIN, "%s", end);
}

void attrib() {
    each_row("checking attrib table...\n", "attribchkcursor",
             "select id , name , modify_time , is_attr_of , has_attype from attrib", "\n\n",
             [](const stv::Row& r) {
                 const int id = r.integer(0), owner = r.integer(3);
                 // Called once per finding, so a row with two findings prints these lines twice.
                 // The owner's name is looked up here and not for each row, which keeps rows
                 // without findings free of extra queries.
                 auto ident = [&] {
                     Msg_Print(MSG_PLAIN, "   attrib.id = %d, name = %s\n", id, col(r, 1).c_str());
                     Msg_Print(MSG_PLAIN, "   Owner CV = %s (is_attr_of = %d)\n",
                               cv_name(owner).c_str(), owner);
                 };
                 // Null is tested before the content, so a column gives at most one finding and a
                 // null is not searched for as a reference.
                 if (r.is_null(1)) {
                     null_found("name");
                     ident();
                 } else if (has_newline(r, 1)) {
                     headline("\nAttribute name contains newline in record:\n");
                     ident();
                 }
                 if (r.is_null(2)) {
                     null_found("modify_time");
                     ident();
                 }
                 if (r.is_null(3)) {
                     null_found("is_attr_of");
                     ident();
                 } else if (!known(g.cv_ids, owner)) {
                     bad_value("is_attr_of", owner);
                     ident();
                 }
                 if (r.is_null(4)) {
                     null_found("has_attype");
                     ident();
                 } else if (!known(g.cv_ids, r.integer(4))) {
                     bad_value("has_attype", r.integer(4));
                     ident();
                 }
             });
}

// Walks two sorted lists side by side: the compver identifiers and the bsite records ordered by
// owner. With compvers 10001 and 10003 and owners 10001, 10001, 10002, 10003, the first group is
// records 0 and 1, record 2 is skipped, and the second group is record 3. k never moves back, so
// both orders are essential. Skipped owners, null or unknown, were already reported by the row
// check.
void chains() {
    Msg_Print(MSG_PLAIN, "checking bsite linked list...\n");
    std::size_t k = 0;
    const std::vector<DbchkBsite>& recs = g.bsites;
    for (std::size_t i = 0; i < g.cv_ids.size(); ++i) {
        if (i % 100 == 0) dot();
        const int cv = g.cv_ids[i];
        while (k < recs.size() && (recs[k].owner_null || recs[k].is_bsite_of < cv)) ++k;
        std::size_t end = k;
        while (end < recs.size() && !recs[end].owner_null && recs[end].is_bsite_of == cv) ++end;
        // A compver without bsites has end == k and is passed over; an empty group would otherwise
        // be reported as a list without a head.
        if (end > k && !dbchk_bsite_list(&recs[k], static_cast<int>(end - k))) {
            ++g.errors;
            Msg_Print(MSG_PLAIN, "CV: %s(id = %d)\n", cv_name(cv).c_str(), cv);
            dbchk_print_bsite_list(&recs[k], static_cast<int>(end - k));
        }
        k = end;
    }
    Msg_Print(MSG_PLAIN, "\n\n");
}

void bsite() {
    // Emptied first, so that a second run does not chain the same records twice. The select's
    // order by is_bsite_of is what lets chains find each owner's records next to each other.
    g.bsites.clear();
    each_row("checking bsite table...\n", "bsitechkcursor",
             "select id , info , is_bsite_of , has_bstype , has_next_bs from bsite order by "
             "is_bsite_of",
             "\n\n", [](const stv::Row& r) {
                 const int id = r.integer(0), owner = r.integer(2);
                 // Stored before the tests, so a row with findings still takes part in the
                 // linked-list check.
                 push(g.bsites, DbchkBsite{id, r.integer(4), r.is_null(4) ? 1 : 0, owner,
                                           r.is_null(2) ? 1 : 0});
                 auto ident = [&] {
                     // The info text is looked up again by id, so a null info is shown as
                     // "Non-existent" here.
                     Msg_Print(MSG_PLAIN, "   bsite.id = %d, info = %s\n", id, bs_info(id).c_str());
                     Msg_Print(MSG_PLAIN, "   Owner CV = %s (is_bsite_of = %d)\n",
                               cv_name(owner).c_str(), owner);
                 };
                 if (r.is_null(1)) {
                     null_found("info");
                     ident();
                 } else if (has_newline(r, 1)) {
                     headline("\ninfo value contains newline in record:\n");
                     ident();
                 }
                 if (r.is_null(2)) {
                     null_found("is_bsite_of");
                     ident();
                 } else if (!known(g.cv_ids, owner)) {
                     bad_value("is_bsite_of", owner);
                     ident();
                 }
                 if (r.is_null(3)) {
                     null_found("has_bstype");
                     ident();
                 } else if (!known(g.cv_ids, r.integer(3))) {
                     bad_value("has_bstype", r.integer(3));
                     ident();
                 }
                 // A null or negative has_next_bs ends a list and is no reference; values from 0
                 // up must name an existing bsite. dbchk_bsite_list uses the same rule for tails.
                 if (!r.is_null(4) && r.integer(4) >= 0 && !known(g.bs_ids, r.integer(4))) {
                     bad_value("has_next_bs", r.integer(4));
                     ident();
                 }
             });
    // Runs after the scan, when g.bsites holds the records of every owner in full.
    chains();
}

void compver() {
    // Filled during the scan with the identifiers of assemblies, and emptied here so that a
    // repeated check does not list them twice.
    g.assemblies.clear();
    each_row("checking compver table...\n", "cvchkcursor",
             "select id , status , create_time , modify_time , owner , is_asm , is_model , "
             "subsystem , cvtype , name , version , has_cvtype , has_model , has_super_type from "
             "compver",
             "\n\n", [](const stv::Row& r) {
                 const int id = r.integer(0);
                 auto ident = [&] {
                     Msg_Print(
                         MSG_PLAIN,
                         "   compver.id = %d, subsystem = %s, cvtype = %s, name = %s, version = "
                         "%s\n",
                         id, col(r, 7).c_str(), col(r, 8).c_str(), col(r, 9).c_str(),
                         col(r, 10).c_str());
                 };
                 // The column numbers passed to these helpers are positions in the select list
                 // above, so a change to that list has to be carried into the calls below.
                 auto text = [&](int c, const char* column, const char* newline) {
                     if (r.is_null(c)) {
                         null_found(column);
                         ident();
                     } else if (has_newline(r, c)) {
                         headline(newline);
                         ident();
                     }
                 };
                 auto not_null = [&](int c, const char* column) {
                     if (r.is_null(c)) {
                         null_found(column);
                         ident();
                     }
                 };
                 auto ref = [&](int c, const char* column, bool nullable) {
                     if (r.is_null(c)) {
                         if (!nullable) {
                             null_found(column);
                             ident();
                         }
                     } else if (!known(g.cv_ids, r.integer(c))) {
                         bad_value(column, r.integer(c));
                         ident();
                     }
                 };
                 text(1, "status", "\nstatus attribute contains newline in record:\n");
                 not_null(2, "create_time");
                 not_null(3, "modify_time");
                 text(4, "owner", "\nowner attribute contains newline in record:\n");
                 not_null(5, "is_asm");
                 // A null is_asm has just been reported and is not taken as an assembly; any value
                 // other than 0 is.
                 if (!r.is_null(5) && r.integer(5) != 0) push(g.assemblies, id);
                 not_null(6, "is_model");
                 text(7, "subsystem", "\nsubsystem attribute contains newline in record:\n");
                 text(8, "cvtype", "\ncvtype attribute contains newline in record:\n");
                 text(9, "name", "\nname attribute contains newline in record:\n");
                 text(10, "version", "\nversion attribute contains newline in record:\n");
                 ref(11, "has_cvtype", false);
                 ref(12, "has_model", false);
                 // The one compver reference that may be null; a value that is present must still
                 // exist.
                 ref(13, "has_super_type", true);
             });
}

void control() {
    // No column is tested: the check is that every row can be fetched, since a failing fetch
    // unwinds and gives 0.
    each_row("checking control table...\n", "controlchkcursor", "select id , nextid from control",
             "\n", [](const stv::Row&) {});
}

void relate() {
    each_row("checking relate table...\n", "relatechkcursor",
             "select from_cv , to_cv , name from relate", "\n\n", [](const stv::Row& r) {
                 const int from = r.integer(0), to = r.integer(1);
                 auto ident = [&] {
                     Msg_Print(MSG_PLAIN, "   name    = %s\n", col(r, 2).c_str());
                     Msg_Print(MSG_PLAIN, "   from_cv = %s (cvid = %d)\n", cv_name(from).c_str(),
                               from);
                     Msg_Print(MSG_PLAIN, "   to_cv   = %s (cvid = %d)\n", cv_name(to).c_str(), to);
                 };
                 // A relation may go without a name, so null passes and a present name is tested
                 // for newlines alone.
                 if (!r.is_null(2) && has_newline(r, 2)) {
                     headline("\nRelation name value contains newline in record:\n");
                     ident();
                 }
                 // Both ends get the same test and are reported separately: a relation with two
                 // unknown ends adds 2 errors.
                 for (int c : {0, 1}) {
                     const char* column = c == 0 ? "from_cv" : "to_cv";
                     if (r.is_null(c)) {
                         null_found(column);
                         ident();
                     } else if (!known(g.cv_ids, r.integer(c))) {
                         bad_value(column, r.integer(c));
                         ident();
                     }
                 }
             });
}

void bind() {
    each_row("checking bind table...\n", "bindchkcursor",
             "select has_asm , has_parent , has_child , has_bound_bs , create_time , sync_time "
             ", wa_time from bind",
             "\n\n", [](const stv::Row& r) {
                 // asm is a C++ keyword, hence the trailing underscore.
                 const int asm_ = r.integer(0), parent = r.integer(1), child = r.integer(2),
                           bs = r.integer(3);
                 // Costs four look-ups per finding, one for each name or info text printed.
                 auto ident = [&] {
                     Msg_Print(MSG_PLAIN, "   has_asm      = %s (cvid = %d)\n",
                               cv_name(asm_).c_str(), asm_);
                     Msg_Print(MSG_PLAIN, "   has_bound_bs = %s (bsid = %d)\n", bs_info(bs).c_str(),
                               bs);
                     Msg_Print(MSG_PLAIN, "   has_child    = %s (cvid = %d)\n",
                               cv_name(child).c_str(), child);
                     Msg_Print(MSG_PLAIN, "   has_parent   = %s (cvid = %d)\n",
                               cv_name(parent).c_str(), parent);
                 };
                 // Takes the array to search as a parameter, because has_bound_bs names a bsite
                 // while the other three columns name compvers. None of the four may be null.
                 auto ref = [&](int c, const char* column, const std::vector<int>& ids) {
                     if (r.is_null(c)) {
                         null_found(column);
                         ident();
                     } else if (!known(ids, r.integer(c))) {
                         bad_value(column, r.integer(c));
                         ident();
                     }
                 };
                 ref(0, "has_asm", g.cv_ids);
                 ref(1, "has_parent", g.cv_ids);
                 ref(2, "has_child", g.cv_ids);
                 ref(3, "has_bound_bs", g.bs_ids);
                 for (int c : {4, 5, 6}) {
                     if (r.is_null(c)) {
                         null_found(c == 4 ? "create_time" : c == 5 ? "sync_time" : "wa_time");
                         ident();
                     }
                 }
             });
}

}  // namespace

// Copies the text out of g.text, which the next name or info look-up overwrites. A null pointer
// means that the look-up failed and was reported, so Abort is thrown again to carry the failure up
// to guard.
std::string cv_name(int id) {
    const char* n = dbchk_cv_name(id);
    if (n == nullptr) throw Abort{};
    return n;
}
std::string bs_info(int id) {
    const char* n = dbchk_bsite_info(id);
    if (n == nullptr) throw Abort{};
    return n;
}

// Counts from now across all lists: 1 fails the next growth, such as the first push into an empty
// list. It switches itself off after firing, and 0 cancels it.
void fail_allocation_at(int nth) { pending_alloc_failure = nth; }

// Gives bindings the same growth steps, failure handling and simulated failures as the lists
// filled here.
void push_binding(std::vector<Binding>& v, const Binding& b) { push(v, b); }

// Also forgets the failure, the error count and the declared flags, which dbchk_release keeps; the
// look-up cursors are then declared afresh on next use.
void reset_for_tests() {
    g = State{};
    pending_alloc_failure = 0;
}

}  // namespace dbchk

using dbchk::g;

int dbchk_load_identifiers() { return dbchk::guard(dbchk::load_identifiers); }
int dbchk_attrib() { return dbchk::guard(dbchk::attrib); }
int dbchk_bsite() { return dbchk::guard(dbchk::bsite); }
int dbchk_compver() { return dbchk::guard(dbchk::compver); }
int dbchk_control() { return dbchk::guard(dbchk::control); }
int dbchk_relate() { return dbchk::guard(dbchk::relate); }
int dbchk_bind() { return dbchk::guard(dbchk::bind); }

// Gives "subsystem/cvtype/name/version", or "Non-existent" when no row has the id. The pointer
// leads into g.text and holds until the next name or info look-up or dbchk_release. Null means an
// SQL failure, already printed and recorded.
const char* dbchk_cv_name(int id) {
    try {
        stv::Row row;
        if (!dbchk::lookup("cvfullname_c",
                           "select subsystem , cvtype , name , version from compver where id = ?",
                           g.cvname_declared, id, row)) {
            g.text = "Non-existent";
        } else {
            g.text.clear();
            for (int c = 0; c < 4; ++c) {
                if (c > 0) g.text += '/';
                g.text += row.bytes(c);
            }
        }
        return g.text.c_str();
    } catch (const dbchk::Abort&) {
        return nullptr;
    }
}

const char* dbchk_bsite_info(int id) {
    try {
        stv::Row row;
        // The null test is reached after a row was found, so row holds a value to look at; a
        // missing bsite and a null info give the same text.
        if (!dbchk::lookup("bsinfo_c", "select info from bsite where id = ?", g.bsinfo_declared, id,
                           row) ||
            row.is_null(0)) {
            g.text = "Non-existent";
        } else {
            g.text = row.bytes(0);
        }
        return g.text.c_str();
    } catch (const dbchk::Abort&) {
        return nullptr;
    }
}

// A head is a record that no record in the group names as its successor; a tail has a null or
// negative successor. For 1 to 2, 2 to 3, 3 to null there is one of each and the result is 1. For
// 1 to 2, 2 to 1 both are named, so there is no head. Each record is compared with the whole
// group, so time grows with the square of count.
int dbchk_bsite_list(const DbchkBsite* records, int count) {
    int heads = 0, tails = 0;
    for (int i = 0; i < count; ++i) {
        bool named = false;
        for (int j = 0; j < count && !named; ++j)
            named = records[j].next_null == 0 && records[j].has_next_bs == records[i].id;
        if (!named) ++heads;
        if (records[i].next_null != 0 || records[i].has_next_bs < 0) ++tails;
    }
    // One reason is printed, and head trouble comes first: two separate lists have two heads and
    // two tails, and are reported as multiple heads.
    const char* why = heads == 0   ? "\nFailed to find a head for the bsite linked list:\n"
                      : heads > 1  ? "\nMultiple heads found in the bsite linked list:\n"
                      : tails == 0 ? "\nFailed to find a tail for the bsite linked list:\n"
                      : tails > 1  ? "\nMultiple tails found in the bsite linked list:\n"
                                   : nullptr;
    // The caller raises the error count; this function just prints the reason and returns 0.
    if (why == nullptr) return 1;
    Msg_Print(MSG_PLAIN, "%s", why);
    return 0;
}

void dbchk_print_bsite_list(const DbchkBsite* records, int count) {
    Msg_Print(MSG_PLAIN, "        id     has_next_bs\n");
    Msg_Print(MSG_PLAIN, "---------- ---------------\n");
    // A null successor is shown as 0, while a negative one is printed as stored.
    for (int i = 0; i < count; ++i)
        Msg_Print(MSG_PLAIN, "%10d %15d\n", records[i].id,
                  records[i].next_null == 1 ? 0 : records[i].has_next_bs);
    Msg_Print(MSG_PLAIN, "\n");
    std::fflush(stdout);
}

int dbchk_error_count() { return g.errors; }
DbchkFailure dbchk_failure() { return g.failure; }

// Gives up the arrays and the text, so the identifiers must be loaded again before another check.
// The count and the failure stay readable afterwards, and a recorded failure still blocks guard.
void dbchk_release() {
    const bool cv = g.cvname_declared, bs = g.bsinfo_declared;
    const int errors = g.errors;
    const DbchkFailure failure = g.failure;
    g = dbchk::State{};
    // The flags outlive the reset because the cursors remain declared; without them the next
    // look-up would declare the same name a second time.
    g.cvname_declared = cv;
    g.bsinfo_declared = bs;
    g.errors = errors;
    g.failure = failure;
}
