/*
 * Converts between instants, counted in nanoseconds since 1970, and their RFC 3339 and HTTP date
 * texts. Formatting splits an instant into days and second of the day, rounding down so that times
 * before 1970 work, and then turns the days into a calendar date. Parsing walks the text with a
 * small cursor that throws on the first mismatch, checks the ranges and runs the calendar
 * arithmetic the other way. The HTTP date of the current second is cached per thread.
 */
#include "bramblecot/util/time.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "bramblecot/util/error.hpp"

namespace bc {
namespace {

using namespace std::chrono;

constexpr int64_t kNanosPerSec = 1'000'000'000;
constexpr int64_t kSecsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, which puts the leap day last. 1970-01-01 thus belongs to year
  // 1969: era 4, year 369 of the era, day 306 of the year, day 135080 of the era; 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The months from March on repeat a pattern of 153 days per five months; the integer division
  // yields the days before month `m`.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same years starting in March. Day 0 gives era 4, year
// 369, day 306 and month index 10, which is January and so moves the year on to 1970.
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; parse_rfc3339 checks the month first.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Seconds since 1970 as days and the second of the day (both counted from
// the start, also before 1970).
void split_days(int64_t secs, int64_t* days, int64_t* sod) {
  *days = secs / kSecsPerDay;
  *sod = secs % kSecsPerDay;
  // Division rounds toward zero, so second -1 first gives day 0 and -1; the correction makes it
  // day -1, second 86399.
  if (*sod < 0) {
    *sod += kSecsPerDay;
    --*days;
  }
}

// Writes `v` as exactly `width` decimal digits (it fits) at `out`.
char* put_digits(char* out, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return out + width;
}

// digits: 0, 3, 6 or 9.
std::string format(SystemTime t, int digits) {
  const TimeCount ns = t.time_since_epoch().count();
  TimeCount whole = ns / kNanosPerSec;
  TimeCount frac = ns % kNanosPerSec;
  // The fraction has to count forward from the whole second: -1 ns becomes second -1 with
  // 999999999 ns, written as 23:59:59.999999999 on 1969-12-31.
  if (frac < 0) {
    frac += kNanosPerSec;
    --whole;
  }
  // Any instant the program holds lies within a few thousand years, so its
  // seconds fit 64 bits.
  int64_t days, sod;
  split_days(static_cast<int64_t>(whole), &days, &sod);
  int64_t y;
  unsigned mo, d;
  civil_from_days(days, &y, &mo, &d);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), mo, d,
                        static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (digits > 0) {
    // All nine digits are written and then cut, so a shorter form truncates and never rounds up
    // into the next second. 123456789 ns at 6 digits gives ".123456".
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    out.append(buf, static_cast<size_t>(1 + digits));
  }
  out += 'Z';
  return out;
}

// A cursor over the text being parsed. Each step checks the bounds before it reads and throws
// Error on a mismatch.
struct Reader {
  std::string_view s;
  size_t i = 0;

  [[noreturn]] static void fail(const char* why) { throw Error(why); }

