/*
 * Checks how `Uuid` makes, reads, prints and compares ids. Fixed name-based ids and random ones
 * cover the making, and the parsing tests feed text through both `parse` and `try_parse`, then
 * compare the printed form or the exact error text. The last test covers nil, ordering and
 * hashing. Each test builds its own values, so they can run in any order.
 */
#include "bramblecot/util/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "bramblecot/util/error.hpp"

using bc::Uuid;

namespace {

// Reads exactly 16 characters without checking the length, so `text` must hold at least that many;
// "bramblecot-projs" has just 16, and its 'b' becomes byte 0x62.
Uuid from_text_bytes(std::string_view text) {
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(text[i]);
  return Uuid(b);
}

TEST(Uuid, V5MatchesKnownValues) {
  struct Case {
    Uuid ns;
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      // Stable ids of entries declared in project files.
      {from_text_bytes("bramblecot-projs"), "/home/u/shop/bramblecot.yml:web:0",
       "2a3d5eca-d2ff-5621-8778-e31dc715dd75"},
      // The DNS namespace example.
      {Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), "www.example.com",
       "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      // Names are hashed as their UTF-8 bytes.
      {Uuid::parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8"), "h\xC3\xA9llo", "102d6fae-a0b0-5a7a-b980-5e8cfb1690db"},
  };
  for (const auto& c : cases) EXPECT_EQ(Uuid::v5(c.ns, c.name).str(), c.want) << c.name;
}

// Byte 6 carries the version in its high half and byte 8 the variant in its top two bits, so byte
// 8 lies between 0x80 and 0xBF. In the printed form byte 6 starts the third group, at index 8 + 1
// + 4 + 1 = 14.
TEST(Uuid, V4IsRandomWithVersionAndVariant) {
  std::set<Uuid> seen;
  for (int i = 0; i < 200; ++i) {
    Uuid u = Uuid::v4();
    EXPECT_EQ(u.bytes()[6] >> 4, 4);
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
    EXPECT_EQ(u.str()[14], '4');
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParsesEveryFormInEitherCase) {
  const std::string want = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410b1426F9247bb680e5fe0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* f : forms) {
    EXPECT_EQ(Uuid::parse(f).str(), want) << f;
    ASSERT_TRUE(Uuid::try_parse(f)) << f;
  }
  EXPECT_EQ(Uuid::parse(want).simple(), "67e5504410b1426f9247bb680e5fe0c8");
}

// Positions count from 1 over the whole text, an opening brace included: `Z` is the 36th character
// inside the braces and is reported at 37. Groups count from 0 and the first wrong one is named:
// in "924-7bb680e5fe0c8" group 3 is reported, though group 4 is wrong too.
TEST(Uuid, RefusesMalformedTextWithAReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::string chr = "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ";
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"abcde", "invalid length: expected length 32 for simple format, found 5"},
      {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: expected length 32 for simple format, found 33"},
      {"67xe5504410b1426f9247bb680e5fe0c", chr + "`x` at 3"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", chr + "`g` at 36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cZ}", chr + "`Z` at 37"},
      {"67e55044-10b1-426f-92\xC3\xA9-bb680e5fe0c8", chr + "`\xC3\xA9` at 22"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-924-7bb680e5fe0c8", "invalid group length in group 3: expected 4, found 3"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8a", "invalid group length in group 4: expected 12, found 13"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xFF", "non-UTF8 input"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Uuid::try_parse(c.text)) << c.text;
    try {
      Uuid::parse(c.text);
      // Reached when `parse` returns; without it, accepted text would pass the test unnoticed.
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const bc::Error& e) {
      EXPECT_EQ(e.full(), "UUID parsing failed: " + c.reason) << c.text;
    }
  }
}

TEST(Uuid, NilOrderingAndHash) {
  Uuid nil;
  EXPECT_TRUE(nil.is_nil());
  EXPECT_EQ(nil.str(), "00000000-0000-0000-0000-000000000000");
  Uuid a = Uuid::parse("00000000-0000-0000-0000-000000000001");
  Uuid b = Uuid::parse("10000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(a.is_nil());
  EXPECT_LT(nil, a);
  EXPECT_LT(a, b);
  // The braced text is `a` again, so three entries leave two only if hash and equality agree on
  // the bytes.
  std::unordered_set<Uuid> set{a, b, Uuid::parse("{00000000-0000-0000-0000-000000000001}")};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
