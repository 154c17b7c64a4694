// Copies fetched large values (texts and binaries) out of a client row into
// one buffer of a memory context that the caller reuses from value to value.
// Shared by the dump writer and the acceleration-key builder.
#pragma once

#include <cstddef>

#include "foundation/mtx/mtx.h"
#include "stvclient/stv.h"

// The value of column `col` of the fetched row (the client's stand-in for a
// large-value locator), NUL-terminated in `buffer` (null: a new block) of
// context `mtx`, sized ((length + 1) / 1024 + 1) * 1024 bytes. A null value
// gives an empty string. Null after "Cannot allocate more memory!\n".
// *length (may be null) receives the value's length (0 for null).
char* dbi_blob_to_buf(const stv::Row* blobp, int col, char* buffer, MTXID mtxid,
                      std::size_t* length = nullptr);
