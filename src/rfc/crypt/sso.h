// The sign-on check: the helper class MacUtilities -c, given the router's
// port, the caller's text and a time span, answers by its exit code.
#pragma once

inline constexpr int SSO_WAIT_MS = 10000;  // then the helper is killed

// 1 when the helper ended with exit code 0, else 0 (VRX_NO_SSO: 0 at once).
int sso_check(const char* text);
