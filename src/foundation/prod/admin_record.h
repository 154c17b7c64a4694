// The product administrator's record (domain, user name, password) as the
// server connection set-up and the object store read it. Where the record
// comes from is a source registered process-wide: the router-backed reader
// of the administrator post in the product, a fixed record in tests. The
// default source has no record and fails with errno 2.
//
// The password is a secret: a record wipes it when it goes, and no caller
// may log, trace or store it.
#pragma once

#include <string>

struct AdminRecord {
    std::string domain;  // may be empty
    std::string user;
    std::string password;

    AdminRecord() = default;
    AdminRecord(const AdminRecord&) = delete;
    AdminRecord& operator=(const AdminRecord&) = delete;
    ~AdminRecord() { wipe(); }
    // Clears all three fields, overwriting the password's storage first.
    void wipe();
};

class AdminRecordSource {
  public:
    virtual ~AdminRecordSource() = default;
    // 1 and the record filled, or 0 with errno set (2: no record).
    virtual int read(AdminRecord& out) = 0;
};

// Installs the process-wide source (not owned; it must outlive its use);
// null restores the default source.
void admin_record_set_source(AdminRecordSource* source);
AdminRecordSource* admin_record_source();
// Reads through the current source: 1, or 0 with errno (the record wiped).
int admin_record_read(AdminRecord& out);
