// Preference files of the ".ini" kind, in two layers.
//
// Pref_ is the library: an object of named sections holding key/value
// entries, read from and written to text files, keeping comments ("#Comment"
// entries) and knowing which entries must be written back. Section names and
// keys compare ignoring ASCII case; entries keep their order, and an entry
// set again moves to the end of its section.
//
// Set modes: 0 the entry is not written back, 1 it is, 2 it is only when an
// existing entry's value changed (an unchanged value keeps its flag, a new
// entry is not written).
//
// pref_ is the product's process-wide object (defaults, the installation's
// etc/vrx.ini, the user's own file). Until pref_Init builds it, lookups
// answer as for a missing key and sets fail with errno 17.
//
// Texts returned stay valid until the entry changes (values) or until the
// next call of the same operation (the offset texts).
#pragma once

#include <cstddef>

struct Pref;
struct PrefSection;
struct PrefEntry;

// One default: section, key and value. Lists end with a row whose section
// is NULL.
struct PrefTriple {
    const char* section;
    const char* key;
    const char* value;
};

inline constexpr const char* PREF_COMMENT = "#Comment";

// Kind codes of Pref_GetType (3 is never answered: every text that reads as
// a number is 4).
inline constexpr int PREF_TYPE_MISSING = 0;
inline constexpr int PREF_TYPE_TEXT = 1;
inline constexpr int PREF_TYPE_BOOLEAN = 2;
inline constexpr int PREF_TYPE_INTEGER = 3;
inline constexpr int PREF_TYPE_NUMBER = 4;

// --- the library -------------------------------------------------------------------
int Pref_Create(Pref** out, const PrefTriple* defaults);
// Frees an object made by Pref_Create.
void Pref_Destroy(Pref* pref);
int Pref_Read(Pref* pref, const char* file, const char* section, int mode);
int Pref_Write(Pref* pref, const char* file);
int Pref_Merge(Pref* target, Pref* source);

PrefSection* Pref_AddSection(Pref* pref, const char* section);
PrefSection* Pref_FindSection(Pref* pref, const char* section);
int Pref_IsSection(Pref* pref, const char* section);

PrefEntry* Pref_FindEntry(PrefSection* section, const char* key);
int Pref_RemoveEntry(PrefSection* section, const char* key);
int Pref_SetEntry(PrefSection* section, const char* key, const char* value, int mode);
// The entry's key, value and write flag.
const char* Pref_EntryKey(const PrefEntry* entry);
const char* Pref_EntryValue(const PrefEntry* entry);
int Pref_EntryWrite(const PrefEntry* entry);

const char* Pref_Get(Pref* pref, const char* section, const char* key);
const char* Pref_GetDefault(Pref* pref, const char* section, const char* key, const char* dflt);
// Numbers read as atoi/atof would, but locale-independently (integers clamp
// to 32 bits); booleans are 1 for "TRUE" in any case.
int Pref_GetInteger(Pref* pref, const char* section, const char* key);
int Pref_GetIntegerDefault(Pref* pref, const char* section, const char* key, int dflt);
double Pref_GetFloat(Pref* pref, const char* section, const char* key);
double Pref_GetFloatDefault(Pref* pref, const char* section, const char* key, double dflt);
int Pref_GetBoolean(Pref* pref, const char* section, const char* key);
int Pref_GetBooleanDefault(Pref* pref, const char* section, const char* key, int dflt);

// A NULL value only adds the section.
int Pref_Set(Pref* pref, const char* section, const char* key, const char* value, int mode);
int Pref_SetInteger(Pref* pref, const char* section, const char* key, int value, int mode);
int Pref_SetFloat(Pref* pref, const char* section, const char* key, double value, int mode);
int Pref_SetBoolean(Pref* pref, const char* section, const char* key, int value, int mode);

int Pref_IsThere(Pref* pref, const char* section, const char* key);
int Pref_CountEntries(Pref* pref, const char* section);
// By position from 0: "key=value", the key, the value; NULL beyond the end.
const char* Pref_GetOffset(Pref* pref, const char* section, int position);
const char* Pref_GetOffsetName(Pref* pref, const char* section, int position);
const char* Pref_GetOffsetValue(Pref* pref, const char* section, int position);
// An allocated NULL-ended list of "key=value" texts (empty for a missing
// section); free it with Pref_FreeList.
char** Pref_GetSectionList(Pref* pref, const char* section);
void Pref_FreeList(char** list);
int Pref_GetType(Pref* pref, const char* section, const char* key);

// --- the product's preferences --------------------------------------------------------
// Builds the object: defaults, the caller's extra triples (may be NULL), the
// installation's etc/vrx.ini (mode 0, section "Options" current at the
// start), then the user's file (mode 1).
int pref_Init(const PrefTriple* extra);
// Builds the object from the built-in defaults alone, reading no file,
// unless it is built already (scripts' first use of the preferences).
int pref_InitDefaults();
// Determines the user's file (a given name made absolute, else the home
// directory joined with "vrx.ini"), stores it in VRX_PREF_FILE and returns
// it.
const char* pref_GetUserPrefFile(const char* name);
// Writes the object to the file, or to the user's file for NULL or "". Not
// built: 0 with errno 17, and no file is touched.
int pref_Write(const char* file);
int pref_IsThere(const char* section, const char* key);
// In terminal mode, keys shorter than 252 characters are first looked up as
// "Cli." followed by the key.
const char* pref_Get(const char* section, const char* key);
int pref_GetBoolean(const char* section, const char* key);
int pref_GetBooleanDefault(const char* section, const char* key, int dflt);
int pref_GetInteger(const char* section, const char* key);
int pref_Set(const char* section, const char* key, const char* value, int mode);
int pref_SetBoolean(const char* section, const char* key, int value, int mode);
int pref_SetInteger(const char* section, const char* key, int value, int mode);
const char* pref_GetOffset(const char* section, int position);
const char* pref_GetOffsetName(const char* section, int position);
const char* pref_GetOffsetValue(const char* section, int position);
int pref_GetType(const char* section, const char* key);
int pref_CountEntries(const char* section);
char** pref_GetSectionList(const char* section);
void pref_FreeSectionList(char** list);
// Makes "database" of section "Options" end in the name "db" (appending
// "/db" and setting it with mode 1 when needed); returns the value.
const char* pref_GetDatabase();

namespace pref {
// Drops the product object and the user's file name.
void reset_for_tests();
}  // namespace pref

// --- the tools' name for the float reader ---------------------------------------
double Pref_GetDouble(Pref* pref, const char* section, const char* key, double dflt);
