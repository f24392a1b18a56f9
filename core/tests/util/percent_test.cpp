/*
 * Checks the encoding of single path segments and its reverse. The first table runs in both
 * directions, so what encode_segment writes must decode to the same bytes. The second covers input
 * the encoder would not produce, such as lower-case digits or broken escapes.
 */
#include "bramblecot/util/percent.hpp"

#include <gtest/gtest.h>

namespace bc {
namespace {

TEST(Percent, EncodesEverythingButTheUnreservedBytes) {
  // A percent sign is itself encoded, so "x%2Fy" becomes "x%252Fy" and survives the way back. The
  // last case needs its length, as it starts with NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"my app", "my%20app"},
      {"a/b%c?#", "a%2Fb%25c%3F%23"},
      {"x%2Fy", "x%252Fy"},
      {"café", "caf%C3%A9"},
      {"+&=;:@!$'()*,", "%2B%26%3D%3B%3A%40%21%24%27%28%29%2A%2C"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(percent::encode_segment(in), out) << in;
    EXPECT_EQ(percent::decode_segment(out), in) << out;
  }
}

TEST(Percent, DecodesEachEscapeOnceAndTakesInvalidTextAsItStands) {
  // One broken escape leaves the whole text as it was: "%zz%20" keeps its valid %20 too. A plus
  // sign does not turn into a space.
  const std::pair<std::string, std::string> cases[] = {
      {"a%2fb", "a/b"},        // digits of either case
      {"x%252Fy", "x%2Fy"},    // once, not twice
      {"sp ace+", "sp ace+"},  // bytes that are not escapes stay
      {"100%", "100%"},        // not percent-encoding: as typed
      {"%4", "%4"},
      {"%zz%20", "%zz%20"},
      {"a%2", "a%2"},
      {"%00", std::string("\0", 1)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent::decode_segment(in), out) << in;
}

}  // namespace
}  // namespace bc
