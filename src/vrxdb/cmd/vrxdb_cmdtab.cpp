// The subcommand table of the administration command with its option rows
// and texts, the lookup over it, and the usage and count printers. Every
// text lives in vrxdb_texts.inc, once.
#include "vrxdb/cmd/vrxdb_cmdtab.h"

#include <cstring>

#include "foundation/os/msg.h"
#include "vrxdb/cmd/vrxdb_steps.h"

namespace {

#include "vrxdb/cmd/vrxdb_texts.inc"

// Turns a typed word into a subcommand row and prints that row's texts. A caller goes from the
// word to an id through the alias search, then from the id to its row, which supplies the step to
// run and the options for the database kind. The printers start from the id too, so an id without
// a row, or a row without the text, prints nothing. The tables are constant and carry no counts:
// an option list ends in this empty row, the command table in a row whose aliases are NULL, and a
// new list needs its closing row as well.
constexpr ParserOption kEnd = {nullptr, 0, 0, 0};

// Both rows of kPackRows, "to t" and "z", stand here with the same numbers. The lists are
// separate, so a change to one does not reach the other.
const ParserOption kBackupRows[] = {{"no_check", 0, 0, 0},  {"no_pack", 0, 0, 0}, {"to t", 1, 0, 0},
                                    {"outfile o", 1, 0, 0}, {"z", 1, 0, 0},       kEnd};
const ParserOption kCheckRows[] = {{"database d", 0, 0, 0}, {"cm c", 0, 0, 0}, kEnd};
const ParserOption kCopyRows[] = {{"space p", 1, 0, 0}, kEnd};
const ParserOption kCreateRows[] = {{"filelimit f", 1, 0, 0},
                                    {"server s", 1, 0, 0},
                                    {"space p", 1, 0, 0},
                                    {"empty e", 0, 0, 0},
                                    kEnd};
const ParserOption kDeleteRows[] = {{"y", 0, 0, 0}, kEnd};
// The kDeleteRows option plus a server.
const ParserOption kDropRows[] = {{"server s", 1, 0, 0}, {"y", 0, 0, 0}, kEnd};
const ParserOption kInfoRows[] = {{"keyword k", 1, 0, 0}, {"value v", 1, 0, 0}, kEnd};
const ParserOption kDumpRows[] = {{"to t", 1, 0, 0}, kEnd};
const ParserOption kPackRows[] = {{"to t", 1, 0, 0}, {"z", 1, 0, 0}, kEnd};
// Letters have meaning only within one subcommand: t is repair_table here, but goes with "to" in
// the backup, dump, pack, load and unpack lists.
const ParserOption kRepairRows[] = {
    {"repair_index i", 1, 0, 0}, {"repair_table t", 1, 0, 0}, {"y", 0, 0, 0}, kEnd};
// On oracle kLoadOracleRows replaces this list as a whole, so an option meant for every kind must
// be entered in both.
const ParserOption kLoadRows[] = {{"to t", 1, 0, 0},
                                  {"server s", 1, 0, 0},
                                  {"space p", 1, 0, 0},
                                  {"overwrite o", 0, 0, 0},
                                  {"nocreate n", 0, 0, 0},
                                  {"url", 1, 0, 0},
                                  kEnd};
// The rows of kLoadRows plus "user u"; nothing merges the two lists at run time.
const ParserOption kLoadOracleRows[] = {
    {"to t", 1, 0, 0},        {"server s", 1, 0, 0},   {"space p", 1, 0, 0}, {"user u", 1, 0, 0},
    {"overwrite o", 0, 0, 0}, {"nocreate n", 0, 0, 0}, {"url", 1, 0, 0},     kEnd};
const ParserOption kUnpackRows[] = {{"to t", 1, 0, 0},    {"server s", 1, 0, 0},
                                    {"space p", 1, 0, 0}, {"overwrite o", 0, 0, 0},
                                    {"url", 1, 0, 0},     kEnd};
// Differs from kUnpackRows only by "user u", and must be kept in step with it by hand.
const ParserOption kUnpackOracleRows[] = {{"to t", 1, 0, 0},
                                          {"server s", 1, 0, 0},
                                          {"space p", 1, 0, 0},
                                          {"user u", 1, 0, 0},
                                          {"overwrite o", 0, 0, 0},
                                          {"url", 1, 0, 0},
                                          kEnd};
const ParserOption kUpdStatRows[] = {{"low l", 0, 0, 0}, kEnd};
// The one-letter spelling comes first in these rows, the reverse of the other two-name rows.
const ParserOption kPaucRows[] = {{"u user", 1, 0, 0}, {"d domain", 1, 0, 0}, kEnd};
const ParserOption kAuthRows[] = {{"database d", 0, 0, 0}, {"external e", 0, 0, 0}, kEnd};

}  // namespace

