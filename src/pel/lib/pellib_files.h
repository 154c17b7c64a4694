// The script library's file, directory, library and host calls: the rows of
// the pellib module that look at files and directories, the last system
// error, the engine's object set and a few host services.
#pragma once

#include <cstdint>

#include "pel/ccall/ccw.h"

extern const CCALL_ENTRY pellib_files_rows[];

CCallStrList Pellib_scan_dir(const char* dir, const char* expr);
CCallStrList Pellib_scan_dir_ext(const char* dir, const char* expr);
CCallStrList Pellib_lscan_dir_ext(const char* dir, const char* expr);
int32_t Pellib_file_mtime(const char* path);
int32_t Pellib_file_atime(const char* path);
int32_t Pellib_file_size(const char* path);
const char* Pellib_file_size_str(const char* path);
int32_t Pellib_file_mode(const char* path);
const char* Pellib_file_owner(const char* path);
const char* Pellib_file_group(const char* path);
const char* Pellib_file_info(const char* path);
int32_t Pellib_get_errno();
const char* Pellib_get_errtxt(int32_t no);
const char* Pellib_mapfilename(const char* path);
const char* Pellib_rpath(const char* path, const char* base);
const char* Pellib_host_id();
void Pellib_NFS_sync(const char* path);
int32_t Pellib_is_local_file(const char* path);
const char* Pellib_create_signed_message(const char* key, const char* message);
const char* Pellib_read_signed_message(const char* key, const char* signed_message,
                                       int32_t max_len);
const char* Pellib_unalias_encoding_name(const char* name);
CCallStrList Pellib_get_libraries();
CCallStrList Pellib_get_modules();
int32_t Pellib_have_library(const char* lib);
int32_t Pellib_have_module(const char* mod);
int32_t Pellib_have_function(const char* mod, const char* func);
const char* Pellib_function_form(const char* mod, const char* func);
int32_t Pellib_add_slib(const char* lib);
int32_t Pellib_add_qvlib(const char* lib);
void Pellib_set_verbose(int32_t on);

// Tests: forgets the scan contexts (after the contexts were reset) and the
// verbose switch.
void pellib_files_reset_for_tests();
