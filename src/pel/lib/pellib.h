// The library functions the engine itself calls before any script runs:
// adding compiled libraries to the engine's object set, asking whether a
// module or function is loaded, and raising the open-file limit. Their
// script-facing wrappers belong to the C-call modules.
#pragma once

// Adds every module of the library to the engine's object set (the path
// made absolute first). 1, or 0 with the library layer's messages.
int Pellib_add_qvlib(const char* path);
int Pellib_add_slib(const char* path);
// 1 when the engine's object set holds the module.
int Pellib_have_module(const char* module);
// 1 when the module is loaded and its function symbols hold the function;
// with the verbose switch on, the lookup's failures are printed.
int Pellib_have_function(const char* module, const char* function);
void Pellib_set_verbose(int on);
// Raises the soft open-file limit to at least n where the hard limit
// allows; always 1.
int Unix_set_fd_limit(int n);
