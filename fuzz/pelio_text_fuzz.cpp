// Fuzz target of the script I/O library's text decoders: both in-place
// decoders and the XML declaration reader take any bytes without reading
// past them, a decoded text is valid UTF-8, and valid UTF-8 survives the
// XML reference and hex escape round trips.
//
// The replay test includes this file with VRX_PELIO_TEXT_REPLAY defined and
// runs pelio_text_check over fuzz/corpus/pelio_text.
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_pelio_text_fuzz fuzz/corpus/pelio_text
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/util/utf.h"
#include "pel/lib/pelio_text.h"

namespace vrx_fuzz {

inline bool valid_utf8(const std::string& s) {
    std::u16string ignored;
    return vrx::utf8_to_utf16(s, true, ignored);
}

// "" when every property holds, else what failed.
inline std::string pelio_text_check(const uint8_t* data, size_t size) {
    // A copy without a terminator past its end: over-reads show under ASan.
    std::vector<char> exact(data, data + size);
    const std::string in(exact.begin(), exact.end());
    std::string out;
    if (pelio_text::translate_references(exact.data(), static_cast<int>(exact.size()), &out) &&
        in.find('\0') == std::string::npos && valid_utf8(in) && !valid_utf8(out))
        return "references decoded into invalid UTF-8";
    const std::string c(in.c_str());  // the scripts' texts end at a NUL
    (void)pelio_text::xml_encoding(c.c_str());
    CCallStringCell cell{c.c_str(), nullptr};
    const std::string hex = pelio::Pelio_hex_decode_non_ascii(cell, "\\u");
    if (!hex.empty() && valid_utf8(c) && !valid_utf8(hex))
        return "escapes decoded into invalid UTF-8";
    if (!valid_utf8(c)) return "";
    if (c.find("&#x") == std::string::npos) {
        bool ok = false;
        const std::string xml = pelio_text::latin1_xml(c.c_str(), &ok);
        std::string utf, back;
        if (!ok || !pelio_text::convert(xml.data(), static_cast<int>(xml.size()), "28591", "65001",
                                        false, &utf))
            return "XML form failed";
        if (!pelio_text::translate_references(utf.data(), static_cast<int>(utf.size()), &back) ||
            back != c)
            return "XML round trip changed the text";
    }
    if (c.find("\\u") == std::string::npos) {
        const std::string enc = pelio::Pelio_hex_encode_non_ascii(c.c_str(), "\\u");
        CCallStringCell e{enc.c_str(), nullptr};
        if (pelio::Pelio_hex_decode_non_ascii(e, "\\u") != c)
            return "hex round trip changed the text";
    }
    return "";
}

}  // namespace vrx_fuzz

#ifndef VRX_PELIO_TEXT_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!vrx_fuzz::pelio_text_check(data, size).empty()) std::abort();
    return 0;
}
#endif
