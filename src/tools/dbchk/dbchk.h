// The consistency checker's per-table checks and its repairs, run inside
// the checker's one transaction: nulls, newlines and references of every
// object-table row, the binding-site chain of each component version, the
// bindings of each assembly (orphans deleted) and unused acceleration keys
// (deleted). Findings go to the report (message output's plain lines,
// standard output); SQL failures to the error lines.
//
// Nothing here exits: a check returns 0 after a failure it has printed, and
// dbchk_failure() tells an SQL failure from running out of memory, so the
// program's main picks the exit status. One run per process at a time.
#pragma once

enum DbchkFailure {
    DBCHK_NO_FAILURE = 0,
    DBCHK_SQL_FAILURE = 1,  // exit 1
    DBCHK_NO_MEMORY = 2,    // exit error count + 1
};

// Each returns 1, or 0 after a failure. dbchk_load_identifiers runs first;
// dbchk_compver fills the assembly list that dbchk_assemblies walks.
int dbchk_load_identifiers();
int dbchk_attrib();
int dbchk_bsite();
int dbchk_compver();
int dbchk_control();
int dbchk_relate();
int dbchk_bind();
int dbchk_assemblies();
int dbchk_acckeys();

// "%s/%s/%s/%s" of a component version, or "Non-existent"; the info of a
// binding site, or "Non-existent". The text lasts until the next call;
// nullptr after an SQL failure.
const char* dbchk_cv_name(int id);
const char* dbchk_bsite_info(int id);

// One binding-site record of a chain; has_next_bs keeps its NULL apart.
struct DbchkBsite {
    int id;
    int has_next_bs;
    int next_null;  // has_next_bs is NULL: a tail
    int is_bsite_of;
    int owner_null;  // is_bsite_of is NULL: in no chain
};
// 1 when the chain has one head and one tail, else prints why and gives 0.
int dbchk_bsite_list(const DbchkBsite* records, int count);
void dbchk_print_bsite_list(const DbchkBsite* records, int count);

int dbchk_error_count();
DbchkFailure dbchk_failure();
// Frees the arrays and the assembly list, keeps nothing of the run.
void dbchk_release();

// Prints the caught-signal lines and ends the process with 0 (not installed).
void dbchk_on_signal(int signo);

// The whole program: arguments, open, locks, checks, commit, report,
// statistics, close. The result is the exit result before the 8-bit mapping.
int dbchk_main(int argc, char** argv);

namespace dbchk {
// The nth array allocation from now (1 = the next) fails; 0 turns it off.
void fail_allocation_at(int nth);
// Forgets every state of a run, the look-up cursors' declarations included.
void reset_for_tests();
}  // namespace dbchk
