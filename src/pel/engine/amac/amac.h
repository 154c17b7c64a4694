// The compile driver for method attributes: source text becomes the module
// "attr:n" of the object set by way of the outside compiler, stored object
// code loads back the same way, and stale modules are unloaded. The object
// model reaches it only through its method-loader seam; the engine's
// start-up installs it with amac_install().
//
//     amac_install();                        // once, after exec_set_objset
//     int32_t id = amac_compile(mtx, "...", 12, 0);
//     std::span<const unsigned char> code = amac_module_code(id);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"

// Installs the driver as the object model's method loader. 1 on success.
int amac_install();

// Object id of the loaded module attr:n, or -1 (the compiler's failure says
// "Pelmar compile failed!!" on standard error after its own output).
int32_t amac_compile(MTXID mtx, const char* source, int32_t n, int32_t key2);
// Loads stored object code (4-byte network-order length, then the image);
// code_size is the whole value's size. -1 on failure (1502 when the length
// does not match the value).
int32_t amac_load_code(MTXID mtx, const unsigned char* code, std::size_t code_size, int32_t n,
                       int32_t key2);
// Object id of a loaded attr:n not older than time; a stale one is
// unloaded (with a warning on standard error) and -1 returned.
int32_t amac_find_module(int32_t n, int32_t key2, int32_t time);
// Unloads attr:n, if loaded, without a warning.
void amac_drop(int32_t n);
// The module's object code in the stored form; empty when the module does
// not live in a memory file.
std::span<const unsigned char> amac_module_code(int32_t objid);
// Calls module:function with argument checking; the result cell's storage
// goes into mtx. 1 on success.
int amac_call(MTXID mtx, int32_t objid, const char* function, std::span<const dval> args,
              dval* result);
// Adds the first member of a library (or memory file) as modname. 1 when
// added, else 0.
int amac_load_module(MTXID mtx, const char* libname, const char* modname);
// No check is made.
int amac_typecheck(const dval* value, uint32_t type);

// Tests: forgets modules kept for a running call.
void amac_reset_for_tests();
