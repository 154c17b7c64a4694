// The dialect translator: lexes one statement of the server's dialect and
// describes it (stv_dialect.h). It decides which forms exist; everything it
// does not know is refused here with -7001, before any backend sees it.
//
// Divisions, in order: text helpers; the token cursor and the parser; the
// lexer; the statement forms (database names, CREATE TABLE, CREATE INDEX,
// DML, then every statement by its leading words); the MATCHES pattern; the
// entry points.
#include "stvclient/stv_dialect.h"

#include <cctype>
#include <charconv>

#include "stvclient/stv_codes.h"

namespace stv::dialect {
namespace {

// ---- text helpers ------------------------------------------------------------

constexpr size_t kMaxNameLen = 128;

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char holding a byte above 0x7F can be. The two character tests below cast for the same
// reason.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// The size check comes first because the loop indexes b with a's range.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// ---- the token cursor and the parser --------------------------------------

// A cursor over the token list with the small matchers the parser needs.
struct P {
    // A reference, not a copy: Parser sets up its cursor while the token list is still empty, and
    // the tokens lex() appends later are seen through it. The vector must outlive the cursor.
    const std::vector<Token>& t;
    size_t i = 0;

    bool end() const { return i >= t.size(); }
    // Like the other matchers, this one moves the cursor only on a match, so callers can try
    // alternatives one after another. The kind test keeps a quoted 'table' from passing as the
    // keyword.
    bool word(std::string_view w) {
        if (!end() && t[i].kind == Tok::Word && ieq(t[i].text, w)) return ++i, true;
        return false;
    }
    // All or nothing: a partial match puts the cursor back. For "update t set ..." the try for
    // "update", "statistics" fails at "t" and returns to position 0, where the later
    // word("update") still matches.
    bool words(std::initializer_list<std::string_view> ws) {
        size_t save = i;
        for (auto w : ws)
            if (!word(w)) return i = save, false;
        return true;
    }
    bool punct(std::string_view p) {
        if (!end() && t[i].kind == Tok::Punct && t[i].text == p) return ++i, true;
        return false;
    }
    // Accepts any word, keywords included, since the lexer does not tell them apart. The name
    // comes out in lower case, which is why later comparisons such as type == "serial" can be
    // exact.
    bool ident(std::string& out) {
        if (!end() && t[i].kind == Tok::Word) return out = lowered(t[i++].text), true;
        return false;
    }
    // Takes whole numbers from 0 to 2147483647. The lexer also makes Number tokens of "1.5" and
    // "1e3"; from_chars stops early on those, so r.ptr falls short of the end and they are
    // refused. A sign is a separate token, so "-5" fails at the '-'. On failure neither out nor
    // the cursor changes.
    bool number(int32_t& out) {
        if (end() || t[i].kind != Tok::Number) return false;
        const std::string& s = t[i].text;
        int64_t v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > INT32_MAX) return false;
        out = static_cast<int32_t>(v);
        ++i;
        return true;
    }
};

// The parser of one statement: its tokens, a cursor over them, the
// description it fills and, once it refuses, the code and the reason.
struct Parser {
    // The description is the caller's own object and is filled as parsing goes on, so after a
    // refusal it may be partly filled.
    explicit Parser(Desc& out) : d(out) {}

    std::vector<Token> toks;
    P p{toks};
    Desc& d;
    int32_t code = 0;
    std::string reason;

    // Returns false so that a form can refuse with "return fail(...)" and the result passes
    // straight up to translate().
    bool fail(int32_t c, std::string_view why) {
        code = c;
        reason = std::string(why);
        return false;
    }
    bool refuse(std::string_view why) { return fail(code::Unsupported, why); }
    // Forms that must use up the whole statement finish with this; without it, "commit work now"
    // would pass as a commit.
    bool done() { return p.end() ? true : refuse("unexpected text"); }

