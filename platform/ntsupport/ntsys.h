// This computer's names as the Windows-facing code sees them: the computer
// name (the host name up to its first '.', at most 15 characters, as
// GetComputerName gave it) and the full host name. Used by the registry
// store (which machine is local), the account checks and the product
// installation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The computer name into buf: 1, or 0 with errno (34 when it does not fit).
int ntsys_GetComputerName(char* buf, std::size_t size);

// The full host name (gethostname) into buf: 1, or 0 with errno.
int ntsys_GetHostName(char* buf, std::size_t size);

// The same as strings; empty when the name cannot be had.
std::string ntsys_computer_name();
std::string ntsys_host_name();

// Whether `name` is this computer's computer name or its host name, short or
// full, ignoring ASCII case.
bool ntsys_names_this_computer(std::string_view name);

// ASCII-only case-blind equality (bytes >= 0x80 compare exactly).
bool ntsys_equal_nocase(std::string_view a, std::string_view b);
