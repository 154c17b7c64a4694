// Regular expression compiler and matcher. The compiler parses twice: the
// first pass only counts the program's size, so a too-big expression is
// refused before anything is allocated; the second emits the nodes into
// one block. The matcher is a backtracking interpreter whose choice points
// and undo trail live on the heap, so neither a long text nor a repeat
// that loops many times can exhaust the C stack; budgets on saved states
// and steps stop patterns that backtrack exponentially.
//
// Bounds of a sub-expression are those of its last execution on the path
// that finally succeeds (a bound is kept on the way back from the rest of
// the match only when not yet kept), so a repeated group gives its last
// repeat.
#define VRX_MODULE_PATH "src/util/regexp"
#include "foundation/util/regexp.h"

#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/util/srch.h"

namespace {

using uchar = unsigned char;

// Both budgets are read at the moment of use, so a change through regexp_globals() also applies to
// programs compiled earlier.
regexp_state g_state;

constexpr int kHasWidth = 1;  // matches at least one byte
constexpr int kSimple = 2;    // a single-byte node usable under STAR/PLUS
constexpr int kSpStart = 4;   // starts with a repeat
constexpr int kWorst = 0;

// The literal scan in atom() stops at these bytes. A ']' is not among them, so outside a set it is
// an ordinary character.
constexpr const char* kMeta = "^$.[()|?+*\\";

bool is_mult(uchar c) { return c == '*' || c == '+' || c == '?'; }

// Pushes 4100 naming the expression and prints it at once; only what this
// call pushed is flushed, so frames of the callers stay on the stack.
void report(const char* expr, const char* msg) {
    // Both parts are cut, so the argument never exceeds 100 + 2 + 95 = 197 bytes.
    std::string arg(expr != nullptr ? std::string_view(expr).substr(0, 100) : std::string_view());
    arg += ": ";
    arg += std::string_view(msg).substr(0, 95);
    const int tag = etag_new();
    emi_push(4, "src/util/regexp", __LINE__, 0, 4100, {arg});
    if (tag != 0) {
        emi_flush(tag);
        etag_free(tag);
    }
}

// Node access on a program.
inline uchar op_of(const uchar* p, int32_t n) { return p[n]; }
// A node is an opcode byte and a two-byte distance, so its operand starts three bytes on. For
// BRANCH the operand is itself a node chain; for EXACTLY and the sets it is a string ending in a
// zero byte.
inline int32_t operand(int32_t n) { return n + 3; }
int32_t next_of(const uchar* p, int32_t n) {
    // The distance is relative with the high byte first: bytes 1 and 2 give 258. Zero marks the
    // end of a chain, which is free for that use because no node links to itself. Only BACK counts
    // backwards, so stored distances are never negative.
    const int32_t off = (static_cast<int32_t>(p[n + 1]) << 8) | p[n + 2];
    if (off == 0) return -1;
    return op_of(p, n) == REGEXP_BACK ? n - off : n + off;
}

// ---- compiler ----

class Compiler {
  public:
    // A nil code pointer selects the counting pass, in which cap is not looked at.
    Compiler(const char* expr, uchar* code, int32_t cap)
        : parse_(reinterpret_cast<const uchar*>(expr)), code_(code), cap_(cap) {}

    // Parses the whole expression; nil error text on success.
    const char* run(int* flags) {
        npar_ = 1;
        size_ = 0;
        // The marker takes offset 0, so the first node is at offset 1, where try_at() and
        // regexp_compile() start.
        emit_byte(REGEXP_MAGIC);
        if (reg(false, flags) < 0) return error_;
        return nullptr;
    }
    int64_t size() const { return size_; }

  private:
    static constexpr int32_t kFail = -1;
    bool counting() const { return code_ == nullptr; }

    int32_t fail(const char* msg) {
        // The first message wins; outer levels just pass kFail up.
        if (error_ == nullptr) error_ = msg;
        return kFail;
    }

