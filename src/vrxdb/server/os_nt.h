// The administration command's loaders of the NT support library's
// functions: each is looked up by name once and kept.
#pragma once

// 1 when the process runs under the system account (root); 0 otherwise or
// when the function cannot be found ("Cannot locate function ...").
int OS_IsSystemAccount();

// Nonzero on a backup domain controller: never here.
int OS_IsBackupDomainController();
// Nonzero with the controller's name in buffer (size 18) for a domain that
// this computer answers for: none, "." or this computer's name. 0 for any
// other domain (there are no domains here).
int OS_GetDCName(const char* domain, char* buffer, int size);

void os_nt_reset_for_tests();
