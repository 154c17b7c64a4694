// Template filling from a table of strings, and rule lexers and scans for
// scripts, handed out as handles.
#pragma once

#include <cstdint>

#include "pel/ccall/ccw.h"

const char* Pellib_keyword_replace(const char* templ, CCallTable table);
int32_t Pellib_comp_rules(CCallStrArray rules);
void Pellib_del_rules(int32_t lexer);
int32_t Pellib_start_scan(int32_t lexer, const char* text);
void Pellib_end_scan(int32_t scan);
const char* Pellib_next_token(int32_t scan);
const char* Pellib_token_text(int32_t scan);

extern const CCALL_ENTRY pellib_kwd_rows[];

// Tests: deletes every lexer and scan.
void pellib_rules_reset_for_tests();
