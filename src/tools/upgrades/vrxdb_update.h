// The schema upgrade run by the loader after a load. Until the upgrade
// itself lands this accepts only a dump of the installation's own schema.
#pragma once

// Load mode on the open database (exclusive, lock mode wait), inside the
// loader's transaction: 1 on success, 0 after an error message.
int update_schema_for_load(const char* database);
