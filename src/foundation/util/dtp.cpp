// Date parser. A text is tried as a raw number, then as an ISO 8601 stamp,
// then against the main formats; a format is a sequence of token parsers,
// some of which (date, datey, time, reltime) try formats of their own
// group. A main format starts from a clean parse state and today's date at
// midnight; a group's formats start from the state the group found, so a
// zone entered before the group stays entered.
//
// Every number is read with saturation and every sum is 64-bit, and every
// result is range-checked on its value, so no text can wrap a time.
#define VRX_MODULE_PATH "src/util/dtparse"
#include "foundation/util/dtp.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/main_thread.h"
#include "foundation/base/vrx_assert.h"

namespace {

dtp_state g_state;

// Results are int32_t seconds since 1970, so this is the last time that can be returned; -1 is
// left free to mean failure.
constexpr int64_t kMaxTime = INT32_MAX;
constexpr int64_t kSaturate = 1'000'000'000'000;  // bigger numbers read as this

// The order must match kTokNames, which run_format indexes with these values.
enum Tok {
    T_NONE,
    T_DATE,
    T_DATEY,
    T_YEAR,
    T_MONTH,
    T_MNAME,
    T_DAY,
    T_TIME,
    T_RELTIME,
    T_HOUR,
    T_MINUTE,
    T_SECOND,
    T_TIMEZONE,
    T_AMPM,
    T_SEP,
    T_PREVSEP,
    T_COLON,
    T_PLUSMINUS,
    T_DAYS,
    T_HOURS,
    T_MINUTES,
    T_SECONDS,
    T_DAYOW,
    T_PUNCT,
    T_END,
};

constexpr const char* kTokNames[] = {
    "none", "date",   "datey",   "year",     "month", "mname", "day",     "time",  "reltime",
    "hour", "minute", "second",  "timezone", "ampm",  "sep",   "prevsep", "colon", "plusminus",
    "days", "hours",  "minutes", "seconds",  "dayow", "punct", "end",
};

using Format = std::vector<Tok>;

// Tried from the top, and the first format that fits wins. Each ends in T_END, so a format that
// leaves text over is a miss. "12 jan 5:00" first reads as a date with the year 2005, fails at
// ":00", and then fits T_DATE, T_TIME, T_END.
const std::vector<Format> kMain = {
    {T_DAYOW, T_PUNCT, T_DATE, T_TIME, T_PUNCT, T_YEAR, T_TIMEZONE, T_END},
    {T_DAYOW, T_PUNCT, T_DATEY, T_TIME, T_END},
    {T_DAYOW, T_PUNCT, T_DATEY, T_END},
    {T_DAYOW, T_PUNCT, T_DATE, T_TIME, T_END},
    {T_DAYOW, T_PUNCT, T_DATE, T_END},
    {T_DATEY, T_TIME, T_END},
    {T_DATEY, T_END},
    {T_DATE, T_TIME, T_PUNCT, T_YEAR, T_TIMEZONE, T_END},
    {T_DATE, T_TIME, T_END},
    {T_DATE, T_END},
    {T_TIME, T_PUNCT, T_DAYOW, T_PUNCT, T_DATEY, T_TIMEZONE, T_END},
    {T_TIME, T_PUNCT, T_DAYOW, T_PUNCT, T_DATE, T_TIMEZONE, T_END},
    {T_TIME, T_DATEY, T_TIMEZONE, T_END},
    {T_TIME, T_DATE, T_TIMEZONE, T_END},
    {T_TIME, T_END},
    {T_RELTIME, T_END},
};
// Longest form first, because a group keeps its first match: with the hour-only form on top,
// "5:30:10" would stop after 5 and leave ":30:10" unread.
const std::vector<Format> kTimeFormats = {
    {T_HOUR, T_COLON, T_MINUTE, T_COLON, T_SECOND, T_AMPM, T_PUNCT, T_TIMEZONE},
    {T_HOUR, T_COLON, T_MINUTE, T_AMPM, T_PUNCT, T_TIMEZONE},
    {T_HOUR, T_AMPM, T_PUNCT, T_TIMEZONE},
};
// Three numbers are read month first, so "3/4/2020" is March 4. "2020-03-04" misses that form, as
// 2020 is no month, and fits the year-first one. T_PREVSEP demands the same separator again, so
// "3/4-2020" fits none of these.
const std::vector<Format> kDateyFormats = {
    {T_MONTH, T_SEP, T_DAY, T_PREVSEP, T_YEAR}, {T_YEAR, T_SEP, T_MONTH, T_PREVSEP, T_DAY},
    {T_DAY, T_SEP, T_MNAME, T_PREVSEP, T_YEAR}, {T_DAY, T_PUNCT, T_MNAME, T_PUNCT, T_YEAR},
    {T_MNAME, T_DAY, T_PUNCT, T_YEAR},
};
const std::vector<Format> kDateFormats = {
    {T_MONTH, T_SEP, T_DAY},   {T_DAY, T_SEP, T_MNAME},   {T_MNAME, T_SEP, T_DAY},
    {T_DAY, T_PUNCT, T_MNAME}, {T_MNAME, T_PUNCT, T_DAY},
};
// Also longest first; the number of colons decides the units. "+1:30" misses the two longer forms
// for want of a further colon and is read as 1 minute 30 seconds, not as hours.
const std::vector<Format> kRelFormats = {
    {T_PLUSMINUS, T_DAYS, T_COLON, T_HOURS, T_COLON, T_MINUTES, T_COLON, T_SECONDS},
    {T_PLUSMINUS, T_HOURS, T_COLON, T_MINUTES, T_COLON, T_SECONDS},
    {T_PLUSMINUS, T_MINUTES, T_COLON, T_SECONDS},
    {T_PLUSMINUS, T_SECONDS},
};

// Twelve full names, then twelve short ones, so index modulo 12 is the month. Full names must come
// first because names are compared as prefixes: "jan" would match "january" and leave "uary"
// behind.
constexpr const char* kMonthNames[] = {
    "january",   "february", "march",    "april",    "may", "june", "july", "august",
    "september", "october",  "november", "december", "jan", "feb",  "mar",  "apr",
    "may",       "jun",      "jul",      "aug",      "sep", "oct",  "nov",  "dec",
};
// Full names first for the same reason: "sun" would leave the "day" of "sunday" unread.
constexpr const char* kDayNames[] = {
    "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday",
    "sun",    "mon",    "tue",     "wed",       "thu",      "fri",    "sat",
};

// Offsets count seconds west of Greenwich, so adding one to a zone's clock reading gives UTC: est
// is 18000, five hours.
struct Zone {
    const char* name;
    int seconds_west;
};
constexpr Zone kZones[] = {
    {"gmt", 0},     {"utc", 0},     {"ast", 14400}, {"adt", 10800}, {"est", 18000}, {"edt", 14400},
    {"cst", 21600}, {"cdt", 18000}, {"mst", 25200}, {"mdt", 21600}, {"pst", 28800}, {"pdt", 25200},
    {"yst", 32400}, {"ydt", 28800}, {"hst", 36000}, {"hdt", 32400},
};

// Days before each month in a year without a leap day; month2seconds adds the leap day.
constexpr int kMonthDays[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// What one format has read so far. It is a plain value, so run_group can save it and put it back
// whole.
struct Parse {
    struct tm tm {};
    int64_t zone = -1;  // seconds west, -1: none entered
    // The separator T_SEP read, for T_PREVSEP to compare with; 0 while there is none.
    char sep = 0;
    int sign = 1;
    int64_t rel_days = 0, rel_hours = 0, rel_minutes = 0, rel_seconds = 0;
    // Set once a relative part was read; without it dtp_string2time adds no offset.
    bool rel = false;
};

// The newline counts as a blank, so the text of dtp_calendar_text, which ends in one, can be
// parsed again.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
void skip_blanks(const char*& p) {
    while (is_blank(*p)) ++p;
}
bool starts_with(const char* p, const char* word) {
    return std::strncmp(p, word, std::strlen(word)) == 0;
}

// A run of digits, saturating; false when none stands at p.
bool digits(const char*& p, int64_t* v) {
    // On a miss neither p nor *v has changed. On success the blanks behind the number are skipped
    // too, as the other parsers do, so each token starts at its first character.
    if (!is_digit(*p)) return false;
    int64_t n = 0;
    while (is_digit(*p)) {
        // The test comes before the multiplication, so n stays below 10^13. Even as days, times
        // 86400, that is under 9*10^17 and fits 64 bits.
        n = n >= kSaturate ? kSaturate : n * 10 + (*p - '0');
        ++p;
    }
    *v = n;
    skip_blanks(p);
    return true;
}

// Reads through a copy, so p moves only when the number is in range; *v may be overwritten even on
// a miss.
bool ranged(const char*& p, int64_t lo, int64_t hi, int64_t* v) {
    const char* q = p;
    if (!digits(q, v) || *v < lo || *v > hi) return false;
    p = q;
    return true;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// mon0 counts from 0, so 1 is February.
int days_in_month(int64_t y, int mon0) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return mon0 == 1 && leap(y) ? 29 : kDays[mon0];
}

// Declared ahead because the calls form a ring: run_parser, run_group, run_format, run_parser. It
// goes one level deep, as no group's formats contain a group token.
bool run_group(const char* name, const std::vector<Format>& formats, const char*& p, Parse& st);

// Reads one token at p and stores its value in st. True means the format may go on, not that text
// was read: the zone, am/pm and punctuation tokens are optional and succeed without moving p.
bool run_parser(Tok t, const char*& p, Parse& st) {
    int64_t v = 0;
    switch (t) {
        case T_NONE:
            return false;
        case T_DATE:
            return run_group("date", kDateFormats, p, st);
        case T_DATEY:
            return run_group("datey", kDateyFormats, p, st);
        case T_TIME:
            return run_group("time", kTimeFormats, p, st);
        case T_RELTIME:
            return run_group("reltime", kRelFormats, p, st);
        case T_YEAR: {
            const char* q = p;
            if (!digits(q, &v)) return false;
            // A year has one or two digits' worth of value or is 1900 and later; 100 to 1899 is
            // refused.
            if (v >= 100 && v < 1900) return false;
            if (v > 99999) return false;  // far outside every representable time
            // Two-digit years turn at 69: 68 becomes 2068 and 69 becomes 1969. A year that cannot
            // be represented is caught later by dtp_mktime.
            if (v < 69)
                v += 2000;
            else if (v < 100)
                v += 1900;
            st.tm.tm_year = static_cast<int>(v - 1900);
            p = q;
            return true;
        }
        case T_MONTH:
            if (!ranged(p, 1, 12, &v)) return false;
            st.tm.tm_mon = static_cast<int>(v - 1);
            return true;
        case T_MNAME:
            for (int i = 0; i < 24; ++i) {
                if (starts_with(p, kMonthNames[i])) {
                    p += std::strlen(kMonthNames[i]);
                    skip_blanks(p);
                    st.tm.tm_mon = i % 12;
                    return true;
                }
            }
            return false;
        case T_DAY:
            // Any day up to 31 passes here whatever the month; dtp_mktime refuses "feb 30" later.
            if (!ranged(p, 1, 31, &v)) return false;
            st.tm.tm_mday = static_cast<int>(v);
            return true;
        case T_HOUR:
            if (!ranged(p, 0, 23, &v)) return false;
            st.tm.tm_hour = static_cast<int>(v);
            return true;
        case T_MINUTE:
            if (!ranged(p, 0, 59, &v)) return false;
            st.tm.tm_min = static_cast<int>(v);
            return true;
        case T_SECOND:
            if (!ranged(p, 0, 59, &v)) return false;
            st.tm.tm_sec = static_cast<int>(v);
            return true;
        case T_TIMEZONE:
            // A zone already entered is kept and nothing more is read, so a second zone name stays
            // in the text and makes T_END miss.
            if (st.zone != -1) return true;
            for (const Zone& z : kZones) {
                if (starts_with(p, z.name)) {
                    p += std::strlen(z.name);
                    skip_blanks(p);
                    st.zone = z.seconds_west;
                    break;
                }
            }
            // An unknown word is no miss here; zone stays -1 and the word is left for the next
            // token to accept or refuse.
            return true;
        // Needs the hour already in st, so it follows T_HOUR in the time formats. Takes "a", "am",
        // "p" or "pm".
        case T_AMPM: {
            const char c = *p;
            if (c != 'a' && c != 'p') return true;
            const char* q = p + 1;
            if (*q == 'm') ++q;
            // In "5:00 aug 3" the 'a' is followed by 'u', so p is left where it is and the month
            // name can still be read.
            if (is_lower(*q)) return true;  // a word, not am/pm
            // Turns the 12-hour clock into 24 hours: 12 am is 0, 12 pm stays 12 and 1 pm is 13,
            // while "13 pm" is refused.
            if (st.tm.tm_hour > 12) return false;
            if (c == 'a' && st.tm.tm_hour == 12) st.tm.tm_hour = 0;
            if (c == 'p' && st.tm.tm_hour < 12) st.tm.tm_hour += 12;
            p = q;
            skip_blanks(p);
            return true;
        }
        case T_SEP:
            if (*p != '/' && *p != '-') return false;
            st.sep = *p++;
            skip_blanks(p);
            return true;
        case T_PREVSEP:
            // The test for 0 matters at the end of the text: an unset separator would equal the
            // closing '\0', and p would step past it.
            if (st.sep == 0 || *p != st.sep) return false;
            ++p;
            skip_blanks(p);
            return true;
        case T_COLON:
            if (*p != ':') return false;
            ++p;
            skip_blanks(p);
            return true;
        case T_PLUSMINUS:
            // The sign is required, which keeps a relative time such as "+5:30" apart from a time
            // of day.
            if (*p != '+' && *p != '-') return false;
            st.sign = *p++ == '-' ? -1 : 1;
            skip_blanks(p);
            return true;
        case T_DAYS:
        case T_HOURS:
        case T_MINUTES:
        case T_SECONDS: {
            if (!digits(p, &v)) return false;
            // The one sign counts for every part: "-1:30" gives -1 minute and -30 seconds,
            // together -90 seconds. The parts have no upper range, so "+90:00" is valid.
            v *= st.sign;
            if (t == T_DAYS) st.rel_days = v;
            if (t == T_HOURS) st.rel_hours = v;
            if (t == T_MINUTES) st.rel_minutes = v;
            if (t == T_SECONDS) st.rel_seconds = v;
            st.rel = true;
            return true;
        }
        case T_DAYOW:
            for (const char* d : kDayNames) {
                if (starts_with(p, d)) {
                    p += std::strlen(d);
                    skip_blanks(p);
                    return true;
                }
            }
            return false;
        case T_PUNCT:
            if (*p == ',' || *p == '.') {
                ++p;
                skip_blanks(p);
            }
            return true;
        case T_END:
            // The blanks behind the last token are already skipped, so only unread text makes this
            // miss.
            return *p == '\0';
    }
    return false;
}

// Stops at the first miss and leaves p and st half changed. Callers therefore pass a copy of the
// position and restore or rebuild the state.
bool run_format(const Format& f, const char*& p, Parse& st) {
    for (Tok t : f) {
        const bool ok = run_parser(t, p, st);
        if (g_state.debug) std::printf("    %s: %s\n", ok ? "matched" : "missed", kTokNames[t]);
        if (!ok) return false;
    }
    return true;
}

// Takes the first format that fits and moves p behind it. The choice is final for the calling
// format: if a later token misses, no other format of the group is tried. When all miss, p and st
// are as they were.
bool run_group(const char* name, const std::vector<Format>& formats, const char*& p, Parse& st) {
    const Parse found = st;
    for (size_t i = 0; i < formats.size(); ++i) {
        if (g_state.debug) std::printf("  %s format: %d\n", name, static_cast<int>(i));
        const char* q = p;
        if (run_format(formats[i], q, st)) {
            if (g_state.debug) std::printf("  matched: %s\n", name);
            p = q;
            return true;
        }
        // Drops what the missed format stored; otherwise the days read from "+1:30" by the first
        // relative form would be added to the final offset.
        st = found;
    }
    if (g_state.debug) std::printf("  missed: %s\n", name);
    return false;
}

// Seconds from 1970 to January 1 of the year, in UTC; negative for earlier years. For 2000: 30
// years of 365 days are 946080000, and 7 leap days add 604800, giving 946684800.
int64_t year2seconds(int year) {
    int64_t s = (static_cast<int64_t>(year) - 1970) * 365 * 86400;
    if (g_state.debug)
        std::printf("year2seconds(%d) = %ld before leap adjustment\n", year, static_cast<long>(s));
    // leap days of the years from 1970 up to (or back from) the year
    auto leaps_before = [](int64_t y) {  // leap years in [1, y)
        const int64_t x = y - 1;
        return x / 4 - x / 100 + x / 400;
    };
    // The difference of two counts from year 1 works in both directions from 1970. For 2000 it is
    // 484 - 477 = 7.
    s += (leaps_before(year) - leaps_before(1970)) * 86400;
    if (g_state.debug) std::printf("year2seconds(%d) = %ld\n", year, static_cast<long>(s));
    return s;
}

// mon0 must be 0 to 11, as it indexes the table unchecked. March 2000 gives 59 days plus the leap
// day, 60 * 86400 = 5184000.
int64_t month2seconds(int mon0, int year) {
    int64_t days = kMonthDays[mon0];
    if (mon0 > 1 && leap(year)) ++days;
    const int64_t s = days * 86400;
    if (g_state.debug)
        std::printf("month2seconds(%d,%d) = %ld\n", mon0, year, static_cast<long>(s));
    return s;
}

// A clock set in the state replaces the system's, which makes "today" a fixed date for a caller
// that needs one.
time_t now() { return g_state.clock != nullptr ? g_state.clock() : std::time(nullptr); }

void print_tm(const char* what, const struct tm& tm) {
    std::printf("%s mktime, %.4d/%.2d/%.2d %.2d:%.2d:%.2d dst=%d\n", what, tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_isdst);
}

// The ISO form. 0: not this form; 1: *out set; -1: the form with an
// impossible or unrepresentable date.
int parse_iso(const char* text, int64_t* out) {
    if (g_state.debug) std::printf("checking %s for ISO format\n", text);
    const char* p = text;
    auto blanks = [&p] {
        while (*p == ' ' || *p == '\t') ++p;
    };
    // Takes exactly n digits or leaves p alone. The loop stops at the first non-digit, the closing
    // '\0' included, so it does not read past the text.
    auto num = [&p](int n, int* v) {
        for (int i = 0; i < n; ++i)
            if (!is_digit(p[i])) return false;
        *v = static_cast<int>(dtp_atoin(p, n));
        p += n;
        return true;
    };
    // Moves p only on a match, so it also serves for an optional character when its result is
    // ignored.
    auto lit = [&p](char c) {
        if (*p != c) return false;
        ++p;
        return true;
    };
    int y, mo, d, h, mi, s;
    blanks();
    // Strict widths: "2024-1-5" returns 0 here and goes on to the main formats.
    if (!num(4, &y) || !lit('-') || !num(2, &mo) || !lit('-') || !num(2, &d)) return 0;
    blanks();
    if (!lit('T')) return 0;
    blanks();
    if (!num(2, &h) || !lit(':') || !num(2, &mi) || !lit(':') || !num(2, &s)) return 0;
    blanks();
    bool has_zone = false;
    int64_t zone = 0;
    if (lit('Z')) {
        has_zone = true;
    } else if (*p == '+' || *p == '-') {
        // The sign is turned round because zone counts seconds west: "+02:00" gives -7200, so
        // 12:00 there becomes 10:00 UTC.
        const int sign = *p++ == '-' ? 1 : -1;
        int zh, zm;
        if (!num(2, &zh)) return 0;
        lit(':');
        if (!num(2, &zm)) return 0;
        has_zone = true;
        zone = sign * ((static_cast<int64_t>(zh) * 60 + zm) * 60);
    }
    blanks();
    // Text left over means another form, not a bad date, so the main formats still get their turn.
    if (*p != '\0') return 0;
    if (g_state.debug)
        std::printf("matched for ISO %.4d-%.2d-%.2dT%.2d:%.2d:%.2d tzcorr=%d\n", y, mo, d, h, mi, s,
                    static_cast<int>(zone));

    // From here on the text is certainly ISO, so a bad value gives -1 and the caller reports a
    // range error instead of trying other formats. February 30 is caught by the days of the month.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo - 1) || h > 23 || mi > 59 || s > 59)
        return -1;
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    int64_t t;
    // With a zone the fields are counted as UTC and then shifted; without one they are local time,
    // which needs the system's zone rules.
    if (has_zone) {
        t = dtp_mkgmtime(&tm) + zone;
    } else {
        t = dtp_mktime(&tm);
        if (t < 0) return -1;
    }
    // dtp_mkgmtime has no limits of its own, so the zoned result is checked here:
    // 1970-01-01T00:00:00+01:00 comes to -3600 and is refused.
    if (t < 0 || t > kMaxTime) return -1;
    *out = t;
    return 1;
}

// The whole text must be digits of the base. An empty text is false, so a lone "i" or "x" falls
// through to the other forms.
bool parse_number(const char* p, int base, int64_t* out) {
    if (*p == '\0') return false;
    int64_t v = 0;
    for (; *p != '\0'; ++p) {
        int d;
        if (is_digit(*p))
            d = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            return false;
        // Stops growing once past the limit, so v cannot overflow yet still shows the caller that
        // it is too big. Later characters are still checked.
        v = v > kMaxTime ? v : v * base + d;
    }
    *out = v;
    return true;
}

int32_t fail(int e) {
    errno = e;
    return -1;
}

std::string g_result;  // dtp_test's result text
// Overwritten by each dtp_calendar_text call; callers that keep the text copy it.
std::string g_calendar;

// Reads one whole line without "\n" or "\r\n"; false at the end.
bool read_line(FILE* f, std::string* line) {
    line->clear();
    int c;
    bool any = false;
    // A last line without a newline still counts, since any is set by its first character; an
    // empty line gives true with an empty text.
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        line->push_back(static_cast<char>(c));
    }
    // The '\r' goes only when a '\n' really followed it; one at the end of the file stays.
    if (!line->empty() && line->back() == '\r' && c == '\n') line->pop_back();
    return any;
}

bool parse_long(const char* s, long* out) {
    if (s == nullptr || *s == '\0') return false;
    // strtol leaves errno alone on success, so it must be cleared for the overflow test below to
    // mean anything. Base 0 also accepts "0x" and octal numbers.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s, &end, 0);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

const char* error_text(int e) {
    if (e == EINVAL) return "*** input error";
    if (e == ERANGE) return "*** date out of range";
    return "*** unknown error";
}

// Round trip: each time is written as calendar text and parsed back, and the first difference ends
// the test. A negative step only asks for printing; its size is used as the step.
const char* loop_test(const char* const* argv, long start, long end, long step) {
    const bool verbose = step < 0;
    if (step < 0) step = -step;
    for (int64_t t = start; t < end; t += step) {
        if (t < 0) break;  // passed
        const std::string text = dtp_calendar_text(t);
        if (verbose) std::printf("%.8lx  %s", static_cast<unsigned long>(t), text.c_str());
        const int32_t back = dtp_string2time(text.c_str());
        if (back != t) {
            std::printf("Time conversion failed, %ld != %ld != %s", static_cast<long>(t),
                        static_cast<long>(back), text.c_str());
            return "Failed looptest";
        }
    }
    (void)argv;
    return "Passed looptest";
}

}  // namespace

void dtp_state::reset_for_tests() { *this = dtp_state{}; }
dtp_state& dtp_globals() { return g_state; }

// Reads at most n digits and stops early at anything else, so the result may come from fewer; no
// digit at all gives 0.
int64_t dtp_atoin(const char* text, int n) {
    int64_t v = 0;
    for (int i = 0; i < n && is_digit(text[i]); ++i)
        v = v >= kSaturate ? kSaturate : v * 10 + (text[i] - '0');
    return v;
}

// The reverse of gmtime, with no use of the local zone. The month must be 0 to 11; the other
// fields are simply summed in 64 bits. March 1, 2000 at midnight is 946684800 + 5184000 =
// 951868800.
int64_t dtp_mkgmtime(const struct tm* tm) {
    const int year = tm->tm_year + 1900;
    int64_t t = year2seconds(year) + month2seconds(tm->tm_mon, year);
    t += (static_cast<int64_t>(tm->tm_mday) - 1) * 86400;
    t += (static_cast<int64_t>(tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec;
    if (g_state.debug)
        std::printf("mkgmtime for %.4d-%.2d-%.2dT%.2d:%.2d:%.2d returns %ld\n", year,
                    tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec,
                    static_cast<long>(t));
    return t;
}

// Local time to seconds, strict where mktime is lenient. On failure *tm keeps its values; on
// success it also receives the fields mktime fills in, among them tm_gmtoff, which dtp_string2time
// needs.
int64_t dtp_mktime(struct tm* tm) {
    struct tm out = *tm;
    // -1 lets mktime find out whether daylight saving time holds on that date.
    out.tm_isdst = -1;
    if (g_state.debug) print_tm("Before", out);
    const time_t t = std::mktime(&out);
    if (g_state.debug) print_tm("After", out);
    // mktime moves impossible fields to a valid time, February 30 into March for instance, so any
    // changed field shows that the input did not exist. Hours skipped when clocks go forward are
    // caught likewise.
    if (out.tm_year != tm->tm_year || out.tm_mon != tm->tm_mon || out.tm_mday != tm->tm_mday ||
        out.tm_hour != tm->tm_hour || out.tm_min != tm->tm_min || out.tm_sec != tm->tm_sec ||
        t < 0 || static_cast<int64_t>(t) > kMaxTime) {
        errno = ERANGE;
        return -1;
    }
    *tm = out;
    return t;
}

// Local time in the layout of ctime, newline included. A time outside 0 to kMaxTime gives an empty
// text. The first main format reads this layout back, which loop_test relies on.
const char* dtp_calendar_text(int64_t t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    g_calendar.clear();
    if (t < 0 || t > kMaxTime) return g_calendar.c_str();
    const time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    if (localtime_r(&tt, &tm) == nullptr) return g_calendar.c_str();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %d\n", kDays[tm.tm_wday % 7],
                  kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  tm.tm_year + 1900);
    g_calendar = buf;
    return g_calendar.c_str();
}

// Returns the seconds with errno 0, or -1 with errno set. Negative times are refused throughout,
// so -1 is unambiguous.
int32_t dtp_string2time(const char* text) {
    VRX_ASSERT_MAIN_THREAD();
    if (text == nullptr) return fail(EINVAL);
    int64_t v = 0;
    // "i1000" and "x3e8" both give 1000. The prefix must be lower case and come first, as blanks
    // are not skipped yet. If anything but digits follows, the text goes on to the other forms.
    if (text[0] == 'i' && parse_number(text + 1, 10, &v))
        return v > kMaxTime ? fail(EINVAL) : (errno = 0, static_cast<int32_t>(v));
    if (text[0] == 'x' && parse_number(text + 1, 16, &v))
        return v > kMaxTime ? fail(EINVAL) : (errno = 0, static_cast<int32_t>(v));
    if (std::strlen(text) >= 100) return fail(EINVAL);

    // Runs on the text as given, because the form's 'T' and 'Z' are capitals and the copy below is
    // lower case.
    switch (parse_iso(text, &v)) {
        case 1:
            errno = 0;
            return static_cast<int32_t>(v);
        case -1:
            return fail(ERANGE);
        default:
            break;
    }

    const time_t today = now();
    struct tm base {};
    if (localtime_r(&today, &base) == nullptr) return fail(EINVAL);
    // Fields a format does not read come from this base: "10:00" is today at ten, "12/25" is
    // midnight in the current year, and a relative time counts from today's midnight.
    base.tm_hour = base.tm_min = base.tm_sec = 0;
    base.tm_isdst = -1;

    std::string lower(text);
    // The name tables are lower case, so "JAN", "Jan" and "jan" all match.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const char* start = lower.c_str();
    skip_blanks(start);

    Parse st;
    bool matched = false;
    for (size_t i = 0; i < kMain.size() && !matched; ++i) {
        if (g_state.debug) std::printf("format: %d\n", static_cast<int>(i));
        // A fresh state for each format, because run_format leaves the fields it read before a
        // miss.
        st = Parse{};
        st.tm = base;
        const char* p = start;
        matched = run_format(kMain[i], p, st);
    }
    if (!matched) return fail(EINVAL);

    int64_t t = dtp_mktime(&st.tm);
    // A date that does not exist, such as "feb 30", ends here as EINVAL; ERANGE is returned for
    // the ISO form only.
    if (t < 0) return fail(EINVAL);
    if (st.zone != -1) {
        // Seconds west of the local zone on that very date, daylight saving included; tm_gmtoff
        // counts east, hence the minus.
        const int64_t local = -static_cast<int64_t>(st.tm.tm_gmtoff);
        if (g_state.debug) {
            std::printf("Local tz info: timezone=%ld, altzone=%ld, daylight=%d\n", timezone,
                        timezone - 3600, daylight);
            std::printf("Local timezone = %ld\n", static_cast<long>(local));
            std::printf("Entered timezone = %d\n", static_cast<int>(st.zone));
        }
        // t was computed as if the text were local time. For "10:00 est" on a machine at UTC+1, t
        // means 09:00 UTC; adding 18000 + 3600 seconds gives 15:00 UTC, which is 10:00 est.
        t += st.zone - local;
    }
    // Added as plain seconds, so a day is 86400 even across a clock change.
    if (st.rel)
        t += ((st.rel_days * 24 + st.rel_hours) * 60 + st.rel_minutes) * 60 + st.rel_seconds;
    // dtp_mktime checked the range before the zone and the offset were added, and either can push
    // the time out of it.
    if (t < 0 || t > kMaxTime) return fail(EINVAL);
    errno = 0;
    return static_cast<int32_t>(t);
}

// Test driver: one loop, one text or a file of texts. The result stays in g_result until the next
// call; details go to standard output.
const char* dtp_test(int argc, const char* const* argv) {
    if (std::getenv("VRX_DTP_DEBUG") != nullptr) g_state.debug = true;
    const char* prog = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    if (argc <= 1) return g_result.assign("No interactive test support in this build").c_str();
    const std::string a1 = argv[1] != nullptr ? argv[1] : "";
    if (a1 == "-l") {
        long start, end, step;
        // A step of 0 is refused because the loop would never end.
        if (argc != 5 || !parse_long(argv[2], &start) || !parse_long(argv[3], &end) ||
            !parse_long(argv[4], &step) || step == 0) {
            std::printf("Usage: %s [-l start end incr]|[file]\n", prog);
            return g_result.assign("Failed looptest").c_str();
        }
        return g_result.assign(loop_test(argv, start, end, step)).c_str();
    }
    // With any other number of arguments "-t" is not special and is taken as a file name further
    // down.
    if (a1 == "-t" && argc == 3) {
        const int32_t t = dtp_string2time(argv[2] != nullptr ? argv[2] : "");
        return g_result.assign(t == -1 ? error_text(errno) : dtp_calendar_text(t)).c_str();
    }
    if (a1 == "-d") {
        g_state.debug = !g_state.debug;
        return g_result.assign("").c_str();
    }
    if (a1 == "-") return g_result.assign("No interactive test support in this build").c_str();

    FILE* f = std::fopen(a1.c_str(), "re");
    if (f == nullptr) return g_result.assign("Cannot open file").c_str();
    std::string line;
    while (read_line(f, &line)) {
        // Any line beginning with 'q' ends the run and one beginning with '#' is a comment. An
        // empty line is parsed like the others and reports an input error.
        if (!line.empty() && line[0] == 'q') break;
        if (!line.empty() && line[0] == '#') continue;
        if (line == "debug") {
            g_state.debug = !g_state.debug;
            continue;
        }
        std::printf("%31s:\t", line.c_str());
        const int32_t t = dtp_string2time(line.c_str());
        // The error texts need a newline here; the calendar text brings its own.
        if (t == -1)
            std::printf("%s\n", error_text(errno));
        else
            std::printf("%s", dtp_calendar_text(t));
    }
    std::fclose(f);
    return g_result.assign("").c_str();
}