    void emit_byte(uchar b) {
        if (!counting()) {
            VRX_ASSERT(size_ < cap_);
            code_[size_] = b;
        }
        ++size_;
    }
    int32_t node(uchar op) {
        const auto at = static_cast<int32_t>(size_);
        emit_byte(op);
        emit_byte(0);
        emit_byte(0);
        // While counting there are no real offsets. 0 stands in for one because it differs from
        // kFail, so both passes take the same path through the parser.
        return counting() ? 0 : at;
    }
    // Moves the operand at `at` up by one node and puts op in front of it.
    void insert(uchar op, int32_t at) {
        if (counting()) {
            size_ += 3;
            return;
        }
        VRX_ASSERT(size_ + 3 <= cap_);
        // Distances are relative, so links inside the moved operand stay right. For "a*" the
        // literal at offsets 4 to 8 moves to 7 to 11, and STAR takes 4 to 6. Nothing may link past
        // or into the operand yet; branch() links an atom to its predecessor only after
        // quantified() returns.
        std::memmove(code_ + at + 3, code_ + at, static_cast<size_t>(size_ - at));
        size_ += 3;
        code_[at] = op;
        code_[at + 1] = 0;
        code_[at + 2] = 0;
    }
    // Sets the next pointer of the last node of the chain at p to val.
    void tail(int32_t p, int32_t val) {
        if (counting()) return;
        // Follows links to the last node, so repeated calls with the same p append to the chain
        // instead of overwriting its first link.
        int32_t scan = p;
        for (;;) {
            const int32_t t = next_of(code_, scan);
            if (t < 0) break;
            scan = t;
        }
        const int32_t off = op_of(code_, scan) == REGEXP_BACK ? scan - val : val - scan;
        // The distance has two bytes, and 0 would read as the end of the chain. The direction is
        // also checked here: BACK must point to an earlier node, the others to a later one.
        VRX_ASSERT(off > 0 && off < 65536);
        code_[scan + 1] = static_cast<uchar>(off >> 8);
        code_[scan + 2] = static_cast<uchar>(off & 0xff);
    }
    // tail() on the operand of a BRANCH node.
    void optail(int32_t p, int32_t val) {
        if (counting() || op_of(code_, p) != REGEXP_BRANCH) return;
        tail(operand(p), val);
    }

    // Parses alternatives and joins their ends. "ab|c" becomes BRANCH at 1, "ab" at 4, BRANCH at
    // 10, "c" at 13 and END at 18, 21 bytes in all. The branches link 1 to 10 to 18, and both
    // literals link to 18, so whichever alternative matches goes on at the same place.
    int32_t reg(bool paren, int* flagp) {
        *flagp = kHasWidth;
        int32_t ret = kFail;
        int parno = 0;
        if (paren) {
            // Number 0 is the whole match, so at most REGEXP_NSUBEXP - 1 groups are accepted.
            if (npar_ >= REGEXP_NSUBEXP) return fail("too many ()");
            parno = npar_++;
            ret = node(static_cast<uchar>(REGEXP_OPEN + parno));
        }
        int flags = 0;
        int32_t br = branch(&flags);
        if (br == kFail) return kFail;
        if (ret != kFail)
            tail(ret, br);
        else
            ret = br;
        // A group has width only if every alternative has it, while one alternative that starts
        // with a repeat is enough to set kSpStart.
        if (!(flags & kHasWidth)) *flagp &= ~kHasWidth;
        *flagp |= flags & kSpStart;
        while (*parse_ == '|') {
            ++parse_;
            br = branch(&flags);
            if (br == kFail) return kFail;
            tail(ret, br);
            if (!(flags & kHasWidth)) *flagp &= ~kHasWidth;
            *flagp |= flags & kSpStart;
        }
        const int32_t ender =
            node(paren ? static_cast<uchar>(REGEXP_CLOSE + parno) : uchar{REGEXP_END});
        // Closes the chain of branches; the loop after it closes the chain inside each branch.
        // Without the second step an alternative would end with no successor.
        tail(ret, ender);
        // The chain also holds the OPEN and closing nodes, which optail() passes over because they
        // are not BRANCH nodes.
        if (!counting())
            for (int32_t b = ret; b >= 0; b = next_of(code_, b)) optail(b, ender);
        if (paren) {
            if (*parse_++ != ')') return fail("unmatched ()");
        } else if (*parse_ != '\0') {
            // Outside parentheses reg() stops early only at a ')' that nothing opened.
            return fail(*parse_ == ')' ? "unmatched ()" : "junk on end");
        }
        return ret;
    }

    // Parses one alternative as a sequence of atoms with their repeats, linking each to the one
    // before it. One piece with width gives the whole sequence width.
    int32_t branch(int* flagp) {
        *flagp = kWorst;
        const int32_t ret = node(REGEXP_BRANCH);
        int32_t chain = kFail;
        while (*parse_ != '\0' && *parse_ != '|' && *parse_ != ')') {
            int flags = 0;
            const int32_t latest = quantified(&flags);
            if (latest == kFail) return kFail;
            *flagp |= flags & kHasWidth;
            // Only the first piece decides whether the sequence starts with a repeat.
            if (chain == kFail)
                *flagp |= flags & kSpStart;
            else
                tail(chain, latest);
            chain = latest;
        }
        // An empty alternative, as in "a|" or "()", still needs a node for the branch's operand.
        if (chain == kFail) node(REGEXP_NOTHING);
        return ret;
    }

