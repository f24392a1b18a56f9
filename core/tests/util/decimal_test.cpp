/*
 * Runs one table of texts through bc::read_decimal twice, first under the process's own locale and
 * then under a German one, so a reader that follows the locale's decimal comma fails the second
 * run.
 */
#include "bramblecot/util/decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/german_locale.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  std::string text;
  std::optional<double> value;  // nullopt: refused
};

// Overflow gives a signed infinity and underflow gives zero, neither is refused. The exponent
// counts together with the digits: 400 zeros after the point put the 1 at 1e-401, and e300 brings
// it back to 1e-101.
std::vector<Case> cases() {
  return {
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {"-2.5e-3", -2.5e-3},
      {".5", 0.5},
      {"5.", 5.0},
      {"1E3", 1000.0},
      {"1e+3", 1000.0},
      {"0.1", 0.1},
      {"3000.5", 3000.5},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1" + std::string(400, '0'), kInf},
      {"1e-400", 0.0},
      {"0." + std::string(400, '0') + "1e300", 1e-101},
      {"0." + std::string(400, '0') + "1e-300", 0.0},
      {"1e99999999999999999999", kInf},
      {"", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},
      {"--1", std::nullopt},
  };
}

void check_all() {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const std::optional<double> got = bc::read_decimal(c.text);
    // A mismatch leaves check_all here, so the rest of the table is not run.
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.value);
    }
  }
  // A zero keeps the sign it was written with.
  EXPECT_TRUE(std::signbit(*bc::read_decimal("-0.0")));
  // Checked by sign bit because -0.0 == 0.0 would pass in the table.
  EXPECT_TRUE(std::signbit(*bc::read_decimal("-1e-400")));
}

TEST(Decimal, ReadsDecimalTextOnly) { check_all(); }

TEST(Decimal, ReadsTheSameUnderAGermanLocale) {
  bc::test::GermanLocale german;
  ASSERT_TRUE(german.active()) << "no German locale could be built in " << german.folder();
  check_all();
}

}  // namespace
