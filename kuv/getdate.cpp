// Free-form dates.
//
// The text is scanned into tokens first, then parsed item by item by a small
// hand-written parser that always takes the longest form an item can have
// (so "14:30 -0500" is a time with its zone, not a time and a stray number).
// The items fill a parser_control record; get_date turns that record into a
// time through the platform's local-time conversion.
#include "kuv/getdate.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Turns text such as "next monday 14:30 -0500" into a timespec, or fails as a whole. get_date
// seeds a parser_control with the local fields of the reference time, yyparse collects the tokens
// from yylex, and parser overwrites fields and counts the items it meets. build_time reads those
// counts to reject repeated items and to choose between the written time, the reference time and
// midnight. It then applies the weekday, the date offsets, the zone and the clock offsets, in that
// order. The local-time calls depend on TZ, so the tz_guard in get_date has to outlive them.
static_assert(sizeof(time_t) >= sizeof(long), "seconds are scanned as long");

namespace {

constexpr long billion = 1000000000;

// Meridian values; MER24 is the 24-hour form.
enum { MERAM = 0, MERPM = 1, MER24 = 2 };

// A number as written: its value, whether it had a "-" sign, and how many
// digits it had (the digit count tells "05" from "5" and "0530" from "530").
struct textint {
  long value = 0;
  bool negative = false;
  int digits = 0;
};

// Signed offsets that add up over the whole text and are not normalized between fields: "1 month
// 40 days" stays month 1, day 40 until build_time applies it.
struct relative_time {
  long year = 0, month = 0, day = 0, hour = 0, minutes = 0, seconds = 0, ns = 0;
};

enum class tok {
  end, error, other,
  snumber, unumber, sdecimal, udecimal,
  meridian, month, day_name, zone, dayzone, local_zone, dst,
  year_unit, month_unit, day_unit, hour_unit, minute_unit, sec_unit,
  day_shift, ordinal, ago,
};

// One scanned item. Only the member that belongs to kind is filled in; the others keep their
// defaults.
struct token {
  tok kind = tok::end;
  textint num;                // snumber, unumber
  struct timespec ts {};      // sdecimal, udecimal
  long value = 0;             // words: the table value
  char c = 0;                 // other: the character itself
};

struct table_entry {
  const char* name;
  tok kind;
  long value;
};

const table_entry meridian_table[] = {
    {"AM", tok::meridian, MERAM}, {"A.M.", tok::meridian, MERAM},
    {"PM", tok::meridian, MERPM}, {"P.M.", tok::meridian, MERPM},
};

// Full names and the longer short forms are matched whole. Three-letter forms match by prefix in
// lookup_word, so SEPT, TUES, WEDNES, THUR and THURS need rows of their own while "Sep" and "Tue"
// do not.
const table_entry month_and_day_table[] = {
    {"JANUARY", tok::month, 1},     {"FEBRUARY", tok::month, 2},
    {"MARCH", tok::month, 3},       {"APRIL", tok::month, 4},
    {"MAY", tok::month, 5},         {"JUNE", tok::month, 6},
    {"JULY", tok::month, 7},        {"AUGUST", tok::month, 8},
    {"SEPTEMBER", tok::month, 9},   {"SEPT", tok::month, 9},
    {"OCTOBER", tok::month, 10},    {"NOVEMBER", tok::month, 11},
    {"DECEMBER", tok::month, 12},   {"SUNDAY", tok::day_name, 0},
    {"MONDAY", tok::day_name, 1},   {"TUESDAY", tok::day_name, 2},
    {"TUES", tok::day_name, 2},     {"WEDNESDAY", tok::day_name, 3},
    {"WEDNES", tok::day_name, 3},   {"THURSDAY", tok::day_name, 4},
    {"THUR", tok::day_name, 4},     {"THURS", tok::day_name, 4},
    {"FRIDAY", tok::day_name, 5},   {"SATURDAY", tok::day_name, 6},
};

// Names are singular; lookup_word strips a final S before a second try. Only day_unit rows have
// their value used as a multiplier (see unit_offset), so a new unit of any other kind would count
// as 1 whatever its value says.
const table_entry time_units_table[] = {
    {"YEAR", tok::year_unit, 1},    {"MONTH", tok::month_unit, 1},
    {"FORTNIGHT", tok::day_unit, 14}, {"WEEK", tok::day_unit, 7},
    {"DAY", tok::day_unit, 1},      {"HOUR", tok::hour_unit, 1},
    {"MINUTE", tok::minute_unit, 1}, {"MIN", tok::minute_unit, 1},
    {"SECOND", tok::sec_unit, 1},   {"SEC", tok::sec_unit, 1},
};

// There is no "SECOND" ordinal: that word is the second unit.
const table_entry relative_time_table[] = {
    {"TOMORROW", tok::day_shift, 1}, {"YESTERDAY", tok::day_shift, -1},
    {"TODAY", tok::day_shift, 0},   {"NOW", tok::day_shift, 0},
    {"LAST", tok::ordinal, -1},     {"THIS", tok::ordinal, 0},
    {"NEXT", tok::ordinal, 1},      {"FIRST", tok::ordinal, 1},
    {"THIRD", tok::ordinal, 3},     {"FOURTH", tok::ordinal, 4},
    {"FIFTH", tok::ordinal, 5},     {"SIXTH", tok::ordinal, 6},
    {"SEVENTH", tok::ordinal, 7},   {"EIGHTH", tok::ordinal, 8},
    {"NINTH", tok::ordinal, 9},     {"TENTH", tok::ordinal, 10},
    {"ELEVENTH", tok::ordinal, 11}, {"TWELFTH", tok::ordinal, 12},
    {"AGO", tok::ago, 0},
};

// Kept apart from the other zones because lookup_zone tries it before the platform's own names:
// "GMT" means offset 0 even where the local zone is also called GMT.
const table_entry universal_time_zone_table[] = {
    {"GMT", tok::zone, 0}, {"UT", tok::zone, 0}, {"UTC", tok::zone, 0},
};

// Minutes east of UTC.  A daylight zone holds its standard offset; the
// grammar adds the hour.
const table_entry time_zone_table[] = {
    {"WET", tok::zone, 0},       {"WEST", tok::dayzone, 0},   {"BST", tok::dayzone, 0},
    {"ART", tok::zone, -180},    {"BRT", tok::zone, -180},    {"BRST", tok::dayzone, -180},
    {"NST", tok::zone, -210},    {"NDT", tok::dayzone, -210}, {"AST", tok::zone, -240},
    {"ADT", tok::dayzone, -240}, {"CLT", tok::zone, -240},    {"CLST", tok::dayzone, -240},
    {"EST", tok::zone, -300},    {"EDT", tok::dayzone, -300}, {"CST", tok::zone, -360},
    {"CDT", tok::dayzone, -360}, {"MST", tok::zone, -420},    {"MDT", tok::dayzone, -420},
    {"PST", tok::zone, -480},    {"PDT", tok::dayzone, -480}, {"AKST", tok::zone, -540},
    {"AKDT", tok::dayzone, -540}, {"HST", tok::zone, -600},   {"HAST", tok::zone, -600},
    {"HADT", tok::dayzone, -600}, {"SST", tok::zone, -720},   {"WAT", tok::zone, 60},
    {"CET", tok::zone, 60},      {"CEST", tok::dayzone, 60},  {"MET", tok::zone, 60},
    {"MEZ", tok::zone, 60},      {"MEST", tok::dayzone, 60},  {"MESZ", tok::dayzone, 60},
    {"EET", tok::zone, 120},     {"EEST", tok::dayzone, 120}, {"CAT", tok::zone, 120},
    {"SAST", tok::zone, 120},    {"EAT", tok::zone, 180},     {"MSK", tok::zone, 180},
    {"MSD", tok::dayzone, 180},  {"IST", tok::zone, 330},     {"SGT", tok::zone, 480},
    {"KST", tok::zone, 540},     {"JST", tok::zone, 540},     {"GST", tok::zone, 600},
    {"NZST", tok::zone, 720},    {"NZDT", tok::dayzone, 720},
};

// Consulted for one-letter words only, and after the other tables. There is no row for J, so a
// lone "J" is a scan error unless a local zone has that name.
const table_entry military_table[] = {
    {"A", tok::zone, -60},  {"B", tok::zone, -120}, {"C", tok::zone, -180},
    {"D", tok::zone, -240}, {"E", tok::zone, -300}, {"F", tok::zone, -360},
    {"G", tok::zone, -420}, {"H", tok::zone, -480}, {"I", tok::zone, -540},
    {"K", tok::zone, -600}, {"L", tok::zone, -660}, {"M", tok::zone, -720},
    {"N", tok::zone, 60},   {"O", tok::zone, 120},  {"P", tok::zone, 180},
    {"Q", tok::zone, 240},  {"R", tok::zone, 300},  {"S", tok::zone, 360},
    {"T", tok::zone, 420},  {"U", tok::zone, 480},  {"V", tok::zone, 540},
    {"W", tok::zone, 600},  {"X", tok::zone, 660},  {"Y", tok::zone, 720},
    {"Z", tok::zone, 0},
};

struct local_zone {
  std::string name;   // upper case, as words are compared
  int isdst;          // 0 standard, 1 daylight, -1 unknown
};

// Shared state of one call: get_date seeds it, yylex advances input, parser fills the rest and
// build_time consumes it. The date and time fields start as the reference time, so the counters
// below are the only record of what the text really contained.
struct parser_control {
  const char* input = nullptr;

