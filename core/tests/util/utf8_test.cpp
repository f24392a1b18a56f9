#include "bramblecot/util/utf8.hpp"

#include <gtest/gtest.h>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\xFF" "b", false, "a" + R + "b"},
      {"\x80", false, R},
      // A truncated sequence is one maximal subpart.
      {"\xF0\x9F\x98", false, R},
      {"\xF0\x9F\x98z", false, R + "z"},
      {"\xE2\x82", false, R},
      // Overlong forms and surrogates: every byte on its own.
      {"\xC0\x80", false, R + R},
      {"\xE0\x80\x80", false, R + R + R},
      {"\xED\xA0\x80", false, R + R + R},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", false, R + R + R + R},
      {"\xF5\x80", false, R + R},
      // The WHATWG example: a valid start, then broken.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false, "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      // Long ASCII runs are passed over a word at a time: what follows one,
      // or breaks it just before, at or after a word's end, still counts.
      {"1234567\xFF", false, "1234567" + R},
      {"12345678\xFF", false, "12345678" + R},
      {"123456789\xFF" "0123456789", false, "123456789" + R + "0123456789"},
      {"1234567\xC3\xA9" "12345678", true, "1234567\xC3\xA9" "12345678"},
      {"0123456789abcdef\xF0\x9F\x98", false, "0123456789abcdef" + R},
      {"0123456789abcdef\xE2\x82\xAC", true, "0123456789abcdef\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bc::utf8::valid(c.in), c.valid) << c.in;
    EXPECT_EQ(bc::utf8::lossy(c.in), c.lossy) << c.in;
    EXPECT_TRUE(bc::utf8::valid(bc::utf8::lossy(c.in)));
  }
  EXPECT_EQ(bc::utf8::valid_up_to("ab\xC3\xA9\xFF"), 4u);
  EXPECT_EQ(bc::utf8::valid_up_to("0123456789abcdef\xC3\xA9" "01234567\xFF"), 26u);
}

TEST(Utf8, Trimming) {
  struct Case {
    std::string in;
    std::string trimmed;
    std::string ascii;
  };
  const Case cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {" \t\r\n x y \v\f ", "x y", "x y \v"},
      // NO-BREAK SPACE, IDEOGRAPHIC SPACE, NEL and LINE SEPARATOR are white space.
      {"\xC2\xA0x\xE3\x80\x80", "x", "\xC2\xA0x\xE3\x80\x80"},
      {"\xC2\x85\xE2\x80\xA8x\xE2\x80\x8A", "x", "\xC2\x85\xE2\x80\xA8x\xE2\x80\x8A"},
      // ASCII and wider white space mixed, on both ends.
      {" \xC2\xA0 \tx y\t\xE3\x80\x80 ", "x y", "\xC2\xA0 \tx y\t\xE3\x80\x80"},
      // ZERO WIDTH SPACE is not.
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"caf\xC3\xA9 ", "caf\xC3\xA9", "caf\xC3\xA9"},
      // Bad bytes stop the trimming instead of being split.
      {" \xFF ", "\xFF", "\xFF"},
      {"x \x80", "x \x80", "x \x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bc::utf8::trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(bc::utf8::trim_ascii(c.in), c.ascii) << c.in;
  }
  EXPECT_EQ(bc::utf8::trim_start("  a "), "a ");
  EXPECT_EQ(bc::utf8::trim_end("  a "), "  a");
}

TEST(Utf8, Append) {
  std::string s;
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t(0xD800), char32_t(0x110000)})
    bc::utf8::append(s, c);
  EXPECT_EQ(s, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + R + R);
}

}  // namespace
