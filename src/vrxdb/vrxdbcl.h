// clr_binvals: clears every binary attribute value of a database.
#pragma once

// 1 success, 0 failure after a message.
int vrxdbcl_clr_binvals(const char* path);
