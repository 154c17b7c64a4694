// The administrator check and the database name rule of the administration
// command, with the confirmation reader that delete and drop share. The
// quoted name form admits only what the client's quoted names admit, so a
// name never carries SQL or path syntax into a statement.
#define VRX_MODULE_PATH "src/vrxdb/vrxdbut"
#include "vrxdb/vrxdbut.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "db/dbutil/stvdbut.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/os/env.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "rfc/services/prodadm.h"

namespace {

// Plain ranges and not the library's character tests, so the locale has no say and bytes outside
// ASCII are refused.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int vrxdbut_check_admin_user() {
    Msg_Print(MSG_DEBUG, "Checking admin user.\n");
    // Cleared first, so that an old value cannot pass for the reason of this check.
    errno = 0;
    if (prodadm_CheckAdmin()) return 1;
    // Saved before any message is printed, because printing may change errno.
    const int reason = errno;
    // The cases are errno values. 0 stands for a check that worked and said no; the others mean
    // that it could not be completed.
    switch (reason) {
        case 0: {
            const char* name = prod_GetAdminUserName();
            Msg_Print(MSG_ERROR, "User is not admin user (%s).\n",
                      name != nullptr && *name != '\0' ? name : "vrx_root");
            break;
        }
        case 2:
            Msg_Print(MSG_ERROR, "Failed to load DLL needed to check admin user.\n");
            break;
        case 22:
            Msg_Print(MSG_ERROR, "Program error: invalid argument.\n");
            break;
        case 34:
            Msg_Print(MSG_ERROR, "Failed to get name of admin user.\n");
            break;
        default:
            Msg_Print(MSG_ERROR, "Failed to check admin user for unknown reason.\n");
            break;
    }
    // Part of the contract: vrxdbpr_db_folder and vrxdbsh_admin_check read errno after the return
    // to decide whether to add their own refusal.
    errno = reason;
    return 0;
}

// Supplies the message that a plain character failure lacks. For a non-ASCII or overlong name it
// follows the one already printed by vrxdbut_check_db_name.
int vrxdbut_require_db_name(const char* path) {
    if (vrxdbut_check_db_name(path)) return 1;
    const char* last = path != nullptr ? Path_GetNameLast(path) : nullptr;
    Msg_Print(MSG_ERROR, "The name '%s' is not a valid database name.\n",
              last != nullptr ? last : (path != nullptr ? path : ""));
    return 0;
}

int vrxdbut_parent_is_dir(const char* path, const char* missing) {
    // When nothing stands before the last name, as in a bare "sales", the parent is taken to be
    // the current directory.
    const char* p = Path_RemoveNameLast(path);
    const std::string parent = p != nullptr && *p != '\0' ? p : ".";
    if (Path_IsDir(parent.c_str())) return 1;
    // missing is used as the format, so it must contain exactly one %s, for the parent's name.
    Msg_Print(MSG_ERROR, missing, parent.c_str());
    return 0;
}

int vrxdbut_valid_name_chars(const char* name) {
    if (name == nullptr || *name == '\0') return 0;
    const std::size_t n = std::strlen(name);
    if (name[0] == '"') {
        // Both quotes and at least one character are required: a pair of quotes with nothing
        // between them has length 2 and fails.
        if (n < 3 || name[n - 1] != '"') return 0;
        // Runs from 1 to n - 2, leaving out the quotes. Inside them a hyphen and a leading digit
        // are allowed, which the unquoted form refuses: "2-a" passes with its quotes and fails
        // without.
        for (std::size_t i = 1; i + 1 < n; ++i) {
            const char c = name[i];
            if (!is_letter(c) && !is_digit(c) && c != '_' && c != '-') return 0;
        }
        return 1;
    }
    // The first character is held to a stricter rule than the rest, so _2a passes and 2a does not.
    if (!is_letter(name[0]) && name[0] != '_') return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (!is_letter(name[i]) && !is_digit(name[i]) && name[i] != '_') return 0;
    }
    return 1;
}

int vrxdbut_check_db_name(const char* path) {
    if (path == nullptr) return 0;
    if (!Env_IsAscii(path)) {
        Msg_Print(MSG_ERROR,
                  "The path you have specified contains invalid characters.\nPlease ensure that "
                  "you enter ASCII characters only.\n");
        return 0;
    }
    // Just the last part of the path is the database name; the directories before it face no rule
    // but the ASCII check.
    const char* last = Path_GetNameLast(path);
    if (last == nullptr) {
        Msg_Print(MSG_ERROR, "Path_GetNameLast(%s) returned NULL\n", path);
        return 0;
    }
    const std::string name = last;
    Msg_Print(MSG_DEBUG, "dbname = %s\n", name.c_str());
    const std::string kind = Stvdbut_dbms_name();
    int limit = 0;
    // The size compared with the limit includes the quotes, so a quoted name has room for 16
    // characters of 18 here, or 12 of 14 for oracle.
    if (strcasecmp(kind.c_str(), "stolvar") == 0) {
        limit = 18;
    } else {
        VRX_ASSERT(strcasecmp(kind.c_str(), "oracle") == 0);
        limit = 14;
    }
    if (name.size() > static_cast<std::size_t>(limit)) {
        Msg_Print(MSG_ERROR,
                  "The database name given, \"%s\", has too many characters.\nThe name for a "
                  "database can have a maximum of %d characters.\n",
                  name.c_str(), limit);
        return 0;
    }
    return vrxdbut_valid_name_chars(name.c_str());
}

int vrxdbut_confirmed() {
    // Only the line's text matters: read it whole, however long.
    std::string line;
    // An int and not a char, so that EOF stays distinct from every byte. End of input without any
    // text leaves the line empty, which counts as no.
    int c = 0;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Case does not matter, but the whole line must match: "Y" and "Yes" confirm, while " y" or
    // "yes please" do not. An empty line declines, as the [N] in repair's question promises.
    return strcasecmp(line.c_str(), "y") == 0 || strcasecmp(line.c_str(), "yes") == 0 ? 1 : 0;
}
