// The administration command's loaders of the NT support library's
// functions: each is looked up by name once and kept.
#pragma once

// 1 when the process runs under the system account (root); 0 otherwise or
// when the function cannot be found ("Cannot locate function ...").
int OS_IsSystemAccount();

void os_nt_reset_for_tests();