    bool lex(std::string_view sql);
    bool one_statement();
    bool statement();
    bool db_name();
    bool create_table();
    bool create_index();
    bool dml();
};

// ---- the lexer ---------------------------------------------------------------

bool Parser::lex(std::string_view s) {
    // Each branch below must either move i forward or return, or the loop would not end. Blanks
    // and comments leave no token.
    std::vector<Token>& out = toks;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            ++i;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            size_t end = s.find("*/", i + 2);
            if (end == std::string_view::npos) return refuse("unterminated comment");
            i = end + 2;
        } else if (is_ident_start(c)) {
            size_t b = i;
            while (i < s.size() && is_ident_char(s[i])) ++i;
            out.push_back({Tok::Word, std::string(s.substr(b, i - b))});
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && i + 1 < s.size() &&
                    std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
            // Covers "12", "12.", ".5" and "1.5e-3". For ".5" this first loop takes no digits and
            // the '.' step below does the work.
            size_t b = i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
            if (i < s.size() && s[i] == '.') {
                ++i;
                while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
            }
            if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
                // The exponent is taken only if a digit follows it. In "1e+" the index j runs
                // ahead but i stays on the 'e', and the check after this block then refuses the
                // number.
                size_t j = i + 1;
                if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
                if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
                    i = j;
                    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
                }
            }
            // A number must not run into a word: "12abc" is refused here rather than split into 12
            // and abc.
            if (i < s.size() && is_ident_char(s[i])) return refuse("bad number");
            out.push_back({Tok::Number, std::string(s.substr(b, i - b))});
        } else if (c == '\'' || c == '"') {
            std::string v;
            size_t j = i + 1;
            for (;;) {
                if (j >= s.size()) return refuse("unterminated string");
                if (s[j] == c) {
                    // A doubled quote stands for one quote character, so 'it''s' gives it's. The
                    // other kind of quote needs no doubling, as only the opening character c is
                    // looked for.
                    if (j + 1 < s.size() && s[j + 1] == c) {
                        v.push_back(c);
                        j += 2;
                        continue;
                    }
                    break;
                }
                v.push_back(s[j++]);
            }
            Token t{Tok::String, std::move(v)};
            // The token text has lost its quotes, so this flag is what still tells "x" from 'x';
            // db_name() accepts only the double-quoted form.
            t.dq = (c == '"');
            out.push_back(std::move(t));
            i = j + 1;
        } else if (c == '?') {
            out.push_back({Tok::Param, "?"});
            ++i;
        } else {
            // Two-character operators are tried before single ones; otherwise "<=" would come out
            // as '<' and '='. At the last character substr yields one character, which equals none
            // of them.
            static constexpr std::string_view two[] = {"!=", "<>", "<=", ">=", "||"};
            bool matched = false;
            for (auto op : two) {
                if (s.substr(i, 2) == op) {
                    out.push_back({Tok::Punct, std::string(op)});
                    i += 2;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
            // A lone '!' or '|' is not in this list and is refused, though both occur in the pairs
            // above.
            static constexpr std::string_view one = "(),.;=<>+-*/%@";
            if (one.find(c) == std::string_view::npos) return refuse("unexpected character");
            out.push_back({Tok::Punct, std::string(1, c)});
            ++i;
        }
    }
    return true;
}

// A trailing ';' ends the statement; any other ends one of several.
bool Parser::one_statement() {
    // Only one ';' is dropped, so "commit;;" still has one left and is refused below. A ';' inside
    // a string is part of a String token and does not count. Empty input passes here and is
    // refused by statement().
    if (!toks.empty() && toks.back().kind == Tok::Punct && toks.back().text == ";") toks.pop_back();
    for (const Token& t : toks)
        if (t.kind == Tok::Punct && t.text == ";") return refuse("several statements");
    return true;
}

// ---- the statement forms -----------------------------------------------------

bool is_hidden_name(std::string_view w) {
    // Lowering first makes the test ignore case, and rfind with position 0 looks at the start
    // only: "SQLITE_master" is hidden, "my_sqlite_x" is not. SQLite keeps the "sqlite_" prefix for
    // its own objects.
    std::string l = lowered(w);
    return l.rfind("sqlite_", 0) == 0 || l.rfind("stv_", 0) == 0;
}

