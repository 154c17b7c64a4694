// The store workload of the create benchmarks, shared so they cannot
// drift: a scratch database server, databases of the catalogues' schema
// and indexes, and one version written through the store layer (distinct
// name, one release). The object-model benchmark adds the status and the
// one attribute row its own path writes.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbat.h"
#include "db/dbutil/db_table.h"
#include "db/dbutil/indexm.h"
#include "stvclient/stv.h"

namespace create_workload {

// A private scratch directory holding the server `server` with its dbspace;
// the client is registered. Aborts when any of it fails.
inline std::string make_server(const char* tag, const char* server) {
    std::string tmpl = std::string("/tmp/") + tag + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    stv::put_env("STOLVARDIR=" + tmpl);
    stv::put_env(std::string("STOLVARSERVER=") + server);
    stv::server::create(server);
    stv::server::create_dbspace(server, "vrx");
    stv::register_runtime();
    return tmpl;
}

// A new database of the catalogues' tables and indexes, left current.
inline void make_database(const std::string& name) {
    if (!stv::execute_immediate("create database " + name + " in vrx with log")) std::abort();
    for (const int* t = dbtbl_identify_all(); *t; ++t) dbtbl_create_std(*t);
    indexm_create_all_indexes();
}

// One version through the store (an open transaction is required).
inline CVID store_create(const std::string& name, CVID type, CVID model, const char* release) {
    return dbcv_create("subsys", "file", name, "1", "owner", "225", 1000, 0, 0, 0, type, model,
                       release);
}

}  // namespace create_workload
