#include <gtest/gtest.h>

#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/fs.hpp"
#include "bramblecot/util/json.hpp"

namespace {

// The table the web UI's quoting and reading run too (tests/cases), so that
// a value the core quotes is the value the page shows.
const bc::json::Value& shared_table() {
  static const bc::json::Value table =
      bc::json::parse(bc::read_text_file(BC_SOURCE_DIR "/tests/cases/code_spans.json"));
  return table;
}

}  // namespace

TEST(CodeSpan, FencesEachValueWithMoreBackticksThanItHolds) {
  const auto& cases = shared_table().find("values")->items();
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    const std::string& value = c.find("value")->as_string();
    EXPECT_EQ(bc::code_span(value), c.find("quoted")->as_string()) << value;
  }
}

// Each message of the table, made the way the core makes one: its own text
// with each value from outside quoted.
TEST(CodeSpan, MessagesQuoteEachValueWhole) {
  const auto& cases = shared_table().find("messages")->items();
  ASSERT_GT(cases.size(), 4u);
  for (const auto& c : cases) {
    std::string message;
    for (const auto& part : c.find("parts")->items()) {
      const std::string& text = part.find("text")->as_string();
      message += part.find("code")->as_bool() ? bc::code_span(text) : text;
    }
    EXPECT_EQ(message, c.find("message")->as_string()) << c.find("about")->as_string();
  }
}

// No run of backticks outside a backslash stands for the empty value, so
// nothing later can close it: the first bare run is the next value's fence.
TEST(CodeSpan, EmptyValueOpensNothing) {
  const std::string empty = bc::code_span("");
  EXPECT_EQ(empty, "\\`\\`");
  for (size_t i = 0; i < empty.size(); ++i) {
    if (empty[i] == '`') {
      EXPECT_TRUE(i > 0 && empty[i - 1] == '\\') << i;
    }
  }
  const std::string message = "invalid args " + empty + " for command " + bc::code_span("a`b") + ": missing";
  EXPECT_EQ(message.find("``"), message.find("a`b") - 2);
}