  long day_ordinal = 0;
  long day_number = 0;
  // Passed to the conversion as tm_isdst, and only when local_zones_seen is not zero.
  int local_isdst = -1;
  long time_zone = 0;   // minutes east of UTC
  int meridian = MER24;

  // digits stays 0 until a year is written, even though value already holds the reference year.
  // digits_to_date_time uses that to tell whether a year is still missing.
  textint year;
  long month = 0, day = 0;
  long hour = 0, minutes = 0;
  struct timespec seconds {};

  relative_time rel;

  bool timespec_seen = false;
  // Set even by a zero offset, which is how "now" and "today" keep the current time of day in
  // build_time.
  bool rels_seen = false;
  // build_time rejects the text when one of these counts exceeds 1, or when local_zones_seen and
  // zones_seen together do.
  long dates_seen = 0, days_seen = 0, times_seen = 0;
  long local_zones_seen = 0, dsts_seen = 0, zones_seen = 0;

  std::vector<local_zone> local_zones;
};

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

token word_token(const table_entry& e) {
  token t;
  t.kind = e.kind;
  t.value = e.value;
  return t;
}

template <size_t N>
const table_entry* find_exact(const table_entry (&table)[N], const char* word) {
  for (const table_entry& e : table)
    if (std::strcmp(e.name, word) == 0) return &e;
  return nullptr;
}

// The order decides what an ambiguous name means: universal names first, then the platform's own
// names, then the fixed table. "BST" is therefore the local zone where the platform uses that
// name, and the table's daylight zone elsewhere. *out is written only on a match.
bool lookup_zone(const parser_control& pc, const char* word, token* out) {
  if (const table_entry* e = find_exact(universal_time_zone_table, word)) {
    *out = word_token(*e);
    return true;
  }
  for (const local_zone& lz : pc.local_zones)
    if (lz.name == word) {
      out->kind = tok::local_zone;
      out->value = lz.isdst;
      return true;
    }
  if (const table_entry* e = find_exact(time_zone_table, word)) {
    *out = word_token(*e);
    return true;
  }
  return false;
}

// The word arrives as scanned (letters and dots, at most 19 characters).
token lookup_word(const parser_control& pc, const char* scanned) {
  std::string word(scanned);
  for (char& c : word) c = to_upper(c);
  const char* w = word.c_str();
  size_t len = word.size();
  token t;

  if (const table_entry* e = find_exact(meridian_table, w)) return word_token(*e);

  // three-letter abbreviations ("Jan", "Jan.") match the first three letters
  bool abbrev = len == 3 || (len == 4 && word[3] == '.');
  for (const table_entry& e : month_and_day_table)
    if (abbrev ? std::strncmp(w, e.name, 3) == 0 : std::strcmp(w, e.name) == 0)
      return word_token(e);

  if (lookup_zone(pc, w, &t)) return t;

  if (word == "DST") {
    t.kind = tok::dst;
    return t;
  }

  if (const table_entry* e = find_exact(time_units_table, w)) return word_token(*e);
  // "HOURS" becomes "HOUR" here. The length test keeps a lone "S" for the military table, and
  // "THIS" loses its S, finds no unit and goes on to the relative words.
  if (len > 1 && word[len - 1] == 'S') {
    std::string singular = word.substr(0, len - 1);
    if (const table_entry* e = find_exact(time_units_table, singular.c_str()))
      return word_token(*e);
  }

  if (const table_entry* e = find_exact(relative_time_table, w)) return word_token(*e);

  if (len == 1)
    if (const table_entry* e = find_exact(military_table, w)) return word_token(*e);

  // "U.T.C." and the like
  std::string undotted;
  for (char c : word)
    if (c != '.') undotted += c;
  // Only a word that really had dots is looked up again, and only as a zone; without dots the same
  // lookup has already failed above.
  if (undotted.size() != len && lookup_zone(pc, undotted.c_str(), &t)) return t;

  t.kind = tok::error;
  return t;
}

token error_token() {
  token t;
  t.kind = tok::error;
  return t;
}

// Scans one token and moves the input past it.
token yylex(parser_control& pc) {
  for (;;) {
    unsigned char c;
    while (c = static_cast<unsigned char>(*pc.input), is_space(c)) ++pc.input;

    if (is_digit(c) || c == '-' || c == '+') {
      int sign = 0;
      if (c == '-' || c == '+') {
        sign = c == '-' ? -1 : 1;
        do c = static_cast<unsigned char>(*++pc.input);
        while (is_space(c));
        // This is what lets "5-MAR-2010" scan as 5, MAR, -2010: the first hyphen is followed by a
        // letter and vanishes, the second becomes the sign of the year. Scanning resumes at the
        // character after the sign and its spaces.
        if (!is_digit(c)) continue;   // a sign without digits is ignored
      }
      const char* p = pc.input;
      // The magnitude is gathered unsigned so that the most negative long, whose magnitude does
      // not fit in a long, can still be read. It gets its own case below because negating it as a
      // long would overflow.
      unsigned long value = 0;
      for (; is_digit(static_cast<unsigned char>(*p)); ++p) {
        if (__builtin_mul_overflow(value, 10ul, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned long>(*p - '0'), &value))
          return error_token();
      }
      int digits = static_cast<int>(p - pc.input);
      // the magnitude of the most negative long
      const unsigned long neg_limit = static_cast<unsigned long>(LONG_MAX) + 1;
      if (sign < 0 ? value > neg_limit : value > static_cast<unsigned long>(LONG_MAX))
        return error_token();
      long s = sign < 0 ? (value == neg_limit ? LONG_MIN : -static_cast<long>(value))
                        : static_cast<long>(value);

      // The mark counts as a decimal point only when a digit follows at once, so "5, 2010" remains
      // a number, a comma and a number, as the month-first date form needs.
      if ((*p == '.' || *p == ',') && is_digit(static_cast<unsigned char>(p[1]))) {
        ++p;
        long ns = 0;
        // Always runs nine times, so a short fraction is padded on the right: ".25" gives
        // 250000000. Digits past the ninth are dropped for unsigned and "+" numbers.
        for (int i = 0; i < 9; ++i) {
          ns *= 10;
          if (is_digit(static_cast<unsigned char>(*p))) ns += *p++ - '0';
        }
        // a negative time rounds toward minus infinity at nanosecond precision
        if (sign < 0)
          for (; is_digit(static_cast<unsigned char>(*p)); ++p)
            if (*p != '0') {
              ++ns;
              break;
            }
        while (is_digit(static_cast<unsigned char>(*p))) ++p;
        // Keeps tv_nsec non-negative by borrowing a second: "-1.5" has s = -1 and ns = 500000000
        // and becomes -2 s plus 500000000 ns. If rounding pushed ns up to a full billion, as in
        // "-1.9999999999", the same step gives -2 s and 0 ns.
        if (sign < 0 && ns) {
          if (s == LONG_MIN) return error_token();
          --s;
          ns = billion - ns;
        }
        token t;
        t.kind = sign ? tok::sdecimal : tok::udecimal;
        t.ts.tv_sec = s;
        t.ts.tv_nsec = ns;
        pc.input = p;
        return t;
      }
      token t;
      t.kind = sign ? tok::snumber : tok::unumber;
      t.num.value = s;
      t.num.negative = sign < 0;
      t.num.digits = digits;
      pc.input = p;
      return t;
    }

    if (is_alpha(c)) {
      char buff[20];
      size_t n = 0;
      do {
        // A longer word is still consumed to its end, but only its first 19 characters are kept;
        // the last byte of buff is reserved for the terminator.
        if (n < sizeof buff - 1) buff[n++] = static_cast<char>(c);
        c = static_cast<unsigned char>(*++pc.input);
      } while (is_alpha(c) || c == '.');
      buff[n] = '\0';
      return lookup_word(pc, buff);
    }

    if (c != '(') {
      token t;
      if (c == '\0') return t;
      t.kind = tok::other;
      t.c = static_cast<char>(c);
      ++pc.input;
      return t;
    }

    // comments nest; the end of the text inside one ends the input
    long depth = 0;
    // The first pass consumes the opening parenthesis and raises depth to 1, which is why the test
    // sits at the bottom. After the matching close the outer loop goes on to the next token, so a
    // comment separates tokens as a space does.
    do {
      c = static_cast<unsigned char>(*pc.input);
      if (c == '\0') return token{};
      ++pc.input;
      if (c == '(') ++depth;
      else if (c == ')') --depth;
    } while (depth != 0);
  }
}

// Adds rel to the running total, or subtracts it when factor is negative. Subtracting directly,
// rather than negating first, also works for the most negative long. On overflow some fields may
// already have changed, so the caller has to give up on the text, as the parser does.
bool apply_relative_time(parser_control& pc, const relative_time& rel, int factor) {
  relative_time& r = pc.rel;
  auto step = [factor](long& acc, long v) {
    return factor < 0 ? __builtin_sub_overflow(acc, v, &acc) : __builtin_add_overflow(acc, v, &acc);
  };
  if (step(r.ns, rel.ns) || step(r.seconds, rel.seconds) || step(r.minutes, rel.minutes) ||
      step(r.hour, rel.hour) || step(r.day, rel.day) || step(r.month, rel.month) ||
      step(r.year, rel.year))
    return false;
  pc.rels_seen = true;
  return true;
}

void set_hhmmss(parser_control& pc, long hour, long minutes, time_t sec, long nsec) {
  pc.hour = hour;
  pc.minutes = minutes;
  pc.seconds.tv_sec = sec;
  pc.seconds.tv_nsec = nsec;
}

// The offset in minutes of a signed number s ("+5", "-0530") with optional
// minutes m (negative when absent).  An offset beyond a day counts as one
// more zone, which makes the date invalid.
long time_zone_hhmm(parser_control& pc, const textint& s, long m) {
  long n = s.value;
  bool overflow = false;
  if (m < 0) {
    // One or two digits are whole hours: "+5" becomes 500 and then 300 minutes. Otherwise the last
    // two digits are minutes, and since division and remainder both keep the sign, "-0530" gives
    // -5 * 60 - 30 = -330.
    if (s.digits <= 2) n *= 100;
    n = (n / 100) * 60 + n % 100;
  } else {
    // The written sign decides the direction of the minutes because the value cannot: in "-0:30"
    // the hour is 0, yet the result has to be -30.
    overflow = __builtin_mul_overflow(n, 60l, &n) ||
               __builtin_add_overflow(n, s.negative ? -m : m, &n);
  }
  if (overflow || n < -24 * 60 || n > 24 * 60) {
    ++pc.zones_seen;
    return 0;
  }
  return n;
}

// Gives a number that stands alone its meaning from the items before it and its digit count. After
// a date without a year, "2010" in "Mar 5 2010" is the year, and so is a short number once a time
// has been seen. Otherwise up to four digits are a time ("9" is 9:00, "1430" is 14:30) and more
// are a date.
void digits_to_date_time(parser_control& pc, const textint& n) {
  if (pc.dates_seen && !pc.year.digits && !pc.rels_seen && (pc.times_seen || n.digits > 2)) {
    pc.year = n;
    return;
  }
  if (n.digits <= 4) {
    if (n.digits <= 2) set_hhmmss(pc, n.value, 0, 0, 0);
    else set_hhmmss(pc, n.value / 100, n.value % 100, 0, 0);
    pc.meridian = MER24;
    ++pc.times_seen;
    return;
  }
  // Reads the digits from the right: 20100305 gives day 5, month 3 and year 2010. The year's own
  // digit count is kept, so 100305 gives a two-digit year 10, which to_year later turns into 2010.
  ++pc.dates_seen;
  pc.day = n.value % 100;
  pc.month = (n.value / 100) % 100;
  pc.year.value = n.value / 10000;
  pc.year.negative = false;
  pc.year.digits = n.digits - 4;
}

// Fails only for the most negative long, which has no positive counterpart.
bool negate(long v, long* out) { return !__builtin_sub_overflow(0l, v, out); }

bool is_unit(tok k) {
  return k == tok::year_unit || k == tok::month_unit || k == tok::day_unit ||
         k == tok::hour_unit || k == tok::minute_unit || k == tok::sec_unit;
}

// count times the unit's size, as a relative offset
bool unit_offset(const token& unit, long count, relative_time* r) {
  switch (unit.kind) {
    case tok::year_unit: r->year = count; return true;
    case tok::month_unit: r->month = count; return true;
    case tok::day_unit: return !__builtin_mul_overflow(count, unit.value, &r->day);
    case tok::hour_unit: r->hour = count; return true;
    case tok::minute_unit: r->minutes = count; return true;
    case tok::sec_unit: r->seconds = count; return true;
    default: return false;
  }
}

// A cursor over the finished token list. Each parse function looks ahead with at, writes to pc_
// and moves the cursor with eat once it knows the item's length. A false result ends the parse
// with pc_ possibly half filled, and get_date then discards it.
class parser {
 public:
  parser(parser_control& pc, std::vector<token> toks) : pc_(pc), toks_(std::move(toks)) {}

