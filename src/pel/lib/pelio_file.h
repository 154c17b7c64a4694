// The script I/O library's files and streams: handles for open streams,
// reads and writes through them, whole-file reads and writes as text,
// bytes, a code page or XML, the checksum and the dump of values.
#pragma once

#include <cstdint>

#include "pel/ccall/ccw.h"

namespace pelio {
int Pelio_fopen(const char* path, const char* mode);
int Pelio_fopen_no_strip_bom(const char* path, const char* mode);
CCallText Pelio_fread(int h, int count);
const bnry* Pelio_fread_bin(int h, int count);
CCallText Pelio_fgets(int h);
CCallText Pelio_u8_fgets(int h);
CCallText Pelio_u8_fread(int h, int count);
int Pelio_fwrite(int h, const char* text);
int Pelio_fputs(int h, const char* text);
int Pelio_u8_fwrite(int h, const char* text);
int Pelio_u8_fputs(int h, const char* text);
int Pelio_fwrite_bin(int h, bnry* data);
int Pelio_fclose(int h);
int Pelio_flush(int h);
int Pelio_stdin();
int Pelio_stdout();
int Pelio_stderr();
int Pelio_set_stdout_bin();
CCallText Pelio_read_file(const char* path);
CCallText Pelio_u8_read_file(const char* path);
CCallText Pelio_read_file_with_encoding(const char* path, const char* code_page, int binary);
CCallText Pelio_read_XML_file(const char* path);
const bnry* Pelio_read_file_bin(const char* path);
int Pelio_write_file(const char* path, const char* text);
int Pelio_u8_write_file(const char* path, const char* text);
int Pelio_write_file_with_encoding(const char* path, const char* text, const char* code_page,
                                   int binary);
int Pelio_write_XML_file(const char* path, const char* text);
int Pelio_write_file_bin(const char* path, bnry* data);
int Pelio_set_NTFS_modtime(const char* path, int status, int time);
int Pelio_checksum(const char* path);
void Pelio_dump_data(CCallValueCell value, int h);
int Pelio_data_size(CCallValueCell value);
void Pelio_print(const char* text);
}  // namespace pelio

// The whole-file size limit (999,999,999 bytes); tests lower it.
int64_t pelio_file_limit();
void pelio_file_set_limit_for_tests(int64_t limit);

extern const CCALL_ENTRY pelio_file_rows[];