// NAME [@ SERVER] of the database statements, checked by the name rule.
bool Parser::db_name() {
    // Reads only the name and the optional server. What may follow differs by statement ("in",
    // "with", "exclusive"), so the caller checks the rest and calls done().
    if (p.end()) return refuse("database name expected");
    const Token& t = p.t[p.i];
    std::string written;
    if (t.kind == Tok::Word) {
        written = t.text;
    } else if (t.kind == Tok::String && t.dq) {
        // The quotes are put back because check_name() decides by them: a quoted name keeps its
        // case and may contain '-'. A single-quoted string is refused.
        written = "\"" + t.text + "\"";
    } else {
        return fail(code::BadName, "bad database name");
    }
    ++p.i;
    if (!check_name(written, d.name)) return fail(code::BadName, "bad database name");
    if (p.punct("@")) {
        if (p.end() || p.t[p.i].kind != Tok::Word || !check_name(p.t[p.i].text, d.server))
            return fail(code::BadName, "bad server name");
        ++p.i;
    }
    return true;
}

// Reads from the table name on; statement() has taken "create table". The closing loop runs until
// the tokens are used up, so no done() is needed.
bool Parser::create_table() {
    d.kind = Kind::CreateTable;
    if (!p.ident(d.table) || is_hidden_name(d.table)) return refuse("table name expected");
    if (!p.punct("(")) return refuse("column list expected");
    bool serial_seen = false;
    for (;;) {
        ColumnDef c;
        std::string type;
        if (!p.ident(c.name) || !p.ident(type)) return refuse("column definition expected");
        if (type == "serial") {
            // At most one serial column per table is accepted.
            if (serial_seen) return refuse("two serial columns");
            serial_seen = true;
            c.type = ColType::Serial;
            if (p.punct("(")) {
                // The start value is optional, but if given it must be at least 1: "serial(100)"
                // sets serial_first to 100 and "serial(0)" is refused.
                if (!p.number(c.serial_first) || c.serial_first < 1 || !p.punct(")"))
                    return refuse("bad serial start");
            }
        } else if (type == "integer" || type == "int" || type == "smallint") {
            // The integer types all become one column type, so a smallint's narrower range is not
            // kept in the description.
            c.type = ColType::Integer;
        } else if (type == "float" || type == "smallfloat" || type == "real") {
            c.type = ColType::Float;
        } else if (type == "varchar" || type == "char" || type == "character") {
            c.type = ColType::Varchar;
            int32_t reserve = 0;
            // The size is required for char as well as varchar: plain "char" is refused, not read
            // as one character.
            if (!p.punct("(") || !p.number(c.max_len) || c.max_len < 1)
                return refuse("bad varchar size");
            // The second number of "varchar(40,10)" is checked to be a number and then dropped;
            // only max_len 40 is kept.
            if (p.punct(",") && !p.number(reserve)) return refuse("bad varchar reserve");
            if (!p.punct(")")) return refuse("bad varchar size");
        } else if (type == "text") {
            c.type = ColType::Text;
        } else if (type == "byte") {
            c.type = ColType::Byte;
        } else {
            return refuse("unknown column type");
        }
        // "not null" is the only column constraint known here. Anything else, such as "primary
        // key" or "default", fails at the test for ',' or ')' below.
        if (p.words({"not", "null"})) c.not_null = true;
        d.columns.push_back(std::move(c));
        if (p.punct(")")) break;
        if (!p.punct(",")) return refuse("',' or ')' expected");
    }
    // Storage clauses mean nothing to the backend.
    int32_t n = 0;
    std::string w;
    // The clauses may come in any order and may repeat; their values go into n and w and are not
    // kept.
    while (!p.end()) {
        if (p.words({"extent", "size"}) || p.words({"next", "size"})) {
            if (!p.number(n)) return refuse("size expected");
        } else if (p.words({"lock", "mode"})) {
            if (!p.word("row") && !p.word("page")) return refuse("lock mode expected");
        } else if (p.word("in")) {
            if (!p.ident(w)) return refuse("dbspace expected");
        } else {
            return refuse("unknown storage clause");
        }
    }
    return true;
}

