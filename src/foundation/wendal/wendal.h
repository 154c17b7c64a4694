// The Wendal layer: Unix-style services with the system's own records and
// emulated signals. Include this for all of it.
#pragma once

#include "foundation/wendal/wd_clock.h"
#include "foundation/wendal/wd_file.h"
#include "foundation/wendal/wd_ident.h"
#include "foundation/wendal/wd_signal.h"
#include "foundation/wendal/wd_tmpdir.h"
#include "foundation/wendal/wd_trace.h"
