// The script I/O library's text conversions: code pages by number, named
// encodings, the XML declaration, character references, hex escapes and a
// few small text helpers. Results live in module buffers the bridge copies.
#pragma once

#include <cstdint>
#include <string>

#include "pel/ccall/ccw.h"

namespace pelio {

const char* Pelio_getActiveLocale();
int Pelio_is_valid_in_encoding(const char* text, const char* code_page);
const char* Pelio_mb2mb(const char* text, const char* from, const char* to);
const bnry* Pelio_mb2mb2(const char* from, const char* to, bnry* data);
int Pelio_mb2mb_ileft();
const char* Pelio_toUTF8(const char* text, const char* code_page);
const char* Pelio_UTF8to(const char* text, const char* code_page);
const char* Pelio_al2utf(const char* text);
const char* Pelio_utf2al(const char* text);
int toHex(int n);
const char* get_sys_equivalent_encoding_string(const char* name);
const char* getXMLEncoding(const char* xml);
const char* UTF8ToISOLatin1XML(const char* text);
const char* Pelio_translate_character_references(CCallStringCell text);
const char* Pelio_hex_encode_non_ascii(const char* text, const char* prefix);
const char* Pelio_hex_decode_non_ascii(CCallStringCell text, const char* prefix);
int Pelio_fileName_hash(const char* text);
int Pelio_isValidDelimiter(const char* text);
int Pelio_scan_bnry(bnry* data, bnry* set, int counting);

}  // namespace pelio

// Shared with the file functions: C++ forms of the conversions above.
namespace pelio_text {
// Converts between two code pages by number; false on failure (1200 and
// 1201 are refused with errno 22 unless wide is set, which takes them as
// UTF-16 bytes).
bool convert(const char* data, int len, const char* from, const char* to, bool wide,
             std::string* out);
std::string latin1_xml(const char* text, bool* ok);
// Character references decoded; false when one is malformed.
bool translate_references(const char* text, int len, std::string* out);
std::string xml_encoding(const char* xml);
std::string sys_encoding(const char* name);
// The module's memory context, opened on first use.
MTXID module_mtx();
}  // namespace pelio_text

extern const CCALL_ENTRY pelio_text_rows[];
