// What the component-version and attribute stores share beside the
// object-store core: the prepare-once helper.
#define VRX_MODULE_PATH "src/dbi/db_compver"
#include "db/dbi/db_compver_priv.h"

bool db_prepare_once(DbStmt& s, const char* function) {
    if (s.prepared) return true;
    if (!stv::prepare(s.name, s.sql)) {
        dbad_sqlerr(function);
        return false;
    }
    s.prepared = true;
    return true;
}
