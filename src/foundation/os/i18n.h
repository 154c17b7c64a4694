// Locale helpers: UTF-8 character counts and the byte length of a text in the
// active code page. Text is UTF-8 throughout and the active code page is
// 65001, so the active length is the byte length.
#pragma once

#include <cstddef>
#include <cstdint>

// Characters of a UTF-8 text, counted by lead byte (below 0x80 one byte,
// 110xxxxx two, 1110xxxx three, 11110xxx four, 111110xx five, any other six).
// Never steps past the end: a sequence cut by the end counts as one character.
int32_t I18N_Utf8Length(const char* text);
int32_t I18N_Utf8Length(const char* text, size_t len);

// The byte length of a lead byte's sequence, as I18N_Utf8Length counts it.
int I18N_Utf8LeadLength(unsigned char lead);

// Byte length of the text once converted to the active code page.
int32_t I18N_ToActiveLength(const char* text);
