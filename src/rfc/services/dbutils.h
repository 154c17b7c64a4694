// Database directory helpers: the server post of a database (which product
// server serves it), the URL of the product's server and the database path a
// directory's DBINFO file records. Texts are returned in module buffers
// valid until the next call of the same function.
#pragma once

#include <cstddef>

// Database paths are 1 to 1024 characters; others give the failure value
// with errno 22, before any router call.
const char* dbutils_GetServerPost(const char* database_path);
int dbutils_SetServerPost(const char* database_path, const char* value);
int dbutils_RemoveServerPost(const char* database_path);
// 0 and "<protocol>://<host>:<port>" written; above 0 the URL's length when
// the buffer is not larger; -1 on failure.
int dbutils_GetDefaultServer(char* buffer, size_t size);
// The registry's ServerPort when above 0, else the port of the router's
// help URL; -1 when unknown.
int dbutils_GetServerPort();
// DBPATH of <dir>/db/DBINFO, else <dir>/DBINFO, with a trailing "/db"
// removed; null when there is none.
const char* dbutils_ReadDbInfo(const char* directory);
