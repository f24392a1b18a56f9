#include "bramblecot/util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace bc::utf8 {
namespace {

// Decodes the sequence starting at s[i]. Returns the number of bytes of a
// well-formed sequence (and its code point in *cp), or the negated length of
// the maximal ill-formed subpart (at least 1) that one U+FFFD replaces.
int decode(std::string_view s, size_t i, char32_t* cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t v;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    v = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    v = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) return -static_cast<int>(j - i);
    auto b = static_cast<unsigned char>(s[j]);
    if (b < lo || b > hi) return -static_cast<int>(j - i);
    lo = 0x80;
    hi = 0xBF;
    v = (v << 6) | (b & 0x3F);
  }
  *cp = v;
  return need + 1;
}

}  // namespace

size_t valid_up_to(std::string_view bytes) {
  size_t i = 0;
  char32_t cp = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, most of nearly every text body, are passed over eight
    // bytes at a time.
    while (bytes.size() - i >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    // The last few bytes of a short ASCII text (a header value, most
    // often) need no decoding either.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    int n = decode(bytes, i, &cp);
    if (n < 0) return i;
    i += static_cast<size_t>(n);
  }
  return i;
}

bool valid(std::string_view bytes) { return valid_up_to(bytes) == bytes.size(); }

std::string lossy(std::string_view bytes) {
  size_t good = valid_up_to(bytes);
  if (good == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, good));
  size_t i = good;
  char32_t cp = 0;
  while (i < bytes.size()) {
    int n = decode(bytes, i, &cp);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

bool is_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  size_t i = 0;
  char32_t cp = 0;
  while (i < text.size()) {
    // ASCII is its own code point: no decoding.
    if (const auto b = static_cast<unsigned char>(text[i]); b < 0x80) {
      if (!is_whitespace(b)) break;
      ++i;
      continue;
    }
    int n = decode(text, i, &cp);
    if (n < 0 || !is_whitespace(cp)) break;
    i += static_cast<size_t>(n);
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    if (const auto b = static_cast<unsigned char>(text[end - 1]); b < 0x80) {
      if (!is_whitespace(b)) break;
      --end;
      continue;
    }
    // Step back to the lead byte of the last character (at most 3
    // continuation bytes), then check that it decodes to exactly there.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    int n = decode(text, start, &cp);
    if (n < 0 || start + static_cast<size_t>(n) != end || !is_whitespace(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_ascii(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  size_t b = 0, e = text.size();
  while (b < e && ws(text[b])) ++b;
  while (e > b && ws(text[e - 1])) --e;
  return text.substr(b, e - b);
}

void append(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace bc::utf8
