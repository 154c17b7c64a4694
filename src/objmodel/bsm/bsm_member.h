// Project member information: for every member of a project, walked from
// the root binding, and each asked attribute name, a row of texts whose
// path and link come from templates keyed by "cvtype:name". Templates name
// keywords ("%cv_name", "%{cv_version}") from a process-wide list that each
// call and each row refresh.
//
// A row: member id, attribute name, path, link, subsystem, cvtype, name,
// version, and with the _bs variant the binding site's id. The first row is
// the project's own. Results live in the module's member context and stay
// valid until the next member-information call.
//
// Usage:
//     const char* names[] = {"source", nullptr};
//     const char* src[] = {"file:source", "%{cv_name}.%cv_version", nullptr};
//     const char* lnk[] = {"file:source", "%cv_modulo_100/%cv_id", nullptr};
//     char** rows = Bsm_project_member_info(project, "/store", names, lnk, src);
//     if (rows == nullptr) return 0;   // a message says why
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/mtx/mtx.h"

typedef int32_t CVID;

// Texts per row of the two variants.
inline constexpr int BSM_MEMBER_FIELDS = 8;
inline constexpr int BSM_MEMBER_FIELDS_BS = 9;

// names: nil-ended; templates: flat nil-ended pairs (key, template), a pair
// with a nil template ends the list. The nil-ended row list, or nil (a
// failed read, or a path over the limits or leaving the work area: 7808).
char** Bsm_project_member_info(CVID project, const char* link_base, const char* const* names,
                               const char* const* link_templates,
                               const char* const* source_templates);
char** Bsm_project_member_info_bs(CVID project, const char* link_base, const char* const* names,
                                  const char* const* link_templates,
                                  const char* const* source_templates);
// The cache-file list of the last call: always empty (never nil).
char** Bsm_project_cachefile_info();
char** bsm_get_project_member_info(CVID project, const char* link_base, const char* const* names,
                                   const char* const* link_templates,
                                   const char* const* source_templates, int with_site);

// A growing nil-ended list of texts in a context.
struct BsmTextList {
    MTXID mtx = MTXID_BAD;
    char** items = nullptr;
    size_t used = 0;
    size_t cap = 0;
};
// Room for cap entries; 0 when it cannot be allocated.
int bsm_text_list_init(BsmTextList& list, MTXID mtx, size_t cap);
// Appends a copy of text (nil: the end marker); grows by half when full.
int bsm_push_text(BsmTextList& list, const char* text);

// ---- template keywords ----
inline constexpr size_t BSM_KEYWORD_MAX = 127;
inline constexpr size_t BSM_EXPANSION_MAX = 1023;
inline constexpr size_t BSM_MEMBER_PATH_MAX = 1024;

uint32_t bsm_keyword_hash(std::string_view name);
// 0 for a name over BSM_KEYWORD_MAX.
int bsm_keyword_add(std::string_view name, std::string_view value);
// The value, or nil when no keyword has that exact name.
const char* bsm_keyword_find(std::string_view name);
// Sets the value, adding the keyword when missing.
int bsm_keyword_set(std::string_view name, std::string_view value);
// The expansion in a buffer reused by the next call. It stops growing once
// over BSM_EXPANSION_MAX, so a longer result means over the limit.
const char* bsm_template_expand(const char* text);
// The template of the first pair whose key equals key; nil when none.
const char* bsm_template_lookup(const char* const* pairs, std::string_view key);
