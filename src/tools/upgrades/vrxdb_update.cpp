// The schema upgrade's load-mode entry. For now it only tells whether the
// database's schema (control row 3) is the installation's; any other schema
// fails with a message, and the loader then rolls its whole load back.
#include "tools/upgrades/vrxdb_update.h"

#include <string>

#include "db/dbutil/dbutil.h"
#include "foundation/os/msg.h"
#include "foundation/prod/prod.h"
#include "tools/dump/dbu_dump.h"

namespace {
int32_t schema_number(const std::string& text) {
    DbuHeader h;
    h.has_schema = true;
    h.schema = text;
    return dbu_dump_schema_number(h);
}
}  // namespace

int update_schema_for_load(const char* /*database*/) {
    const std::string dumped = dbu_get_schema_version();
    const std::string installed = prod_GetVersion(1);
    if (schema_number(dumped) == schema_number(installed)) return 1;
    Msg_Print(MSG_ERROR, "Schema upgrade from %s to %s is not available yet, terminating\n",
              dumped.c_str(), installed.c_str());
    return 0;
}
