// Refresh: leaves restart_sessions in the db folder as a request to the
// database's running sessions.
#pragma once

// 1 when the file was created or renewed, else 0 after a message.
int vrxdbref_refresh(const char* path);
