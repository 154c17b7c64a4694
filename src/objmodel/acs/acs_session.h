// Who is asking: the session user, the session role and the active
// privilege word, as the remote-call layer keeps them. The object model
// reads them only through this seam and never sets them; the remote-call
// layer installs its readers at start-up. Until then the defaults answer
// "", "" and 0, the state before any request is served.
//
// Usage (the remote-call layer's start-up):
//     acs_set_session_fns(Rfc_get_perm_user, Rfc_get_perm_role,
//                         Rfc_get_active_privilege);
#pragma once

#include <cstdint>

using acs_text_fn = const char* (*)();
using acs_word_fn = int32_t (*)();

// nil restores the default of that reader.
void acs_set_session_fns(acs_text_fn user, acs_text_fn role, acs_word_fn active_privilege);

// Never nil.
const char* acs_session_user();
const char* acs_session_role();
// The active word as served; -1 while no request is being served.
int32_t acs_session_active_privilege();

// The word every check uses: the active word, or the session role's word
// (Acs_get_privileges_by_role) when the active word is -1.
uint32_t acs_privilege_word();

// Tests: the defaults back.
void acs_session_reset_for_tests();