  bool parse() {
    // The "@" form has to be the whole text, so it is tested once here and not among the items; an
    // "@" further on fails in parse_item.
    if (is_chr(0, '@')) return parse_timespec();
    while (at(0).kind != tok::end)
      if (!parse_item()) return false;
    return true;
  }

 private:
  // Past the end this yields an end token, so callers can look several tokens ahead without
  // checking the length. The list does not change after construction, so a returned reference
  // stays good across eat.
  const token& at(size_t k) const {
    static const token end_token;
    return i_ + k < toks_.size() ? toks_[i_ + k] : end_token;
  }
  bool is_chr(size_t k, char c) const { return at(k).kind == tok::other && at(k).c == c; }
  void eat(size_t n) { i_ += n; }

  bool parse_timespec() {
    const token& t = at(1);
    if (t.kind == tok::snumber || t.kind == tok::unumber) {
      pc_.seconds.tv_sec = t.num.value;
      pc_.seconds.tv_nsec = 0;
    } else if (t.kind == tok::sdecimal || t.kind == tok::udecimal) {
      pc_.seconds = t.ts;
    } else {
      return false;
    }
    if (at(2).kind != tok::end) return false;
    pc_.timespec_seen = true;
    return true;
  }

  // after a relative item, "AGO" turns the whole item around
  bool relative_tail(const relative_time& r) {
    int factor = 1;
    if (at(0).kind == tok::ago) {
      factor = -1;
      eat(1);
    }
    return apply_relative_time(pc_, r, factor);
  }

