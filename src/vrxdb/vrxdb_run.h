// The work of update, upgrade, sa_mdlinst and auth after their parse steps:
// each runs one program of the installation from an argument vector, with
// vrxdb's own standard streams, and judges its wait status.
#pragma once

// update: <dbutil>/vrxdb_update on the database path. 1 on wait status 0.
int vrxdb_run_update(const char* path);
// upgrade: the script runner with the four upgrade libraries and the
// argument text as one element. The runner's exit code (255 for a runner
// killed by a signal), or 1 when it could not run.
int vrxdb_run_upgrade(const char* arguments);
// sa_mdlinst: the runner with the model-install libraries; no server
// environment. 1 on wait status 0.
int vrxdb_run_sa_mdlinst(const char* arguments);
// auth: <dbutil>/vrxdb_names_stv with "-s", "-d" or "-e". 1 on wait status 0.
int vrxdb_run_auth(const char* switch_text);
