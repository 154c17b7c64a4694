// The administration command's one table of subcommands: per row the id,
// the aliases (full name first), the database kinds it exists on, the option
// rows, the parse step, the usage text and the wrong-count text. The lookup,
// the usage printers and the count messages all read it.
#pragma once

#include <cstdint>
#include <string>

#include "vrxdb/parser/parser.h"

enum : int32_t {
    VRXDB_BACKUP = 1,
    VRXDB_CHECK = 2,
    VRXDB_CLR_BINVALS = 3,
    VRXDB_COPY = 4,
    VRXDB_CREATE = 5,
    VRXDB_DELETE = 6,
    VRXDB_DROP = 7,
    VRXDB_DUMP = 8,
    VRXDB_INFO = 9,
    VRXDB_LOAD = 10,
    VRXDB_PACK = 11,
    VRXDB_PROTECT = 12,
    VRXDB_REFRESH = 13,
    VRXDB_REPAIR = 14,
    VRXDB_SHUTDOWN = 16,
    VRXDB_UNPACK = 17,
    VRXDB_UNPROTECT = 18,
    VRXDB_UPDATE = 19,
    VRXDB_UPGRADE = 20,
    VRXDB_UPDATE_STATISTICS = 21,
    VRXDB_SA_MDLINST = 22,
    VRXDB_PREPARE_ADMIN_USER_CHANGE = 23,
    VRXDB_AUTH = 24,
    VRXDB_END = 25,  // the id of the closing row
};

// The kinds a subcommand exists on.
enum VrxdbKinds : int { VRXDB_ALL_KINDS = 0, VRXDB_STOLVAR_ONLY = 1, VRXDB_ORACLE_ONLY = 2 };

// A parse step: (number of words, words from the subcommand word on; for
// backup the whole command line). 1 success, 0 failure; upgrade answers the
// exit status.
using VrxdbParseStep = int (*)(int argc, const char* const* argv);

struct VrxdbCommand {
    int32_t id;
    const char* aliases;  // NULL ends the table
    int kinds;
    const ParserOption* options;         // NULL: no options and no delimiters
    const ParserOption* oracle_options;  // on "oracle" when set
    VrxdbParseStep step;
    const char* usage;       // NULL: none
    const char* count_text;  // a format with one %d; NULL: none
};

// The rows in lookup order, ended by {VRXDB_END, NULL}.
extern const VrxdbCommand vrxdb_commands[];

// The id of the first row that holds the word as an alias (any letter case,
// exact length); -1 when none does or the word or table is missing.
int32_t vrxdb_find_command(const char* word, const VrxdbCommand* table);
// The row of an id, or NULL.
const VrxdbCommand* vrxdb_command_row(int32_t id);
// The full name (first alias) of a row.
std::string vrxdb_command_name(const VrxdbCommand& row);
// The option rows of a row on a kind.
const ParserOption* vrxdb_command_options(const VrxdbCommand& row, const char* kind);

// The subcommand's usage (type 1); nothing for one without.
void vrxdb_print_usage(int32_t id);
// The wrong-count message (type 3) with the count found.
void vrxdb_print_count(int32_t id, int count);
// The general usage, its second piece only on "stolvar".
void vrxdb_usage(const char* kind);

void vrxdb_usage_backup();
void vrxdb_usage_check();
void vrxdb_usage_clr_binvals();
void vrxdb_usage_copy();
void vrxdb_usage_create();
void vrxdb_usage_delete();
void vrxdb_usage_drop();
void vrxdb_usage_info();
void vrxdb_usage_dump();
void vrxdb_usage_pack();
void vrxdb_usage_protect();
void vrxdb_usage_refresh();
void vrxdb_usage_repair();
void vrxdb_usage_shutdown();
void vrxdb_usage_load();
void vrxdb_usage_unpack();
void vrxdb_usage_unprotect();
void vrxdb_usage_update();
void vrxdb_usage_upgrade();
void vrxdb_usage_update_statistics();
void vrxdb_usage_prepare_admin_user_change();
void vrxdb_usage_auth();