// The flag for a unique index is set by statement() before this call, so this method must not
// reset it.
bool Parser::create_index() {
    d.kind = Kind::CreateIndex;
    if (!p.ident(d.name) || is_hidden_name(d.name) || !p.word("on") || !p.ident(d.table) ||
        is_hidden_name(d.table) || !p.punct("("))
        return refuse("create index form");
    for (;;) {
        std::string col;
        if (!p.ident(col)) return refuse("index column expected");
        // The direction becomes part of the column text: "(a, b desc)" gives "a" and "b DESC". An
        // entry of index_cols is therefore not always a bare column name.
        if (p.word("asc"))
            col += " ASC";
        else if (p.word("desc"))
            col += " DESC";
        d.index_cols.push_back(std::move(col));
        if (p.punct(")")) break;
        if (!p.punct(",")) return refuse("',' or ')' expected");
    }
    int32_t n = 0;
    while (!p.end()) {
        if (p.words({"extent", "size"}) || p.words({"next", "size"})) {
            if (!p.number(n)) return refuse("size expected");
        } else {
            return refuse("unknown index clause");
        }
    }
    return true;
}

// SELECT, INSERT, UPDATE, DELETE: keep the tokens, mark the dialect's forms.
bool Parser::dml() {
    // n is the number of tokens that go into the body. Cutting the locking tail off a SELECT only
    // lowers n; toks itself stays whole.
    size_t n = toks.size();
    if (d.kind == Kind::Select) {
        // Trailing "for read only" / "for update [of c, ...]" only shape locking.
        for (size_t k = 0; k < n; ++k) {
            if (toks[k].kind != Tok::Word || !ieq(toks[k].text, "for")) continue;
            // "read only" must be the last two tokens, hence k + 3 == n. A "for" whose tail fits
            // neither form stays in the body.
            bool ro = k + 3 == n && ieq(toks[k + 1].text, "read") && ieq(toks[k + 2].text, "only");
            bool upd = k + 1 < n && ieq(toks[k + 1].text, "update");
            if (upd && k + 2 < n) {
                // "of c1, c2, ...": identifiers separated by commas to the end.
                upd = ieq(toks[k + 2].text, "of") && k + 3 < n;
                for (size_t j = k + 3; upd && j < n; ++j) {
                    // Even offsets after "of" must be words and odd ones commas. For "of a, b" the
                    // offsets 0, 1, 2 are word, comma, word. The list must end on a word, so "of
                    // a," does not count as a locking tail.
                    bool want_ident = ((j - (k + 3)) % 2) == 0;
                    upd = want_ident ? toks[j].kind == Tok::Word
                                     : (toks[j].kind == Tok::Punct && toks[j].text == ",");
                    if (upd && j + 1 == n) upd = want_ident;
                }
            }
            if (ro || upd) {
                n = k;
                break;
            }
        }
    }
    // Each token that is kept gives exactly one body token, even where it is replaced, so the
    // first n positions in toks and body agree. The cursor below relies on this when it skips the
    // leading keywords by number.
    d.body.clear();
    d.body.reserve(n);
    int params = 0;
    for (size_t k = 0; k < n; ++k) {
        const Token& t = toks[k];
        if (t.kind == Tok::Word) {
            if (ieq(t.text, "outer")) return refuse("outer join form");
            if (ieq(t.text, "into") && k + 1 < n && ieq(toks[k + 1].text, "temp"))
                return refuse("into temp");
            if (d.kind == Kind::Select && ieq(t.text, "into")) return refuse("select into");
            // Looks at each word of the statement, not only the target table, so a hidden name in
            // a join or subquery is refused too. The code is UnknownObject, as for a name that
            // does not exist.
            if (is_hidden_name(t.text)) return fail(code::UnknownObject, "hidden name");
            // The word is replaced by a token of its own kind, here and for "matches". Strings are
            // not touched, since only Word tokens get this far.
            if (ieq(t.text, "unique")) {
                d.body.push_back({Tok::Distinct, "DISTINCT"});
                continue;
            }
            if (ieq(t.text, "matches")) {
                d.body.push_back({Tok::Matches, "MATCHES"});
                continue;
            }
        } else if (t.kind == Tok::Param) {
            ++params;
        } else if (t.kind == Tok::Punct && t.text == "@") {
            return refuse("unexpected '@'");
        }
        d.body.push_back(t);
    }
    d.params = params;

    // A second cursor, over the body instead of toks, because the positions recorded in d.values
    // must be positions in the body.
    P b{d.body};
    if (d.kind == Kind::Insert) {
        // Skips "insert into", which statement() has matched already; the update and delete
        // branches skip their one keyword the same way.
        b.i = 2;
        if (!b.ident(d.table)) return refuse("insert target");
        if (b.punct("(")) {
            for (;;) {
                std::string c;
                if (!b.ident(c)) return refuse("insert column");
                d.insert_cols.push_back(std::move(c));
                if (b.punct(")")) break;
                if (!b.punct(",")) return refuse("insert columns");
            }
        }
        if (b.word("values")) {
            if (!b.punct("(")) return refuse("values list");
            // Counts the '?' passed so far, so the one read last has the zero-based number
            // param_no - 1.
            int param_no = 0;
            for (size_t k = 0; k < b.i; ++k)
                if (d.body[k].kind == Tok::Param) ++param_no;
            size_t item_start = b.i;
            // Splits the list at commas outside inner parentheses. In "values (0, f(?, 1), ?)" the
            // comma within f(...) is seen at depth 1 and does not split, so there are three items:
            // a lone 0, an expression, and a lone '?' with param 1, because the '?' inside f was
            // number 0.
            int depth = 0;
            for (;; ++b.i) {
                if (b.end()) return refuse("values list");
                const Token& t = d.body[b.i];
                bool close = t.kind == Tok::Punct && t.text == ")";
                bool comma = t.kind == Tok::Punct && t.text == ",";
                if (t.kind == Tok::Punct && t.text == "(") ++depth;
                if ((close || comma) && depth == 0) {
                    ValueItem v;
                    // Only an item of exactly one token is described further; an expression such
                    // as "? + 1" keeps the defaults of ValueItem. The zero test compares text, so
                    // "0.0" or "00" does not count. zero_token is a position in d.body and goes
                    // stale if tokens before it are added or removed.
                    if (b.i == item_start + 1) {
                        const Token& only = d.body[item_start];
                        if (only.kind == Tok::Param) v.param = param_no - 1;
                        if (only.kind == Tok::Number && only.text == "0")
                            v.zero_token = static_cast<int>(item_start);
                    }
                    d.values.push_back(v);
                    item_start = b.i + 1;
                    if (close) break;
                    continue;
                }
                if (close) --depth;
                if (t.kind == Tok::Param) ++param_no;
            }
            // The loop stopped on the closing ')', which must be the last token; a second row in
            // parentheses is refused.
            if (b.i + 1 != d.body.size()) return refuse("text after values list");
        } else if (!b.word("select")) {
            return refuse("values or select expected");
        }
    } else if (d.kind == Kind::Update) {
        // Only the head of an UPDATE, DELETE or INSERT ... SELECT is checked. The rest stays in
        // the body as tokens, without a check of its grammar.
        b.i = 1;
        if (!b.ident(d.table) || !b.word("set")) return refuse("update form");
    } else if (d.kind == Kind::Delete) {
        b.i = 1;
        if (!b.word("from") || !b.ident(d.table)) return refuse("delete form");
    }
    return true;
}

