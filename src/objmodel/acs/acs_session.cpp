// The session seam (acs_session.h): three readers installed by the
// remote-call layer, with defaults for a process that serves no requests.
#include "objmodel/acs/acs_session.h"

#include "objmodel/acs/acs_check.h"

namespace {

const char* no_text() { return ""; }
int32_t no_word() { return 0; }

// Each reader starts as a default and is never set to null, so the functions below call them
// unchecked.
struct SessionFns {
    acs_text_fn user = no_text;
    acs_text_fn role = no_text;
    acs_word_fn active = no_word;
};

SessionFns& fns() {
    static SessionFns f;
    return f;
}

}  // namespace

void acs_set_session_fns(acs_text_fn user, acs_text_fn role, acs_word_fn active_privilege) {
    SessionFns& f = fns();
    f.user = user ? user : no_text;
    f.role = role ? role : no_text;
    f.active = active_privilege ? active_privilege : no_word;
}

const char* acs_session_user() {
    // An installed reader may answer null; callers build a string_view from the result, which
    // needs a real string.
    const char* s = fns().user();
    return s ? s : "";
}

const char* acs_session_role() {
    const char* s = fns().role();
    return s ? s : "";
}

int32_t acs_session_active_privilege() { return fns().active(); }

uint32_t acs_privilege_word() {
    const int32_t active = acs_session_active_privilege();
    // This test must come before the cast: -1 would become 0xFFFFFFFF, a word with every privilege
    // bit set. With the default reader the word is 0, which has none.
    if (active == -1) {
        return static_cast<uint32_t>(Acs_get_privileges_by_role(acs_session_role()));
    }
    return static_cast<uint32_t>(active);
}

void acs_session_reset_for_tests() { fns() = SessionFns{}; }
