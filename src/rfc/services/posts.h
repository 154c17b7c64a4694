// Router posts: short named texts that any program of the installation can
// post, read and delete at the router (module "router"). Each call connects
// to the router when the process is not connected yet, and disconnects again
// afterwards. Failures give 0 without a message.
#pragma once

#include <cstddef>

// The router's flag words: 3 when posting, 1 when reading or deleting.
inline constexpr int POSTS_FLAG_POST = 3;
inline constexpr int POSTS_FLAG_READ = 1;

// The router's boolean, 0 on failure.
int posts_PostMessage(const char* name, const char* value, int flag);
// 1 when the text fitted (copied with its zero); 0 when it did not fit or
// the call failed. After a call that reached the router, *size is the
// text's length + 1, so a caller can ask again with room enough.
int posts_GetMessage(const char* name, char* buffer, size_t* size, int flag);
// The router's answer to the delete, 0 on failure.
int posts_DelMessage(const char* name, int flag);