    int32_t quantified(int* flagp) {
        int flags = 0;
        int32_t ret = atom(&flags);
        if (ret == kFail) return kFail;
        const uchar op = *parse_;
        if (!is_mult(op)) {
            *flagp = flags;
            return ret;
        }
        // A loop over an operand that can match nothing might run forever without moving on, so
        // "(a*)*" is refused. '?' does not loop and may follow such an operand.
        if (!(flags & kHasWidth) && op != '?') return fail("*+ operand could be empty");
        *flagp = op != '+' ? (kWorst | kSpStart) : (kWorst | kHasWidth);
        // A single-byte operand gets one STAR node, which the matcher counts in a tight loop with
        // one choice point. Other operands need the branch loop below, with a choice point per
        // round.
        if (op == '*' && (flags & kSimple)) {
            insert(REGEXP_STAR, ret);
        } else if (op == '*') {
            // x* as (x&|), where & loops back to the branch
            insert(REGEXP_BRANCH, ret);
            // Appends BACK to the end of x, then the next line, following x's chain to that BACK,
            // points it at the branch. Swapping the two would link the wrong node.
            optail(ret, node(REGEXP_BACK));
            optail(ret, ret);
            // The second branch is the way out of the loop: its NOTHING matches no text and leads
            // on to whatever follows.
            tail(ret, node(REGEXP_BRANCH));
            tail(ret, node(REGEXP_NOTHING));
        } else if (op == '+' && (flags & kSimple)) {
            insert(REGEXP_PLUS, ret);
        } else if (op == '+') {
            // x+ as x(&|)
            const int32_t next = node(REGEXP_BRANCH);
            tail(ret, next);
            // This BACK directly follows the first branch and so is its operand; taking that
            // branch means another round from the start of x.
            tail(node(REGEXP_BACK), ret);
            tail(next, node(REGEXP_BRANCH));
            tail(ret, node(REGEXP_NOTHING));
        } else {
            // x? as (x|)
            insert(REGEXP_BRANCH, ret);
            // The branch with x comes first, so taking x is tried before skipping it.
            tail(ret, node(REGEXP_BRANCH));
            const int32_t next = node(REGEXP_NOTHING);
            tail(ret, next);
            // Leads the end of x to the same NOTHING, past the empty alternative.
            optail(ret, next);
        }
        ++parse_;
        // A repeat applies to an atom only, so "a**" is an error while "(a+)?" is not.
        if (is_mult(*parse_)) return fail("nested *?+");
        return ret;
    }