  // length is the number of tokens the count and its unit take up. With ago_allowed false a
  // following "ago" is left in place, and since no item begins with that word, the parse then
  // fails.
  bool count_and_unit(long count, const token& unit, size_t length, bool ago_allowed) {
    relative_time r;
    if (!unit_offset(unit, count, &r)) return false;
    eat(length);
    return ago_allowed ? relative_tail(r) : apply_relative_time(pc_, r, 1);
  }

  // A signed number at k with optional ":" minutes, read as a zone offset;
  // *end is the position after it.
  bool zone_offset(size_t k, long* offset, size_t* end) {
    long m = -1;
    *end = k + 1;
    if (is_chr(k + 1, ':')) {
      if (at(k + 2).kind != tok::unumber) return false;
      m = at(k + 2).num.value;
      *end = k + 3;
    }
    *offset = time_zone_hhmm(pc_, at(k).num, m);
    return true;
  }

  // The year of 5-MAR-2010 and MAR-5-2010: the hyphen scanned as a sign.
  bool hyphenated_year(const textint& n) {
    if (!negate(n.value, &pc_.year.value)) return false;
    pc_.year.negative = false;
    pc_.year.digits = n.digits;
    return true;
  }

  // ordinal is 0 for a bare weekday, negative for "last" and positive for "next" or a count.
  // build_time turns it into whole weeks.
  void day_item(long ordinal, long number) {
    pc_.day_ordinal = ordinal;
    pc_.day_number = number;
    ++pc_.days_seen;
  }

