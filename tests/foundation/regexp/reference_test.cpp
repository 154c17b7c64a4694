// The heap-stack matcher against a small recursive reference written here
// straight from the matching rules (recursion per node, bounds kept on the
// way back only when not yet kept), on random patterns and texts over a
// two-letter alphabet: both must agree on the match and on every bound.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/util/regexp.h"

namespace {

using uchar = unsigned char;

// A program is a row of nodes, each an opcode byte, two bytes of link and then its operand; the
// first node is at index 1. The class keeps pointers into the program and the text, so both must
// outlive it. It takes nothing from the compiler's hints but the anchor, so a wrong regstart or
// regmust shows up as a disagreement.
class Reference {
  public:
    Reference(const regexp* re, const char* text, size_t len)
        : p_(re->program),
          bol_(reinterpret_cast<const uchar*>(text)),
          end_(bol_ + len),
          anchored_(re->reganch != 0) {}

    bool exec() {
        // The leftmost start wins. The end is tested after the attempt because it is a valid start
        // too: "$" on "ab" fails at 0 and 1 and matches at 2.
        for (const uchar* s = bol_;; ++s) {
            if (try_at(s)) return true;
            if (anchored_ || s == end_) return false;
        }
    }
    const uchar* sp[REGEXP_NSUBEXP] = {};
    const uchar* ep[REGEXP_NSUBEXP] = {};

  private:
    int next(int n) const {
        // The link is stored high byte first, so the bytes 1 and 4 mean 260. Zero means no next
        // node, and only REGEXP_BACK points backwards, which is how a loop returns to its start.
        const int off = (p_[n + 1] << 8) | p_[n + 2];
        if (off == 0) return -1;
        return p_[n] == REGEXP_BACK ? n - off : n + off;
    }
    bool in_set(int n, uchar c) const {
        // strchr would also find the NUL that ends the set, so a zero byte is ruled out first: it
        // is in no set, and REGEXP_ANYBUT accepts it.
        return c != 0 && std::strchr(reinterpret_cast<const char*>(p_ + n + 3), c) != nullptr;
    }
    bool try_at(const uchar* s) {
        for (auto& x : sp) x = nullptr;
        for (auto& x : ep) x = nullptr;
        in_ = s;
        if (!match(1)) return false;
        sp[0] = s;
        ep[0] = in_;
        return true;
    }
    // True means that the whole rest of the program matched, with in_ left at the end of the
    // match. On false, in_ may have moved, so a caller that wants to try something else has to put
    // it back.
    bool match(int scan) {
        while (scan >= 0) {
            const int nx = next(scan);
            const uchar op = p_[scan];
            switch (op) {
                case REGEXP_BOL:
                    if (in_ != bol_) return false;
                    break;
                case REGEXP_EOL:
                    if (in_ != end_) return false;
                    break;
                case REGEXP_ANY:
                    if (in_ == end_) return false;
                    ++in_;
                    break;
                case REGEXP_EXACTLY: {
                    const char* lit = reinterpret_cast<const char*>(p_ + scan + 3);
                    const size_t n = std::strlen(lit);
                    // The length is compared first, which keeps memcmp inside the text.
                    if (static_cast<size_t>(end_ - in_) < n || std::memcmp(lit, in_, n) != 0)
                        return false;
                    in_ += n;
                    break;
                }
                case REGEXP_ANYOF:
                    if (in_ == end_ || !in_set(scan, *in_)) return false;
                    ++in_;
                    break;
                case REGEXP_ANYBUT:
                    if (in_ == end_ || in_set(scan, *in_)) return false;
                    ++in_;
                    break;
                case REGEXP_NOTHING:
                case REGEXP_BACK:
                    break;
                case REGEXP_BRANCH:
                    // A lone branch offers no choice, so the loop steps into its operand without
                    // recursing.
                    if (nx < 0 || p_[nx] != REGEXP_BRANCH) {  // no choice
                        scan += 3;
                        continue;
                    }
                    // Each alternative is tried together with all that follows it, because its
                    // last node links on past the group. The first that lets the rest match is
                    // taken, even if a later one would be longer.
                    for (int b = scan; b >= 0 && p_[b] == REGEXP_BRANCH; b = next(b)) {
                        const uchar* save = in_;
                        if (match(b + 3)) return true;
                        in_ = save;
                    }
                    return false;
                case REGEXP_STAR:
                case REGEXP_PLUS: {
                    const int opnd = scan + 3;
                    // The first byte of a literal that follows serves as a quick filter: positions
                    // where it does not stand are passed over without recursing. The result is the
                    // same without it.
                    const int nextch = nx >= 0 && p_[nx] == REGEXP_EXACTLY ? p_[nx + 3] : -1;
                    const long min = op == REGEXP_STAR ? 0 : 1;
                    const uchar* save = in_;
                    long n = 0;
                    while (save + n < end_ && one(opnd, save[n])) ++n;
                    // The longest run is tried first and then given back one character at a time.
                    // For "a*ab" on "aaab", n starts at 3, where "b" is not the wanted "a"; at 2
                    // the literal "ab" fits. REGEXP_PLUS stops at 1, so it does not try an empty
                    // run.
                    for (; n >= min; --n) {
                        in_ = save + n;
                        if ((nextch < 0 || (in_ < end_ && *in_ == nextch)) && match(nx))
                            return true;
                    }
                    return false;
                }
                case REGEXP_END:
                    return true;
                default:
                    if (op > REGEXP_OPEN && op < REGEXP_OPEN + 10) {
                        const uchar* save = in_;
                        if (!match(nx)) return false;
                        // The bound is stored after the rest has matched, so the last round of a
                        // loop returns first and keeps its value: "(a|b)*" on "ab" gives "b".
                        // Earlier rounds find the slot taken. Since this happens only on success,
                        // abandoned paths leave no bounds behind.
                        if (sp[op - REGEXP_OPEN] == nullptr) sp[op - REGEXP_OPEN] = save;
                        return true;
                    }
                    if (op > REGEXP_CLOSE && op < REGEXP_CLOSE + 10) {
                        const uchar* save = in_;
                        if (!match(nx)) return false;
                        if (ep[op - REGEXP_CLOSE] == nullptr) ep[op - REGEXP_CLOSE] = save;
                        return true;
                    }
                    // ADD_FAILURE is used because the ASSERT macros return void and cannot stand
                    // in a function that returns bool.
                    ADD_FAILURE() << "bad opcode " << int(op);
                    return false;
            }
            scan = nx;
        }
        return false;
    }
    // Tests one character for a repeat, whose caller has made sure that there is one. A repeated
    // literal is a single character, so only its first byte is compared.
    bool one(int n, uchar c) const {
        switch (p_[n]) {
            case REGEXP_ANY:
                return true;
            case REGEXP_EXACTLY:
                return c == p_[n + 3];
            case REGEXP_ANYOF:
                return in_set(n, c);
            case REGEXP_ANYBUT:
                return !in_set(n, c);
        }
        return false;
    }