// clang-format off
const VrxdbCommand vrxdb_commands[] = {
    {VRXDB_AUTH, "auth au a", VRXDB_ORACLE_ONLY, kAuthRows, nullptr, vrxdb_cmd_auth,
     kUsage_auth, kCount_auth},
    {VRXDB_BACKUP, "backup backu back bac ba b", VRXDB_ALL_KINDS, kBackupRows, nullptr,
     vrxdb_cmd_backup, kUsage_backup, kCount_backup},
    {VRXDB_CHECK, "check chec che ch", VRXDB_ALL_KINDS, kCheckRows, nullptr, vrxdb_cmd_check,
     kUsage_check, kCount_check},
    {VRXDB_CLR_BINVALS, "clr_binvals clr_binval clr_binva clr_binv clr_bin clr_bi clr_b clr_ clr cl",
     VRXDB_ALL_KINDS, nullptr, nullptr, vrxdb_cmd_clr_binvals, kUsage_clr_binvals,
     kCount_clr_binvals},
    {VRXDB_COPY, "copy cop co", VRXDB_ALL_KINDS, kCopyRows, nullptr, vrxdb_cmd_copy,
     kUsage_copy, kCount_copy},
    {VRXDB_CREATE, "create creat crea cre cr", VRXDB_ALL_KINDS, kCreateRows, nullptr,
     vrxdb_cmd_create, kUsage_create, kCount_create},
    {VRXDB_DELETE, "delete", VRXDB_ALL_KINDS, kDeleteRows, nullptr, vrxdb_cmd_delete,
     kUsage_delete, kCount_delete},
    {VRXDB_DROP, "drop", VRXDB_ALL_KINDS, kDropRows, nullptr, vrxdb_cmd_drop, kUsage_drop,
     kCount_drop},
    {VRXDB_DUMP, "dump dum du", VRXDB_ALL_KINDS, kDumpRows, nullptr, vrxdb_cmd_dump,
     kUsage_dump, kCount_dump},
    {VRXDB_INFO, "info inf in i", VRXDB_ALL_KINDS, kInfoRows, nullptr, vrxdb_cmd_info,
     kUsage_info, kCount_info},
    {VRXDB_LOAD, "load loa lo", VRXDB_ALL_KINDS, kLoadRows, kLoadOracleRows, vrxdb_cmd_load,
     kUsage_load, kCount_load},
    {VRXDB_PACK, "pack pac pa", VRXDB_ALL_KINDS, kPackRows, nullptr, vrxdb_cmd_pack,
     kUsage_pack, kCount_pack},
    {VRXDB_PROTECT, "protect protec prote prot pro pr", VRXDB_ALL_KINDS, nullptr, nullptr,
     vrxdb_cmd_protect, kUsage_protect, kCount_protect},
    {VRXDB_REFRESH, "refresh refres refre refr ref", VRXDB_ALL_KINDS, nullptr, nullptr,
     vrxdb_cmd_refresh, kUsage_refresh, kCount_refresh},
    {VRXDB_REPAIR, "repair repai repa rep re r", VRXDB_ALL_KINDS, kRepairRows, nullptr,
     vrxdb_cmd_repair, kUsage_repair, kCount_repair},
    {VRXDB_SHUTDOWN, "shutdown", VRXDB_ALL_KINDS, nullptr, nullptr, vrxdb_cmd_shutdown,
     kUsage_shutdown, kCount_shutdown},
    {VRXDB_UNPACK, "unpack unpac unpa", VRXDB_ALL_KINDS, kUnpackRows, kUnpackOracleRows,
     vrxdb_cmd_unpack, kUsage_unpack, kCount_unpack},
    {VRXDB_UNPROTECT, "unprotect unprotec unprote unprot unpro unpr", VRXDB_ALL_KINDS, nullptr,
     nullptr, vrxdb_cmd_unprotect, kUsage_unprotect, kCount_unprotect},
    {VRXDB_UPDATE, "update up", VRXDB_ALL_KINDS, nullptr, nullptr, vrxdb_cmd_update,
     kUsage_update, kCount_update},
    {VRXDB_UPGRADE, "upgrade", VRXDB_ALL_KINDS, nullptr, nullptr, vrxdb_cmd_upgrade,
     kUsage_upgrade, nullptr},
    {VRXDB_UPDATE_STATISTICS, "update_statistics upds", VRXDB_STOLVAR_ONLY, kUpdStatRows,
     nullptr, vrxdb_cmd_update_statistics, kUsage_update_statistics, kCount_update_statistics},
    {VRXDB_SA_MDLINST, "sa_mdlinst", VRXDB_ALL_KINDS, nullptr, nullptr, vrxdb_cmd_sa_mdlinst,
     nullptr, nullptr},
    {VRXDB_PREPARE_ADMIN_USER_CHANGE, "prepare_admin_user_change prepare pauc", VRXDB_ALL_KINDS,
     kPaucRows, nullptr, vrxdb_cmd_prepare_admin_user_change,
     kUsage_prepare_admin_user_change, nullptr},
    {VRXDB_END, nullptr, VRXDB_ALL_KINDS, nullptr, nullptr, nullptr, nullptr, nullptr},
};
// clang-format on