  bool parse_item() {
    const token& t = at(0);
    switch (t.kind) {
      case tok::unumber:
        return parse_unumber();

      case tok::snumber:
        // A signed number can start an item only as a relative offset. In dates and zone offsets
        // it is consumed by the item that comes before it.
        if (is_unit(at(1).kind)) return count_and_unit(t.num.value, at(1), 2, true);
        return false;

      case tok::udecimal:
      case tok::sdecimal:
        if (at(1).kind == tok::sec_unit) {
          relative_time r;
          r.seconds = t.ts.tv_sec;
          r.ns = t.ts.tv_nsec;
          eat(2);
          return relative_tail(r);
        }
        return false;

      case tok::ordinal:
        if (at(1).kind == tok::day_name) {
          day_item(t.value, at(1).value);
          eat(2);
          return true;
        }
        if (is_unit(at(1).kind)) return count_and_unit(t.value, at(1), 2, true);
        return false;

      case tok::year_unit:
      case tok::month_unit:
      case tok::day_unit:
      case tok::hour_unit:
      case tok::minute_unit:
      case tok::sec_unit:
        return count_and_unit(1, t, 1, true);

      case tok::day_shift: {
        relative_time r;
        r.day = t.value;
        eat(1);
        return apply_relative_time(pc_, r, 1);
      }

      case tok::day_name:
        day_item(0, t.value);
        // The comma belongs to the weekday, as in "Fri, 5 Mar 2010"; anywhere else at the start of
        // an item it would be an error.
        eat(is_chr(1, ',') ? 2 : 1);
        return true;

      case tok::month:
        return parse_month();

      case tok::zone:
        return parse_zone();

      case tok::dayzone:
        // The table holds the standard offset, so EDT is -300 + 60 = -240.
        pc_.time_zone = t.value + 60;
        ++pc_.zones_seen;
        eat(1);
        return true;

      case tok::local_zone:
        ++pc_.local_zones_seen;
        if (at(1).kind == tok::dst) {
          pc_.local_isdst = 1;
          // A name that already means daylight time counts twice when DST follows it, which
          // exceeds the limit of one in build_time. A standard or undecided name followed by DST
          // counts once and is accepted.
          pc_.dsts_seen += (t.value > 0) + 1;
          eat(2);
        } else {
          pc_.local_isdst = static_cast<int>(t.value);
          pc_.dsts_seen += t.value > 0;
          eat(1);
        }
        return true;

      default:
        return false;
    }
  }

  // Items that begin with an unsigned number: times, dates, a weekday with
  // its ordinal, relative offsets, or a plain number.
  bool parse_unumber() {
    const textint n = at(0).num;
    const token& next = at(1);

    if (next.kind == tok::meridian) {
      set_hhmmss(pc_, n.value, 0, 0, 0);
      pc_.meridian = static_cast<int>(next.value);
      ++pc_.times_seen;
      eat(2);
      return true;
    }
    if (is_chr(1, ':')) return parse_time();

    if (is_chr(1, '/')) {
      if (at(2).kind != tok::unumber) return false;
      const textint m = at(2).num;
      if (is_chr(3, '/')) {
        if (at(4).kind != tok::unumber) return false;
        const textint y = at(4).num;
        // Four or more digits in front mean year/month/day, so 2010/3/5 and 3/5/2010 are the same
        // day. With fewer digits the first number is the month.
        if (n.digits >= 4) {
          pc_.year = n;
          pc_.month = m.value;
          pc_.day = y.value;
        } else {
          pc_.month = n.value;
          pc_.day = m.value;
          pc_.year = y;
        }
        eat(5);
      } else {
        // The year is left unset, with digits still 0, so a later number can supply it, as in "3/5
        // 2010".
        pc_.month = n.value;
        pc_.day = m.value;
        eat(3);
      }
      ++pc_.dates_seen;
      return true;
    }

    if (next.kind == tok::snumber) {
      if (at(2).kind == tok::snumber) {
        // 2010-03-05: the hyphens scan as signs
        long month, day;
        if (!negate(next.num.value, &month) || !negate(at(2).num.value, &day)) return false;
        pc_.year = n;
        pc_.month = month;
        pc_.day = day;
        ++pc_.dates_seen;
        eat(3);
        return true;
      }
      if (is_unit(at(2).kind)) {
        // In "1430 +2 hours" the number in front is an item of its own and has to be recorded
        // before the offset after it is.
        digits_to_date_time(pc_, n);
        return count_and_unit(next.num.value, at(2), 3, false);
      }
      return false;
    }

    if (next.kind == tok::month) {
      pc_.day = n.value;
      pc_.month = next.value;
      if (at(2).kind == tok::snumber) {
        // 5-MAR-2010
        if (!hyphenated_year(at(2).num)) return false;
        eat(3);
      } else if (at(2).kind == tok::unumber) {
        pc_.year = at(2).num;
        eat(3);
      } else {
        eat(2);
      }
      ++pc_.dates_seen;
      return true;
    }

    if (next.kind == tok::day_name) {
      day_item(n.value, next.value);
      eat(2);
      return true;
    }

    if (is_unit(next.kind)) return count_and_unit(n.value, next, 2, true);

    digits_to_date_time(pc_, n);
    eat(1);
    return true;
  }

