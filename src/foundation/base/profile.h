// Run-time profile of the shared code: the engine's full behaviour, or the
// reduced one of the administration command and the database tools.
//
// Usage: the tools and vrxdb call, first thing in main,
//     vrx_set_profile(VRX_PROFILE_TOOLS);
// and shared code asks vrx_tools_profile() where the two differ (the
// error stack keeps no frames; the value library has no table or composite
// kinds; the role setter gives privilege 0). The default is the engine.
#pragma once

enum VrxProfile { VRX_PROFILE_ENGINE = 0, VRX_PROFILE_TOOLS = 1 };

void vrx_set_profile(VrxProfile profile);
VrxProfile vrx_profile();

inline bool vrx_tools_profile() { return vrx_profile() == VRX_PROFILE_TOOLS; }

// Tests: back to the engine profile.
void vrx_profile_reset_for_tests();