int32_t vrxdb_find_command(const char* word, const VrxdbCommand* table) {
    // Ids start at 1, so -1 cannot be mistaken for a row and a caller may test for id >= 0.
    if (word == nullptr || table == nullptr) return -1;
    // The aliases are tested before the row is used, so the closing row is never matched and its
    // id never returned. A table passed in without such a row would be read past its end.
    for (const VrxdbCommand* row = table; row->aliases != nullptr; ++row) {
        // An abbreviation works only if the alias list spells it out: "re" gives VRXDB_REPAIR and
        // "ref" gives VRXDB_REFRESH, while "upd" is in no row and ends in -1. An alias entered in
        // two rows would go to the earlier one.
        if (Parser_lookup_alias(word, row->aliases)) return row->id;
    }
    return -1;
}

// Scans because ids are not positions: VRXDB_AUTH is 24 but stands first, and 15 is not assigned.
// VRXDB_END gives NULL, since the loop stops before comparing the closing row. The result points
// into the constant table, so it stays valid and must not be freed.
const VrxdbCommand* vrxdb_command_row(int32_t id) {
    for (const VrxdbCommand* row = vrxdb_commands; row->aliases != nullptr; ++row) {
        if (row->id == id) return row;
    }
    return nullptr;
}

std::string vrxdb_command_name(const VrxdbCommand& row) {
    if (row.aliases == nullptr) return std::string();
    // The first space ends the full name: "copy cop co" gives "copy". A list of one alias, such as
    // "drop", has no space and is returned whole.
    const char* end = std::strchr(row.aliases, ' ');
    return end != nullptr ? std::string(row.aliases, end) : std::string(row.aliases);
}

const ParserOption* vrxdb_command_options(const VrxdbCommand& row, const char* kind) {
    // The comparison is exact, so "Oracle" or a NULL kind gets the ordinary rows. So does a row
    // without a list of its own for oracle; only load and unpack have one.
    if (row.oracle_options != nullptr && kind != nullptr && std::strcmp(kind, "oracle") == 0)
        return row.oracle_options;
    return row.options;
}