    // Parses one atom and reports whether it has width and is a single-byte node. Each case must
    // consume exactly its own characters, because quantified() looks for a repeat at parse_ right
    // afterwards.
    int32_t atom(int* flagp) {
        *flagp = kWorst;
        int32_t ret = kFail;
        switch (*parse_++) {
            case '^':
                ret = node(REGEXP_BOL);
                break;
            case '$':
                ret = node(REGEXP_EOL);
                break;
            case '.':
                ret = node(REGEXP_ANY);
                *flagp |= kHasWidth | kSimple;
                break;
            case '[': {
                if (*parse_ == '^') {
                    ret = node(REGEXP_ANYBUT);
                    ++parse_;
                } else {
                    ret = node(REGEXP_ANYOF);
                }
                // A ']' or '-' in first place, also after '^', is taken literally. "[]a]" is thus
                // a set of two characters.
                if (*parse_ == ']' || *parse_ == '-') emit_byte(*parse_++);
                while (*parse_ != '\0' && *parse_ != ']') {
                    if (*parse_ == '-') {
                        ++parse_;
                        // A '-' just before the closing bracket is literal too.
                        if (*parse_ == ']' || *parse_ == '\0') {
                            emit_byte('-');
                        } else {
                            // the first end was emitted already as a character
                            int cls = parse_[-2] + 1;
                            const int clsend = *parse_;
                            // cls is already one past the first end, hence the + 1. "[b-a]" gives
                            // 99 > 98 and fails; "[a-a]" gives 98 > 98, passes and adds nothing
                            // more.
                            if (cls > clsend + 1) return fail("invalid [] range");
                            // cls is an int, so a range ending at byte 255 stops at 256 instead of
                            // wrapping round.
                            for (; cls <= clsend; ++cls) emit_byte(static_cast<uchar>(cls));
                            ++parse_;
                        }
                    } else {
                        emit_byte(*parse_++);
                    }
                }
                // in_set() searches the set as a C string and relies on this zero.
                emit_byte('\0');
                if (*parse_ != ']') return fail("unmatched []");
                ++parse_;
                *flagp |= kHasWidth | kSimple;
                break;
            }
            case '(': {
                int flags = 0;
                ret = reg(true, &flags);
                if (ret == kFail) return kFail;
                *flagp |= flags & (kHasWidth | kSpStart);
                break;
            }
            case '\0':
            case '|':
            case ')':
                return fail("internal urp");  // the branch loop stops before these
            case '?':
            case '+':
            case '*':
                return fail("?+* follows nothing");
            case '\\':
                if (*parse_ == '\0') return fail("trailing \\");
                ret = node(REGEXP_EXACTLY);
                // The escaped byte is taken as it stands, so "\n" written as two characters means
                // the letter n.
                emit_byte(*parse_++);
                emit_byte('\0');
                *flagp |= kHasWidth | kSimple;
                break;
            default: {
                // The switch already stepped past the first literal byte; step back so that the
                // run includes it.
                --parse_;
                size_t len = std::strcspn(reinterpret_cast<const char*>(parse_), kMeta);
                if (len == 0) return fail("internal disaster");
                // a repeat takes only the run's last character
                if (len > 1 && is_mult(parse_[len])) --len;
                *flagp |= kHasWidth;
                // STAR and PLUS compare one byte per repeat, so only a one-byte literal counts as
                // simple. "ab*" is cut to "a" first, then "b" gets the star.
                if (len == 1) *flagp |= kSimple;
                ret = node(REGEXP_EXACTLY);
                for (; len > 0; --len) emit_byte(*parse_++);
                emit_byte('\0');
                break;
            }
        }
        return ret;
    }

    const uchar* parse_;
    uchar* code_;  // nil in the counting pass
    int64_t cap_;
    int64_t size_ = 0;
    int npar_ = 1;
    const char* error_ = nullptr;
};

// ---- matcher ----

struct Choice {
    int32_t node;      // BRANCH to try next, or the STAR/PLUS node
    int32_t trail;     // undo-trail height when saved
    const uchar* pos;  // position to restore (STAR/PLUS: where the repeats began)
    int64_t count;     // STAR/PLUS: repeats to try next
    int64_t min;       // STAR/PLUS: fewest repeats; -1 marks a BRANCH choice
};

// An old slot value, put back when the matcher returns to a choice point saved before the change.
struct Undo {
    int slot;  // 0-9 starts, 10-19 ends
    const uchar* old;
};

// Runs one program over one text. run() walks the nodes, push() saves alternatives and backtrack()
// resumes the newest one. The stack and trail are cleared for each start position, while the step
// count carries on.
class Matcher {
  public:
    Matcher(regexp* prog, const uchar* bol, const uchar* end)
        : prog_(prog), p_(prog->program), bol_(bol), end_(end) {}

    // 1 match, 0 none, -1 error (reported).
    int try_at(const uchar* at) {
        for (auto& s : slots_) s = nullptr;
        stack_.clear();
        trail_.clear();
        const uchar* pos = at;
        // run() moves pos along, so on success it is the end of the match.
        const int r = run(1, pos);
        if (r != 1) return r;
        // Groups that took no part are still nil here and are copied as such.
        for (int i = 1; i < REGEXP_NSUBEXP; ++i) {
            prog_->startp[i] = reinterpret_cast<const char*>(slots_[i]);
            prog_->endp[i] = reinterpret_cast<const char*>(slots_[REGEXP_NSUBEXP + i]);
        }
        prog_->startp[0] = reinterpret_cast<const char*>(at);
        prog_->endp[0] = reinterpret_cast<const char*>(pos);
        return 1;
    }

  private:
    int error(const char* msg) {
        report(prog_->expr, msg);
        // The callers of exec get 0 for an error as well as for no match; this flag is what tells
        // them apart.
        prog_->failed = 1;
        return -1;
    }

    bool in_set(int32_t n, uchar c) const {
        const char* set = reinterpret_cast<const char*>(p_ + operand(n));
        // strchr would find the terminator for a zero byte, so that is ruled out first. A zero
        // byte in the text is therefore in no set and matches every ANYBUT.
        return c != 0 && std::strchr(set, c) != nullptr;
    }

