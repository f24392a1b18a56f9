/*
 * Tests reading and writing of RFC 3339 times and writing of HTTP dates. Most RFC 3339 cases
 * compare a text with a count of nanoseconds since 1970, and years beyond the reach of that count
 * are checked by parsing and formatting back. Refusals are checked through both parsing functions.
 * HTTP dates are compared with the C library, then checked under a German locale, where its day
 * and month names differ.
 */
#include "bramblecot/util/time.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "bramblecot/util/error.hpp"
#include "support/german_locale.hpp"

using namespace std::chrono;

namespace {

// An int64 of nanoseconds reaches only from 1677 to 2262, so the tests of other years build their
// times with parse_rfc3339.
bc::SystemTime at(int64_t ns) { return bc::SystemTime(nanoseconds(ns)); }
constexpr int64_t kSec = 1'000'000'000;

// The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 250 ms is written .250 and 1
// us .000001. The micros form has six digits and drops the rest, so 1 ns gives .000000.
TEST(Time, WritesTheFewestExactFractionDigits) {
  struct Case {
    int64_t ns;
    std::string want;
    std::string micros;
  };
  const int64_t t0 = 1'772'356'502 * kSec;  // 2026-03-01T09:15:02Z
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000Z"},
      {t0, "2026-03-01T09:15:02Z", "2026-03-01T09:15:02.000000Z"},
      {t0 + 250'000'000, "2026-03-01T09:15:02.250Z", "2026-03-01T09:15:02.250000Z"},
      {t0 + 1'000, "2026-03-01T09:15:02.000001Z", "2026-03-01T09:15:02.000001Z"},
      {t0 + 123'456'000, "2026-03-01T09:15:02.123456Z", "2026-03-01T09:15:02.123456Z"},
      {t0 + 1, "2026-03-01T09:15:02.000000001Z", "2026-03-01T09:15:02.000000Z"},
      {t0 + 123'456'789, "2026-03-01T09:15:02.123456789Z", "2026-03-01T09:15:02.123456Z"},
      // Before 1970 the fraction still counts forward from the second.
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999Z"},
      {-kSec / 2, "1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59.500000Z"},
      {951'782'400 * kSec, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000000Z"},
      {4'107'542'399 * kSec, "2100-02-28T23:59:59Z", "2100-02-28T23:59:59.000000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bc::format_rfc3339(at(c.ns)), c.want) << c.ns;
    EXPECT_EQ(bc::format_rfc3339_micros(at(c.ns)), c.micros) << c.ns;
    // The shortest form is exact, so parsing it must give back the very same instant.
    EXPECT_EQ(bc::parse_rfc3339(c.want), at(c.ns)) << c.want;
  }
}

TEST(Time, ReadsAnyOffsetAndFractionLength) {
  struct Case {
    std::string text;
    int64_t ns;
  };
  const int64_t t0 = 1'772'356'502 * kSec;  // 2026-03-01T09:15:02Z
  // An offset is subtracted to reach UTC: 10:15:02+01:00 and 04:45:02-04:30 are both 09:15:02Z,
  // and +23:00 crosses a day. Short fractions are filled with zeros on the right, so .12 is 120
  // ms. Digits after the ninth are cut, so .000000000999999 adds nothing.
  const Case cases[] = {
      {"2026-03-01T09:15:02Z", t0},
      {"2026-03-01t09:15:02z", t0},
      {"2026-03-01T10:15:02+01:00", t0},
      {"2026-03-01T04:45:02-04:30", t0},
      {"2026-03-02T08:15:02+23:00", t0},
      {"2026-03-01T09:15:02+00:00", t0},
      {"2026-03-01T09:15:02-00:00", t0},
      {"2026-03-01T09:15:02.5Z", t0 + 500'000'000},
      {"2026-03-01T09:15:02.12Z", t0 + 120'000'000},
      {"2026-03-01T09:15:02.1234567Z", t0 + 123'456'700},
      {"2026-03-01T09:15:02.123456789+00:00", t0 + 123'456'789},
      {"2026-03-01T09:15:02.1234567891Z", t0 + 123'456'789},
      {"2026-03-01T09:15:02.000000000999999+01:00", t0 - 3600 * kSec},
      {"1969-12-31T23:59:59.999999999Z", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bc::parse_rfc3339(c.text), at(c.ns)) << c.text;
    EXPECT_TRUE(bc::try_parse_rfc3339(c.text)) << c.text;
  }
}

TEST(Time, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The reason depends on where reading stops. Text that ends too soon is "premature", a wrong
  // character in a fixed position is "invalid", and well-formed fields with impossible values are
  // "out of range". "10000-" fails as invalid because a dash is due after four year digits. 2100
  // is not a leap year, as it divides by 100 but not by 400, and second 60 is refused.
  const Case cases[] = {
      {"", "premature end of input"},
      {"2026-03-01", "premature end of input"},
      {"2026-03-01T09:15:02", "premature end of input"},
      {"2026-03-01T09:15:02.", "premature end of input"},
      {"2026-03-01 09:15:02Z", "input contains invalid characters"},
      {"2026-03-01T09:15:02.Z", "input contains invalid characters"},
      {"2026-03-01T09:15:02+0100", "input contains invalid characters"},
      {"2026-3-01T09:15:02Z", "input contains invalid characters"},
      {"2026-03-01T09:15:02ZZ", "trailing input"},
      {"2026-03-01T09:15:02Z ", "trailing input"},
      {"2026-13-01T09:15:02Z", "input is out of range"},
      {"2026-02-29T09:15:02Z", "input is out of range"},
      {"2100-02-29T00:00:00Z", "input is out of range"},
      {"2026-04-31T00:00:00Z", "input is out of range"},
      {"2026-03-01T24:00:00Z", "input is out of range"},
      {"2026-03-01T23:60:00Z", "input is out of range"},
      {"2026-03-01T23:59:60Z", "input is out of range"},
      {"2026-03-01T09:15:02+24:00", "input is out of range"},
      // Valid texts whose instant, once the offset is applied, falls outside
      // the years 0000 to 9999 could not be written back.
      {"0000-01-01T00:00:00+00:01", "input is out of range"},
      {"9999-12-31T23:59:59.5-00:01", "input is out of range"},
      {"10000-01-01T00:00:00Z", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(bc::try_parse_rfc3339(c.text)) << c.text;
    try {
      bc::parse_rfc3339(c.text);
      // Reached only when parse_rfc3339 did not throw, which would otherwise pass unnoticed.
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const bc::Error& e) {
      EXPECT_EQ(e.full(), c.reason) << c.text;
    }
  }
}

// Every year RFC 3339 can write reads and writes back, far outside what 64
// bits of nanoseconds since 1970 reach (1677 to 2262).
TEST(Time, TheWholeRangeOfYearsRoundTrips) {
  // The pairs in 1677 and 2262 lie on both sides of the int64 limits: ...145224192Z is the
  // smallest count of nanoseconds and ...854775807Z the largest. The neighbours one nanosecond
  // further out would overflow it.
  const std::string texts[] = {
      "0000-01-01T00:00:00Z",
      "0001-01-01T00:00:00Z",
      "0004-02-29T12:00:00.500Z",
      "1066-10-14T09:00:00.000000001Z",
      "1677-09-21T00:12:43.145224191Z",
      "1677-09-21T00:12:43.145224192Z",
      "2262-04-11T23:47:16.854775807Z",
      "2262-04-11T23:47:16.854775808Z",
      "9999-12-31T23:59:59.999999999Z",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(bc::format_rfc3339(bc::parse_rfc3339(text)), text);
  }
  // Offsets inside the range are applied as anywhere else.
  EXPECT_EQ(bc::format_rfc3339(bc::parse_rfc3339("0001-01-01T00:30:00+01:00")), "0000-12-31T23:30:00Z");
  // One hour is added here, which lands on the last whole second of the range.
  EXPECT_EQ(bc::format_rfc3339(bc::parse_rfc3339("9999-12-31T22:59:59-01:00")), "9999-12-31T23:59:59Z");
  // Earlier instants still compare and subtract as times.
  const auto a = bc::parse_rfc3339("0001-01-01T00:00:00Z");
  // The two times are almost 10000 years apart, far more than an int64 of nanoseconds could span.
  const auto b = bc::parse_rfc3339("9999-12-31T23:59:59Z");
  EXPECT_LT(a, b);
  EXPECT_EQ(duration_cast<hours>(bc::parse_rfc3339("0001-01-02T00:00:00Z") - a).count(), 24);
}

TEST(Time, NowRoundTrips) {
  auto t = bc::now();
  // Holds for whatever precision the clock has, since up to nine fraction digits are written.
  EXPECT_EQ(bc::parse_rfc3339(bc::format_rfc3339(t)), t);
  // 20 characters for the date, time and Z, plus a dot and six digits.
  EXPECT_EQ(bc::format_rfc3339_micros(t).size(), 27u);
}

}  // namespace

namespace {

// The C library's own rendering in the "C" locale, for comparison.
std::string c_locale_date(int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm g{};
  // Splits the seconds as UTC into a struct of the caller's own, so the machine's time zone plays
  // no part.
  gmtime_r(&t, &g);
  char text[64];
  // %a and %b follow the locale in force. The first test below relies on the C locale's English
  // names, the second on getting German ones.
  return std::string(text, std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &g));
}

TEST(HttpDate, MatchesTheCLocalesRenderingAcrossTheYears) {
  // Every weekday, month and leap rule, before 1970 too, in steps of a
  // little over three days.
  for (int64_t t = -2'000'000'000; t < 4'000'000'000; t += 277'777 + 13) {
    // A step is 3 days, 5 hours, 9 minutes and 50 seconds, so the time of day shifts as well as
    // the weekday. An assert stops at the first mismatch instead of reporting up to about 21,600.
    ASSERT_EQ(bc::format_http_date(t), c_locale_date(t)) << t;
  }
}

TEST(HttpDate, KeepsEnglishNamesUnderAGermanLocale) {
  bc::test::GermanLocale german;
  // Without a working German locale the checks below would pass for the wrong reason, so the test
  // stops here.
  ASSERT_TRUE(german.active()) << "no German locale could be built in " << german.folder();
  struct Case {
    int64_t secs;
    const char* text;
  };
  // Includes a leap day, the second before 1970 and the last second of the year 9999.
  const Case cases[] = {
      {1797327005, "Tue, 15 Dec 2026 09:30:05 GMT"},  {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},   {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},          {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(bc::format_http_date(c.secs), c.text);
  // What the C library would have written here instead.
  EXPECT_EQ(c_locale_date(1797327005), "Di, 15 Dez 2026 09:30:05 GMT");
  // The cached date of this second has the same form.
  const std::string now(bc::http_date_now());
  // The clock may tick between taking the cached date and asking for the time again, so the second
  // before is accepted too.
  EXPECT_TRUE(now == bc::format_http_date(std::time(nullptr)) || now == bc::format_http_date(std::time(nullptr) - 1))
      << now;
}

}  // namespace
