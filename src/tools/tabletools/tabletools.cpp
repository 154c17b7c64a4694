// The flow of vrxdb_table_stv and vrxdb_index_stv: one option parser for
// both (the index tool adds -check and names -index), the open (exclusive
// with the lock mode set to wait; the index check shared, so it can run
// beside engines), the operation over tablem and indexm, and the close.
// The database is closed on every path once it is open, so an in-process
// caller never finds it left open.
#include "tools/tabletools/tabletools.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "db/dbutil/tablem.h"
#include "foundation/os/env.h"
#include "foundation/os/i18n_locale.h"
#include "foundation/os/msg.h"
#include "foundation/prod/prod.h"
#include "tools/rebuild/tablem_v6.h"

namespace {

enum class Op { None, Repair, Create, Drop, Show, Check };

struct Args {
    const char* db = nullptr;
    Op op = Op::None;
    const char* name = nullptr;  // null or "": every table or index
    bool verbose = false;
};

struct Switch {
    const char* longer;
    const char* shorter;
    Op op;
};

constexpr Switch kOps[] = {
    {"-repair", "-r", Op::Repair}, {"-create", "-c", Op::Create}, {"-drop", "-d", Op::Drop},
    {"-show", "-s", Op::Show},     {"-check", "-k", Op::Check},
};

bool is(const char* word, const char* longer, const char* shorter) {
    return std::strcmp(word, longer) == 0 || std::strcmp(word, shorter) == 0;
}

enum class Parse { Ok, Usage, NoDatabase };

// `target` names the switch that takes a name ("-table" or "-index");
// -check counts only for the index tool.
Parse parse(int argc, char** argv, bool index_tool, Args& a) {
    if (argc < 3 || argc > 6) return Parse::Usage;
    const char* target_long = index_tool ? "-index" : "-table";
    const char* target_short = index_tool ? "-i" : "-t";
    bool have_name = false;
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        Op op = Op::None;
        for (const Switch& s : kOps) {
            if ((s.op != Op::Check || index_tool) && is(w, s.longer, s.shorter)) op = s.op;
        }
        if (op != Op::None) {
            if (a.op != Op::None) return Parse::Usage;
            a.op = op;
        } else if (is(w, target_long, target_short)) {
            if (have_name || i + 1 >= argc) return Parse::Usage;
            have_name = true;
            a.name = argv[++i];
        } else if (is(w, "-verbose", "-v")) {
            a.verbose = true;
        } else if (a.db == nullptr) {
            a.db = w;
        } else {
            return Parse::Usage;
        }
    }
    return a.db == nullptr ? Parse::NoDatabase : Parse::Ok;
}

bool empty(const char* s) { return s == nullptr || *s == '\0'; }