    // Repeats of the single-byte node n from pos, as many as stand there.
    int64_t repeat(int32_t n, const uchar* pos, bool* bad) const {
        const uchar* s = pos;
        switch (op_of(p_, n)) {
            case REGEXP_ANY:
                // ANY takes every byte, line ends included, so no scan is needed.
                return end_ - pos;
            case REGEXP_EXACTLY: {
                // Compares the first byte only; the compiler puts STAR and PLUS just before
                // one-byte literals.
                const uchar c = p_[operand(n)];
                while (s < end_ && *s == c) ++s;
                break;
            }
            case REGEXP_ANYOF:
                while (s < end_ && in_set(n, *s)) ++s;
                break;
            case REGEXP_ANYBUT:
                while (s < end_ && !in_set(n, *s)) ++s;
                break;
            default:
                *bad = true;
                return 0;
        }
        return s - pos;
    }

    // False when the node chain at n cannot match at pos, judged by its first
    // node that tests the text. Lets a branch skip saving a choice point that
    // would only fail, so long alternations keep a shallow stack.
    bool may_start(int32_t n, const uchar* pos) const {
        // The hop limit bounds the walk through nodes that test nothing. Running out gives true,
        // which costs at most a wasted attempt; a wrong false would lose a match.
        for (int hops = 0; hops < 16 && n >= 0 && n < prog_->size; ++hops) {
            const uchar op = op_of(p_, n);
            switch (op) {
                case REGEXP_NOTHING:
                case REGEXP_BACK:
                    n = next_of(p_, n);
                    continue;
                case REGEXP_BOL:
                    return pos == bol_;
                case REGEXP_EOL:
                    return pos == end_;
                case REGEXP_ANY:
                    return pos < end_;
                case REGEXP_EXACTLY:
                    return pos < end_ && *pos == p_[operand(n)];
                case REGEXP_ANYOF:
                    return pos < end_ && in_set(n, *pos);
                case REGEXP_ANYBUT:
                    return pos < end_ && !in_set(n, *pos);
                default:
                    if (op > REGEXP_OPEN && op < REGEXP_OPEN + REGEXP_NSUBEXP) {
                        n = next_of(p_, n);
                        continue;
                    }
                    if (op > REGEXP_CLOSE && op < REGEXP_CLOSE + REGEXP_NSUBEXP) {
                        n = next_of(p_, n);
                        continue;
                    }
                    // Nested branches, repeats and END are not looked into.
                    return true;
            }
        }
        return true;
    }

    // The first alternative after branch b that may match at pos, or -1.
    int32_t next_alt(int32_t b, const uchar* pos) const {
        // Alternatives are linked in source order and tried in that order. The first one that
        // leads to a full match wins, so "a|ab" on "ab" matches just "a".
        for (int32_t n = next_of(p_, b);
             n >= 0 && n + 3 <= prog_->size && op_of(p_, n) == REGEXP_BRANCH; n = next_of(p_, n))
            if (may_start(operand(n), pos)) return n;
        return -1;
    }

    void set_slot(int slot, const uchar* pos) {
        // With no choice point saved there is nothing to return to, so the old value need not be
        // kept.
        if (!stack_.empty()) trail_.push_back({slot, slots_[slot]});
        slots_[slot] = pos;
    }

    bool push(const Choice& c) {
        stack_.push_back(c);
        // Saved choices and undo entries share one budget. False means the limit is passed, and
        // callers must give up with an error.
        return static_cast<int64_t>(stack_.size() + trail_.size()) <= g_state.max_states;
    }

