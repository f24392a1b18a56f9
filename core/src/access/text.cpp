#include "text.hpp"

#include <cstdint>

namespace bc::access::detail {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character starting at s[i], or 0.
size_t white_at(std::string_view s, size_t i) {
  auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) return is_white_space(b) ? 1 : 0;
  size_t n = b >= 0xE0 ? 3 : 2;
  if (b < 0xC2 || b >= 0xF0 || i + n > s.size()) return 0;
  char32_t c = n == 2 ? (b & 0x1F) : (b & 0x0F);
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<uint8_t>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  return is_white_space(c) ? n : 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    size_t n = white_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Find the start of the last character: step back over continuation bytes.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && s.size() - start < 3) --start;
    size_t n = white_at(s, start);
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

bool is_visible_ascii(std::string_view s) {
  for (char ch : s) {
    auto b = static_cast<uint8_t>(ch);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

}  // namespace bc::access::detail
