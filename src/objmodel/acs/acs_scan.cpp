// The scanner's script functions (acs_scan.h): one scan at a time over a
// source-input stack holding a copy of the text.
#define VRX_MODULE_PATH "src/acs/acs_token"
#include "objmodel/acs/acs_scan.h"

#include "foundation/emi/emi.h"
#include "foundation/os/srcinp.h"

namespace {

// A non-null src means a scan is open; text holds the last token read, for Acs_token_text.
struct ScanState {
    SRC* src = nullptr;
    std::string text;
};

ScanState& scan_state() {
    static ScanState s;
    return s;
}

class StackSource {
  public:
    explicit StackSource(SRC* s) : s_(s) {}
    int getc() { return src_getc(s_); }
    // Zero marks the end of input and is no character, so it is never put back on the stack.
    void ungetc(int c) {
        if (c != 0) src_ungetc(s_, c);
    }

  private:
    SRC* s_;
};

// A text for a message: long ones are cut.
std::string shown(const char* text) {
    // A text of 64 characters passes whole; one of 65 becomes its first 64 plus three dots.
    const std::string_view t = text ? text : "";
    if (t.size() <= 64) return std::string(t);
    return std::string(t.substr(0, 64)) + "...";
}

}  // namespace

int Acs_token_init(const char* text) {
    ScanState& st = scan_state();
    // The open scan keeps its place and its last token; Acs_token_cleanup must run before another
    // can start.
    if (st.src != nullptr) {
        emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 7106, {shown(text)});
        return 0;
    }
    st.src = src_create(SRC_BUF, text ? text : "", "acs rule text", 1, 0, MTXID_BAD);
    if (st.src == nullptr) {
        emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 7106, {shown(text)});
        return 0;
    }
    st.text.clear();
    return 1;
}

int Acs_token_get() {
    ScanState& st = scan_state();
    if (st.src == nullptr) {
        st.text.clear();
        return ACS_TOK_END;
    }
    StackSource source(st.src);
    return acs_scan(source, st.text);
}

// Points into the shared state, so the next get, init or cleanup may invalidate it; copy the text
// to keep it.
const char* Acs_token_text() { return scan_state().text.c_str(); }

void Acs_token_cleanup() {
    ScanState& st = scan_state();
    if (st.src != nullptr) src_destroy(st.src);
    st.src = nullptr;
    st.text.clear();
}

void acs_scan_reset_for_tests() { scan_state() = ScanState{}; }