  // HH:MM[:SS[.frac]] followed by a meridian, an offset or nothing.
  bool parse_time() {
    if (at(2).kind != tok::unumber) return false;
    long hour = at(0).num.value;
    long minutes = at(2).num.value;
    struct timespec sec {};
    size_t k = 3;
    if (is_chr(3, ':')) {
      const token& s = at(4);
      if (s.kind == tok::unumber) sec.tv_sec = s.num.value;
      else if (s.kind == tok::udecimal) sec = s.ts;
      else return false;
      k = 5;
    }
    set_hhmmss(pc_, hour, minutes, sec.tv_sec, sec.tv_nsec);
    ++pc_.times_seen;

    if (at(k).kind == tok::meridian) {
      pc_.meridian = static_cast<int>(at(k).value);
      eat(k + 1);
      return true;
    }
    pc_.meridian = MER24;
    if (at(k).kind == tok::snumber) {
      size_t end;
      if (!zone_offset(k, &pc_.time_zone, &end)) return false;
      ++pc_.zones_seen;
      eat(end);
      return true;
    }
    eat(k);
    return true;
  }

  // Without a comma the year is not taken here: in "Mar 5 2010" the last number is left for
  // digits_to_date_time, so that "Mar 5 14:30" can still read 14 as an hour.
  bool parse_month() {
    const long month = at(0).value;
    if (at(1).kind == tok::snumber) {
      // MAR-5-2010
      if (at(2).kind != tok::snumber) return false;
      long day;
      if (!negate(at(1).num.value, &day) || !hyphenated_year(at(2).num)) return false;
      pc_.month = month;
      pc_.day = day;
      eat(3);
    } else if (at(1).kind == tok::unumber) {
      pc_.month = month;
      pc_.day = at(1).num.value;
      if (is_chr(2, ',')) {
        if (at(3).kind != tok::unumber) return false;
        pc_.year = at(3).num;
        eat(4);
      } else {
        eat(2);
      }
    } else {
      return false;
    }
    ++pc_.dates_seen;
    return true;
  }

  bool parse_zone() {
    const long zone = at(0).value;
    ++pc_.zones_seen;
    if (at(1).kind == tok::snumber) {
      // Tests for a unit before trying an offset, so "UTC +2 days" is a zone and two days, while
      // "UTC+5:30" is one zone of 0 + 330 minutes.
      if (is_unit(at(2).kind)) {
        pc_.time_zone = zone;
        return count_and_unit(at(1).num.value, at(2), 3, false);
      }
      long offset;
      size_t end;
      if (!zone_offset(1, &offset, &end)) return false;
      pc_.time_zone = zone + offset;
      eat(end);
      return true;
    }
    if (at(1).kind == tok::dst) {
      pc_.time_zone = zone + 60;
      eat(2);
      return true;
    }
    pc_.time_zone = zone;
    eat(1);
    return true;
  }

