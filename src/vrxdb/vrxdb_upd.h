// update_statistics: has the server refresh the optimizer statistics of
// the object tables.
#pragma once

// low non-null runs the single general statement. 1 success, 0 failure.
int vrxdb_upd_statistics(const char* path, const char* low);
