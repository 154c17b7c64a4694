// The checker's run state, shared by its two source files only.
#pragma once

#include <string>
#include <vector>

#include "stvclient/stv.h"
#include "stvclient/stv_codes.h"
#include "tools/dbchk/dbchk.h"

namespace dbchk {

// One binding of an assembly.
struct Binding {
    int bound_bs;
    int parent;
    int child;
};

struct State {
    int errors = 0;
    DbchkFailure failure = DBCHK_NO_FAILURE;
    std::vector<int> attrib_ids, cv_ids, bs_ids;
    std::vector<DbchkBsite> bsites;
    std::vector<int> assemblies;
    std::string text;  // the last full name or info
    bool cvname_declared = false, bsinfo_declared = false;
};
extern State g;

// Thrown after a failure has been printed and recorded; caught by guard.
struct Abort {};

[[noreturn]] void sql_failed(const char* label);
[[noreturn]] void fetch_failed();
[[noreturn]] void no_memory();
// The report texts of dbchk_cv_name and dbchk_bsite_info; a failure unwinds.
std::string cv_name(int id);
std::string bs_info(int id);
void dot();
// A row of the cursor; false at the end (a failing fetch unwinds).
bool fetch_row(const char* cursor, stv::Row& row);
void open_static(const char* cursor, const char* sql, stv::Ins in);
// Runs a check unless an earlier one failed: 1, or 0 after a failure.
int guard(void (*body)());
void push_binding(std::vector<Binding>& v, const Binding& b);

}  // namespace dbchk
