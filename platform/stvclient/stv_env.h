// The client library's private environment: NAME=value pairs that callers
// put for the library (server, credentials). Kept apart from the process
// environment so that no secret reaches a child, a log or a file; values are
// wiped when replaced, on reset and at exit.
#pragma once

#include <string>
#include <string_view>

namespace stv::env {

bool put(std::string_view name_eq_value);
// The library's value, else the process's (getenv); "" when neither is set.
std::string get(std::string_view name);
void wipe_all() noexcept;

}  // namespace stv::env
