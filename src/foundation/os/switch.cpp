// Command-line switches over two linked lists: the raw list holds the
// caller's descriptors for one parse, the parsed list keeps every parsed
// switch for the life of the process. A parsed record is its identifier
// followed by the value text, stored as one copy in the list.
#include "foundation/os/switch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/os/linklist.h"

namespace {

// Picks known switches out of argv and records them for later lookup. Switch_Parse loads the
// descriptors into the raw list, walks argv, removes each switch it recognizes together with its
// value, and appends a record to the parsed list. Switch_GetFirst and Switch_GetNext then walk
// those records. Results of several parses add up, because only the raw list is emptied between
// them. The lists and the error text are shared by the whole process without a lock.
constexpr size_t kMaxName = 32;

// error backs the pointer that Switch_Parse hands out, so that message is valid only until the
// next parse.
struct SwitchState {
    Linklist_t* raw = nullptr;
    Linklist_t* parsed = nullptr;
    std::string error;

    void reset_for_tests() {
        if (raw != nullptr) Linklist_Destroy(&raw);
        if (parsed != nullptr) Linklist_Destroy(&parsed);
        error.clear();
    }
};

SwitchState g_sw;

const char kInternal[] = "Switch API internal error!";

// Creates whichever list does not exist yet; a parsed list that is already there keeps its
// records.
bool Switch_Init() {
    if (!Linklist_IsValid(g_sw.raw) && !Linklist_Create(&g_sw.raw, "Switch API raw list")) {
        return false;
    }
    if (!Linklist_IsValid(g_sw.parsed) &&
        !Linklist_Create(&g_sw.parsed, "Switch API parsed list")) {
        return false;
    }
    return true;
}

// The id is copied out by bytes, so the record needs no particular alignment.
int32_t record_id(const void* rec) {
    int32_t id;
    std::memcpy(&id, rec, sizeof id);
    return id;
}

const char* record_value(const void* rec) {
    return static_cast<const char*>(rec) + sizeof(int32_t);
}

int Switch_MatchName(const void* data, const void* key) {
    return std::strcmp(static_cast<const Switch_Desc*>(data)->name, static_cast<const char*>(key));
}

// Follows the strcmp convention of Switch_MatchName, where 0 means a match.
int Switch_MatchId(const void* data, const void* key) {
    return record_id(data) == *static_cast<const int32_t*>(key) ? 0 : 1;
}

bool Switch_AddParsed(int32_t id, const char* value, bool last_wins, const char** out) {
    // The earlier record is removed rather than updated, so a repeated switch moves to the end of
    // the walk order.
    if (last_wins && Linklist_FindFirst(g_sw.parsed, Switch_MatchId, &id)) {
        Linklist_Remove(g_sw.parsed);
    }
    const size_t len = value != nullptr ? std::strlen(value) : 0;
    // For the value "ab" the record takes 4 + 2 + 1 = 7 bytes. A switch without a value is stored
    // with "", so a later walk cannot tell it from one given an empty value.
    std::vector<char> rec(sizeof id + len + 1, '\0');
    std::memcpy(rec.data(), &id, sizeof id);
    if (len != 0) std::memcpy(rec.data() + sizeof id, value, len);
    if (!Linklist_AppendCopy(g_sw.parsed, rec.data(), rec.size())) return false;
    // Points into the list's copy, since rec is gone after the return. The pointer holds only as
    // long as that record stays in the list.
    if (out != nullptr) *out = record_value(g_sw.parsed->last->data);
    return true;
}

bool walk_result(int ok, int32_t* id, const char** value) {
    if (!ok || g_sw.parsed->current == nullptr) return false;
    const void* rec = g_sw.parsed->current->data;
    if (id != nullptr) *id = record_id(rec);
    if (value != nullptr) *value = record_value(rec);
    return true;
}

}  // namespace

