// The preference-file library (see pref.h). Sections and entries live in
// std::list so that the section and entry pointers handed to callers stay
// valid while others are added, moved or removed. Lines, continued values,
// names and keys have no length limit; numbers go through from_chars and
// to_chars, so the locale never changes how a file reads or writes.
#include "foundation/prod/pref.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <string>
#include <string_view>

#include "foundation/base/ascii_case.h"
#include "foundation/prod/pref_io.h"

// One line of a section. Comments are entries as well, all under the key PREF_COMMENT with their
// full text as the value.
struct PrefEntry {
    std::string key;
    std::string value;
    // 1 when Pref_Write and Pref_Merge are to take this entry; they skip it at 0.
    int write = 0;
};

// Entries stand in the order they were last set, which is also the order of writing and of the
// position calls.
struct PrefSection {
    std::string name;
    std::list<PrefEntry> entries;
};

struct Pref {
    std::list<PrefSection> sections;
    std::string offset;  // the last offset text handed out
};

namespace {

// A fixed set instead of isspace, whose answer depends on the locale and which must not be given a
// negative char.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Compared exactly, case included. Callers use this to keep comments out of searches by key, so a
// section can hold many of them.
bool is_comment_key(std::string_view key) { return key == PREF_COMMENT; }

PrefEntry* find_entry(PrefSection* s, std::string_view key) {
    for (auto& e : s->entries)
        if (!is_comment_key(e.key) && vrx::ascii_iequal(e.key, key)) return &e;
    return nullptr;
}

// Only looks: unlike Pref_Set, it does not add a missing section.
PrefEntry* lookup(Pref* pref, const char* section, const char* key) {
    if (pref == nullptr || section == nullptr || key == nullptr) return nullptr;
    PrefSection* s = Pref_FindSection(pref, section);
    return s ? find_entry(s, key) : nullptr;
}

// atoi: blanks, a sign, digits; clamped to 32 bits.
int read_int(const char* text) {
    // Text without leading digits gives 0, and anything after the digits is ignored: "12abc" gives
    // 12.
    std::string_view s(text);
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        // Held at 2147483648, one above INT_MAX, because that is the magnitude of INT_MIN:
        // "-2147483648" survives, while "2147483648" is cut to 2147483647 below. Stopping here
        // also keeps v from overflowing on long digit strings.
        if (v > static_cast<long long>(INT_MAX) + 1) {
            v = static_cast<long long>(INT_MAX) + 1;
            break;
        }
    }
    if (neg) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return static_cast<int>(v);
}

// atof: blanks, a sign, then the longest number; 0 when none.
double read_double(const char* text) {
    std::string_view s(text);
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    double v = 0;
    // from_chars skips no blanks and takes no '+', hence the stripping above. A number outside
    // double's range leaves v at 0.
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc::invalid_argument) return 0;
    return neg ? -v : v;
}

// The last name of a value: after its last '/' (or '\').
bool last_name_is_db(std::string_view v, std::size_t* cut) {
    // For "/opt/data/db" the cut is 9, which leaves "/opt/data"; for a bare "db" it is 0, which
    // leaves nothing. The cut is set only when the result is true.
    std::size_t sep = v.find_last_of("/\\");
    std::string_view last = sep == std::string_view::npos ? v : v.substr(sep + 1);
    if (last != "db") return false;
    *cut = sep == std::string_view::npos ? 0 : sep;
    return true;
}

