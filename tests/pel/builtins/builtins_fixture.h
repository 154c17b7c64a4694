// Fixture of the built-in method tests: the object model's write fixture
// (root model, fixed clock, session user bob, every operation allowed)
// with an object set whose listing, made from the handler rows, holds one
// function per method: it keeps a marker below the arguments, runs the
// method on its receiver formal and stores the result and the receiver in
// globals, returning the marker. A small world of versions, a project and
// binding sites to run them on.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/om_site_fixture.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"
#include "pel/interp/exec_cv.h"
#include "pel/interp/interp.h"

namespace builtins {

inline constexpr int32_t kMarker = 777;

// One argument of a script call.
using Arg = std::function<void(PELARGS*)>;
Arg t_s(const char* text);
Arg t_cv(int32_t id);
Arg t_bs(int32_t id);
Arg t_in(int32_t v);
Arg t_tm(int32_t v);
Arg t_bo(int v);
Arg t_strs(std::vector<std::string> texts);
// An uninitialised cell of the base type (an array of strings for BT_ARRAY).
Arg t_uninit(uint32_t bt);
// A generic holding a string or an integer.
Arg t_gstr(const char* text);
Arg t_gint(int32_t v);
// An array of generics holding integers.
Arg t_gints(std::vector<int32_t> v);

// Value descriptions both sides of a comparison build.
std::string describe(const dval& v);
std::string d_bool(int v);
std::string d_cv(int32_t id);
std::string d_bs(int32_t id);
std::string d_int(int32_t v);
std::string d_str(const char* text);  // "<nil>" for nil
std::string d_ids(const int32_t* list, uint32_t bt);
std::string d_texts(const char* const* list);
std::string d_gen(int ok, const dval& cell);

// The outcome of one method through the interpreter.
struct Outcome {
    bool ok = false;
    int32_t marker = 0;
    std::string result;             // describe() of the result
    std::string receiver;           // describe() of the receiver afterwards
    std::vector<int32_t> messages;  // the error stack without position notices, top first
    std::string text;               // the text of the first of them
};

class BuiltinsTest : public om_site_fixture::WriteTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The function of a row: "c<code>" or "b<code>".
    static std::string fn(uint32_t bt, uint32_t code);
    // Runs the method on the receiver cell with the arguments; the error
    // stack is drained into the outcome.
    Outcome run(uint32_t bt, uint32_t code, const Arg& receiver, const std::vector<Arg>& args);
    // Runs a listing function of another module by name (loaded with
    // load_text); the result in res_.
    bool call_fn(const char* module, const char* function, const std::vector<Arg>& args);
    void load_text(const std::string& name, const std::string& text);

    // Every row of the six object tables, ordered by their first column.
    std::string snapshot();
    // Message numbers on the stack without position notices, top first;
    // the stack is emptied.
    static std::vector<int32_t> drain_messages();

    // The row of a code, for replacing its adapter (restored at TearDown).
    exec_om_row& row(uint32_t bt, uint32_t code);
    void restore_rows();

    // The world.
    CVID P = 0, R = 0, A = 0, B = 0;
    BSID top = 0, s1 = 0, s2 = 0;
    ATTRID note{};

    OSET* set_ = nullptr;
    MTXID res_mtx_ = MTXID_BAD;
    dval res_{};

  private:
    std::vector<std::pair<exec_om_row*, exec_om_row>> saved_;
};

}  // namespace builtins
