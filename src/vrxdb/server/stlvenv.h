// The database server's environment and state: the server's settings from
// the registry into the process environment (inherited by every child that
// is started afterwards), and the server's state as its status utility
// reports it.
#pragma once

#include <cstdint>

inline constexpr int32_t SRV_STATE_ON_LINE = 0;
inline constexpr int32_t SRV_STATE_QUIESCENT = 1;
inline constexpr int32_t SRV_STATE_OFF_LINE = 2;
inline constexpr int32_t SRV_STATE_RECOVERY = 3;

// STOLVARDIR, STOLVARSERVER, TWCONFIG, STOLVARSQLHOSTS and REGMACHINE from
// the server's environment key: 1 when all five were set, else 0 (the
// variables set before the failing one stay set).
int StlvEnv_SetEnv();

// Runs <stvdir>/bin/twstat with "-" and reads the state from its output:
// 1 with *state set, or 0 (nothing stored) after 20 runs without a known
// state or when the utility cannot run.
int SrvState_Get(int32_t* state, const char* stvdir);