// One item of a file: a comment, a section header, or an entry.
bool process_item(Pref* pref, std::string_view item, PrefSection** current, int mode) {
    // The item must not be empty; Pref_Read queues only lines that have text after trimming.
    char first = item.front();
    if (first == '!' || first == '#' || first == ';') {
        // The comment is stored with its mark. One that comes before any section has nowhere to go
        // and is dropped.
        if (*current) return Pref_SetEntry(*current, PREF_COMMENT, std::string(item).c_str(), mode);
        return true;
    }
    if (item.size() >= 3 && first == '[' && item.back() == ']') {
        std::string name(trim(item.substr(1, item.size() - 2)));
        // A header of blanks only, "[ ]", changes nothing: the entries after it still go to the
        // section before it.
        if (name.empty()) return true;
        // A header seen before returns the existing section, so repeated sections are merged.
        PrefSection* s = Pref_AddSection(pref, name.c_str());
        if (s == nullptr) return false;
        *current = s;
        return true;
    }
    // Entries ahead of the first header are dropped, unless Pref_Read was given a section to start
    // in.
    if (*current == nullptr) return true;
    // The earliest of the two separators counts: "path: a=b" has the key "path" and the value
    // "a=b". Without a separator the whole item is the key and the value is empty.
    std::size_t sep = item.find_first_of("=:");
    std::string key(trim(sep == std::string_view::npos ? item : item.substr(0, sep)));
    std::string value(sep == std::string_view::npos ? std::string_view()
                                                    : trim(item.substr(sep + 1)));
    return Pref_SetEntry(*current, key.c_str(), value.c_str(), mode);
}

// Writes `text` so that it reads back: a line break in a value becomes a
// continuation line.
void put_value(std::string& out, std::string_view text) {
    // The tab makes the next line a continuation. Pref_Read joins such lines with a single blank,
    // so "a", a line break and "b" come back as "a b".
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out.push_back('\t');
    }
}

}  // namespace

int Pref_Create(Pref** out, const PrefTriple* defaults) {
    if (out == nullptr) {
        errno = EINVAL;
        return 0;
    }
    try {
        auto* p = new Pref;
        // The table ends at a null section, and a null table gives empty preferences. Mode 0
        // leaves the defaults unmarked, so Pref_Write omits them until they are set with marking.
        // *out is touched only on success.
        for (const PrefTriple* t = defaults; t && t->section; ++t) {
            if (!Pref_Set(p, t->section, t->key, t->value, 0)) {
                int e = errno;
                delete p;
                errno = e;
                return 0;
            }
        }
        *out = p;
        return 1;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return 0;
    }
}

void Pref_Destroy(Pref* pref) { delete pref; }

PrefSection* Pref_FindSection(Pref* pref, const char* section) {
    if (pref == nullptr || section == nullptr) return nullptr;
    for (auto& s : pref->sections)
        if (vrx::ascii_iequal(s.name, section)) return &s;
    return nullptr;
}

int Pref_IsSection(Pref* pref, const char* section) {
    return Pref_FindSection(pref, section) ? 1 : 0;
}

PrefSection* Pref_AddSection(Pref* pref, const char* section) {
    if (pref == nullptr || section == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (PrefSection* s = Pref_FindSection(pref, section)) return s;
    try {
        pref->sections.emplace_back();
        pref->sections.back().name = section;
        return &pref->sections.back();
    } catch (const std::bad_alloc&) {
        // If copying the name ran out of memory, the section just added is still nameless and is
        // taken off again.
        if (!pref->sections.empty() && pref->sections.back().name.empty())
            pref->sections.pop_back();
        errno = ENOMEM;
        return nullptr;
    }
}

PrefEntry* Pref_FindEntry(PrefSection* section, const char* key) {
    if (section == nullptr || key == nullptr) return nullptr;
    return find_entry(section, key);
}

int Pref_RemoveEntry(PrefSection* section, const char* key) {
    if (section == nullptr || key == nullptr) return 1;
    // Comments cannot be removed by key. The loop must stop after the erase, which invalidates the
    // iterator; a key that is not there still counts as success.
    for (auto it = section->entries.begin(); it != section->entries.end(); ++it) {
        if (!is_comment_key(it->key) && vrx::ascii_iequal(it->key, key)) {
            section->entries.erase(it);
            break;
        }
    }
    return 1;
}

int Pref_SetEntry(PrefSection* section, const char* key, const char* value, int mode) {
    if (section == nullptr || key == nullptr || value == nullptr) {
        errno = EINVAL;
        return 0;
    }
    try {
        auto& list = section->entries;
        // A comment is always added as new, so setting one twice keeps both.
        PrefEntry* e = is_comment_key(key) ? nullptr : find_entry(section, key);
        if (e == nullptr) {
            // Built aside first, so running out of memory leaves the section as it was.
            std::list<PrefEntry> fresh(1);
            fresh.front().key = key;
            fresh.front().value = value;
            fresh.front().write = mode == 1 ? 1 : 0;
            list.splice(list.end(), fresh);
            return 1;
        }
        // Copied before anything changes: running out of memory leaves the entry alone, and the
        // value may even point into the entry's own text. The swap cannot fail.
        std::string nv = value;
        bool changed = nv != e->value;
        // Mode 1 marks the entry, mode 2 marks it if the value differs and otherwise keeps the old
        // mark, and any other mode clears it. A new entry, handled above, is marked by mode 1
        // only.
        int write = mode == 1 ? 1 : mode == 2 ? (changed ? 1 : e->write) : 0;
        e->value.swap(nv);
        e->write = write;
        // The entry moves to the end of its section, so positions shift, but splice moves the node
        // itself and pointers to the entry stay valid. The key keeps its first spelling.
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (&*it == e) {
                list.splice(list.end(), list, it);
                break;
            }
        }
        return 1;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return 0;
    }
}

