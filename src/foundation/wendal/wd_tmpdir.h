// The process's private temporary directory, where the trace, temporary
// names and captures live so that no other user can plant or race for them.
#pragma once

// The base is the first of TMPDIR, TMP and TEMP that is set (else /tmp).
// When others may write the base (as in /tmp), the answer is vrx-<euid> in
// it, created 0700 and accepted only as a real directory owned by the euid
// with no group or other bits. Otherwise the base itself, when owned by the
// euid and not writable by group or others. Anything else: null, errno 13.
// The text is valid until the next call.
const char* wendal_PrivateTempDir();