// Chooses the form by its leading words. Where two forms share a first word, the longer is tried
// first: "update statistics" must come before "update", or it would go to dml() and fail there for
// want of "set".
bool Parser::statement() {
    if (toks.empty() || toks[0].kind != Tok::Word) return refuse("statement expected");

    if (p.word("select")) {
        d.kind = Kind::Select;
        return dml();
    }
    if (p.words({"insert", "into"})) {
        d.kind = Kind::Insert;
        return dml();
    }
    if (p.words({"update", "statistics"})) {
        d.kind = Kind::UpdateStatistics;
        (void)(p.word("low") || p.word("medium") || p.word("high"));
        if (p.word("for")) {
            if (!p.word("table")) return refuse("statistics form");
            // The table name may be missing: "update statistics for table" is accepted and leaves
            // d.table empty. The level, the column list and "distributions only" are read but not
            // kept.
            if (p.ident(d.table)) {
                if (is_hidden_name(d.table)) return fail(code::UnknownObject, "hidden");
                if (p.punct("(")) {
                    std::string c;
                    do {
                        if (!p.ident(c)) return refuse("statistics column");
                    } while (p.punct(","));
                    if (!p.punct(")")) return refuse("statistics form");
                }
            }
        }
        (void)p.words({"distributions", "only"});
        return done();
    }
    if (p.word("update")) {
        d.kind = Kind::Update;
        return dml();
    }
    if (p.word("delete")) {
        d.kind = Kind::Delete;
        return dml();
    }
    if (p.word("create")) {
        if (p.word("table")) return create_table();
        if (p.word("unique") || p.word("distinct")) {
            // Both "unique" and "distinct" mark the index as unique; the plain "create index"
            // below leaves the flag as it is in a new description.
            d.flag = true;
            if (!p.word("index")) return refuse("create unique form");
            return create_index();
        }
        if (p.word("index")) return create_index();
        if (p.word("database")) {
            d.kind = Kind::CreateDatabase;
            if (!db_name()) return false;
            if (p.word("in")) {
                if (p.end() || toks[p.i].kind != Tok::Word ||
                    !check_name(toks[p.i].text, d.dbspace))
                    return fail(code::BadName, "bad dbspace name");
                ++p.i;
            }
            // "with log" and "with buffered log" are both accepted, and the description does not
            // record which was written, or whether the clause was there.
            if (p.word("with")) {
                (void)p.word("buffered");
                if (!p.word("log")) return refuse("with log expected");
            }
            return done();
        }
        return refuse("create form");
    }
    if (p.word("drop")) {
        if (p.word("table")) {
            d.kind = Kind::DropTable;
            if (!p.ident(d.table) || is_hidden_name(d.table)) return refuse("table name expected");
            return done();
        }
        if (p.word("index")) {
            d.kind = Kind::DropIndex;
            if (!p.ident(d.name) || is_hidden_name(d.name)) return refuse("index name expected");
            return done();
        }
        if (p.word("database")) {
            d.kind = Kind::DropDatabase;
            // If db_name() refuses, done() is not called, so its BadName code is not overwritten
            // by a second refusal.
            return db_name() && done();
        }
        return refuse("drop form");
    }
    if (p.words({"rename", "table"})) {
        d.kind = Kind::RenameTable;
        // d.table holds the old name and d.name the new one; neither may be hidden.
        if (!p.ident(d.table) || !p.word("to") || !p.ident(d.name) || is_hidden_name(d.table) ||
            is_hidden_name(d.name))
            return refuse("rename form");
        return done();
    }
    if (p.words({"alter", "table"})) {
        if (!p.ident(d.table) || is_hidden_name(d.table) || !p.word("modify"))
            return refuse("alter table form");
        // If this does not match, the cursor is back right after "modify", where the serial form
        // expects its '('.
        if (p.words({"next", "size"})) {
            d.kind = Kind::AlterNextSize;
            if (!p.number(d.number)) return refuse("size expected");
            return done();
        }
        d.kind = Kind::AlterSerial;
        std::string type;
        // The one column change accepted is a new serial start: "alter table t modify (id
        // serial(500))" gives column "id" and number 500. The start must be at least 1.
        if (!p.punct("(") || !p.ident(d.column) || !p.ident(type) || type != "serial" ||
            !p.punct("(") || !p.number(d.number) || d.number < 1 || !p.punct(")") || !p.punct(")"))
            return refuse("alter table form");
        return done();
    }
    if (p.words({"grant", "dba", "to"})) {
        d.kind = Kind::GrantDba;
        if (p.end()) return refuse("grantee expected");
        const Token& t = toks[p.i++];
        if (t.kind != Tok::Word && t.kind != Tok::String) return refuse("grantee expected");
        // The text is copied as written, not through ident(), so the grantee keeps its case.
        d.grantee = t.text;
        if (d.grantee.empty() || d.grantee.size() > kMaxNameLen)
            return fail(code::BadName, "bad grantee");
        return done();
    }
    if (p.word("begin")) {
        d.kind = Kind::BeginWork;
        (void)p.word("work");
        return done();
    }
    if (p.word("commit")) {
        d.kind = Kind::CommitWork;
        (void)p.word("work");
        return done();
    }
    if (p.word("rollback")) {
        d.kind = Kind::RollbackWork;
        (void)p.word("work");
        return done();
    }
    if (p.word("set")) {
        if (p.words({"lock", "mode", "to"})) {
            d.kind = Kind::SetLockMode;
            // The flag means "wait": "to wait" sets it, "to not wait" clears it. A time limit, as
            // in "to wait 10", is refused by done() because of the extra number.
            d.flag = !p.word("not");
            if (!p.word("wait")) return refuse("lock mode form");
            return done();
        }
        if (p.words({"isolation", "to"})) {
            // The number grows with strictness, from 0 for dirty read to 3 for repeatable read. A
            // pair that matches only in part resets the cursor, so the next one starts from the
            // same word.
            d.kind = Kind::SetIsolation;
            if (p.words({"dirty", "read"}))
                d.number = 0;
            else if (p.words({"committed", "read"}))
                d.number = 1;
            else if (p.words({"cursor", "stability"}))
                d.number = 2;
            else if (p.words({"repeatable", "read"}))
                d.number = 3;
            else
                return refuse("isolation level");
            return done();
        }
        if (p.word("explain")) {
            d.kind = Kind::SetExplain;
            if (p.word("on"))
                d.flag = true;
            else if (p.word("off"))
                d.flag = false;
            else
                return refuse("explain form");
            return done();
        }
        return refuse("set form");
    }
    if (p.words({"lock", "table"})) {
        d.kind = Kind::LockShare;
        // Only share mode is accepted; "in exclusive mode" is refused.
        if (!p.ident(d.table) || is_hidden_name(d.table) || !p.words({"in", "share", "mode"}))
            return refuse("lock table form");
        return done();
    }
    if (p.word("database")) {
        d.kind = Kind::Database;
        if (!db_name()) return false;
        d.flag = p.word("exclusive");
        return done();
    }
    if (p.words({"close", "database"})) {
        d.kind = Kind::CloseDatabase;
        return done();
    }
    return refuse("unknown statement");
}

