// The administration command's texts as the tests expect them, written
// out on their own (never read from the program's table).
#pragma once

namespace vrxdb_expected {
// clang-format off
inline constexpr const char* kUsage_backup =
    "\n"
    "usage:  vrxdb backup <database_path> [/t|/to <packfile>]\n"
    "                                     [/o|/outfile <filename>]\n"
    "                                     [/no_check | /no_pack]\n"
    "                                     [/z <level>]\n"
    "\n"
    "        where\n"
    "\n"
    "        /z <level>   specifies the compress level from 1 to 9, default is 6,\n"
    "                     9 is the best for space but slow,\n"
    "                     1 is the fastest but bigger space needed.\n";
// The text opens with an empty line, as do the other kUsage constants, and ends with a single
// newline.
inline constexpr const char* kUsage_check =
    "\n"
    "usage:  vrxdb check <database_path> [/d|/c]\n";
// Continuation lines are padded so that the options stand in one column. The asterisk on the path
// refers to the NOTE, so the two belong together. The word none is in lower case here but in
// capitals in kGeneral1, and a further newline closes the text with an empty line.
inline constexpr const char* kUsage_create =
    "\n"
    "usage:  vrxdb create <database_path*> [/s|/server <servername>] [/p|/space <dbspace>]\n"
    "                                      [/f|/filelimit <namelimit.extensionlimit>|none]\n"
    "                                      [/e|/empty]\n"
    "\n"
    "  NOTE:  <database_path*> must be a UNC path.\n"
    "\n";
// The line with or starts with a tab, while the second form is indented by eight spaces. An editor
// that turns tabs into spaces would change the expected text.
inline constexpr const char* kUsage_dump =
    "\n"
    "usage:  vrxdb dump <database_path> [/t|/to <dumpfile>]\n"
    "\tor\n"
    "\n"
    "        vrxdb dump <database_path> [/t|/to -]\n";
// Close to the backup text but not equal to it: /z follows a single space on its own line, and
// four spaces, not three, separate <level> from its description. The two cannot share one
// constant.
inline constexpr const char* kUsage_pack =
    "\n"
    "usage:  vrxdb pack <database_path> [/t|/to <packfile>]\n"
    " [/z <level>]\n"
    "\n"
    "        where\n"
    "\n"
    "        /z <level>    specifies the compress level from 1 to 9, default is 6,\n"
    "                      9 is the best for space but slow,\n"
    "                      1 is the fastest but bigger space needed.\n";
inline constexpr const char* kUsage_protect =
    "\n"
    "usage:  vrxdb protect <database_path>\n";
// The escaped quotes print as <"">, an empty argument in place of a table or index name. The
// general text shows the same choice without angle brackets.
inline constexpr const char* kUsage_repair =
    "\n"
    "usage:  vrxdb repair <database_path> /i|/repair_index <tablename>|<index>|<\"\"> [/y]\n"
    "\tor\n"
    "\n"
    "        vrxdb repair <database_path> /t|/repair_table <tablename> [/y]\n";
// Both forms take the same options and differ only in the source. The word stdin is padded with
// six spaces so that /t stands in the same column as after <dumpfile>.
inline constexpr const char* kUsage_load =
    "\n"
    "usage:  vrxdb load <dumpfile> /t|/to <database_path*> [/s|/server <servername>]\n"
    "                     [/p|/space <dbspace>] [/o|/overwrite] [/n|/nocreate]\n"
    "                     [/url <server_url>]\n"
    "\tor\n"
    "\n"
    "        vrxdb load stdin      /t|/to <database_path*> [/s|/server <servername>]\n"
    "                     [/p|/space <dbspace>] [/o|/overwrite] [/n|/nocreate]\n"
    "                     [/url <server_url>]\n"
    "\n"
    "  NOTE:  <database_path*> must be a UNC path.\n"
    "\n";
// A smaller set of options than load's: server, space and url are listed, overwrite and nocreate
// are not.
inline constexpr const char* kUsage_unpack =
    "\n"
    "usage:  vrxdb unpack <packfile> /t|/to <database_path*> [/s|/server <servername>]\n"
    "           [/p|/space <dbspace>] [/url <server_url>]\n"
    "\n"
    "  NOTE:  <database_path*> must be a UNC path.\n"
    "\n";
// One path only, unlike upgrade, which accepts a list of them.
inline constexpr const char* kUsage_update =
    "\n"
    "usage:  vrxdb update <database_path>\n";
// A single space follows usage: here and in the auth text, where the other commands have two. The
// database paths come last, after the options, and an empty line ends the text.
inline constexpr const char* kUsage_upgrade =
    "\n"
    "usage: vrxdb upgrade\n"
    "       [/f model_file]\n"
    "       [/m model1[,model2,...]]\n"
    "       [/url server_url]\n"
    "       database_path1 [database_path2  ...]\n"
    "\n";
// Options are written with a dash, not a slash, and stand without brackets because both are
// required. The general texts do not list this command.
inline constexpr const char* kUsage_prepare_admin_user_change =
    "\n"
    "usage:  vrxdb prepare_admin_user_change -u user_name -d domain\n"
    "              database_path1 database_path2 ...\n";
// Each option has a short and a long form. Giving none is valid and shows the current setting, so
// both stand in brackets.
inline constexpr const char* kUsage_auth =
    "\n"
    "usage: vrxdb auth [-d|-e]\n"
    "\n"
    "       where\n"
    "\n"
    "       -d|-database       to set Database Authentication configuration.\n"
    "       -e|-external       to set External Authentication configuration.\n"
    "       if no option is provided, it will show current configuration.\n"
    "\n";
// The general help comes in three parts. This one has no newline at its end; the newline that
// opens kGeneral2 or kGeneral3 finishes its last line, so the parts join correctly with or without
// the middle one.
inline constexpr const char* kGeneral1 =
    "usage:  vrxdb <command> <args> [options]\n"
    "\n"
    " where <command> is one of:\n"
    "\n"
    "   backup    database_path [/t|/to packfile] [/o|/outfile filename]\n"
    "                           [/no_check | /no_pack] [/z level]\n"
    "   check     database_path [/d|/c]\n"
    "   clr_binvals  database_path\n"
    "   copy      src_database_path dest_database_path* [/p|/space dbspace]\n"
    "   create    database_path* [/s|/server server_name [/p|/space dbspace]]\n"
    "                            [/f|/filelimit namelimit.extensionlimit|NONE]\n"
    "                            [/e|/empty]\n"
    "   delete    database_path  [/y]\n"
    "   drop      database_name  [/s|/server server_name] [/y]\n"
    "   dump      database_path  [/t|/to dumpfile]\n"
    "   dump      database_path  [/t|/to -]\n"
    "   info      database_path  [/k|/keyword keyword [/v|/value value]]\n"
    "   load      dumpfile       /t|/to database_path* [/s|/server servername]\n"
    "                            [/p|/space dbspace] [/o|/overwrite] [/n|/nocreate]\n"
    "                            [/url server_url]\n"
    "   load      stdin          /t|/to database_path* [/s|/server servername]\n"
    "                            [/p|/space dbspace] [/o|/overwrite] [/n|/nocreate]\n"
    "                            [/url server_url]\n"
    "   pack      database_path  [/t|/to packfile] [/z level]\n"
    "   protect   database_path\n"
    "   refresh   database_path\n"
    "   repair    database_path  /i|/repair_index tablename|index|\"\" [/y]\n"
    "   repair    database_path  /t|/repair_table tablename [/y]\n"
    "   shutdown  database_path\n"
    "   unpack    packfile       /t|/to database_path* [/s|/server servername]\n"
    "                            [/p|/space dbspace] [/url server_url]\n"
    "   unprotect database_path\n"
    "   update    database_path\n"
    "   upgrade   [/f model_file] [/m model1[,model2,...]] [/url server_url]\n"
    "             database_path1 [database_path2 ...]";
// A single entry that starts with the newline its predecessor lacks and leaves its own line open
// for kGeneral3.
inline constexpr const char* kGeneral2 =
    "\n"
    "   update_statistics      database_path  [/l|/low]";
// Holds the NOTE that explains the asterisks used in kGeneral1, and is the only one of the three
// parts that ends its last line.
inline constexpr const char* kGeneral3 =
    "\n"
    "   sa_mdlinst    [/f model_file] [/m model1[,model2,...]]\n"
    "                 database_path1 [database_path2 ...]\n"
    "   NOTE:  database_paths marked with an asterisk (*) must be a UNC path.\n"
    "\n";
// clang-format on
}  // namespace vrxdb_expected
