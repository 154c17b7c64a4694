// The seam between the object model and the code that compiles, loads and
// calls method modules ("attr:n", n the attribute's row id). The object
// model never names the compile driver; the scripting runtime installs its
// driver here. Until then the default loads nothing: find, load and compile
// answer -1 and call fails with 3001.
//
// Usage (the scripting runtime's start-up):
//     am_set_method_loader(std::make_shared<my_driver>());
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "db/dbi/dbat.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"
#include "foundation/value/interp_seam.h"

class am_method_loader {
  public:
    virtual ~am_method_loader() = default;
    // Object id of the loaded module of the attribute, or -1 when none is
    // loaded; a module loaded before mod_time is dropped first (-1).
    virtual int32_t find_module(ATTRID at, int32_t mod_time) = 0;
    // Loads stored object code (4-byte big-endian length, then the bytes).
    virtual int32_t load_code(MTXID mtx, std::span<const unsigned char> code, ATTRID at) = 0;
    // Compiles method source and loads the result; -1 on failure.
    virtual int32_t compile(MTXID mtx, const char* source, ATTRID at) = 0;
    // Calls a function of a loaded module, arguments checked; the result
    // goes into the cell, its storage in mtx. Non-zero on success.
    virtual int call(MTXID mtx, int32_t object, const char* function, std::span<const dval> args,
                     dval* result) = 0;
    // The object code of a loaded module in the stored form; empty when
    // there is none.
    virtual std::span<const unsigned char> module_code(int32_t object) = 0;
    // Forgets the module attr:n, if loaded (no warning).
    virtual void drop(int32_t n) = 0;
};

// Installs the loader for every later call; nil restores the default.
void am_set_method_loader(std::shared_ptr<am_method_loader> loader);
am_method_loader& am_loader();
