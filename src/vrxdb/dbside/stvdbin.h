// The server side of a database directory's facts: whether the database is
// in use, its size in pages from the server catalogue, and the control and
// serial updates that info set makes.
#pragma once

// 1 active, 2 not in use, 3 cannot tell.
int Stvdbin_is_active(const char* path);
// The database's size in pages; 0 on failure after a message.
long Stvdbin_get_size(const char* path);
// KEY is VERSION (control row 1) or DBPATH (row 2); 1 or 0.
int Stvdbin_set_control(const char* path, const char* key, const char* value);
// Moves compver's serial so the next version gets `id`; 1 or 0.
int Stvdbin_set_next_cvid(const char* path, int id);
