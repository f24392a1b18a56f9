/*
 * Creates, parses and prints UUIDs, held as 16 bytes in the order they are written. Parsing has
 * two stages: a quick one that only accepts or refuses, and a slower one that runs after a refusal
 * to word the error for the throwing variant. Random and name-based UUIDs differ in where their
 * bytes come from, and both then get version and variant bits stamped in.
 */
#include "bramblecot/util/uuid.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc {
namespace {

constexpr char kHex[] = "0123456789abcdef";

using ascii::hex_value;

// 32 hex digits, hyphens already removed by the caller.
std::optional<Uuid> from_hex32(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Uuid(b);
}

// Only the four expected hyphens are checked here. A further one elsewhere is stripped too, which
// leaves fewer than 32 digits for from_hex32 to refuse.
std::optional<Uuid> from_hyphenated(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  std::string hex;
  hex.reserve(32);
  for (char c : s)
    if (c != '-') hex += c;
  return from_hex32(hex);
}

// The length alone picks the form: 32 plain, 36 hyphenated, 38 in braces (36 + 2) and 45 with the
// URN prefix (9 + 36). Braces and prefix go only with the hyphenated form, and the prefix must be
// in lower case.
std::optional<Uuid> fast_parse(std::string_view s) {
  switch (s.size()) {
    case 32: return from_hex32(s);
    case 36: return from_hyphenated(s);
    case 38:
      if (s.front() == '{' && s.back() == '}') return from_hyphenated(s.substr(1, 36));
      return std::nullopt;
    case 45:
      if (s.substr(0, 9) == "urn:uuid:") return from_hyphenated(s.substr(9));
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Works out why a text that is not a UUID failed, in the order a reader
// would: foreign characters first, then the shape of the groups.
std::string explain(std::string_view input) {
  if (!utf8::valid(input)) return "non-UTF8 input";
  std::string_view body = input;
  // Remembers how much was stripped, so a reported position counts from 1 in the caller's text: a
  // bad first character after "{" is at 2.
  size_t offset = 0;
  bool simple = false;
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
  } else if (body.substr(0, 9) == "urn:uuid:") {
    body = body.substr(9);
    offset = 9;
  } else {
    simple = true;
  }
  size_t hyphens = 0;
  size_t bounds[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '-') {
      // Further hyphens are counted but not stored; the group count below refuses them before
      // `bounds` is used.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_value(c) < 0) {
      // Show the whole character, not a lone byte of it.
      size_t n = 1;
      while (i + n < body.size() && (static_cast<unsigned char>(body[i + n]) & 0xC0) == 0x80) ++n;
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found " +
             code_span(body.substr(i, n)) + " at " + std::to_string(offset + i + 1);
    }
  }
  if (hyphens == 0 && simple)
    return "invalid length: expected length 32 for simple format, found " + std::to_string(input.size());
  // Also reached by 32 digits in braces or after the prefix, which are reported as one group.
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  static constexpr size_t starts[5] = {0, 9, 14, 19, 24};
  static constexpr size_t lengths[5] = {8, 4, 4, 4, 12};
  for (size_t g = 0; g < 4; ++g) {
    // A group ends just before the next one's expected start. With the first hyphen at index 7
    // instead of 8, the message says group 0 expected 8 and found 7.
    if (bounds[g] != starts[g + 1] - 1) {
      size_t group_start = g == 0 ? 0 : bounds[g - 1] + 1;
      return "invalid group length in group " + std::to_string(g) + ": expected " + std::to_string(lengths[g]) +
             ", found " + std::to_string(bounds[g] - group_start);
    }
  }
  // The first four groups are right by now, so the last must be at fault. The fourth hyphen sits
  // at index 23, so the body has at least 24 bytes and the subtraction cannot wrap.
  return "invalid group length in group 4: expected 12, found " + std::to_string(body.size() - starts[4]);
}

}  // namespace

Uuid Uuid::v4() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw Error("the system random generator failed");
  // The high half of byte 6 holds the version, and the top two bits of byte 8 are the variant,
  // binary 10. The other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

// The same namespace and name always give the same UUID: the namespace's raw bytes, not its text,
// are hashed together with the name.
Uuid Uuid::v5(const Uuid& ns, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(ns.bytes_.data()), ns.bytes_.size());
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len < 16)
    throw Error("SHA-1 digest failed");
  std::array<uint8_t, 16> b{};
  // SHA-1 yields 20 bytes; the last four are dropped.
  for (size_t i = 0; i < 16; ++i) b[i] = digest[i];
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

std::optional<Uuid> Uuid::try_parse(std::string_view text) { return fast_parse(text); }

// The reason is worked out only after a failure, so good input never pays for it.
Uuid Uuid::parse(std::string_view text) {
  if (auto u = fast_parse(text)) return *u;
  throw Error("UUID parsing failed: " + explain(text));
}

std::string Uuid::simple() const {
  std::string s;
  s.reserve(32);
  for (uint8_t b : bytes_) {
    s += kHex[b >> 4];
    s += kHex[b & 0x0F];
  }
  return s;
}

std::string Uuid::str() const {
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens go before these bytes, two digits each, which gives groups of 8, 4, 4, 4 and 12
    // digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[bytes_[i] >> 4];
    s += kHex[bytes_[i] & 0x0F];
  }
  return s;
}

bool Uuid::is_nil() const {
  for (uint8_t b : bytes_)
    if (b) return false;
  return true;
}

}  // namespace bc

size_t std::hash<bc::Uuid>::operator()(const bc::Uuid& u) const noexcept {
  // The bytes are uniformly random or a SHA-1 digest: folding them is enough.
  uint64_t a = 0, b = 0;
  for (size_t i = 0; i < 8; ++i) {
    a = a << 8 | u.bytes()[i];
    b = b << 8 | u.bytes()[i + 8];
  }
  // The multiplication makes the halves count differently; with a plain XOR, swapped halves would
  // collide and equal halves would all hash to 0.
  return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}