// ---- the MATCHES pattern -----------------------------------------------------

// One UTF-8 character's length from its first byte (1 for a stray byte).
size_t u8len(unsigned char c) {
    // Bytes from 0x80 to 0xBF are continuation bytes; one found where a character should start
    // counts as a character of its own, so scanning always moves on.
    if (c < 0xC0) return 1;
    if (c < 0xE0) return 2;
    if (c < 0xF0) return 3;
    return 4;
}

uint32_t u8decode(std::string_view s, size_t at, size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[at]);
    // The length is cut to what is left of the string, so a character broken off at the end is not
    // read past it.
    len = std::min(u8len(c), s.size() - at);
    if (len == 1) return c;
    // The mask keeps the payload bits of the first byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9 that gives 3, then (3 << 6) | 0x29 = 0xE9. Continuation bytes are not
    // checked, only masked.
    uint32_t v = c & (0x3F >> (len - 1));
    for (size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
    return v;
}

// Matches one pattern element at p[pi] against one character at s[si].
// Sets plen to the element's length in the pattern.
bool match_one(std::string_view p, size_t pi, std::string_view s, size_t si, size_t& plen,
               size_t& slen) {
    // The caller must make sure that pi and si are inside their strings and that p[pi] is not a
    // '*' wildcard. slen is set even if the element does not match.
    uint32_t ch = u8decode(s, si, slen);
    char c = p[pi];
    if (c == '?') return plen = 1, true;
    if (c == '[') {
        size_t k = pi + 1;
        bool neg = k < p.size() && p[k] == '^';
        if (neg) ++k;
        bool hit = false;
        bool first = true;
        // A ']' right after "[" or "[^" is an ordinary member, so "[]a]" matches ']' or 'a'. The
        // loop goes on after a hit because the end of the class is needed for plen.
        while (k < p.size() && (p[k] != ']' || first)) {
            first = false;
            size_t l1 = 0;
            if (p[k] == '\\' && k + 1 < p.size()) ++k;
            uint32_t lo = u8decode(p, k, l1);
            k += l1;
            uint32_t hi = lo;
            // A '-' makes a range only if something other than ']' follows: "[a-c]" covers a to c,
            // while in "[a-]" the '-' is a plain member on the next round. A reversed range such
            // as "[c-a]" matches nothing.
            if (k + 1 < p.size() && p[k] == '-' && p[k + 1] != ']') {
                ++k;
                if (p[k] == '\\' && k + 1 < p.size()) ++k;
                size_t l2 = 0;
                hi = u8decode(p, k, l2);
                k += l2;
            }
            if (ch >= lo && ch <= hi) hit = true;
        }
        if (k < p.size()) {  // a closed class
            plen = k + 1 - pi;
            // With "[^a-c]" the character 'b' gives hit and neg both true, so no match; 'x' gives
            // hit false and matches.
            return hit != neg;
        }
        // An unclosed '[' stands for itself.
    }
    size_t at = pi;
    // A backslash makes the next character literal: "\*" is one element with plen 2, so matches()
    // steps over the star and never takes it as a wildcard. A backslash at the very end of the
    // pattern stands for itself.
    if (c == '\\' && pi + 1 < p.size()) ++at;
    size_t l = 0;
    uint32_t want = u8decode(p, at, l);
    plen = at + l - pi;
    return want == ch;
}

}  // namespace

