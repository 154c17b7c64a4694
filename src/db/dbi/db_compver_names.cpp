// The name rules of the object store: which bytes a name part (and an
// attribute name) may hold and how long it may be. The attribute store
// reuses dbad_check_name with its own character set and limit.
#define VRX_MODULE_PATH "src/dbi/db_compver"
#include <string>
#include <string_view>

#include "db/dbi/db_compver.h"
#include "foundation/emi/emi.h"

namespace {

// Bytes of the character whose lead byte is c.
size_t utf8_step(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c & 0xe0) == 0xc0) return 2;
    if ((c & 0xf0) == 0xe0) return 3;
    if ((c & 0xf8) == 0xf0) return 4;
    if ((c & 0xfc) == 0xf8) return 5;
    return 6;
}

bool is_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int check_name(std::string_view value, std::string_view extra, int max_len, bool quiet) {
    if (value.empty()) {
        if (!quiet) emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14512, {value});
        return 0;
    }
    if (max_len >= 0 && value.size() > static_cast<size_t>(max_len)) {
        if (!quiet) emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14511, {value, max_len});
        return 0;
    }
    size_t i = 0;
    while (i < value.size()) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        bool ok = is_alnum(c) || c >= 0x80 || (c != 0 && extra.find(static_cast<char>(c)) !=
                                                               std::string_view::npos);
        if (!ok) {
            if (!quiet) emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14507, {value.substr(i, 1)});
            return 0;
        }
        // A character cut short at the end of the value ends the walk there.
        size_t step = utf8_step(c);
        i += step < value.size() - i ? step : value.size() - i;
    }
    return 1;
}

int part_limit(std::string_view part) {
    if (part == "subsystem") return DBCV_SUBSYSTEM_MAX;
    if (part == "cvtype") return DBCV_CVTYPE_MAX;
    if (part == "name") return DBCV_NAME_MAX;
    if (part == "version") return DBCV_VERSION_MAX;
    return -1;
}

}  // namespace

int dbad_check_name(std::string_view value, std::string_view extra, int max_len) {
    return check_name(value, extra, max_len, false);
}

int dbad_check_name_quiet(std::string_view value, std::string_view extra, int max_len) {
    return check_name(value, extra, max_len, true);
}

int dbcv_valid_partname(std::string_view part, std::string_view value) {
    return check_name(value, DBCV_PART_EXTRA, part_limit(part), false);
}

int dbcv_valid_partname_quiet(std::string_view part, std::string_view value) {
    return check_name(value, DBCV_PART_EXTRA, part_limit(part), true);
}
