// The database server's environment and state: the server's settings from
// the registry into the process environment (inherited by every child that
// is started afterwards), and the server's state as its status utility
// reports it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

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

// --- running the server's utilities -------------------------------------------
// Runs <stvdir>/bin/<utility> with the arguments (an argument vector, so a
// blank in the folder stays in the program's name). Gives the collected
// output and error, valid until the next call, or NULL when it cannot run;
// *exit_code gets the exit status (0-255) and cmd the quoted rendering that
// messages show.
const char* StlvEnv_RunUtility(const char* stvdir, const char* utility,
                               std::initializer_list<const char*> args, int* exit_code,
                               std::string* cmd);

// The configuration file $STOLVARDIR/etc/$TWCONFIG into out: 1, or 0 after
// a message when either is unset or TWCONFIG is not a plain file name.
int StlvEnv_ConfigPath(std::string* out);
// 1 when TWCONFIG (the environment's) is a plain file name; else 0 with
// the message.
int StlvEnv_CheckTwconfig(const char* twconfig);

// --- pauses ---------------------------------------------------------------------
// Every pause of the server library: the Wendal clock's wait, or with the
// service wait on, a wait only while the server's service is start pending
// (at most the pause's length); each pause asked for is recorded.
void StlvEnv_Pause(int ms);
void StlvEnv_SetServiceWait(int on);
// The pauses asked for since the last reset, in milliseconds.
const std::vector<int>& StlvEnv_Pauses();
void stlvenv_reset_for_tests();

// --- server modes -----------------------------------------------------------------
// Bring the local server on-line, quiescent or off-line: 1 when it is.
int SrvMode_GoUp(const char* config_path);
int SrvMode_Quiescent(const char* config_path);
int SrvMode_OffLine();