// This text and the value's belong to the entry: copy them if they must outlast its removal or,
// for the value, a new setting.
const char* Pref_EntryKey(const PrefEntry* entry) { return entry ? entry->key.c_str() : nullptr; }
const char* Pref_EntryValue(const PrefEntry* entry) {
    return entry ? entry->value.c_str() : nullptr;
}
int Pref_EntryWrite(const PrefEntry* entry) { return entry ? entry->write : 0; }

int Pref_Set(Pref* pref, const char* section, const char* key, const char* value, int mode) {
    if (pref == nullptr || section == nullptr) {
        errno = EINVAL;
        return 0;
    }
    PrefSection* s = Pref_AddSection(pref, section);
    if (s == nullptr) return 0;
    // A null value only makes sure that the section exists, and the key may then be null too.
    if (value == nullptr) return 1;
    if (key == nullptr) {
        errno = EINVAL;
        return 0;
    }
    return Pref_SetEntry(s, key, value, mode);
}

int Pref_SetInteger(Pref* pref, const char* section, const char* key, int value, int mode) {
    char buf[16];
    // The longest result, "-2147483648", has 11 characters, so the conversion cannot fail.
    auto r = std::to_chars(buf, buf + sizeof buf - 1, value);
    *r.ptr = '\0';
    return Pref_Set(pref, section, key, buf, mode);
}

int Pref_SetFloat(Pref* pref, const char* section, const char* key, double value, int mode) {
    char buf[400];  // "%f" of the largest double has 309 digits before the point
    // Six decimals as with "%f", so 1.5 is stored as "1.500000".
    auto r = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::fixed, 6);
    if (r.ec != std::errc()) {
        errno = ERANGE;
        return 0;
    }
    *r.ptr = '\0';
    return Pref_Set(pref, section, key, buf, mode);
}

int Pref_SetBoolean(Pref* pref, const char* section, const char* key, int value, int mode) {
    return Pref_Set(pref, section, key, value ? "TRUE" : "FALSE", mode);
}

const char* Pref_Get(Pref* pref, const char* section, const char* key) {
    PrefEntry* e = lookup(pref, section, key);
    return e ? e->value.c_str() : nullptr;
}

const char* Pref_GetDefault(Pref* pref, const char* section, const char* key, const char* dflt) {
    const char* v = Pref_Get(pref, section, key);
    return v ? v : dflt;
}

int Pref_GetInteger(Pref* pref, const char* section, const char* key) {
    return Pref_GetIntegerDefault(pref, section, key, 0);
}

int Pref_GetIntegerDefault(Pref* pref, const char* section, const char* key, int dflt) {
    const char* v = Pref_Get(pref, section, key);
    // The default stands in for a missing entry only; text that is no number gives 0.
    return v ? read_int(v) : dflt;
}