    // Resumes the newest choice point; false when none is left.
    bool backtrack(int32_t* scan, const uchar** pos) {
        while (!stack_.empty()) {
            Choice& c = stack_.back();
            // Undoes newest first, so a slot set several times since the choice ends with its
            // oldest saved value.
            while (static_cast<int32_t>(trail_.size()) > c.trail) {
                slots_[trail_.back().slot] = trail_.back().old;
                trail_.pop_back();
            }
            if (c.min < 0) {
                // the next alternative of a branch
                const int32_t b = c.node;
                *pos = c.pos;
                // The choice is removed before its successor is pushed, so one alternation holds
                // one stack entry however many alternatives it has. The node and position were
                // taken out first, as c is gone after this.
                stack_.pop_back();
                const int32_t after = next_alt(b, *pos);
                if (after >= 0 &&
                    !push({after, static_cast<int32_t>(trail_.size()), *pos, 0, -1})) {
                    too_many_ = true;
                    return false;
                }
                *scan = operand(b);
                return true;
            }
            // give back one more repeat
            const int32_t next = next_of(p_, c.node);
            // If a literal follows the repeat, its first byte filters the counts worth trying; -1
            // means no filter.
            const int nextch =
                next >= 0 && op_of(p_, next) == REGEXP_EXACTLY ? p_[operand(next)] : -1;
            // Goes from the most repeats to the fewest. For "a*ab" on "aaab" the count starts at
            // 3, where the text has 'b' and not 'a'; at 2 it has 'a', and "ab" then matches to the
            // end.
            while (c.count >= c.min) {
                const uchar* at = c.pos + c.count;
                --c.count;
                if (nextch < 0 || (at < end_ && *at == nextch)) {
                    *pos = at;
                    *scan = next;
                    // Drops the choice once its last count is in use, so it takes no room in the
                    // budget.
                    if (c.count < c.min) stack_.pop_back();
                    return true;
                }
            }
            stack_.pop_back();
        }
        return false;
    }

    int run(int32_t scan, const uchar*& pos) {
        for (;;) {
            // Counts nodes over all start positions of one exec, so a long text cannot renew the
            // budget for each position.
            if (++steps_ > g_state.max_steps) return error("match too complex");
            bool ok = true;
            // Every node needs three bytes inside the program. This also catches a chain that
            // ended without END, as next_of() then gave -1.
            if (scan < 0 || scan + 3 > prog_->size) return error("corrupted pointers");
            const uchar op = op_of(p_, scan);
            int32_t next = next_of(p_, scan);
            switch (op) {
                case REGEXP_END:
                    return 1;
                case REGEXP_BOL:
                    // Only the start of the whole text counts, not a position after a line end or
                    // a start offset beyond 0.
                    ok = pos == bol_;
                    break;
                case REGEXP_EOL:
                    ok = pos == end_;
                    break;
                case REGEXP_ANY:
                    ok = pos < end_;
                    if (ok) ++pos;
                    break;
                case REGEXP_EXACTLY: {
                    const uchar* lit = p_ + operand(scan);
                    const size_t len = std::strlen(reinterpret_cast<const char*>(lit));
                    // The length is tested first so that the comparison stays within the text.
                    ok = static_cast<size_t>(end_ - pos) >= len && std::memcmp(lit, pos, len) == 0;
                    if (ok) pos += len;
                    break;
                }
                case REGEXP_ANYOF:
                    ok = pos < end_ && in_set(scan, *pos);
                    if (ok) ++pos;
                    break;
                case REGEXP_ANYBUT:
                    ok = pos < end_ && !in_set(scan, *pos);
                    if (ok) ++pos;
                    break;
                case REGEXP_NOTHING:
                case REGEXP_BACK:
                    break;
                case REGEXP_BRANCH:
                    // A choice is saved only if another alternative follows and may match here.
                    // The last alternative needs none.
                    if (next >= 0 && op_of(p_, next) == REGEXP_BRANCH) {
                        const int32_t alt = next_alt(scan, pos);
                        if (alt >= 0 &&
                            !push({alt, static_cast<int32_t>(trail_.size()), pos, 0, -1}))
                            return error("match too complex");
                    }
                    next = operand(scan);
                    break;
                case REGEXP_STAR:
                case REGEXP_PLUS: {
                    bool bad = false;
                    const int64_t n = repeat(operand(scan), pos, &bad);
                    if (bad) return error("internal foulup");
                    const int64_t min = op == REGEXP_STAR ? 0 : 1;
                    ok = n >= min;
                    if (ok) {
                        if (!push({scan, static_cast<int32_t>(trail_.size()), pos, n, min}))
                            return error("match too complex");
                        // The choice just pushed is resumed at once to take its first usable
                        // count, so first tries and retries share one path. If no count fits, this
                        // goes on to older choices, and next and pos then belong to one of them.
                        ok = backtrack(&next, &pos);
                        if (too_many_) return error("match too complex");
                    }
                    break;
                }
                default:
                    if (op > REGEXP_OPEN && op < REGEXP_OPEN + REGEXP_NSUBEXP) {
                        set_slot(op - REGEXP_OPEN, pos);
                    } else if (op > REGEXP_CLOSE && op < REGEXP_CLOSE + REGEXP_NSUBEXP) {
                        set_slot(REGEXP_NSUBEXP + op - REGEXP_CLOSE, pos);
                    } else {
                        return error("memory corruption");
                    }
                    break;
            }
            if (ok) {
                scan = next;
                continue;
            }
            // An exhausted stack is an ordinary no match, unless a push inside backtrack() went
            // over the budget.
            if (!backtrack(&scan, &pos)) return too_many_ ? error("match too complex") : 0;
        }
    }

