// Frames and call headers: the exact bytes every conforming sender writes,
// and parsers that accept only those. LEN, the sequence number and the
// privilege are read strictly, since a clamped number would be accepted as
// a different one.
#define VRX_MODULE_PATH "src/rfc/rfc_msg"
#include "rfc/rfc/rfc_msg.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "foundation/emi/emi.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_addr.h"
#include "rfc/rfc/rfc_state.h"

namespace {

// Writes and reads three byte formats: message frames, address headers and the call header that
// opens a call's payload. For the first two, a check function needs only the fixed-size start and
// yields the announced length, and a parse function then takes the complete bytes and insists on
// that exact length. Parsed results are views into the caller's buffer, which must outlive them.
// The builders take the sequence number, own address, user and privilege from the shared state.
// Lengths are eight decimal digits, so the largest, 99999999, fits an int32_t.
bool digits8(const char* p, int32_t* v) {
    int32_t n = 0;
    for (int i = 0; i < 8; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        n = n * 10 + (p[i] - '0');
    }
    *v = n;
    return true;
}

// Optional '-' and 1-10 digits within int32; nothing else.
bool strict_int32(std::string_view t, int32_t* v) {
    size_t i = 0;
    const bool neg = !t.empty() && t[0] == '-';
    if (neg) i = 1;
    // Refuses both an empty text and a lone '-'.
    if (i == t.size()) return false;
    int64_t n = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        n = n * 10 + (t[i] - '0');
        // Checked after each digit, so n cannot overflow however long the text is. The bound is
        // one above INT32_MAX to let "-2147483648" through; the same number without the sign is
        // refused after the loop.
        if (n > int64_t{INT32_MAX} + 1) return false;
    }
    if (neg) n = -n;
    if (n > INT32_MAX || n < INT32_MIN) return false;
    *v = static_cast<int32_t>(n);
    return true;
}

// Shows the bytes up to the first NUL, at most 200 of them, since they come from a peer and may be
// long or binary. line is the caller's, so the error points at the check that failed.
void push_bad(const char* bytes, size_t len, int line) {
    std::string_view shown(bytes, len);
    shown = shown.substr(0, std::min(shown.find('\0'), size_t{200}));
    emi_push(2, VRX_MODULE_PATH, line, 0, 6504, {shown});
}

}  // namespace

// Runs from 1 to INT32_MAX and then starts again at 1. 0 is left out because rfc_build_msg takes
// it as the request for a new number. The test comes before the addition, which therefore cannot
// overflow.
int32_t rfc_next_seq() {
    RfcState& st = rfc_state();
    st.seq = st.seq >= INT32_MAX || st.seq < 0 ? 1 : st.seq + 1;
    return st.seq;
}

// Builds a whole frame in *out, which stays untouched when the result is 0. The texts are written
// as they are, so a ',' or ';' in legacy_text, type or cls would shift the fields that
// rfc_parse_msg finds. dest is only compared with "broadcast" and does not enter the frame.
int rfc_build_msg(const char* dest, const char* legacy_text, long legacy_num, const char* type,
                  const char* cls, const char* payload, size_t payload_len, int32_t seq,
                  int no_numbering, std::string* out, int32_t* used_seq) {
    if (payload == nullptr) payload_len = 0;
    // A non-zero seq is kept, and 0 goes out as 0 when no_numbering is set. The number is drawn
    // before the checks below, so a refused message uses one up too.
    if (seq == 0 && !no_numbering) seq = rfc_next_seq();
    if (dest != nullptr && std::strcmp(dest, "broadcast") == 0) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6532);
        return 0;
    }
    std::string header = std::to_string(seq);
    header += ',';
    header += legacy_text != nullptr ? legacy_text : "";
    header += ',';
    header += std::to_string(legacy_num);
    header += ',';
    header += type != nullptr ? type : "";
    header += ',';
    header += cls != nullptr ? cls : "";
    header += ',';
    header += rfc_state().self;
    // Counts the ';' after the header and the final NUL. A header of 20 bytes with a payload of 5
    // gives 20 + 1 + 5 + 1 = 27, written as "00000027".
    const size_t body = header.size() + 1 + payload_len + 1;
    if (body > static_cast<size_t>(RFC_LEN_MAX)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6549);
        return 0;
    }
    char prefix[RFC_FRAME_PREFIX_LEN + 1];
    std::snprintf(prefix, sizeof prefix, "%s,%08d;", RFC_MSG_PREFIX, static_cast<int>(body));
    out->clear();
    out->reserve(RFC_FRAME_PREFIX_LEN + body);
    out->append(prefix, RFC_FRAME_PREFIX_LEN);
    out->append(header);
    out->push_back(';');
    // Added by length, so the payload may contain NUL bytes and separators.
    if (payload_len > 0) out->append(payload, payload_len);
    out->push_back('\0');
    if (used_seq != nullptr) *used_seq = seq;
    return 1;
}