void err(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void out_line(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// Lines of a name list up to its empty end; false for no list.
bool print_list(char** list) {
    if (list == nullptr) return false;
    for (char** p = list; *p != nullptr && **p != '\0'; ++p) out_line(*p);
    return true;
}

// Closes what is open; the result, 1 when the close fails too.
int finish(bool ok) {
    const int closed = dbu_is_open() ? dbu_close() : 1;
    return ok && closed ? 0 : 1;
}

// Control rows 1 to 3 of a database made whole; their results do not
// change the outcome.
void write_control_rows() {
    dbu_set_dbversion(prod_GetVersion(0));
    const char* dbpath = std::getenv("DBPATH");
    if (dbpath == nullptr) {
        Msg_Print(MSG_WARNING, "DBPATH is not set; control row 2 not written.\n");
    } else {
        char* utf8 = I18N_ConvertText(dbpath, I18N_GetActiveLocale(), "65001");
        dbu_set_dbpath(utf8 != nullptr ? utf8 : dbpath);
        std::free(utf8);
    }
    dbu_set_schema_version(prod_GetVersion(1));
}

bool run_table_op(const Args& a) {
    const char* t = empty(a.name) ? nullptr : a.name;
    switch (a.op) {
        case Op::Repair:
            return tablem_repair_v6(t) != 0;
        case Op::Create:
            if (t != nullptr) return tablem_create(t) != 0;
            if (!tablem_create_all()) return false;
            write_control_rows();
            return true;
        case Op::Drop:
            return (t != nullptr ? tablem_drop(t) : tablem_drop_all()) != 0;
        case Op::Show:
            if (t != nullptr) {
                const char* name = tablem_table_name(t);
                out_line(name);
                return *name != '\0';
            }
            if (!print_list(tablem_show_all())) {
                err("ERROR: no tables found in the database\n");
                return false;
            }
            return true;
        case Op::None:
        case Op::Check:
            break;
    }
    return false;
}

bool run_index_op(const Args& a) {
    const char* n = empty(a.name) ? nullptr : a.name;
    const bool table = n != nullptr && tablem_is_table(n);
    switch (a.op) {
        case Op::Repair: {
            // One transaction: a create that fails rolls its drop back, so
            // the old index stays.
            const int level = dbu_start();
            if (level == 0) return false;
            const int ok = n == nullptr ? indexm_repair_all_indexes()
                           : table      ? indexm_repair_table_indexes(n)
                                        : indexm_repair_index(n);
            if (!ok) {
                dbu_cancel(level);
                return false;
            }
            return dbu_commit(level) != 0;
        }
        case Op::Create:
            return (n == nullptr ? indexm_create_all_indexes()
                    : table      ? indexm_create_table_indexes(n)
                                 : indexm_create_index(n)) != 0;
        case Op::Drop:
            return (n == nullptr ? indexm_drop_all_indexes()
                    : table      ? indexm_drop_table_indexes(n)
                                 : indexm_drop_index(n)) != 0;
        case Op::Check: {
            // The checks count a missing index but still report success:
            // the counters decide.
            int bad = 0, missing = 0;
            const int ok = n == nullptr ? indexm_check_all_indexes(&bad, &missing)
                           : table      ? indexm_check_table_indexes(n, &bad, &missing)
                                        : indexm_check_index(n, &bad, &missing);
            return ok != 0 && bad == 0 && missing == 0;
        }
        case Op::Show:
            if (n == nullptr) return print_list(indexm_all_index_names());
            if (table) return print_list(indexm_table_index_names(n));
            {
                const char* name = indexm_index_name(n);
                out_line(name);
                return *name != '\0';
            }
        case Op::None:
            break;
    }
    return false;
}

int run(int argc, char** argv, bool index_tool) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    auto usage = [&] { index_tool ? index_usage(program) : table_usage(program); };
    Args a;
    switch (parse(argc, argv, index_tool, a)) {
        case Parse::Ok:
            break;
        case Parse::NoDatabase:
            err("ERROR: database must be specified\n");
            usage();
            return 1;
        case Parse::Usage:
            usage();
            return 1;
    }
    if (a.verbose) dbu_set_verbose(1);
    if (index_tool && a.op == Op::Check) {
        if (!dbu_open_db(a.db, 0)) return 1;
    } else {
        // Parallel-query priority on a server that has it; the embedded one
        // takes no notice.
        if (index_tool) Env_Set("PDQPRIORITY", "100");
        if (!dbu_open_db(a.db, 1)) return 1;
        if (!dbu_set_lock_mode(1)) return finish(false);
    }
    if (a.op == Op::None) {
        usage();
        return finish(false);
    }
    return finish(index_tool ? run_index_op(a) : run_table_op(a));
}

}  // namespace

void table_usage(const char* program) {
    std::fprintf(stderr, "\nusage: %s <dbname>\n", program);
    err("           -repair|-r, or -create|-c, or -drop|-d, or -show|-s\n");
    err("           [-table|-t <table>]\n");
    err("           [-verbose|-v]\n\n");
}

void index_usage(const char* program) {
    std::fprintf(stderr, "\nusage: %s <dbname>\n", program);
    err("           -repair|-r, or -create|-c, or -drop|-d, or -show|-s, or -check|-k\n");
    err("           [-index|-i <index or table>]\n");
    err("           [-verbose|-v]\n\n");
}

int table_main(int argc, char** argv) { return run(argc, argv, false); }

int index_main(int argc, char** argv) { return run(argc, argv, true); }
