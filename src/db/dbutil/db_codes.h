// The server's codes that the database layer branches on but the client
// (stvclient/stv_codes.h, which names the rest) never gives by itself: the
// user limit, the large-value answer the attribute store retries on, and
// the lost-connection family. Named once here for src/db.
#pragma once

#include <cstdint>

#include "stvclient/stv_codes.h"

namespace db_code {

constexpr int32_t IsamTooManyUsers = -129;
// A large value still held by another session: the attribute store's reads
// are tried again (SQL -604 with ISAM -164).
constexpr int32_t LargeValueBusy = -604;
constexpr int32_t IsamLargeValueBusy = -164;
// SQL codes of a connection that is gone.
constexpr int32_t LostConnection[] = {-408, -349, -457, stv::code::LostConnection, -912};

}  // namespace db_code
