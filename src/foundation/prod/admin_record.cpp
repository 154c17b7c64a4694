// The administrator record's source registration. Until the product installs
// its own reader, the default source answers that there is no record.
#include "foundation/prod/admin_record.h"

#include <cerrno>
#include <cstring>

namespace {

class NoRecordSource final : public AdminRecordSource {
  public:
    int read(AdminRecord& out) override {
        out.wipe();
        errno = ENOENT;
        return 0;
    }
};

NoRecordSource g_default_source;
AdminRecordSource* g_source = &g_default_source;

void wipe_string(std::string& s) {
    if (s.capacity() != 0) explicit_bzero(s.data(), s.capacity());
    s.clear();
}

}  // namespace

void AdminRecord::wipe() {
    wipe_string(password);
    wipe_string(user);
    wipe_string(domain);
}

void admin_record_set_source(AdminRecordSource* source) {
    g_source = source != nullptr ? source : &g_default_source;
}

AdminRecordSource* admin_record_source() { return g_source; }

int admin_record_read(AdminRecord& out) {
    out.wipe();
    const int ok = g_source->read(out);
    if (!ok) {
        const int err = errno != 0 ? errno : ENOENT;
        out.wipe();
        errno = err;
        return 0;
    }
    return 1;
}