// ---- the entry points --------------------------------------------------------

bool check_name(std::string_view w, std::string& stored) {
    // The size test keeps a lone '"' from serving as both opening and closing quote. Inside quotes
    // a name may start with a digit, may contain '-' and keeps its case; the length limit counts
    // only the text between the quotes.
    if (w.size() >= 2 && w.front() == '"' && w.back() == '"') {
        std::string_view in = w.substr(1, w.size() - 2);
        if (in.empty() || in.size() > kMaxNameLen) return false;
        for (char c : in)
            if (!is_ident_char(c) && c != '-') return false;
        stored = std::string(in);
        return true;
    }
    if (w.empty() || w.size() > kMaxNameLen || !is_ident_start(w[0])) return false;
    for (char c : w)
        if (!is_ident_char(c)) return false;
    // Unquoted names are stored in lower case, so Stores and STORES are one database, while
    // "Stores" in quotes is another. stored is written only on success.
    stored = lowered(w);
    return true;
}

bool translate(std::string_view sql, Desc& out, int32_t& code, std::string& reason) {
    // Clears what an earlier call left in the description, so the same object can be used again.
    out = Desc{};
    Parser ps(out);
    // The order matters: each step works on the tokens the one before left, and the first refusal
    // stops the chain, so its code and reason are the ones reported. On success code is 0 and
    // reason is empty.
    bool good = ps.lex(sql) && ps.one_statement() && ps.statement();
    code = ps.code;
    reason = std::move(ps.reason);
    return good;
}