void Switch_RemoveArg(int* argc, char** argv, int index) {
    if (index < 0 || index >= *argc) return;
    // Only pointers move, so an argument string fetched earlier stays usable after its slot is
    // gone.
    for (int i = index; i < *argc - 1; ++i) argv[i] = argv[i + 1];
    --*argc;
    argv[*argc] = nullptr;
}

int Switch_Parse(int* argc, char** argv, int /*unused*/, const char** error,
                 std::initializer_list<Switch_Desc> descs) {
    g_sw.error.clear();
    if (error != nullptr) *error = g_sw.error.c_str();
    auto fail_internal = [&] {
        g_sw.error = kInternal;
        // Fetched again because the assignment may have moved the string's storage.
        if (error != nullptr) *error = g_sw.error.c_str();
        return 0;
    };
    if (argc == nullptr || argv == nullptr || !Switch_Init()) return fail_internal();
    Linklist_RemoveAll(g_sw.raw);
    for (const Switch_Desc& d : descs) {
        // An id of -1 ends the descriptors early, so no real switch can use it.
        if (d.id == -1) break;
        if (d.name == nullptr || !Linklist_AppendCopy(g_sw.raw, &d, sizeof d)) {
            Linklist_RemoveAll(g_sw.raw);
            return fail_internal();
        }
    }
    int i = 1;
    while (*argc >= 2 && i < *argc) {
        const char* arg = argv[i];
        if (arg == nullptr || (arg[0] != '-' && arg[0] != '/')) {
            ++i;
            continue;
        }
        // A lone '-' or '/' is removed and ends the parse; whatever follows stays in argv
        // untouched.
        if (arg[1] == '\0') {
            Switch_RemoveArg(argc, argv, i);
            break;
        }
        const char* name = arg + 1;
        // Unknown switches are not an error. They stay in argv, where the caller can find them.
        if (std::strlen(name) > kMaxName || !Linklist_FindFirst(g_sw.raw, Switch_MatchName, name)) {
            ++i;
            continue;
        }
        Switch_Desc d;
        Linklist_GetCopy(g_sw.raw, &d, sizeof d);
        // Once the switch is gone, its value sits at the same index. With {prog, -o, out, x} and i
        // = 1, argv becomes {prog, out, x}, then {prog, x}, and i stays 1 for the next argument.
        Switch_RemoveArg(argc, argv, i);
        const char* value = nullptr;
        if (d.flags & SWITCH_VALUE) {
            if (i >= *argc) {
                char buf[kMaxName + 64];
                std::snprintf(buf, sizeof buf, "Switch '%s' requires a value!", d.name);
                g_sw.error = buf;
                if (error != nullptr) *error = g_sw.error.c_str();
                Linklist_RemoveAll(g_sw.raw);
                errno = ENOENT;
                return 0;
            }
            // Taken as it stands, even if it begins with '-' or '/'.
            value = argv[i];
        }
        if (!Switch_AddParsed(d.id, value, (d.flags & SWITCH_LAST_WINS) != 0, d.value)) {
            Linklist_RemoveAll(g_sw.raw);
            return fail_internal();
        }
        if (value != nullptr) Switch_RemoveArg(argc, argv, i);
    }
    Linklist_RemoveAll(g_sw.raw);
    return 1;
}

int Switch_GetFirst(int32_t* id, const char** value) {
    if (!Linklist_IsValid(g_sw.parsed)) return 0;
    return walk_result(Linklist_First(g_sw.parsed), id, value) ? 1 : 0;
}

// The walk position is the parsed list's own current entry, so two walks cannot run side by side.
int Switch_GetNext(int32_t* id, const char** value) {
    if (!Linklist_IsValid(g_sw.parsed)) return 0;
    return walk_result(Linklist_Next(g_sw.parsed), id, value) ? 1 : 0;
}

namespace sw {
void reset_for_tests() { g_sw.reset_for_tests(); }
}  // namespace sw
