// Fuzz target of the engine start daemon's account file parser. Every input
// is parsed as a whole file; an accepted file must format to text that
// parses to the same accounts, and formatting that again must give the same
// bytes.
//
// Built by the fuzz preset as a libFuzzer program; the replay test includes
// this file with VRX_ESD_ACCOUNTS_REPLAY defined and runs
// esd_accounts_check over the seed corpus in fuzz/corpus/esd_accounts.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz_esd_accounts_fuzz
//   build/fuzz/fuzz/fuzz_esd_accounts_fuzz fuzz/corpus/esd_accounts
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// The parser lives with the daemon, which is no library.
#include "esd/esd_accounts.cpp"

namespace vrx_fuzz {

inline bool same(const std::vector<EsdAccount>& a, const std::vector<EsdAccount>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].user != b[i].user || a[i].iterations != b[i].iterations ||
            a[i].salt != b[i].salt || a[i].hash != b[i].hash) {
            return false;
        }
    }
    return true;
}

// "" when the parser held its promises for the input, else what broke.
inline std::string esd_accounts_check(const uint8_t* data, size_t size) {
    // An exact heap copy, so a read past the end is seen by the sanitizer.
    std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    if (size) std::memcpy(copy.get(), data, size);
    std::vector<EsdAccount> accounts;
    std::string error;
    if (!esd_accounts_parse(copy.get(), size, &accounts, &error)) {
        return error.empty() ? "refused without a reason" : "";
    }
    if (!error.empty()) return "accepted with a reason";
    const std::string text = esd_accounts_format(accounts);
    std::vector<EsdAccount> again;
    if (!esd_accounts_parse(text.data(), text.size(), &again, &error)) {
        return "formatted accounts refused: " + error;
    }
    if (!same(accounts, again)) return "formatted accounts differ";
    if (esd_accounts_format(again) != text) return "format is not stable";
    return {};
}

}  // namespace vrx_fuzz

#ifndef VRX_ESD_ACCOUNTS_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string err = vrx_fuzz::esd_accounts_check(data, size);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::abort();
    }
    return 0;
}
#endif
