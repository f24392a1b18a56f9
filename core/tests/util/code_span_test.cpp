#include <gtest/gtest.h>

#include "bramblecot/util/code_span.hpp"

TEST(CodeSpan, FencesEachValueWithMoreBackticksThanItHolds) {
  struct Case {
    std::string_view value, quoted;
  };
  const Case cases[] = {
      {"shop.local", "`shop.local`"},
      {"a`b", "``a`b``"},
      {"a``b`c", "```a``b`c```"},
      {"`evil`<b>x</b>.local", "`` `evil`<b>x</b>.local ``"},
      {"x`", "`` x` ``"},
      {"`", "`` ` ``"},
      {"```", "```` ``` ````"},
      {"", "``"},
      // A reader strips one space from each end of a value held between
      // two, so such a value gets one more on each side.
      {" x ", "`  x  `"},
      {" `", "``  ` ``"},
      // What a reader keeps as it is: spaces alone, or a space at one end.
      {" ", "` `"},
      {"  ", "`  `"},
      {" x", "` x`"},
  };
  for (const auto& c : cases) EXPECT_EQ(bc::code_span(c.value), c.quoted) << c.value;
}
