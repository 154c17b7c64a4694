// The database side of create: the database on the server with the object
// tables, the control rows, the root model, the indexes and the serials.
#pragma once

#include <functional>

// 1 success; 0 failure, after dropping a database this call created.
// keep_stolvardb: db/stolvardb is already written (copy) and stays as it is.
int Stvdbcr_create(const char* server, const char* path, const char* dbspace, int empty,
                   int keep_stolvardb);
// Runs the root model's statements; 1 when all succeed.
int Stvdbcr_bootstrap_model();
// "close database"; 1 or 0 after a message.
int Stvdbcr_close();
// The root model's statements, in order.
int Stvdbcr_model_count();
const char* Stvdbcr_model_statement(int index);

namespace stvdbcr_testing {
// Called at every interrupt test of create with a running count from 0
// (both halves share it), before the flag is read; empty: none.
void set_interrupt_probe(std::function<void(int)> probe);
}  // namespace stvdbcr_testing

// The interrupt test of create's steps: 1 when the run is to be cancelled.
int stvdbcr_interrupted();
