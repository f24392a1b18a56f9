/*
 * Checks ASCII text helpers against literal inputs: case folding and comparisons first, then
 * character classes and hex digits after the process locale is set.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "bramblecot/util/ascii.hpp"

namespace ascii = bc::ascii;

TEST(Ascii, CaseFoldingTouchesOnlyAsciiLetters) {
  // [ @ ` { border the letter ranges, so an off-by-one bound would alter them. The z also ends the
  // \x84 escape, which a hex digit would extend.
  EXPECT_EQ(ascii::to_lower("Content-TYPE: \xC3\x84z[@`{"), "content-type: \xC3\x84z[@`{");
  EXPECT_TRUE(ascii::iequals("Transfer-Encoding", "transfer-encoding"));
  EXPECT_FALSE(ascii::iequals("chunked", "chunke"));
  EXPECT_FALSE(ascii::iequals("[", "{"));  // 0x5B and 0x7B differ only in bit 5
  EXPECT_TRUE(ascii::istarts_with("Bearer abc", "bearer "));
  EXPECT_TRUE(ascii::iends_with("shop.TEST", ".test"));
  // The suffix is longer than the text, so the length must be checked before comparing tails.
  EXPECT_FALSE(ascii::iends_with("st", ".test"));
}

TEST(Ascii, ClassesFollowTheProtocolNotTheLocale) {
  std::setlocale(LC_ALL, "");
  struct Case {
    std::string_view text;
    bool token, visible;
  };
  // Empty text counts as visible but is no token; tab is visible, while CR, LF and DEL are not.
  const Case cases[] = {
      {"GET", true, true},          {"X-Forwarded-For", true, true}, {"a b", false, true},
      {"", false, true},            {"tab\there", false, true},      {"caf\xC3\xA9", false, false},
      {"line\r\n", false, false},   {"del\x7F", false, false},       {"!#$%&'*+-.^_`|~", true, true},
      {"(comment)", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::is_token(c.text), c.token) << c.text;
    EXPECT_EQ(ascii::is_visible_ascii(c.text), c.visible) << c.text;
  }
  EXPECT_EQ(ascii::hex_value('0'), 0);
  EXPECT_EQ(ascii::hex_value('f'), 15);
  EXPECT_EQ(ascii::hex_value('A'), 10);
  EXPECT_EQ(ascii::hex_value('g'), -1);
  EXPECT_EQ(ascii::hex_value('\0'), -1);
}
