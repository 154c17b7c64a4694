// Server creation: server names (the local server is named after the
// computer), the creation settings from a file or the console, the chunk
// files, the configuration file, the host table, the dbspaces and logical
// logs, and the DBSA group checks. Results are 1 or 0 after messages.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the normal form of `name` into buf: 1, or 0 for a null name or a
// buffer smaller than the name's length plus one.
int SrvCreate_ServerNameNorm(const char* name, char* buf, std::size_t size);
// 1 when `name` is a valid server name (1 to 18 characters, a lower-case
// letter, then lower-case letters, digits or '_').
int SrvCreate_ServerNameValid(const char* name);
// The normal form of this computer's name, computed once; NULL on failure.
const char* SrvCreate_DefaultServerName();

// --- settings ---------------------------------------------------------------------
inline constexpr std::size_t SRVCREATE_PATH_SIZE = 256;
inline constexpr int32_t SRVCREATE_MIN_USERS = 40;
inline constexpr int32_t SRVCREATE_MAX_USERS = 32767;
inline constexpr int32_t SRVCREATE_MIN_ROOT = 60;
inline constexpr int32_t SRVCREATE_MIN_TEMP = 40;
inline constexpr int32_t SRVCREATE_MIN_VRX = 80;
inline constexpr int32_t SRVCREATE_MAX_CHUNK = 4194303;

// Chunk kinds.
inline constexpr int SRVCREATE_ROOT = 0;
inline constexpr int SRVCREATE_LOG = 1;
inline constexpr int SRVCREATE_VRX = 2;
inline constexpr int SRVCREATE_TEMP = 3;

struct SrvCreate_Settings {
    int32_t max_users;
    char root_path[SRVCREATE_PATH_SIZE];
    int32_t root_size;  // megabytes, as every chunk size
    char temp_path[SRVCREATE_PATH_SIZE];
    int32_t temp_size;
    char log_path[SRVCREATE_PATH_SIZE];
    int32_t log_size;
    char vrx_path[SRVCREATE_PATH_SIZE];
    int32_t vrx_size;
    char config_path[SRVCREATE_PATH_SIZE];
    int32_t log_file_size;  // kilobytes
    int32_t log_count;
};

int SrvCreate_ReadSettingsFile(const char* path, SrvCreate_Settings* settings, int ask);
int SrvCreate_ValidateSettings(SrvCreate_Settings* settings, int ask);
// End of input gives up with 0.
int SrvCreate_AskSettings(SrvCreate_Settings* settings, int ask);
// path: SRVCREATE_PATH_SIZE bytes, rewritten in place.
int SrvCreate_ChunkPath(char* path, int kind, int ask);
int SrvCreate_CheckChunkDrive(const char* path);
int SrvCreate_AskYesNo(int default_answer);
void SrvCreate_PrintSettings(const SrvCreate_Settings* settings);
int SrvCreate_FileIsFree(const char* path);
// The logical logs and the log chunk's minimum (megabytes) for the users.
void SrvCreate_LogLimits(SrvCreate_Settings* settings, int32_t* min_log_mb);

// --- creation ---------------------------------------------------------------------
int SrvCreate_Server(SrvCreate_Settings* settings, int ask);
int SrvCreate_Files(const SrvCreate_Settings* settings, int cleanup);
int SrvCreate_InitServer(const char* stvdir, int32_t max_users);
int SrvCreate_WaitSysmaster(const char* stvdir);
int SrvCreate_WaitSysutils(const char* stvdir);
int SrvCreate_WaitSysuser(const char* stvdir);
int SrvCreate_WaitSysadmin(const char* stvdir);
int SrvCreate_ModeBC1(const char* stvdir);
int SrvCreate_WriteConfig(const SrvCreate_Settings* settings, const char* stvdir);
int Sqlhosts_Update();
int Sqlhosts_WriteKey(const char* machine, const char* key, const char* host);
void SrvDelete_SqlhostsKey();
int SrvCreate_DbSpace(const char* name, const char* chunk_path, int32_t size_mb, const char* stvdir,
                      const char* config_path);
int SrvCreate_LogicalLogs(const SrvCreate_Settings* settings, const char* stvdir);

// --- the DBSA group -----------------------------------------------------------------
int SrvCreate_CheckDbsaMember();
int SrvCreate_CheckServerUser();
// The same check for a named server user (the product's is "stolvar").
int SrvCreate_CheckNamedServerUser(const char* user);

// Test seams: the processor count (0: the system's), and the last chunk folder.
void srvcreat_set_processors_for_tests(int count);
const char* srvcreat_last_chunk_dir();
void srvcreat_reset_for_tests();
