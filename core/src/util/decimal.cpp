#include "bramblecot/util/decimal.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace bc {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number that from_chars found out of range is too large (rather
// than too small): the power of ten of its first significant digit decides.
bool overflows(std::string_view mantissa, std::string_view exponent) {
  int64_t magnitude = 0;
  bool seen = false, point = false;
  for (char c : mantissa) {
    if (c == '.') {
      point = true;
      continue;
    }
    if (!seen && c != '0') seen = true;
    if (!point && seen) ++magnitude;
    if (point && !seen) --magnitude;
  }
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.remove_prefix(1);
  }
  int64_t e = 0;
  for (char c : exponent) {
    if (e < 1'000'000'000) e = e * 10 + (c - '0');
  }
  return magnitude + (negative ? -e : e) > 0;
}

}  // namespace

std::optional<double> read_decimal(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // The shape is checked here: from_chars would also take "inf", "nan"
  // and, after a sign, nothing of what follows.
  std::size_t i = 0, digits = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;

  double value = 0;
  const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    const std::string_view exponent =
        mantissa_end < rest.size() ? rest.substr(mantissa_end + 1) : std::string_view();
    value = overflows(rest.substr(0, mantissa_end), exponent) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != rest.data() + rest.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace bc
