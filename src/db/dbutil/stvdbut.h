// Database names and the server connection set-up: connection names
// ("db@server") built from a database directory or read from its
// db/stolvardb file, the default server and a server's host from the
// registry, the server's entry in the client host table, and the client
// settings with the administrator's credentials (dbu_set_client_env). Also
// the small administration helpers on the same names: the lock notice to a
// database's users, locking, loading a dump and the server-host check.
//
// Results are non-zero (or the buffer) on success and 0 (or null) on
// failure after a printed message. Names from outside are checked before
// they reach a client path or a registry key: a database or server part
// that is empty, "." or "..", or holds '/', '\' or a control byte is
// refused. Outside programs run from argument vectors, never a shell.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

char* Stvdbut_create_database_name(const char* path, const char* server, char* buffer,
                                   std::size_t size);
// The first word of <path>/db/stolvardb; a word that does not fit fails.
int Stvdbut_get_database_name(const char* path, char* buffer, std::size_t size);
// The part after the first "@"; 0 when there is none.
int Stvdbut_get_server_name(const char* path, char* buffer, std::size_t size);
int Stvdbut_init_db_connection(const char* path);
int stvdbut_init_db_server(const char* connection_name);
int Stvdbut_setup_connection(const char* server);
char* Stvdbut_dflt_server(char* server, std::size_t server_size, char* host,
                          std::size_t host_size);
int Stvdbut_server_host(const char* server, char* buffer, std::size_t size);
int Stvdbut_update_sqlhosts(const char* server, const char* host);
int Stvdbut_check_server_host(const char* path, const char* server);
void Stvdbut_send_lock_message(const char* path, const char* command);
int Stvdbut_lock_db(const char* connection_name);
int Stvdbut_unlock_db(int level);
int Stvdbut_load(const char* path, const char* server, const char* dump_file, int compressed);
const char* Stvdbut_dbms_name();
// The other database kind's password reset: always fails here.
int Stvdbut_reset_password(const char* path);

// For the utility layer: the name check, and the set-up with its messages
// kept back when quiet.
int stvdbut_valid_connection_name(const char* connection_name);
int stvdbut_init_db_server_quiet(const char* connection_name, int quiet);
// A database or server part as a client path or registry key may take it.
bool stvdbut_valid_name_part(const std::string& part);

namespace stvdbut {
// Test hooks: the computer's name (before normalising) and host name, the
// resolver of a host name to its first IPv4 address in dotted form, and
// counters of the registry calls this module makes.
struct Hooks {
    std::function<bool(std::string& name)> computer_name;
    std::function<bool(std::string& name)> host_name;
    std::function<bool(const std::string& host, std::string& dotted)> resolve;
};
void set_hooks(const Hooks& hooks);  // empty members keep the real ones
struct RegistryCounts {
    int reads = 0;
    int writes = 0;
    int flushes = 0;
};
const RegistryCounts& registry_counts();
void reset_for_tests();
}  // namespace stvdbut