double Pref_GetFloat(Pref* pref, const char* section, const char* key) {
    return Pref_GetFloatDefault(pref, section, key, 0.0);
}

double Pref_GetFloatDefault(Pref* pref, const char* section, const char* key, double dflt) {
    const char* v = Pref_Get(pref, section, key);
    return v ? read_double(v) : dflt;
}

int Pref_GetBoolean(Pref* pref, const char* section, const char* key) {
    return Pref_GetBooleanDefault(pref, section, key, 0);
}

int Pref_GetBooleanDefault(Pref* pref, const char* section, const char* key, int dflt) {
    const char* v = Pref_Get(pref, section, key);
    // Only "TRUE", in any case, is true: a value of "1" or "yes" gives 0, not the default.
    return v ? (vrx::ascii_iequal(v, "TRUE") ? 1 : 0) : dflt;
}

int Pref_IsThere(Pref* pref, const char* section, const char* key) {
    return lookup(pref, section, key) ? 1 : 0;
}

int Pref_CountEntries(Pref* pref, const char* section) {
    PrefSection* s = Pref_FindSection(pref, section);
    // Comments are counted too, in step with the positions used by the Pref_GetOffset calls.
    return s ? static_cast<int>(s->entries.size()) : 0;
}

namespace {

PrefEntry* at(Pref* pref, const char* section, int position) {
    PrefSection* s = Pref_FindSection(pref, section);
    // A negative position must be refused here, since the countdown below would never meet 0.
    if (s == nullptr || position < 0) return nullptr;
    for (auto& e : s->entries)
        if (position-- == 0) return &e;
    return nullptr;
}

}  // namespace