    regexp* prog_;
    const uchar* p_;
    const uchar* bol_;
    const uchar* end_;
    // Group starts fill the first half and group ends the second, both indexed by group number.
    const uchar* slots_[2 * REGEXP_NSUBEXP] = {};
    std::vector<Choice> stack_;
    std::vector<Undo> trail_;
    bool too_many_ = false;
    int64_t steps_ = 0;  // over every start position of one exec
};

void clear_bounds(regexp* prog) {
    for (int i = 0; i < REGEXP_NSUBEXP; ++i) {
        prog->startp[i] = nullptr;
        prog->endp[i] = nullptr;
    }
}

}  // namespace

void regexp_state::reset_for_tests() { *this = regexp_state{}; }
regexp_state& regexp_globals() { return g_state; }

regexp* regexp_compile(MTXID mtx, const char* expr) {
    if (expr == nullptr) {
        report("", "NULL argument");
        return nullptr;
    }
    int flags = 0;
    // Size is counted in 64 bits and checked before it is narrowed to int32_t below.
    Compiler count(expr, nullptr, 0);
    if (const char* err = count.run(&flags)) {
        report(expr, err);
        return nullptr;
    }
    if (count.size() >= REGEXP_MAX_PROGRAM) {
        report(expr, "regexp too big");
        return nullptr;
    }
    const auto size = static_cast<int32_t>(count.size());
    // Header and program share one block, so a single mtx_free releases everything.
    auto* prog = static_cast<regexp*>(mtx_alloc(mtx, sizeof(regexp) + static_cast<size_t>(size)));
    if (prog == nullptr) {
        report(expr, "out of space");
        return nullptr;
    }
    // Clears the header only; the second pass writes every program byte. It also leaves the last
    // byte of expr zero, so the cut copy below is always terminated.
    std::memset(prog, 0, sizeof(regexp));
    prog->size = size;
    std::strncpy(prog->expr, expr, sizeof prog->expr - 1);
    Compiler emit(expr, prog->program, size);
    if (const char* err = emit.run(&flags)) {  // cannot differ from the first pass
        report(expr, err);
        mtx_free(mtx, prog);
        return nullptr;
    }
    VRX_ASSERT(emit.size() == size);

    const uchar* p = prog->program;
    int32_t scan = 1;  // the first BRANCH
    // The hints below hold only with a single top-level alternative, whose BRANCH links straight
    // to END. With "a|b" neither first byte is required.
    const int32_t second = next_of(p, scan);
    if (second >= 0 && op_of(p, second) == REGEXP_END) {
        scan = operand(scan);
        if (op_of(p, scan) == REGEXP_EXACTLY)
            prog->regstart = p[operand(scan)];
        else if (op_of(p, scan) == REGEXP_BOL)
            prog->reganch = 1;
        // Without a fixed first byte each position would be tried, so a required literal is worth
        // looking for. For "x*abc" that is "abc", and a text without it is rejected with one
        // search.
        if (flags & kSpStart) {
            const char* longest = nullptr;
            size_t len = 0;
            // Follows top-level links only. Literals inside groups or optional parts hang below
            // other nodes and are not seen, so every literal found here is required.
            for (; scan >= 0; scan = next_of(p, scan)) {
                if (op_of(p, scan) != REGEXP_EXACTLY) continue;
                const char* lit = reinterpret_cast<const char*>(p + operand(scan));
                // On equal length the later literal is kept.
                if (std::strlen(lit) >= len) {
                    longest = lit;
                    len = std::strlen(lit);
                }
            }
            // Points into the program itself, so a byte copy of the regexp would still refer to
            // the original block.
            prog->regmust = longest;
            prog->regmlen = static_cast<int32_t>(len);
        }
    }
    return prog;
}

int regexp_exec(regexp* prog, const char* text) {
    if (prog == nullptr || text == nullptr) {
        if (prog != nullptr) prog->failed = 1;
        report(prog != nullptr ? prog->expr : "", "NULL parameter");
        return 0;
    }
    return regexp_exec_range(prog, text, text + std::strlen(text), 0, 0);
}

