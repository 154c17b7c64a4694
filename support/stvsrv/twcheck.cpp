// twcheck -cd db:table: whether the table exists in that database of the
// server (exit 0) or not (exit 1). "systables" itself always counts.
#include <cstdio>
#include <cstring>
#include <string>

#include "stvclient/stv.h"
#include "stvsrv/stvsrv.h"

namespace stvsrv {

int twcheck_main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[0], "-cd") != 0) {
        std::fputs("usage: twcheck -cd <database>:<table>\n", stderr);
        return 2;
    }
    std::string arg = argv[1];
    std::size_t colon = arg.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == arg.size()) {
        std::fputs("twcheck: expected <database>:<table>\n", stderr);
        return 2;
    }
    std::string db = arg.substr(0, colon), table = arg.substr(colon + 1);
    std::string server = current_server();
    if (!stv::register_runtime() || !stv::connect(db + "@" + server, stv::Open::Shared)) {
        std::printf("Database %s is not available.\n", db.c_str());
        return 1;
    }
    bool found = table == "systables";
    if (!found) {
        stv::Row row;
        const stv::In in[] = {stv::In::varchar(table)};
        found = stv::select_one("select count(*) from systables where tabname = ?", in, row) &&
                row.integer(0) > 0;
    }
    stv::disconnect();
    if (!found) std::printf("Table %s:%s does not exist.\n", db.c_str(), table.c_str());
    return found ? 0 : 1;
}

}  // namespace stvsrv