const char* Pref_GetOffset(Pref* pref, const char* section, int position) {
    PrefEntry* e = at(pref, section, position);
    if (e == nullptr) return nullptr;
    try {
        // The joined text has to be stored somewhere, so it goes into pref, and the next call
        // overwrites it.
        pref->offset = e->key + "=" + e->value;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
    return pref->offset.c_str();
}

const char* Pref_GetOffsetName(Pref* pref, const char* section, int position) {
    PrefEntry* e = at(pref, section, position);
    return e ? e->key.c_str() : nullptr;
}

const char* Pref_GetOffsetValue(Pref* pref, const char* section, int position) {
    PrefEntry* e = at(pref, section, position);
    return e ? e->value.c_str() : nullptr;
}

char** Pref_GetSectionList(Pref* pref, const char* section) {
    PrefSection* s = Pref_FindSection(pref, section);
    std::size_t n = s ? s->entries.size() : 0;
    // Zeroed with one slot to spare, so the list ends in null at every stage. Pref_FreeList can
    // thus release a half-filled list, and a missing section gives an empty list, not null.
    auto** list = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
    if (list == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    std::size_t i = 0;
    if (s) {
        for (const auto& e : s->entries) {
            std::size_t len = e.key.size() + 1 + e.value.size();
            char* t = static_cast<char*>(std::malloc(len + 1));
            if (t == nullptr) {
                Pref_FreeList(list);
                errno = ENOMEM;
                return nullptr;
            }
            std::memcpy(t, e.key.data(), e.key.size());
            t[e.key.size()] = '=';
            std::memcpy(t + e.key.size() + 1, e.value.data(), e.value.size());
            t[len] = '\0';
            list[i++] = t;
        }
    }
    return list;
}

void Pref_FreeList(char** list) {
    if (list == nullptr) return;
    for (char** p = list; *p; ++p) std::free(*p);
    std::free(list);
}

int Pref_GetType(Pref* pref, const char* section, const char* key) {
    const char* v = Pref_Get(pref, section, key);
    if (v == nullptr) return PREF_TYPE_MISSING;
    if (vrx::ascii_iequal(v, "TRUE") || vrx::ascii_iequal(v, "FALSE")) return PREF_TYPE_BOOLEAN;
    // read_double gives 0 both for a real zero and for plain text, so the first character decides:
    // "0" and ".0" are numbers, "abc" is text.
    if (read_double(v) != 0.0 || v[0] == '0' || v[0] == '.') return PREF_TYPE_NUMBER;
    return PREF_TYPE_TEXT;
}

int Pref_Merge(Pref* target, Pref* source) {
    if (target == nullptr || source == nullptr) {
        errno = EINVAL;
        return 0;
    }
    for (auto& s : source->sections) {
        for (auto& e : s.entries) {
            // Only marked entries are carried over, and they are marked in the target as well.
            // Comments are appended, so a second merge repeats them. A failure part-way keeps what
            // was already merged.
            if (!e.write) continue;
            if (!Pref_Set(target, s.name.c_str(), e.key.c_str(), e.value.c_str(), 1)) return 0;
        }
    }
    return 1;
}

int Pref_Read(Pref* pref, const char* file, const char* section, int mode) {
    if (pref == nullptr || file == nullptr) {
        errno = EINVAL;
        return 0;
    }
    FILE* f = pref_io::open(file, "r");
    if (f == nullptr) return 0;
    PrefSection* current = nullptr;
    // This section takes the lines ahead of the file's first header. It is added after the open,
    // so a file that cannot be opened leaves pref unchanged.
    if (section != nullptr) {
        current = Pref_AddSection(pref, section);
        if (current == nullptr) {
            std::fclose(f);
            return 0;
        }
    }
    bool ok = true;
    try {
        std::string line, item;
        bool pending = false;
        // An item is held back until the next line shows that it is complete. "a = 1" followed by
        // "  2" becomes "a = 1 2", so a gets "1 2". The last item has no line after it, hence the
        // flush behind the loop.
        auto flush = [&] {
            if (pending && ok) ok = process_item(pref, trim(item), &current, mode);
            pending = false;
        };
        while (ok && pref_io::read_line(f, &line)) {
            // A line that begins with white space continues the item before it.
            if (pending && !line.empty() && is_space(line.front())) {
                item += ' ';
                item += trim(line);
                continue;
            }
            flush();
            std::string_view t = trim(line);
            if (!t.empty()) {
                item.assign(t);
                pending = true;
            }
        }
        flush();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        ok = false;
    }
    // Entries stored before a failure remain in pref.
    std::fclose(f);
    return ok ? 1 : 0;
}

int Pref_Write(Pref* pref, const char* file) {
    if (pref == nullptr || file == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // The whole text is built before the file is opened for writing, so running out of memory does
    // not touch an existing file.
    std::string out;
    try {
        bool first = true;
        for (const auto& s : pref->sections) {
            bool any = false;
            // A section without a marked entry is left out, header included.
            for (const auto& e : s.entries) any = any || e.write;
            if (!any) continue;
            if (!first) out += '\n';
            first = false;
            out += '[';
            out += s.name;
            out += "]\n";
            bool options = vrx::ascii_iequal(s.name, "Options");
            for (const auto& e : s.entries) {
                if (!e.write) continue;
                if (is_comment_key(e.key)) {
                    // Written without a key, since the value already begins with its comment mark.
                    put_value(out, e.value);
                    out += '\n';
                    continue;
                }
                std::string_view v = e.value;
                std::size_t cut;
                // In the Options section, a database value of "/opt/data/db" is written as
                // "/opt/data". Only the output is cut; the value in memory stays whole.
                if (options && vrx::ascii_iequal(e.key, "database") && last_name_is_db(v, &cut))
                    v = v.substr(0, cut);
                out += e.key;
                out += " = ";
                put_value(out, v);
                out += '\n';
            }
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return 0;
    }
    FILE* f = pref_io::open(file, "w");
    if (f == nullptr) return 0;
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // Saved because fclose may change errno. fclose also flushes the buffer, so a full disk may
    // show only there; its error is used when the write itself seemed to succeed.
    int e = errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) errno = e;
    return ok ? 1 : 0;
}

// --- the tools' name for the float reader ---------------------------------------

double Pref_GetDouble(Pref* pref, const char* section, const char* key, double dflt) {
    return Pref_GetFloatDefault(pref, section, key, dflt);
}