int regexp_exec_range(regexp* prog, const char* text, const char* end, int64_t offset, int flags) {
    if (prog == nullptr || text == nullptr || end == nullptr) {
        if (prog != nullptr) prog->failed = 1;
        report(prog != nullptr ? prog->expr : "", "NULL parameter");
        return 0;
    }
    // Clears the flag and the bounds of the last run first, so a failed call does not leave old
    // results behind.
    prog->failed = 0;
    clear_bounds(prog);
    if (prog->size < 1 || prog->program[0] != REGEXP_MAGIC) {
        prog->failed = 1;
        report(prog->expr, "corrupted program");
        return 0;
    }
    // offset may equal the text length; the match then starts at the end and can only be empty.
    VRX_ASSERT(end >= text && offset >= 0 && offset <= end - text);
    const auto* bol = reinterpret_cast<const uchar*>(text);
    const auto* e = reinterpret_cast<const uchar*>(end);
    const uchar* s = bol + offset;

    // Searches from the start position on, since a match cannot use text before it.
    if (prog->regmust != nullptr &&
        srch_find(reinterpret_cast<const char*>(s), e - s, prog->regmust, prog->regmlen) < 0)
        return 0;

    Matcher m(prog, bol, e);
    // A leading '^' can match at one position only, so a single attempt settles it.
    if ((flags & REGEXP_HERE_ONLY) || prog->reganch) return m.try_at(s) == 1;
    if (prog->regstart != 0) {
        // A required first byte cannot stand at the end itself, so unlike the general loop this
        // one never tries that position.
        while (s < e) {
            s = static_cast<const uchar*>(
                std::memchr(s, prog->regstart, static_cast<size_t>(e - s)));
            if (s == nullptr) return 0;
            const int r = m.try_at(s);
            // An error is nonzero too: it ends the search and returns 0, with failed set.
            if (r != 0) return r == 1;
            ++s;
        }
        return 0;
    }
    for (;; ++s) {
        const int r = m.try_at(s);
        if (r != 0) return r == 1;
        // Tested after the attempt, so the end position gets its try. This lets "x*" match an
        // empty text.
        if (s == e) return 0;
    }
}

int regexp_match_text(MTXID mtx, const char* expr, const char* text) {
    // The program lives for this call only, so the bounds are lost and an error looks the same as
    // no match.
    regexp* prog = regexp_compile(mtx, expr);
    if (prog == nullptr) return 0;
    const int r = regexp_exec(prog, text);
    mtx_free(mtx, prog);
    return r;
}

int32_t regexp_get_match(const regexp* prog, const char** start, const char** end) {
    // Outputs are cleared before the checks, so they are nil whenever -1 is returned. On success
    // they point into the caller's text, which must still exist.
    if (start != nullptr) *start = nullptr;
    if (end != nullptr) *end = nullptr;
    if (prog == nullptr || prog->startp[0] == nullptr || prog->endp[0] == nullptr) return -1;
    if (start != nullptr) *start = prog->startp[0];
    if (end != nullptr) *end = prog->endp[0];
    return static_cast<int32_t>(prog->endp[0] - prog->startp[0]);
}

int regexp_count_subexp(const regexp* prog) {
    if (prog == nullptr) return 0;
    int n = 0;
    // Stops at the first group without bounds: for "(a)|(b)" on "b" the result is 0, although the
    // second group matched.
    while (n + 1 < REGEXP_NSUBEXP && prog->startp[n + 1] != nullptr && prog->endp[n + 1] != nullptr)
        ++n;
    return n;
}

int32_t regexp_get_subexp(const regexp* prog, int n, const char** start, const char** end) {
    if (start != nullptr) *start = nullptr;
    if (end != nullptr) *end = nullptr;
    // n counts from 0 for the first group, while index 0 of the bounds is the whole match; hence n
    // + 1 below and the upper limit of REGEXP_NSUBEXP - 2.
    if (prog == nullptr || n < 0 || n > REGEXP_NSUBEXP - 2) return -1;
    const char* s = prog->startp[n + 1];
    const char* e = prog->endp[n + 1];
    // A group that took no part gives -1, one that matched an empty string gives 0.
    if (s == nullptr || e == nullptr) return -1;
    if (start != nullptr) *start = s;
    if (end != nullptr) *end = e;
    return static_cast<int32_t>(e - s);
}

void regexp_error(const char* expr, const char* msg) { report(expr, msg); }

// Tells an error from a plain no match after an exec returned 0. A nil program gives 0 here.
int regexp_failed(const regexp* prog) { return prog != nullptr && prog->failed ? 1 : 0; }
