// The SQL and ISAM codes the client reports, in one table. The server codes
// are the ones callers branch on; the -70xx codes are this client's own, one
// per cause, for what the server's codes do not cover.
#pragma once

#include <cstdint>

namespace stv::code {

#define STV_CODES(X)                                                              \
    X(NoRow, 100, "no (more) rows")                                               \
    X(Duplicate, -239, "unique index or key violated (ISAM -100)")                \
    X(LockDenied, -243,                                                           \
      "lock refused (-107), lock wait ran out (-111), write lock yielded (-143)") \
    X(NoDbspace, -130, "no such dbspace")                                         \
    X(NoDatabase, -329, "no such database")                                       \
    X(InUse, -425, "database in use")                                             \
    X(LostConnection, -459, "database file gone or I/O error while connected")    \
    X(OffLine, -529, "server off-line")                                           \
    X(ServerUnusable, -908, "server directory missing, unreadable or remote")     \
    X(Unsupported, -7001, "statement form not supported")                         \
    X(UnknownObject, -7002, "unknown table, index, column, statement or cursor")  \
    X(TooLong, -7003, "value too long or beyond 32 bits")                         \
    X(BadHostValues, -7004, "host values do not match the statement")             \
    X(NotConnected, -7005, "not connected, or the runtime is not registered")     \
    X(BadName, -7006, "bad database, dbspace or server name")                     \
    X(InWork, -7007, "work already open")                                         \
    X(NoWork, -7008, "no work open")                                              \
    X(CursorState, -7009, "cursor not declared, not open, or of the wrong kind")  \
    X(Constraint, -7010, "constraint violated")                                   \
    X(NotReadOnly, -7011, "not one read-only SELECT")                             \
    X(DiskFull, -7012, "disk full (ISAM -131)")                                   \
    X(Damaged, -7013, "database file damaged")                                    \
    X(Exists, -7014, "database exists")                                           \
    X(ObjectExists, -7015, "table or index exists")                               \
    X(WorkLost, -7016, "work rolled back by the backend")                         \
    X(Other, -7099, "other backend failure (text in the log)")

#define STV_CODE_ENUM(name, value, text) constexpr int32_t name = value;
STV_CODES(STV_CODE_ENUM)
#undef STV_CODE_ENUM

// ISAM (second) codes.
constexpr int32_t IsamDuplicate = -100;
constexpr int32_t IsamLocked = -107;    // refused under "not wait": final
constexpr int32_t IsamNoRecord = -111;  // a lock wait ran out: the statement may be run again
constexpr int32_t IsamDiskFull = -131;
constexpr int32_t IsamDeadlock = -143;

}  // namespace stv::code
