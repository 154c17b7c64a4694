// Large-value copies for the tools: the dump writer and the acceleration-key
// builder read texts and binaries through one reused buffer each, so a table
// of large values costs one allocation per new size class.
#define VRX_MODULE_PATH "src/dbi/dbi_util"
#include "tools/common/dbi_util.h"

#include <cstring>

#include "foundation/base/vrx_assert.h"
#include "foundation/os/msg.h"

char* dbi_blob_to_buf(const stv::Row* blobp, int col, char* buffer, MTXID mtxid,
                      std::size_t* length) {
    VRX_ASSERT(mtxid != MTXID_BAD && blobp);
    const bool has = !blobp->is_null(col);
    const std::string_view data = has ? blobp->bytes(col) : std::string_view();
    const std::size_t size = (data.size() + 1) / 1024 * 1024 + 1024;
    void* p = buffer != nullptr ? mtx_realloc(mtxid, buffer, size) : mtx_alloc(mtxid, size);
    if (p == nullptr) {
        Msg_Print(MSG_ERROR, "Cannot allocate more memory!\n");
        return nullptr;
    }
    char* out = static_cast<char*>(p);
    if (!data.empty()) std::memcpy(out, data.data(), data.size());
    out[data.size()] = '\0';
    if (length != nullptr) *length = data.size();
    return out;
}
