// Deletion of the local server: shows the databases that go, lists the
// chunk files from the status utility, takes the server off-line, deletes
// the chunks, keeps ".sav" copies of the message and console logs and
// empties them, removes the host-table key and the configuration file.
#pragma once

#include <string>
#include <vector>

// 1 when the server was deleted.
int SrvDelete_Server(const char* config_path, int ask);
// The chunk paths from "twstat -D": 1 with the list filled, else 0.
int SrvDelete_ChunkFiles(const char* stvdir, std::vector<std::string>* chunks, int* count);
// The chunk paths of a listing: each row after the header (the line
// holding "pathname") is six fields and then the path, the rest of the
// line; only absolute paths are taken.
std::vector<std::string> SrvDelete_ParseChunks(const char* listing);
