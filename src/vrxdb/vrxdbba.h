// Backup: the lock notice, share locks held in vrxdb's own connection, the
// database check under those locks, then pack.
#pragma once

// 1 only when the check (unless no_check) and the pack (unless no_pack)
// succeeded and no interrupt came; else 0 after messages.
int vrxdbba_backup(const char* path, const char* target, int level, int no_check, int no_pack);

// The database check backup runs: (path, lock flag) -> 1 or 0. The default
// is vrxdb check's worker; NULL restores it.
using VrxdbbaCheck = int (*)(const char* path, int lock_flag);
void vrxdbba_set_check(VrxdbbaCheck check);