void vrxdb_print_usage(int32_t id) {
    const VrxdbCommand* row = vrxdb_command_row(id);
    // The text is passed as an argument, not as the format, so a percent sign in it prints as it
    // stands.
    if (row != nullptr && row->usage != nullptr) Msg_Print(MSG_PLAIN, "%s", row->usage);
}

// Unlike the usage, the row's text is itself the format here, so a new count text must hold
// exactly one %d to match the int. Upgrade, sa_mdlinst and prepare_admin_user_change have no such
// text and print nothing.
void vrxdb_print_count(int32_t id, int count) {
    const VrxdbCommand* row = vrxdb_command_row(id);
    // The count texts are literals of the table above, each with one %d.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (row != nullptr && row->count_text != nullptr) Msg_Print(MSG_ERROR, row->count_text, count);
#pragma GCC diagnostic pop
}

void vrxdb_usage(const char* kind) {
    Msg_Print(MSG_PLAIN, "%s", kGeneral1);
    // Skipped for a NULL kind as well; the pieces before and after it are printed for every kind.
    if (kind != nullptr && std::strcmp(kind, "stolvar") == 0) Msg_Print(MSG_PLAIN, "%s", kGeneral2);
    Msg_Print(MSG_PLAIN, "%s", kGeneral3);
}

// These wrappers bind one id each, giving every usage text a function without parameters. There is
// none for sa_mdlinst, whose row has no usage.
void vrxdb_usage_backup() { vrxdb_print_usage(VRXDB_BACKUP); }
void vrxdb_usage_check() { vrxdb_print_usage(VRXDB_CHECK); }
void vrxdb_usage_clr_binvals() { vrxdb_print_usage(VRXDB_CLR_BINVALS); }
void vrxdb_usage_copy() { vrxdb_print_usage(VRXDB_COPY); }
void vrxdb_usage_create() { vrxdb_print_usage(VRXDB_CREATE); }
void vrxdb_usage_delete() { vrxdb_print_usage(VRXDB_DELETE); }
void vrxdb_usage_drop() { vrxdb_print_usage(VRXDB_DROP); }
void vrxdb_usage_info() { vrxdb_print_usage(VRXDB_INFO); }
void vrxdb_usage_dump() { vrxdb_print_usage(VRXDB_DUMP); }
void vrxdb_usage_pack() { vrxdb_print_usage(VRXDB_PACK); }
void vrxdb_usage_protect() { vrxdb_print_usage(VRXDB_PROTECT); }
void vrxdb_usage_refresh() { vrxdb_print_usage(VRXDB_REFRESH); }
void vrxdb_usage_repair() { vrxdb_print_usage(VRXDB_REPAIR); }
void vrxdb_usage_shutdown() { vrxdb_print_usage(VRXDB_SHUTDOWN); }
void vrxdb_usage_load() { vrxdb_print_usage(VRXDB_LOAD); }
void vrxdb_usage_unpack() { vrxdb_print_usage(VRXDB_UNPACK); }
void vrxdb_usage_unprotect() { vrxdb_print_usage(VRXDB_UNPROTECT); }
void vrxdb_usage_update() { vrxdb_print_usage(VRXDB_UPDATE); }
void vrxdb_usage_upgrade() { vrxdb_print_usage(VRXDB_UPGRADE); }
void vrxdb_usage_update_statistics() { vrxdb_print_usage(VRXDB_UPDATE_STATISTICS); }
void vrxdb_usage_prepare_admin_user_change() { vrxdb_print_usage(VRXDB_PREPARE_ADMIN_USER_CHANGE); }
// Prints on any kind: the printers do not look at the row's kinds, so the auth usage is not held
// back outside oracle.
void vrxdb_usage_auth() { vrxdb_print_usage(VRXDB_AUTH); }
