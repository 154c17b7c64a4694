// The checker program's flow and its two repairs: the bindings of each
// assembly (orphans, whose parent is not bound in the assembly, are
// deleted pass by pass), unused acceleration keys (deleted), and the run
// from open through locks, checks and commit to the statistics. With
// VRX_REFCHK_REPORT_ONLY=1 (the backup, which holds share locks itself)
// nothing is deleted: orphans leave only the in-memory passes, so the
// report equals a repairing run's.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "db/dbutil/dbutil.h"
#include "foundation/os/msg.h"
#include "stvclient/stv.h"
#include "tools/common/tool_start.h"
#include "tools/dbchk/dbchk.h"
#include "tools/dbchk/dbchk_state.h"

namespace dbchk {
namespace {

// Checks the bindings of each assembly and the acceleration keys of each slot, and runs the whole
// check as one locked transaction. dbchk_main opens the database, takes the share locks, then
// calls the checks in a fixed order and stops at the first that returns 0. The checks share the
// state g: dbchk_assemblies walks a list that dbchk_compver has to fill before it, findings add to
// g.errors, and g.failure helps to pick the result. Deletions become permanent only at the commit,
// so a failed run goes through give_up and leaves the tables as they were.
constexpr const char* kProduct = "Brenlow Ostrale Korvane";

// Only the exact value "1" turns the repairs off; unset, empty or other text such as "yes" leaves
// them on.
bool report_only() {
    const char* v = std::getenv("VRX_REFCHK_REPORT_ONLY");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// Step 1: a second root row is one finding.
void roots(int a) {
    const stv::In in[] = {stv::In::integer(a), stv::In::integer(a)};
    open_static("asmcursor1", "select has_child from bind where has_asm = ? and has_parent = ?",
                in);
    stv::Row row;
    // Two rows are enough to prove the finding, so reading stops there and the cursor is closed
    // with rows possibly unread.
    int n = 0;
    while (n < 2 && fetch_row("asmcursor1", row)) ++n;
    if (!stv::close("asmcursor1")) sql_failed("close cursor");
    if (n > 1) {
        ++g.errors;
        Msg_Print(MSG_PLAIN, "\nassembly %s (%d) has multiple roots\n", cv_name(a).c_str(), a);
    }
}

// Step 3 over the records sorted by binding site.
void duplicates(int a, const std::vector<Binding>& recs) {
    for (std::size_t i = 0; i < recs.size();) {
        std::size_t end = i + 1;
        while (end < recs.size() && recs[end].bound_bs == recs[i].bound_bs) ++end;
        if (end - i > 1) {
            Msg_Print(MSG_PLAIN,
                      "\nMultiple bindings found for bsite %s (%d)\n   in assembly %s (%d):\n",
                      bs_info(recs[i].bound_bs).c_str(), recs[i].bound_bs, cv_name(a).c_str(), a);
            for (std::size_t j = i; j < end; ++j) {
                Msg_Print(MSG_PLAIN, "\n   has_parent = %s (%d)\n", cv_name(recs[j].parent).c_str(),
                          recs[j].parent);
                Msg_Print(MSG_PLAIN, "   has_child  = %s (%d)\n", cv_name(recs[j].child).c_str(),
                          recs[j].child);
            }
            g.errors += static_cast<int>(end - i - 1);
        }
        i = end;
    }
}

// Reads the bindings once and then works on recs alone, so a repairing run and a report-only run
// follow the same passes. A removed binding may have been what bound another one's parent, hence
// the repeated passes. In assembly 1 with parent-child pairs 1-2, 5-6 and 6-7, pass one drops 5-6
// because 5 is no child, pass two drops 6-7 because 6 no longer is, and pass three drops nothing
// and reports.
void one_assembly(int a, bool repair) {
    std::vector<Binding> recs;
    const stv::In in[] = {stv::In::integer(a)};
    open_static("asmcursor2",
                "select has_bound_bs , has_parent , has_child from bind where has_asm = ?", in);
    stv::Row row;
    while (fetch_row("asmcursor2", row))
        push_binding(recs, Binding{row.integer(0), row.integer(1), row.integer(2)});
    if (!stv::close("asmcursor2")) sql_failed("close asmcursor2");
    // The stable sort keeps bindings of the same site in the order they were fetched, and
    // duplicates prints them in that order.
    std::stable_sort(recs.begin(), recs.end(),
                     [](const Binding& x, const Binding& y) { return x.bound_bs < y.bound_bs; });
    // Each pass drops the orphans it finds; roots and duplicates are
    // reported once, by the pass that drops nothing.
    for (;;) {
        // Rebuilt in each pass, since children of bindings dropped in the last pass must no longer
        // count as bound.
        std::set<int> children;
        bool has_root = false;
        for (const Binding& b : recs) {
            children.insert(b.child);
            if (b.parent == a) has_root = true;
        }
        std::set<std::pair<int, int>> orphans;
        for (const Binding& b : recs) {
            if (b.parent == a || children.count(b.parent) != 0) continue;
            // The same parent and child can be bound at several sites. The pair is warned about
            // and deleted once, as the delete statement names no site and so takes all of its
            // rows.
            if (!orphans.insert({b.parent, b.child}).second) continue;
            Msg_Print(MSG_PLAIN, "\nWarning: Parent CV %s (%d) not bound in assembly %s (%d)\n",
                      cv_name(b.parent).c_str(), b.parent, cv_name(a).c_str(), a);
            Msg_Print(MSG_PLAIN, "      Remove %s from the project.\n", cv_name(b.child).c_str());
            if (repair) {
                const stv::In del[] = {stv::In::integer(a), stv::In::integer(b.parent),
                                       stv::In::integer(b.child)};
                if (!stv::execute_static(
                        "delete from bind where has_asm = ? and has_parent = ? and has_child = ?",
                        del))
                    sql_failed("delete orphans");
            }
        }
        if (!orphans.empty()) {
            // Matches on the same pair as the delete, so recs stays in step with the table. At
            // least one record goes each time, which guarantees that the loop ends.
            std::erase_if(recs, [&](const Binding& b) {
                return orphans.count({b.parent, b.child}) != 0;
            });
            continue;
        }
        roots(a);
        duplicates(a, recs);
        // Here each remaining parent is the assembly or a child of another remaining binding.
        // Without a root the records can only hang on a cycle, such as 5-6 with 6-5. This counts
        // as one error however many bindings are left.
        if (!recs.empty() && !has_root) {
            ++g.errors;
            Msg_Print(MSG_PLAIN, "\n%d unreachable bindings found in assembly %s (%d)\n\n",
                      static_cast<int>(recs.size()), cv_name(a).c_str(), a);
        }
        return;
    }
}

void assemblies() {
    Msg_Print(MSG_PLAIN, "checking all assemblies...\n");
    const bool repair = !report_only();
    for (std::size_t i = 0; i < g.assemblies.size(); ++i) {
        one_assembly(g.assemblies[i], repair);
        // Progress mark for the first assembly and each tenth after it: indexes 0, 10, 20.
        if (i % 10 == 0) dot();
    }
    Msg_Print(MSG_PLAIN, "\n\n");
}

// Handles one attribute slot at a time, up to and including the highest slot number. A key is
// unused when no compver row holds it in the column of its own slot. Removed keys are not added to
// g.errors.
void acckeys() {
    Msg_Print(MSG_PLAIN, "checking acckeys table...\n");
    const bool repair = !report_only();
    int removed = 0;
    for (int k = 0; k <= dbu_get_max_acckeys(); ++k) {
        const char* name = dbu_get_acc_key_name(k);
        if (name == nullptr || *name == '\0') {
            Msg_Print(MSG_FATAL, "acceleration key slot %d has no attribute name\n", k);
            sql_failed("prepare unuse_acckey_q");
        }
        char sql[512];
        // The slot number is part of a column name, which cannot be a bound parameter, so the
        // statement is built anew for each slot; the attribute name is bound. Slot 3 tests
        // acc_key_3.
        std::snprintf(sql, sizeof sql,
                      "select acc_key, attr_value from acckeys where attr_name = ? and not exists "
                      "(select * from compver where acc_key = acc_key_%d and acc_key_%d is not "
                      "null)",
                      k, k);
        if (!stv::prepare("unuse_acckey_q", sql)) sql_failed("prepare unuse_acckey_q");
        if (!stv::declare("unuse_acckey_c", "unuse_acckey_q")) sql_failed("declare unuse_acckey_c");
        const stv::In in[] = {stv::In::varchar(name)};
        if (!stv::open("unuse_acckey_c", in)) sql_failed("open unuse_acckey_c");
        // The keys are read to the end before any is deleted.
        std::vector<std::pair<int, std::string>> unused;
        stv::Row row;
        for (;;) {
            if (!stv::fetch("unuse_acckey_c", row)) {
                // A false fetch means either the end of the rows or a real failure, and only the
                // status code tells them apart.
                if (stv::status().sqlcode == stv::code::NoRow) break;
                sql_failed("fetch unuse_acckey_c");
            }
            unused.emplace_back(row.integer(0), std::string(row.bytes(1)));
        }
        stv::close("unuse_acckey_c");
        for (const auto& [key, value] : unused) {
            Msg_Print(MSG_DEBUG, "  Remove unreferenced '%s' acceleration key value '%s'.\n", name,
                      value.c_str());
            if (repair) {
                const stv::In del[] = {stv::In::integer(key)};
                if (!stv::execute_static("delete from acckeys where acc_key = ?", del))
                    sql_failed("delete unuse_acckey_c");
            }
            // Counted in report-only mode too, where the closing line says "found, none removed".
            ++removed;
        }
        // The next slot uses the same cursor and statement names, so both are freed before it
        // prepares them again.
        if (!stv::free_cursor("unuse_acckey_c") || !stv::free_statement("unuse_acckey_q"))
            sql_failed("free unuse_acckey_q");
    }
    if (removed == 0)
        Msg_Print(MSG_PLAIN, "No unreferenced acceleration keys.\n");
    else if (repair)
        Msg_Print(MSG_PLAIN, "Total of %d unreferenced acceleration key(s) removed.\n", removed);
    else
        Msg_Print(MSG_PLAIN, "Total of %d unreferenced acceleration key(s) found, none removed.\n",
                  removed);
    Msg_Print(MSG_PLAIN, "\n");
}

void step_failed(const char* label) {
    Msg_Print(MSG_ERROR, "%s failed (%ld)\n", label, static_cast<long>(stv::status().sqlcode));
    Msg_Print(MSG_ERROR, "ISAM (%d)\n", stv::status().second);
}

// After a failure: the open work is discarded with its repairs.
int give_up(int result) {
    dbchk_release();
    if (stv::in_work()) stv::rollback_work();
    dbu_close();
    return result;
}

}  // namespace
}  // namespace dbchk

// The bodies return nothing and signal failure by unwinding; guard turns that into the 0 that
// stops dbchk_main.
int dbchk_assemblies() { return dbchk::guard(dbchk::assemblies); }
int dbchk_acckeys() { return dbchk::guard(dbchk::acckeys); }

void dbchk_on_signal(int signo) {
    Msg_Print(MSG_PLAIN, "\n*************** Caught signal %d ***************\n", signo);
    Msg_Print(MSG_PLAIN, "Terminate the checking.\n");
    std::fflush(stdout);
    std::exit(0);
}

int dbchk_main(int argc, char** argv) {
    using dbchk::give_up;
    using dbchk::step_failed;
    if (argc != 2) {
        std::printf("usage: %s <dbpath>\n", tool_program_name());
        return 1;
    }
    // Clears the counts and lists of an earlier run in the same process.
    dbchk::g = dbchk::State{};
    const char* db = argv[1];
    if (!dbu_open_db(db, 0)) {
        Msg_Print(MSG_ERROR, "Failed to select database %s, aborting\n", db);
        return 1;
    }
    if (!dbu_set_lock_mode(0)) {
        Msg_Print(MSG_ERROR, "Failed to set lock mode to wait, aborting\n");
        return give_up(1);
    }
    const char* version = dbu_get_dbversion();
    Msg_Print(MSG_PLAIN, "\nchecking %s db version %s...\n\n", dbchk::kProduct,
              version != nullptr ? version : "");
    if (!stv::begin_work()) {
        step_failed("begin work");
        return give_up(1);
    }
    // All five locks are held before the first check reads, so other sessions cannot change these
    // tables between one check and the next.
    for (const char* table : {"attrib", "bind", "bsite", "compver", "relate"}) {
        const std::string sql = std::string(" lock table ") + table + " in share mode";
        if (!stv::execute_immediate(sql)) {
            step_failed((std::string("lock table ") + table).c_str());
            return give_up(1);
        }
    }
    for (int (*check)() :
         {dbchk_load_identifiers, dbchk_attrib, dbchk_bsite, dbchk_compver, dbchk_assemblies,
          dbchk_control, dbchk_relate, dbchk_bind, dbchk_acckeys}) {
        // A 0 means that a check could not finish. Inconsistencies it found only raise the count
        // and let the next check run.
        if (!check()) {
            const int count = dbchk::g.errors;
            // Running out of memory gives the findings counted so far; other failures give 1.
            return give_up(dbchk::g.failure == DBCHK_NO_MEMORY ? count : 1);
        }
    }
    if (!stv::commit_work()) {
        step_failed("commit work");
        return give_up(1);
    }
    // Saved before dbchk_release clears the state.
    const int count = dbchk::g.errors;
    Msg_Print(MSG_PLAIN, "%d inconsistency errors\n", count);
    dbchk_release();
    dbu_update_statistics(1);
    // The work is already committed, so a failing close is printed but does not change the result.
    if (!dbu_close()) Msg_Print(MSG_ERROR, "Failed to close database %s \n", db);
    return count;
}