  parser_control& pc_;
  std::vector<token> toks_;
  size_t i_ = 0;
};

// Scans the whole text before parsing, so an unknown word or an oversized number fails the call
// before any item has been recorded.
bool yyparse(parser_control& pc) {
  std::vector<token> toks;
  for (;;) {
    token t = yylex(pc);
    if (t.kind == tok::error) return false;
    if (t.kind == tok::end) break;
    toks.push_back(t);
  }
  return parser(pc, std::move(toks)).parse();
}

bool to_int(long v, int* out) {
  if (v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// The year as written to a calendar year: two-digit years below 69 are in
// the 2000s, other two-digit years in the 1900s.
bool to_year(const textint& y, long* out) {
  long year = y.value;
  if (year < 0 && !negate(year, &year)) return false;
  if (y.digits == 2) year += year < 69 ? 2000 : 1900;
  *out = year;
  return true;
}

// The hour in 24-hour form, or -1 when it is invalid for the meridian.
int to_hour(long hours, int meridian) {
  switch (meridian) {
    case MER24: return 0 <= hours && hours < 24 ? static_cast<int>(hours) : -1;
    case MERAM: return 0 < hours && hours < 12 ? static_cast<int>(hours) : hours == 12 ? 0 : -1;
    case MERPM: return 0 < hours && hours < 12 ? static_cast<int>(hours) + 12 : hours == 12 ? 12 : -1;
    default: return -1;
  }
}

// True when the conversion succeeded (it leaves the weekday at -1 on
// failure) and gave back the fields asked for, i.e. they named a real
// local time.
bool mktime_ok(const struct tm& asked, const struct tm& got) {
  if (got.tm_wday < 0) return false;
  return asked.tm_sec == got.tm_sec && asked.tm_min == got.tm_min &&
         asked.tm_hour == got.tm_hour && asked.tm_mday == got.tm_mday &&
         asked.tm_mon == got.tm_mon && asked.tm_year == got.tm_year;
}

// The weekday is the marker for failure because mktime returns -1 both on error and for the second
// before the epoch. On success it overwrites tm_wday with 0 to 6.
time_t convert(struct tm* tm) {
  tm->tm_wday = -1;
  return mktime(tm);
}

// Days from 1970-01-01 to the given date. Years are counted from March so that a leap day falls at
// the end. For 1970-01-01, y becomes 1969, era 4, yoe 369 and doy 306, so doe is 135080 and the
// sum 584388 + 135080 - 719468 is 0.
long days_from_civil(long y, long m, long d) {
  y -= m <= 2;
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds from b to a, both broken-down times read as UTC.
long tm_diff(const struct tm& a, const struct tm& b) {
  long days = days_from_civil(a.tm_year + 1900l, a.tm_mon + 1, a.tm_mday) -
              days_from_civil(b.tm_year + 1900l, b.tm_mon + 1, b.tm_mday);
  return ((days * 24 + (a.tm_hour - b.tm_hour)) * 60 + (a.tm_min - b.tm_min)) * 60 +
         (a.tm_sec - b.tm_sec);
}

// Sets TZ for the rest of one call and puts the old value (or its absence)
// back when the call ends.
class tz_guard {
 public:
  tz_guard() = default;
  tz_guard(const tz_guard&) = delete;
  tz_guard& operator=(const tz_guard&) = delete;
  ~tz_guard() {
    if (!saved_) return;
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

  bool set(const char* value) {
    // The old value is saved on the first call only. build_time may call set again after a TZ
    // prefix did, and the destructor still has to restore the value from before both. It is copied
    // because a later setenv may invalidate what getenv returned.
    if (!saved_) {
      const char* old = getenv("TZ");
      had_ = old != nullptr;
      if (had_) old_ = old;
      saved_ = true;
    }
    if (setenv("TZ", value, 1) != 0) return false;
    tzset();
    return true;
  }

 private:
  bool saved_ = false;
  bool had_ = false;
  std::string old_;
};

// The platform's standard and daylight zone names, usable as words.
void get_tz(parser_control& pc) {
  for (int i = 0; i < 2; ++i) {
    const char* name = tzname[i];
    if (!name || !*name) continue;
    std::string upper(name);
    for (char& c : upper) c = to_upper(c);
    if (i == 1 && !pc.local_zones.empty() && pc.local_zones[0].name == upper) {
      // With one name for both halves of the year the word cannot tell them apart, so the flag
      // becomes -1 and mktime decides from the date.
      pc.local_zones[0].isdst = -1;
      continue;
    }
    pc.local_zones.push_back({upper, i});
  }
}

// Reads a leading TZ="VALUE" (backslash escapes only a backslash or a double
// quote); returns the text after it, or the text unchanged when there is no
// well-formed prefix.  Fails only when TZ cannot be set.
bool apply_tz_prefix(const char* text, tz_guard& tz, const char** rest) {
  const char* p = text;
  while (is_space(static_cast<unsigned char>(*p))) ++p;
  *rest = p;
  if (std::strncmp(p, "TZ=\"", 4) != 0) return true;
  std::string value;
  for (const char* s = p + 4; *s; ++s) {
    if (*s == '\\') {
      ++s;
      // Also catches a backslash at the very end: *s is then the terminator, and returning here
      // stops the loop from stepping past it. *rest still points to the start of the prefix, and
      // TZ has not been touched.
      if (*s != '\\' && *s != '"') return true;
      value += *s;
    } else if (*s == '"') {
      if (!tz.set(value.c_str())) return false;
      *rest = s + 1;
      return true;
    } else {
      value += *s;
    }
  }
  return true;
}

// The order of the steps is part of the result: calendar steps first, on local fields, then the
// zone, then hours and smaller units as plain elapsed seconds. "+1 day" thus keeps the time of day
// across a daylight change, while "+24 hours" may not. *result is written only at the end.
bool build_time(parser_control& pc, const struct tm& ref, tz_guard& tz, struct timespec* result) {
  if (pc.times_seen > 1 || pc.dates_seen > 1 || pc.days_seen > 1 || pc.dsts_seen > 1 ||
      pc.local_zones_seen + pc.zones_seen > 1)
    return false;

  struct tm tm {};
  long year;
  if (!to_year(pc.year, &year) || !to_int(year - 1900, &tm.tm_year) ||
      !to_int(pc.month - 1, &tm.tm_mon) || !to_int(pc.day, &tm.tm_mday))
    return false;
  // The clock fields hold the written time or, for purely relative text such as "tomorrow" or "+2
  // hours", the reference time. Text with a date or weekday but no time falls to the other branch
  // and means midnight.
  if (pc.times_seen || (pc.rels_seen && !pc.dates_seen && !pc.days_seen)) {
    tm.tm_hour = to_hour(pc.hour, pc.meridian);
    if (tm.tm_hour < 0) return false;
    if (!to_int(pc.minutes, &tm.tm_min)) return false;
    if (pc.seconds.tv_sec < INT_MIN || pc.seconds.tv_sec > INT_MAX) return false;
    tm.tm_sec = static_cast<int>(pc.seconds.tv_sec);
  } else {
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    pc.seconds.tv_nsec = 0;
  }
  // A local zone name says which of the two local offsets is meant, so it
  // wins over "unknown"; "10:00 EDT" in an eastern locale is daylight time.
  if (pc.local_zones_seen) tm.tm_isdst = pc.local_isdst;
  else if (pc.dates_seen || pc.days_seen || pc.times_seen) tm.tm_isdst = -1;
  else tm.tm_isdst = ref.tm_isdst;

  // Kept because the conversion normalizes tm in place; mktime_ok needs the original fields, and
  // the date offsets below restart from its time of day.
  const struct tm asked = tm;
  time_t start = convert(&tm);
  if (!mktime_ok(asked, tm)) {
    // The fields name no local time (a gap at a daylight change, say).  With
    // a zone given they are read in a made-up zone of that offset instead.
    if (!pc.zones_seen) return false;
    long abs_zone = pc.time_zone < 0 ? -pc.time_zone : pc.time_zone;
    char name[64];
    // The sign is reversed because a TZ string counts hours west of UTC: 330 minutes east gives
    // "XXX-5:30". The zone step below then finds a local offset equal to time_zone and corrects by
    // 0.
    std::snprintf(name, sizeof name, "XXX%s%ld:%02d", pc.time_zone > 0 ? "-" : "",
                  abs_zone / 60, static_cast<int>(abs_zone % 60));
    if (!tz.set(name)) return false;
    tm = asked;
    start = convert(&tm);
    if (!mktime_ok(asked, tm)) return false;
  }

  // A weekday next to a written date is ignored and not checked against it.
  if (pc.days_seen && !pc.dates_seen) {
    // shift is the distance forward to the named day, 0 to 6, and a positive ordinal already
    // includes that first step unless today is the day. From a Wednesday, "next monday" gives
    // shift 5 and weeks 0, so +5 days, and "last monday" gives 5 - 7 = -2. On a Monday, "next
    // monday" is +7.
    long shift = (pc.day_number - tm.tm_wday + 7) % 7;
    long weeks = pc.day_ordinal - (pc.day_ordinal > 0 && tm.tm_wday != pc.day_number);
    long mday;
    if (__builtin_mul_overflow(weeks, 7l, &weeks) || __builtin_add_overflow(shift, weeks, &shift) ||
        __builtin_add_overflow(static_cast<long>(tm.tm_mday), shift, &mday) ||
        !to_int(mday, &tm.tm_mday))
      return false;
    tm.tm_isdst = -1;
    start = convert(&tm);
    if (tm.tm_wday < 0) return false;
  }

  // Years, months and days are added to the fields and mktime normalizes the result, so January
  // 31, 2010 plus one month is February 31, which becomes March 3. mktime_ok would reject such a
  // change, so only outright failure is tested here.
  if (pc.rel.year || pc.rel.month || pc.rel.day) {
    long y, m, d;
    if (__builtin_add_overflow(static_cast<long>(tm.tm_year), pc.rel.year, &y) ||
        __builtin_add_overflow(static_cast<long>(tm.tm_mon), pc.rel.month, &m) ||
        __builtin_add_overflow(static_cast<long>(tm.tm_mday), pc.rel.day, &d) ||
        !to_int(y, &tm.tm_year) || !to_int(m, &tm.tm_mon) || !to_int(d, &tm.tm_mday))
      return false;
    // The earlier conversions may have moved the clock, for example when the weekday step landed
    // in a daylight gap, so the time asked for is put back before the new day is converted.
    tm.tm_hour = asked.tm_hour;
    tm.tm_min = asked.tm_min;
    tm.tm_sec = asked.tm_sec;
    // Only a flag the text asked for is kept.  One copied from the reference
    // time would move the time of day by an hour when the new day lies on
    // the other side of a daylight change ("+7 days" from 08:45 giving 09:45).
    tm.tm_isdst = pc.local_zones_seen ? asked.tm_isdst : -1;
    start = convert(&tm);
    if (tm.tm_wday < 0) return false;
  }

  if (pc.zones_seen) {
    // tm is the local breakdown of start; the difference to UTC at that
    // moment is the local offset to take out
    struct tm gmt;
    if (!gmtime_r(&start, &gmt)) return false;
    long delta;
    // Comes after the date steps because the local offset depends on the final day. For "10:00
    // UTC" where local time is five hours behind, start is 15:00 UTC and tm_diff gives -18000, so
    // delta is 18000 and start moves back to 10:00 UTC.
    if (__builtin_mul_overflow(pc.time_zone, 60l, &delta) ||
        __builtin_sub_overflow(delta, tm_diff(tm, gmt), &delta) ||
        __builtin_sub_overflow(start, static_cast<time_t>(delta), &start))
      return false;
  }

  long sum_ns;
  if (__builtin_add_overflow(static_cast<long>(pc.seconds.tv_nsec), pc.rel.ns, &sum_ns))
    return false;
  // A remainder takes the sign of the dividend, so a billion is added to bring it into 0 to
  // 999999999. For 200000000 minus 500000000 the sum is -300000000, which gives 700000000 ns and a
  // carry of -1 second below.
  long normalized_ns = (sum_ns % billion + billion) % billion;
  long h, m;
  time_t t = start;
  if (__builtin_mul_overflow(pc.rel.hour, 3600l, &h) ||
      __builtin_mul_overflow(pc.rel.minutes, 60l, &m) ||
      __builtin_add_overflow(t, static_cast<time_t>(h), &t) ||
      __builtin_add_overflow(t, static_cast<time_t>(m), &t) ||
      __builtin_add_overflow(t, static_cast<time_t>(pc.rel.seconds), &t) ||
      __builtin_add_overflow(t, static_cast<time_t>((sum_ns - normalized_ns) / billion), &t))
    return false;
  result->tv_sec = t;
  result->tv_nsec = normalized_ns;
  return true;
}

}  // namespace

// Returns false for a null result or text, a failed clock or TZ call, and text that does not parse
// or names no valid time; *result is then left unchanged. A null now means the current time.
bool get_date(struct timespec* result, const char* text, const struct timespec* now) {
  if (!result || !text) return false;
  struct timespec current;
  if (!now) {
    if (clock_gettime(CLOCK_REALTIME, &current) != 0) return false;
    now = &current;
  }

  tz_guard tz;   // restores TZ on every return below
  tzset();
  const char* p;
  // Has to come before localtime_r and get_tz, so that the reference day and the local zone names
  // are those of the zone given in the text.
  if (!apply_tz_prefix(text, tz, &p)) return false;
  // Empty text, or a TZ prefix with nothing after it, reads as hour 0: midnight at the start of
  // the reference day.
  if (*p == '\0') p = "0";

  struct tm ref;
  time_t ref_seconds = now->tv_sec;
  if (!localtime_r(&ref_seconds, &ref)) return false;

  parser_control pc;
  pc.input = p;
  // Only value is set; digits stays 0 to mark the year as not written.
  pc.year.value = ref.tm_year + 1900l;
  pc.month = ref.tm_mon + 1;
  pc.day = ref.tm_mday;
  pc.hour = ref.tm_hour;
  pc.minutes = ref.tm_min;
  pc.seconds.tv_sec = ref.tm_sec;
  pc.seconds.tv_nsec = now->tv_nsec;
  get_tz(pc);

  if (!yyparse(pc)) return false;
  // A count of seconds after "@" is already absolute, so neither the reference time nor a zone is
  // applied to it.
  if (pc.timespec_seen) {
    *result = pc.seconds;
    return true;
  }
  return build_time(pc, ref, tz, result);
}
