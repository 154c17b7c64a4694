// The computer name as the product's registry keys spell it. One normaliser
// serves the product installation, the server connection set-up and the
// server creation, so the keys they read and write always meet.
#include <cstring>

#include "foundation/prod/prod.h"
#include "ntsupport/ntsys.h"

namespace {

constexpr std::size_t kNormMax = 18;

struct NameState {
    bool done = false;
    std::string computer;  // empty: could not be read
    std::string norm;
    void reset() { *this = NameState(); }
};
NameState g_names;

void compute() {
    if (g_names.done) return;
    g_names.done = true;
    g_names.computer = ntsys_computer_name();
    if (g_names.computer.empty()) return;
    char buf[kNormMax + 1];
    std::string c = g_names.computer.substr(0, kNormMax);
    if (prod_ServerNameNorm(c.c_str(), buf, sizeof buf)) g_names.norm = buf;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int prod_ServerNameNorm(const char* name, char* buf, std::size_t size) {
    if (name == nullptr || buf == nullptr) return 0;
    std::size_t len = std::strlen(name);
    if (size < len + 1) return 0;
    if (len > kNormMax) len = kNormMax;
    for (std::size_t i = 0; i < len; ++i) {
        char c = name[i];
        if (is_letter(c))
            buf[i] = to_lower(c);
        else if (i == 0)
            buf[i] = 'a';
        else if ((c >= '0' && c <= '9') || c == '_')
            buf[i] = c;
        else
            buf[i] = '_';
    }
    buf[len] = '\0';
    return 1;
}

const char* prod_GetComputerName() {
    compute();
    return g_names.computer.empty() ? nullptr : g_names.computer.c_str();
}

const char* prod_GetNormComputerName() {
    compute();
    return g_names.norm.empty() ? nullptr : g_names.norm.c_str();
}

void prod_names_reset_for_tests() { g_names.reset(); }