    const uchar* p_;
    const uchar* bol_;
    const uchar* end_;
    bool anchored_;
    const uchar* in_ = nullptr;
};

std::string random_pattern(std::mt19937& rng, int depth) {
    static const char* atoms[] = {"a", "b", "ab", ".", "[ab]", "[^a]", "^", "$", "ba"};
    std::string out;
    const int pieces = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < pieces; ++i) {
        std::string atom;
        // Groups stop at depth 3, which bounds the recursion. Some results are still no valid
        // patterns, such as "^*"; the test skips what the compiler refuses.
        if (depth < 3 && rng() % 3 == 0) {
            atom = "(" + random_pattern(rng, depth + 1);
            if (rng() % 2) atom += "|" + random_pattern(rng, depth + 1);
            atom += ")";
        } else {
            atom = atoms[rng() % (sizeof atoms / sizeof *atoms)];
        }
        out += atom;
        switch (rng() % 5) {
            case 0:
                out += "*";
                break;
            case 1:
                out += "+";
                break;
            case 2:
                out += "?";
                break;
            default:
                break;
        }
    }
    if (depth == 0 && rng() % 4 == 0) out += "|" + random_pattern(rng, 1);
    return out;
}

TEST(RegexpReference, AgreesOnRandomPatterns) {
    mtx_reset_for_tests();
    emi_reset_for_tests();
    regexp_globals().reset_for_tests();
    // A handler that prints nothing is set for each severity, since refused patterns are an
    // expected part of this run.
    for (int sev = EMI_SEVFIRST; sev <= EMI_SEVLAST; ++sev)
        emi_push_handler(
            sev, [](int, int32_t, const char*) { return 0; }, nullptr, nullptr);
    const MTXID m = mtx_open(__FILE__, __LINE__);
    // The fixed seed gives the same patterns in each run, so a failure can be repeated.
    std::mt19937 rng(4242);
    int compared = 0;
    int budget_stops = 0;
    for (int round = 0; round < 4000; ++round) {
        const std::string pat = random_pattern(rng, 0);
        regexp* re = regexp_compile(m, pat.c_str());
        if (re == nullptr) continue;  // e.g. "*+ operand could be empty"
        for (int t = 0; t < 6; ++t) {
            std::string text;
            const size_t len = rng() % 10;
            for (size_t i = 0; i < len; ++i) text += "ab"[rng() % 2];
            Reference ref(re, text.data(), text.size());
            const bool want = ref.exec();

            const int got = regexp_exec_range(re, text.data(), text.data() + text.size(), 0);
            // A stopped match also returns 0, so this has to be asked before the results are
            // compared; the reference has no budget and may well have found a match.
            if (regexp_failed(re)) {  // the budget stopped a runaway pattern
                ++budget_stops;
                continue;
            }
            ASSERT_EQ(got, want ? 1 : 0) << pat << " on " << text;
            if (!want) continue;
            ++compared;
            for (int i = 0; i < REGEXP_NSUBEXP; ++i) {
                // Pointers are compared, not texts, as the same letters at another place would be
                // a wrong bound. Groups that took no part are null on both sides.
                ASSERT_EQ(re->startp[i], reinterpret_cast<const char*>(ref.sp[i]))
                    << pat << " on " << text << " start " << i;
                ASSERT_EQ(re->endp[i], reinterpret_cast<const char*>(ref.ep[i]))
                    << pat << " on " << text << " end " << i;
            }
        }
        mtx_free(m, re);
    }
    // These limits keep the test from passing empty: enough matches must really have been
    // compared, and few may have been lost to the budget.
    EXPECT_GT(compared, 2000);
    EXPECT_LT(budget_stops, 50);
    emi_reset_for_tests();
    mtx_reset_for_tests();
}

}  // namespace
