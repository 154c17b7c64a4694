// The emi module: scripts push, inspect and print error-stack frames as C
// code does. Each row forwards to the error-stack function of its name.
#include "pel/ccall/CCG_emi.h"

#include <cstring>
#include <string>

#include "foundation/emi/emi.h"

namespace emi {
namespace {
// The top frame's text is returned whole: the stack already cuts it.
std::string g_top;
char g_msg[1024];

// The stack prints a frame through the handler of its severity, which
// exists for 0 to 4 only; a script's number outside is brought into range.
int severity(int sev) {
    return sev < EMI_SEVFIRST ? EMI_SEVFIRST : sev > EMI_SEVLAST ? EMI_SEVLAST : sev;
}
}  // namespace

void Emi_push(int sev, const char* file, int line, int tag, int msgno, const char* a1,
              const char* a2, const char* a3) {
    emi_push(severity(sev), file, line, tag, msgno, {a1, a2, a3});
}
void Emi_append(int tag, int sev, const char* file, int line, int tagword, int msgno,
                const char* a1, const char* a2, const char* a3) {
    emi_append(tag, severity(sev), file, line, tagword, msgno, {a1, a2, a3});
}
const char* Emi_gettop(int tag) {
    // emi_gettop reads the top frame whatever the tag; above the mark only.
    g_top = emi_empty(tag) ? "" : emi_gettop(tag);
    return g_top.c_str();
}
int Emi_pop(int tag) { return emi_pop(tag); }
int Emi_top(int tag) { return emi_top(tag); }
int Emi_empty(int tag) { return emi_empty(tag); }
void Emi_clear(int tag) { emi_clear(tag); }
const char* Emi_get(int msgno, const char* a1, const char* a2, const char* a3) {
    g_msg[0] = '\0';
    char* buf = g_msg;
    if (emi_get(&buf, sizeof g_msg, msgno, {a1, a2, a3}) == nullptr) g_msg[0] = '\0';
    return g_msg;
}
int Emi_topsev(int tag) { return emi_topsev(tag); }
int Emi_flush(int tag) { return emi_flush(tag); }
}  // namespace emi

const CCALL_ENTRY ccg_emi_rows[] = {
    CCROW("emi", Emi_push, &emi::Emi_push),
    CCROW("emi", Emi_append, &emi::Emi_append),
    CCROW("emi", Emi_gettop, &emi::Emi_gettop),
    CCROW("emi", Emi_pop, &emi::Emi_pop),
    CCROW("emi", Emi_top, &emi::Emi_top),
    CCROW("emi", Emi_empty, &emi::Emi_empty),
    CCROW("emi", Emi_clear, &emi::Emi_clear),
    CCROW("emi", Emi_get, &emi::Emi_get),
    CCROW("emi", Emi_topsev, &emi::Emi_topsev),
    CCROW("emi", Emi_flush, &emi::Emi_flush),
    CCROW_END,
};
