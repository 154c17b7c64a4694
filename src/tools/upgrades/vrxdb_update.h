// The schema upgrade: brings the open database (exclusive, lock mode wait)
// from the release and schema it records to the installation's. Update mode
// works on a database users have worked on; load mode runs in the loader
// after a load into tables of the current layout and converts only data.
//
// The whole upgrade is one transaction of the utility layer: on success the
// new release and schema numbers are committed with the converted data, on
// any failure (or a killed process) the database stays as it was.
#pragma once

// 1 on success, 0 after its messages. `database` serves only the messages.
int update_schema(const char* database, int load_mode);
int update_schema_default(const char* database);
// Load mode, nested in the loader's own transaction.
int update_schema_for_load(const char* database);
// The bind table copied into newbind (which exists): 1 when the counts agree.
int update_copy_bind();
// A schema version text's number: its leading digits when it begins with
// '0', else -1.
int update_schema_number(const char* text);