// Layout: five bytes of tag, ',', eight digits at 6 to 13, and ';' at 14. Bytes after these are
// not looked at. A length of 0 is refused because a body has at least its final NUL.
bool rfc_check_prefix(const char* bytes, size_t len, int32_t* msg_len) {
    if (bytes == nullptr || len < RFC_FRAME_PREFIX_LEN) return false;
    if (std::memcmp(bytes, RFC_MSG_PREFIX, 5) != 0 || bytes[5] != ',' || bytes[14] != ';') {
        return false;
    }
    int32_t n = 0;
    if (!digits8(bytes + 6, &n) || n < 1) return false;
    *msg_len = n;
    return true;
}

// Uses each separator once, in order, and puts the remainder in a last field, so success gives one
// field more than there are separators. With ",,,,,;" the text "7,,0,R,c,me;x,y" splits into "7",
// "", "0", "R", "c", "me" and "x,y"; separators in the payload do no harm.
bool parse_msg(std::string_view msg, std::string_view separators,
               std::vector<std::string_view>* fields) {
    fields->clear();
    for (char sep : separators) {
        const size_t at = msg.find(sep);
        if (at == std::string_view::npos) return false;
        fields->push_back(msg.substr(0, at));
        msg.remove_prefix(at + 1);
    }
    fields->push_back(msg);
    return true;
}

int rfc_parse_msg(const char* bytes, size_t len, RfcMsgView* out) {
    int32_t body = 0;
    if (!rfc_check_prefix(bytes, len, &body) ||
        len != RFC_FRAME_PREFIX_LEN + static_cast<size_t>(body) || bytes[len - 1] != '\0') {
        push_bad(bytes != nullptr ? bytes : "", bytes != nullptr ? len : 0, __LINE__);
        return 0;
    }
    // The header ends at the first ';' after the prefix; the payload is the
    // rest without the final NUL.
    const std::string_view rest(bytes + RFC_FRAME_PREFIX_LEN, len - RFC_FRAME_PREFIX_LEN - 1);
    std::vector<std::string_view> f;
    RfcMsgView v;
    // parse_msg has to come first: only its success guarantees the seven fields indexed after it.
    // f[2], the number behind the legacy text, is split off but not read.
    if (!parse_msg(rest, ",,,,,;", &f) || !strict_int32(f[0], &v.seq) || f[5].empty() ||
        f[5].size() > RFC_ADDR_MAX || !rfc_addr_alphabet(f[5])) {
        push_bad(bytes, len, __LINE__);
        return 0;
    }
    v.legacy_text = f[1];
    v.type = f[3];
    v.cls = f[4];
    v.sender = f[5];
    v.payload = f[6];
    *out = v;
    return 1;
}

// Thirteen bytes of tag, the length in eight digits and ';' precede the address; one of 12
// characters announces "00000012". The length is not limited here, but the check below accepts
// only 1 to RFC_PEER_ADDR_MAX.
std::string rfc_make_address_header(std::string_view address) {
    char prefix[RFC_ADDR_HEADER_LEN + 1];
    std::snprintf(prefix, sizeof prefix, "%s%08d;", RFC_ADDR_PREFIX,
                  static_cast<int>(address.size()));
    std::string out(prefix, RFC_ADDR_HEADER_LEN);
    out.append(address);
    return out;
}

