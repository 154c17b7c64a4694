// The process-wide run-time profile switch (see profile.h).
#include "foundation/base/profile.h"

namespace {

struct ProfileState {
    VrxProfile profile = VRX_PROFILE_ENGINE;
    void reset_for_tests() { *this = ProfileState{}; }
};

ProfileState S;

}  // namespace

void vrx_set_profile(VrxProfile profile) { S.profile = profile; }

VrxProfile vrx_profile() { return S.profile; }

void vrx_profile_reset_for_tests() { S.reset_for_tests(); }
