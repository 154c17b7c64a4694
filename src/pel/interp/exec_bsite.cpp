// The BSITE instruction: the binding-site rows and their adapters onto the
// binding-site manager; everything else is the component-version runner's.
#define VRX_MODULE_PATH "src/pel/exec"
#include "pel/interp/exec_bsite.h"

#include "objmodel/bsm/bsm.h"
#include "pel/interp/exec_om_rows.h"
#include "pel/interp/exec_priv.h"

namespace {

exec_om_row bsite_rows[] = {
#define BS_ROW EXEC_OM_ROW
#include "pel/interp/exec_bsite.def"
#undef BS_ROW
};

}  // namespace

std::span<exec_om_row> exec_bsite_rows() { return bsite_rows; }

int exec_bsite(XCON* x, const INST* i) { return exec_om_method(x, i, BT_BSITE, exec_bsite_rows()); }