bool rfc_check_address_header(const char* bytes, size_t len, int32_t* alen) {
    if (bytes == nullptr || len < RFC_ADDR_HEADER_LEN) return false;
    if (std::memcmp(bytes, RFC_ADDR_PREFIX, 13) != 0 || bytes[21] != ';') return false;
    int32_t n = 0;
    // The upper bound lets a reader refuse an oversized claim before it receives the address
    // itself.
    if (!digits8(bytes + 13, &n) || n < 1 || n > static_cast<int32_t>(RFC_PEER_ADDR_MAX)) {
        return false;
    }
    *alen = n;
    return true;
}

bool rfc_parse_address_header(const char* bytes, size_t len, std::string_view* address) {
    int32_t n = 0;
    if (!rfc_check_address_header(bytes, len, &n)) return false;
    if (len != RFC_ADDR_HEADER_LEN + static_cast<size_t>(n)) return false;
    *address = std::string_view(bytes + RFC_ADDR_HEADER_LEN, static_cast<size_t>(n));
    return true;
}

// The text lives in the shared state, so the pointer holds only until the next call. Result flag
// 0, base type 3, module "m", function "f", privilege 0 and user "u" give "0dm,f,0,u,"; the
// arguments follow the last comma.
const char* Rfc_make_call_header(int noresult, int basetype, const char* module,
                                 const char* function) {
    RfcState& st = rfc_state();
    std::string& h = st.call_header;
    h.clear();
    h += static_cast<char>('0' + noresult);
    h += static_cast<char>('a' + basetype);
    h += module != nullptr ? module : "";
    h += ',';
    h += function != nullptr ? function : "";
    h += ',';
    h += std::to_string(st.active_privilege);
    h += ',';
    h += st.user;
    h += ',';
    return h.c_str();
}

int Rfc_parse_call_header(const char* payload, size_t len, RfcCallHeader* out) {
    // Two leading characters and four commas are the shortest header possible.
    if (payload == nullptr || len < 6) return 0;
    const std::string_view p(payload, len);
    if ((p[0] != '0' && p[0] != '1') || p[1] < 'b' || p[1] > 't') return 0;
    size_t commas[4];
    size_t from = 2;
    for (size_t& c : commas) {
        c = p.find(',', from);
        if (c == std::string_view::npos) return 0;
        from = c + 1;
    }
    // Only the part before the arguments must be free of NUL; the arguments themselves may be
    // binary.
    if (p.substr(0, commas[3]).find('\0') != std::string_view::npos) return 0;
    RfcCallHeader h;
    h.noresult = p[0] - '0';
    h.basetype = p[1] - 'a';
    h.module = p.substr(2, commas[0] - 2);
    h.function = p.substr(commas[0] + 1, commas[1] - commas[0] - 1);
    const std::string_view priv = p.substr(commas[1] + 1, commas[2] - commas[1] - 1);
    h.user = p.substr(commas[2] + 1, commas[3] - commas[2] - 1);
    h.legacy = std::string_view();
    h.args = payload + commas[3] + 1;
    // 0 when the payload ends with the fourth comma.
    h.args_len = len - commas[3] - 1;

    // Sign and leading digits, as the old reading took them; a value beyond
    // 32 bits refuses the header, since clamping would grant every bit.
    size_t i = 0;
    // True for either sign; the value is negated below only for '-'.
    const bool neg = !priv.empty() && (priv[0] == '-' || priv[0] == '+');
    if (neg) i = 1;
    int64_t n = 0;
    for (; i < priv.size() && priv[i] >= '0' && priv[i] <= '9'; ++i) {
        n = n * 10 + (priv[i] - '0');
        if (n > int64_t{INT32_MAX} + 1) return 0;
    }
    if (neg && priv[0] == '-') n = -n;
    if (n > INT32_MAX || n < INT32_MIN) return 0;
    // 0 from a text that does not begin with '0' is an old peer's header.
    h.has_privilege = n != 0 || (!priv.empty() && priv[0] == '0');
    // To be read together with has_privilege: "0" gives 0 with the flag set, "abc" or an empty
    // text gives 0 without it, and "12x" gives 12.
    h.privilege = static_cast<int32_t>(n);
    *out = h;
    return 1;
}