  int digits(size_t n) {
    if (i + n > s.size()) fail("premature end of input");
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') fail("input contains invalid characters");
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
  // `b` is an accepted alternative to `a`; 0 means there is none.
  void expect(char a, char b = 0) {
    if (i >= s.size()) fail("premature end of input");
    if (s[i] != a && (b == 0 || s[i] != b)) fail("input contains invalid characters");
    ++i;
  }
  bool at_end() const { return i >= s.size(); }
};

}  // namespace

SystemTime now() { return time_point_cast<TimeDuration>(system_clock::now()); }

// Picks the shortest of 0, 3, 6 or 9 fraction digits that loses nothing: half a second is ".500",
// 1500 ns is ".000001500". The remainder may be negative before 1970, which does not matter for
// these tests against zero.
std::string format_rfc3339(SystemTime t) {
  const auto frac = static_cast<int64_t>(t.time_since_epoch().count() % kNanosPerSec);
  if (frac == 0) return format(t, 0);
  if (frac % 1'000'000 == 0) return format(t, 3);
  if (frac % 1'000 == 0) return format(t, 6);
  return format(t, 9);
}

std::string format_rfc3339_micros(SystemTime t) { return format(t, 6); }

// Checks the shape of the whole text before the ranges of its date and time, so a text that is
// both cut short and out of range is reported as cut short. A zone is required, and a leap second
// (":60") is refused.
SystemTime parse_rfc3339(std::string_view text) {
  Reader r{text};
  int year = r.digits(4);
  r.expect('-');
  int month = r.digits(2);
  r.expect('-');
  int day = r.digits(2);
  r.expect('T', 't');
  int hour = r.digits(2);
  r.expect(':');
  int minute = r.digits(2);
  r.expect(':');
  int second = r.digits(2);
  int64_t nanos = 0;
  if (!r.at_end() && text[r.i] == '.') {
    ++r.i;
    // The fraction may have any number of digits; digits past the ninth
    // are below what a time holds and are dropped, as other readers do.
    size_t n = 0;
    while (r.i < text.size() && text[r.i] >= '0' && text[r.i] <= '9') {
      if (++n <= 9) nanos = nanos * 10 + (text[r.i] - '0');
      ++r.i;
    }
    if (n == 0) Reader::fail(r.at_end() ? "premature end of input" : "input contains invalid characters");
    // Scales a short fraction to nanoseconds: ".5" leaves nanos 5 and n 1, and eight rounds make
    // it 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  if (r.at_end()) Reader::fail("premature end of input");
  int64_t offset = 0;
  char z = text[r.i];
  if (z == 'Z' || z == 'z') {
    ++r.i;
  } else if (z == '+' || z == '-') {
    ++r.i;
    int oh = r.digits(2);
    r.expect(':');
    int om = r.digits(2);
    if (oh > 23 || om > 59) Reader::fail("input is out of range");
    offset = (oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
  } else {
    Reader::fail("input contains invalid characters");
  }
  if (!r.at_end()) Reader::fail("trailing input");
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59)
    Reader::fail("input is out of range");
  // The offset is subtracted because the text gives local time: 12:00 at +02:00 is 10:00 UTC.
  const int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecsPerDay +
                       hour * 3600 + minute * 60 + second - offset;
  // An offset may carry the instant past the years that can be written.
  constexpr int64_t kFirst = -62'167'219'200;     // 0000-01-01T00:00:00Z
  constexpr int64_t kAfterLast = 253'402'300'800;  // 10000-01-01T00:00:00Z
  if (secs < kFirst || secs >= kAfterLast) Reader::fail("input is out of range");
  // The cast comes before the multiplication: near year 9999 the product is about 2.5e20, more
  // than 64 bits hold.
  return SystemTime(TimeDuration(static_cast<TimeCount>(secs) * kNanosPerSec + nanos));
}

std::string format_http_date(int64_t unix_seconds) {
  static constexpr char kDays[7][4] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01
  static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t days, sod;
  split_days(unix_seconds, &days, &sod);
  int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  // "Www, DD Mmm YYYY HH:MM:SS GMT"; a year past 9999 cannot be written.
  y = std::clamp<int64_t>(y, 0, 9999);
  // Exactly the 29 characters of the format, with no terminator; the string is built from the
  // length.
  char buf[29];
  char* p = buf;
  // The second remainder keeps the index in 0 to 6 before 1970: day -1 gives 6, "Wed".
  const int64_t weekday = ((days % 7) + 7) % 7;
  p = std::copy_n(kDays[weekday], 3, p);
  p = std::copy_n(", ", 2, p);
  p = put_digits(p, d, 2);
  *p++ = ' ';
  p = std::copy_n(kMonths[m - 1], 3, p);
  *p++ = ' ';
  p = put_digits(p, y, 4);
  *p++ = ' ';
  p = put_digits(p, sod / 3600, 2);
  *p++ = ':';
  p = put_digits(p, sod / 60 % 60, 2);
  *p++ = ':';
  p = put_digits(p, sod % 60, 2);
  p = std::copy_n(" GMT", 4, p);
  return std::string(buf, static_cast<size_t>(p - buf));
}

// The view points into this thread's buffer, which a later call on the same thread may rewrite.
// Copy it to keep it longer or to hand it to another thread.
std::string_view http_date_now() {
  // Worked out once per second and thread: every answer of the proxy and
  // the local API carries it.
  thread_local std::time_t formatted_at = -1;
  thread_local std::string text;
  const std::time_t t = std::time(nullptr);
  if (t != formatted_at) {
    text = format_http_date(t);
    formatted_at = t;
  }
  return text;
}

// Only Error becomes an empty result; other exceptions, such as running out of memory, pass
// through.
std::optional<SystemTime> try_parse_rfc3339(std::string_view text) {
  try {
    return parse_rfc3339(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace bc
