#pragma once
// UTF-8 checks shared by the JSON reader (which refuses text that is not
// UTF-8) and the writers (which repair it with U+FFFD).
#include <cstddef>
#include <cstdint>
#include <string>

namespace bc::json::utf8 {

// At p (first byte >= 0x80, n > 0 bytes left): `len` is the length of the
// well-formed sequence when `ok`, else the length of the bad sequence to
// replace by one U+FFFD (the longest start of a sequence that could have
// been well formed, at least one byte).
struct Seq {
  size_t len;
  bool ok;
};

inline Seq check(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {1, false};
  }
  for (size_t k = 1; k < need; ++k) {
    unsigned char b = k < n ? p[k] : 0;
    bool good = k < n && (k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF));
    if (!good) return {k, false};
  }
  return {need, true};
}

inline void append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Code point of a well-formed sequence of length len.
inline uint32_t decode(const unsigned char* p, size_t len) {
  if (len == 2) return (uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
  if (len == 3) return (uint32_t(p[0] & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  return (uint32_t(p[0] & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
         (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

inline constexpr const char* kReplacement = "\xEF\xBF\xBD";

}  // namespace bc::json::utf8
