// The built-in methods of binding sites (BSITE, opcode 42): the rows of
// exec_bsite.def run through the runner of the component-version methods
// (exec_cv.h), which gives the receiver, argument and result rules.
#pragma once

#include <span>

#include "pel/interp/exec_cv.h"

std::span<exec_om_row> exec_bsite_rows();
