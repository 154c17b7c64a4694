// The server side of delete and drop: dropping a server database by its
// connection name, and by the connection name a directory's stolvardb holds.
#pragma once

// Drops "db@server". With ignore_interrupt the interrupt flag does not
// cancel it (a clean-up must finish). 1 or 0 after a message.
int Stvdbdl_drop(const char* connection_name, int ignore_interrupt = 0);
int Stvdbdl_delete(const char* path, int ignore_interrupt = 0);
