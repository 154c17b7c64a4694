// The managers: the transaction bracket of every object-model write, the
// event report to the scripting module repevent with its filter, the reset
// of every manager cache, the model lists' whole-word matcher, and the
// object model's store hooks (the caches' mends after lost work and after
// another database is opened).
//
// Usage (a write):
//     int32_t level = Mgrs_start_tx();
//     if (level == 0) return 0;
//     if (!store()) { Mgrs_cancel_tx(level); return 0; }
//     Mgrs_report_event(3, BT_CV, cv, BT_VOID, 0, "comment");
//     return Mgrs_commit_tx(level);
//
// Events reported while work is open are queued by repevent and delivered
// (Dequeue_events) after the outermost commit or dropped (Delete_events)
// after the outermost cancel.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "foundation/mtx/mtx.h"

typedef int32_t CVID;

int32_t Mgrs_start_tx();
int Mgrs_in_tx();
// 1, or 0 after cancelling the level and pushing 15400.
int Mgrs_commit_tx(int32_t level);
// The store's cancel result.
int Mgrs_cancel_tx(int32_t level);
// 0 when the filter suppressed the event, else 1 (whatever the script did).
int Mgrs_report_event(int32_t code, uint32_t object_kind, int32_t object, uint32_t arg_kind,
                      int32_t arg, const char* text);
// 0 suppressed, 1 report.
int mgrs_event_suppressed(int32_t code, uint32_t object_kind, int32_t object, uint32_t arg_kind,
                          int32_t arg, const char* text);
void Dbi_uncache();

// Whether name occurs in list as a whole word: white space (isspace in the
// C locale) or the text's ends on both sides.
bool Mgrs_list_has_name(std::string_view list, std::string_view name);

// The managers' context (opened on first use; MTXID_BAD).
MTXID mgrs_mtx();

// The object model's start-up: registers its store hooks and installs its
// status names and modify-time touch behind the store's seam (done when
// linked in; tests again after clearing the registry).
void mgrs_register_hooks();

struct MgrsState {
    MTXID mtx = MTXID_BAD;
    // no_or_event_attrs per model, once read.
    std::map<CVID, std::string> no_event_lists;
    // Also puts the store's seam defaults back.
    void reset_for_tests();
};
MgrsState& mgrs_state();
