// The database side of update_statistics: the statistics plan in vrxdb's
// own shared connection.
#pragma once

// low non-zero runs the single general statement, else the full plan.
// 1 success, 0 failure after a message.
int Stvdbup_update_statistics(const char* path, int low);