// Walks both strings without recursion and remembers only the last '*'. For "*ab" on "aab" the
// star first takes nothing, 'a' matches and 'b' fails on the second 'a'; the star then takes one
// character and "ab" matches the rest.
bool matches(std::string_view s, std::string_view p) noexcept {
    size_t pi = 0, si = 0;
    size_t star_p = std::string_view::npos, star_s = 0;
    while (si < s.size()) {
        if (pi < p.size()) {
            if (p[pi] == '*') {
                // Stores the position after the star, with the star matching nothing so far; each
                // later mismatch lets it take one more character.
                star_p = ++pi;
                star_s = si;
                continue;
            }
            size_t plen = 0, slen = 0;
            if (match_one(p, pi, s, si, plen, slen)) {
                pi += plen;
                si += slen;
                continue;
            }
        }
        if (star_p == std::string_view::npos) return false;
        pi = star_p;
        // Moves on by a whole character, so a retry does not start in the middle of a UTF-8
        // sequence. An earlier star need not be retried, as the last one can take up whatever that
        // would give.
        star_s += std::min(u8len(static_cast<unsigned char>(s[star_s])), s.size() - star_s);
        si = star_s;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The string is used up, so the pattern matches only if nothing but stars was left. An empty
    // string therefore matches "" and "*", but not "?".
    return pi == p.size();
}

}  // namespace stv::dialect
