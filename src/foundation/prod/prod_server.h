// The database server's version as the product installation reports it
// (kind 2 of prod_GetVersion): found once by running the server's status
// utility with the server's environment from the registry.
#pragma once

// The version, or "" with errno (2 no server, utility or output; 8 output
// without a version). Determined at the first call; a failure is final.
const char* prod_server_version();
void prod_server_reset_for_tests();
