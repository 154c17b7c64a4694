// Commands joined to the engine by pipes: up to ten at once, written to,
// read piece by piece or as a stream, and closed with their exit status.
#pragma once

#include <cstdint>

#include "pel/ccall/ccw.h"

inline constexpr int32_t PELLIB_MAX_PIPES = 10;

// The index, or PELLIB_MAX_PIPES when no entry could be opened.
int32_t Pellib_open_pipe(const char* command, int32_t mode);
void Pellib_put_pipe(const char* text, int32_t index);
const char* Pellib_get_pipe(int32_t index, int32_t count);
int32_t Pellib_pipe_out_stream(int32_t index, const char* mode);
int32_t Pellib_pipe_eof(int32_t index);
int32_t Pellib_close_pipe(int32_t index);

extern const CCALL_ENTRY pellib_pipe_rows[];

// Tests: closes every open entry.
void pellib_pipes_reset_for_tests();
