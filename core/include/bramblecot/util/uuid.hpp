#pragma once
// UUIDs as entries' identities: random (v4) when the program makes one,
// name-based (v5) for entries declared in project files.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bc {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  static Uuid v4();  // from the system's CSPRNG
  // SHA-1 name-based UUID of `name` in `ns`.
  static Uuid v5(const Uuid& ns, std::string_view name);
  // Accepts 32 hex digits, the 36-character hyphenated form, that form in
  // braces, and "urn:uuid:" + hyphenated; digits in either case. Throws
  // bc::Error("UUID parsing failed: {reason}").
  static Uuid parse(std::string_view text);
  static std::optional<Uuid> try_parse(std::string_view text);

  std::string str() const;     // 36 characters, lower case
  std::string simple() const;  // 32 lower-case hex digits
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace bc

template <>
struct std::hash<bc::Uuid> {
  size_t operator()(const bc::Uuid& u) const noexcept;
};
