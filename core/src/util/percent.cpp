/*
 * Percent-encodes text for use as one path segment and decodes such a segment again, working byte
 * by byte without regard to character encoding.
 */
#include "bramblecot/util/percent.hpp"

#include "bramblecot/util/ascii.hpp"

namespace bc::percent {

namespace {

constexpr bool unreserved(char c) { return ascii::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

}  // namespace

// Escapes each byte outside the unreserved set, "/" and "%" included: "a b/c" becomes "a%20b%2Fc".
std::string encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (unreserved(c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// One bad escape returns the whole segment as it came, not half decoded: "%41%zz" stays "%41%zz"
// rather than "A%zz".
std::string decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // Both digits must lie inside the segment, so a trailing "%4" counts as malformed.
    const int hi = i + 2 < segment.size() ? ascii::hex_value(segment[i + 1]) : -1;
    const int lo = hi >= 0 ? ascii::hex_value(segment[i + 2]) : -1;
    if (lo < 0) return std::string(segment);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace bc::percent
