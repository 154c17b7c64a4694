// The owner and modify-time repair (-a): one statement for the owners, then
// one short transaction per component version whose attributes are newer.
#include "tools/upgrades/update_attributes.h"

#include <cstdio>

#include "db/dbutil/dbutil.h"
#include "foundation/os/msg.h"
#include "stvclient/stv.h"
#include "stvclient/stv_codes.h"
#include "tools/upgrades/update_conv.h"

namespace {
using stv::In;

// Brings compver rows into line with their attributes in two phases: owners by one statement in
// its own transaction, then modify times through a cursor with one transaction per row. The SQL
// error paths leave through this helper, which reports the label, cancels the given level and
// returns 0 for the caller to pass on. Level 0 means there is no level to cancel, as when the
// start itself failed.
int failed(const char* label, int level) {
    update_sql_failed(label);
    if (level != 0) dbu_cancel(level);
    return 0;
}
}  // namespace

int update_attributes() {
    Msg_Print(MSG_PLAIN, "Update owner attribute for objects\n");
    std::fflush(stdout);
    int level = dbu_start();
    if (level == 0) return failed("begin work", 0);
    // Without the outer filter, versions that have no usable resolver would get a null owner.
    // NoRow only says that no version matched, so it passes as success and the work goes on to the
    // commit.
    if (!stv::execute_immediate(
            "update compver set owner = ( select strval from attrib where attrib . is_attr_of = "
            "compver . id and attrib . name = 'resolver' ) where compver . id in ( select "
            "is_attr_of from attrib where attrib . name = 'resolver' and attrib . strval is not "
            "null and attrib . strval != '' and attrib . strval != '<Uninitialized>' )") &&
        stv::status().sqlcode != stv::code::NoRow)
        return failed("update compver", level);
    if (!dbu_commit(level)) return failed("commit work", 0);

    Msg_Print(MSG_PLAIN, "Update modify time for objects\n");
    std::fflush(stdout);
    if (!stv::declare_static("cv_cursor",
                             "select id from compver where exists ( select * from attrib where "
                             "attrib . is_attr_of = compver . id and attrib . modify_time > "
                             "compver . modify_time ) for update of modify_time"))
        return failed("declare cv_cursor", 0);
    if (!stv::open("cv_cursor")) return failed("open cv_cursor", 0);
    stv::Row row, max;
    int count = 0;
    for (;;) {
        if (!stv::fetch("cv_cursor", row)) {
            if (stv::status().sqlcode == stv::code::NoRow) break;
            return failed("fetch cv_cursor", 0);
        }
        const int32_t id = row.integer(0);
        level = dbu_start();
        if (level == 0) return failed("begin work", 0);
        const In by_id[] = {In::integer(id)};
        // The cursor chose this version because it has a newer attribute, so the maximum has rows
        // to work on. With modify_time 100 and attributes at 90, 120 and 150 it becomes 150; no
        // attribute is newer then, and a later run passes the version over.
        if (!stv::select_one("select max ( modify_time ) from attrib where attrib . is_attr_of = ?",
                             by_id, max))
            return failed("select max", level);
        const In set[] = {In::integer(max.integer(0)), In::integer(id)};
        if (!stv::execute_static("update compver set modify_time = ? where id = ?", set))
            return failed("update compver", level);
        // Versions committed so far keep their new time when a later one fails, so a repeated run
        // takes up only those still behind.
        if (!dbu_commit(level)) return failed("commit work", 0);
        ++count;
    }
    if (!stv::close("cv_cursor")) return failed("close cv_cursor", 0);
    Msg_Print(MSG_PLAIN, "Updated a total of %i objects\n", count);
    std::fflush(stdout);
    return 1;
}
