// Shutdown: protects the database and has the sessions that use it shut
// down by the script runner; the database stays protected.
#pragma once

// 1 when the runner ended with status 0, else 0 after a message.
int vrxdbsh_shutdown(const char* path);

// The first checks the single-database subcommands share: 1 when the
// caller is the administrator, else 0 after `refusal` (or the check's own
// reason); 1 when the path is ASCII, else 0 after the message.
int vrxdbsh_admin_check(const char* refusal);
int vrxdbsh_ascii_path(const char* path);
