// Registry calls over the file-backed store (see registry.h). The debug
// texts are the system's own; a corrupt store adds the file and line at
// fault, so the debug output says what to mend.
#include "foundation/os/registry.h"

#include <utility>

#include "foundation/os/msg.h"
#include "foundation/os/winsvc.h"

namespace {

// Stands in for null in the debug texts, since %s must not be given a null pointer.
const char* show(const char* s) { return s ? s : ""; }

// Adds the store's own detail for a corrupt store only. It is called straight after the failing
// operation, while the last detail still belongs to it.
void corrupt_detail(int rc) {
    if (rc == REGSTORE_CORRUPT) Msg_Print(MSG_DEBUG, "%s\n", regstore_last_detail());
}

// An open connection to a machine's hive, closed on scope exit.
class Hive {
  public:
    Hive() = default;
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;
    // Closes only a key that was set. Copying is barred so that one handle is not closed twice.
    ~Hive() {
        if (key_) regstore_close_key(key_);
    }
    // Call it once per object: the handle is written straight into key_, and an earlier one would
    // not be closed.
    bool connect(const char* machine, HKEY root) {
        int rc = regstore_connect(machine, root, &key_);
        if (rc != REGSTORE_OK) {
            Msg_Print(MSG_DEBUG, "RegConnectRegistry failed, machine name:%s, error:%d",
                      show(machine), rc);
            return false;
        }
        return true;
    }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

// Owns an opened key as Hive owns a connection, but is filled from outside through out().
class Key {
  public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (key_) regstore_close_key(key_);
    }
    // Gives direct access to the handle for the store to fill or for Registry_OpenKey to take.
    // Nothing is closed first, so the object should be empty when it is filled.
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

// The hive connection closes on return while the opened key lives on in out, so callers rely on
// the key staying usable without its hive.
int open_key(const char* machine, HKEY root, const char* key, uint32_t access, Key* out) {
    Hive hive;
    // Whatever code the connection failed with, callers get REGSTORE_NO_MACHINE; the real code
    // appears only in the debug text.
    if (!hive.connect(machine, root)) return REGSTORE_NO_MACHINE;
    int rc = regstore_open_key(hive.get(), key, access, out->out());
    if (rc != REGSTORE_OK) {
        Msg_Print(MSG_DEBUG, "RegOpenKeyEx failed, Key:%s, error:%d", show(key), rc);
        corrupt_detail(rc);
    }
    return rc;
}

}  // namespace

int Registry_Read(const char* machine, HKEY root, const char* key, const char* value, void* buffer,
                  uint32_t size) {
    Key k;
    if (open_key(machine, root, key, KEY_READ, &k) != REGSTORE_OK) return 0;
    // Passes the buffer's capacity in. Whatever the store writes back stays in this local, so the
    // caller learns neither the value's length nor its type.
    uint32_t got = size;
    int rc = regstore_query_value(k.get(), value, nullptr, buffer, &got);
    if (rc != REGSTORE_OK) {
        Msg_Print(MSG_DEBUG, "RegQueryValueEx failed, Key:%s Value:%s, error:%d", show(key),
                  show(value), rc);
        corrupt_detail(rc);
        return 0;
    }
    return 1;
}

// The security argument is ignored. The key's handle is closed before returning, so a caller that
// wants to work on the key must open it again.
int Registry_CreateEx(const char* machine, HKEY root, const char* key, uint32_t access,
                      const void* /*security*/, uint32_t* disposition) {
    Hive hive;
    if (!hive.connect(machine, root)) return 0;
    // Declared after hive and therefore destroyed before it: the key closes first, then the
    // connection.
    Key k;
    int rc = regstore_create_key(hive.get(), key, access, k.out(), disposition);
    if (rc != REGSTORE_OK) {
        Msg_Print(MSG_DEBUG, "RegCreateKeyEx failed, SubKey:%s, error:%d", show(key), rc);
        corrupt_detail(rc);
        return 0;
    }
    return 1;
}

int Registry_Create(const char* machine, HKEY root, const char* key, uint32_t access,
                    uint32_t* disposition) {
    return Registry_CreateEx(machine, root, key, access, nullptr, disposition);
}

int Registry_Delete(const char* machine, HKEY root, const char* key) {
    Hive hive;
    if (!hive.connect(machine, root)) return 0;
    // The key is deleted by name through the hive connection and is not opened first.
    int rc = regstore_delete_key(hive.get(), key);
    if (rc != REGSTORE_OK) {
        Msg_Print(MSG_DEBUG, "RegDeleteKey failed, SubKey:%s, error:%d", show(key), rc);
        corrupt_detail(rc);
        return 0;
    }
    return 1;
}

// Gives 0 for every failure alike, be it a missing key, an unreachable machine or a corrupt store.
// The probe also writes the usual debug text when it fails.
int Registry_KeyExists(const char* machine, HKEY root, const char* key, uint32_t access) {
    Key k;
    return open_key(machine, root, key, access, &k) == REGSTORE_OK ? 1 : 0;
}

int Registry_ValueExists(const char* machine, HKEY root, const char* key, uint32_t access,
                         const char* value) {
    Key k;
    // The query right is added to the caller's access, because the lookup below needs it whatever
    // was asked for.
    if (open_key(machine, root, key, access | KEY_QUERY_VALUE, &k) != REGSTORE_OK) return 0;
    // No buffer or size is passed, as only the result code matters. Unlike Registry_Read, a failed
    // lookup is not reported.
    return regstore_query_value(k.get(), value, nullptr, nullptr, nullptr) == REGSTORE_OK ? 1 : 0;
}

// Returns the store's result code, not the 1 or 0 of its neighbours, so compare it with
// REGSTORE_OK.
int Registry_OpenKey(const char* machine, HKEY root, const char* key, uint32_t access, HKEY* out) {
    if (out == nullptr) return REGSTORE_BAD_ARG;
    *out = nullptr;
    Key k;
    int rc = open_key(machine, root, key, access, &k);
    // The swap hands the handle to the caller and leaves null in k, whose destructor then closes
    // nothing. The caller must close the key.
    if (rc == REGSTORE_OK) std::swap(*out, *k.out());
    return rc;
}

namespace {

// Opens the key for a protection call and runs `call` on it; `label` names
// the call in its two failure texts.
template <typename F>
int protect(const char* label, const char* machine, HKEY root, const char* key, uint32_t access,
            F&& call) {
    // Does the work of open_key itself so that the failure text carries the label. The connection
    // also stays open while call runs.
    Hive hive;
    if (!hive.connect(machine, root)) return 0;
    Key k;
    int rc = regstore_open_key(hive.get(), key, access, k.out());
    if (rc != REGSTORE_OK) {
        Msg_Print(MSG_DEBUG, "%s failed, Key:%s, error:%d", label, show(key), rc);
        corrupt_detail(rc);
        return 0;
    }
    // A zero result from call means failure. This text has no error number, which tells it apart
    // from the one for a failed open.
    if (!call(k.get())) {
        Msg_Print(MSG_DEBUG, "%s failed, Key:%s", label, show(key));
        return 0;
    }
    return 1;
}

}  // namespace

// Changing the access list takes WRITE_DAC, and READ_CONTROL allows the present descriptor to be
// read.
int Registry_MakeSecure(const char* machine, HKEY root, const char* key, int flag) {
    return protect("Registry_MakeSecure", machine, root, key, WRITE_DAC | READ_CONTROL,
                   [&](HKEY k) { return Sc_MakeObjSecure(k, 2, flag, 0); });
}

// Asks for WRITE_OWNER where the access calls ask for WRITE_DAC, since changing an owner is a
// separate right.
int Registry_SetOwner(const char* machine, HKEY root, const char* key, const char* domain,
                      const char* user) {
    return protect("Registry_SetOwner", machine, root, key, WRITE_OWNER | READ_CONTROL,
                   [&](HKEY k) { return Sc_SetObjOwner(k, 2, domain, user); });
}

int Registry_AddAccess(const char* machine, HKEY root, const char* key, const char* domain,
                       const char* account, int mode) {
    // Capturing by reference is sound because protect runs the lambda before it returns and does
    // not keep it.
    return protect("Registry_AddAccess", machine, root, key, WRITE_DAC | READ_CONTROL,
                   [&](HKEY k) { return Sc_AddAccess(k, 2, domain, account, mode, 1); });
}

int Registry_Write(const char* machine, HKEY root, const char* key, const char* value,
                   uint32_t type, const void* data, uint32_t size) {
    Key k;
    // Opens the key with the right to set values only and does not go through the create call, so
    // make the key with Registry_Create first.
    if (open_key(machine, root, key, KEY_SET_VALUE, &k) != REGSTORE_OK) return 0;
    int rc = regstore_set_value(k.get(), value, type, data, size);
    if (rc != REGSTORE_OK) {
        Msg_Print(MSG_DEBUG, "RegSsetValueEx failed, Key:%s Value:%s, error:%d", show(key),
                  show(value), rc);
        corrupt_detail(rc);
        return 0;
    }
    return 1;
}
