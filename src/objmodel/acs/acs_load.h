// Loading the security rules and the role definitions from the
// administrator object version's attributes. A load builds a new rule set
// and swaps it in only when it succeeds; while it runs, checks act as with
// no rules, so the load's own reads pass.
#pragma once

#include <cstdint>

typedef int32_t CVID;

// 1, or 0 with the previous rules kept (7106 for objects 0 and -1; a read
// error of a rule table). Syntax errors never fail the load.
int Acs_init_secur(CVID admin);
