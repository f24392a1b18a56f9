/*
 * Exercises the YAML reader: parse_document turns text into a Document whose root is a tree of
 * nodes, and resolve, number_text, unexpected and debug interpret those nodes. The first tests
 * check values and styles, the later ones the texts refused with a YamlError and its position.
 * Aliases share their anchor's node, so a short text can stand for a huge tree; the last tests
 * hold the nesting and expansion limits that bound this.
 */
#include "bramblecot/projects/yaml.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/german_locale.hpp"

namespace bc::yaml {
namespace {

TEST(Yaml, KeepsPlainQuotedAndNullFormsApart) {
  Document doc = parse_document(
      "a:\n"
      "b: ~\n"
      "c: null\n"
      "d: 'null'\n"
      "e: \"\"\n"
      "f: NULL\n"
      "g: nil\n"
      "h: |\n"
      "  text\n");
  const Node& root = *doc.root;
  ASSERT_TRUE(root.is_mapping());
  ASSERT_EQ(root.entries.size(), 8u);
  // Hands out references into `doc` in document order; the size asserted above keeps indexes 0 to
  // 7 valid.
  auto value = [&](size_t i) -> const Node& { return *root.entries[i].second; };
  EXPECT_TRUE(value(0).is_null());
  // `a:` has no text at all, while `~` is null but written out; is_empty_plain tells the two
  // apart.
  EXPECT_TRUE(value(0).is_empty_plain());
  EXPECT_TRUE(value(1).is_null());
  EXPECT_FALSE(value(1).is_empty_plain());
  EXPECT_TRUE(value(2).is_null());
  EXPECT_FALSE(value(3).is_null());
  EXPECT_EQ(value(3).value, "null");
  EXPECT_FALSE(value(4).is_null());
  EXPECT_FALSE(value(4).is_empty_plain());
  EXPECT_TRUE(value(5).is_null());
  EXPECT_FALSE(value(6).is_null());
  EXPECT_EQ(value(7).style, Style::Literal);
  EXPECT_EQ(value(7).value, "text\n");
}

TEST(Yaml, ResolvesTheCoreSchema) {
  struct Case {
    const char* text;
    Resolved resolved;
    const char* number;  // number_text for numbers
  };
  // number_text gives a decimal spelling: `0x1F` is 31, `0o17` is 1*8 + 7 = 15, and `007` is plain
  // 7. Finite floats keep a point, so `1e3` gives `1000.0` and stays distinct from an integer.
  // `yes`, `tRue` and `0b101` are outside the core schema and remain strings.
  const Case cases[] = {
      {"true", Resolved::Bool, nullptr},    {"True", Resolved::Bool, nullptr},
      {"FALSE", Resolved::Bool, nullptr},   {"yes", Resolved::String, nullptr},
      {"tRue", Resolved::String, nullptr},  {"3000", Resolved::Int, "3000"},
      {"+3000", Resolved::Int, "3000"},     {"-12", Resolved::Int, "-12"},
      {"007", Resolved::Int, "7"},          {"0x1F", Resolved::Int, "31"},
      {"0o17", Resolved::Int, "15"},        {"1.5", Resolved::Float, "1.5"},
      {"3000.0", Resolved::Float, "3000.0"}, {".inf", Resolved::Float, ".inf"},
      {"-.Inf", Resolved::Float, "-.inf"},  {".NaN", Resolved::Float, ".nan"},
      {"1e3", Resolved::Float, "1000.0"},   {"1.2.3", Resolved::String, nullptr},
      {"~", Resolved::Null, nullptr},       {"0b101", Resolved::String, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Document doc = parse_document(std::string("v: ") + c.text);
    const Node& v = *doc.root->entries[0].second;
    EXPECT_EQ(resolve(v), c.resolved);
    if (c.number) {
      EXPECT_EQ(number_text(v), c.number);
    }
  }
  // Quotes settle the type, so the same digits that resolve to Int above are a string here.
  Document quoted = parse_document("v: \"3000\"");
  EXPECT_EQ(resolve(*quoted.root->entries[0].second), Resolved::String);
}

// A number's text is what others read back (a service's target), so it must
// not follow the process's locale, which writes and reads a decimal comma.
TEST(Yaml, NumbersReadTheSameUnderAGermanLocale) {
  bc::test::GermanLocale german;
  // Without an active German locale the rows could pass and prove nothing, so the test fails here
  // instead.
  ASSERT_TRUE(german.active()) << "no German locale could be built in " << german.folder();
  struct Case {
    const char* text;
    const char* number;
  };
  // `1e400` is beyond a double and becomes `.inf`; `1e-400` underflows to `0.0`.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it is written
  // as a float with `.0`.
  const Case cases[] = {
      {"1.5", "1.5"},           {"3000.5", "3000.5"},       {"-2.5e-3", "-0.0025"},
      {"+.5", "0.5"},           {"1e400", ".inf"},          {"1e-400", "0.0"},
      {"18446744073709551616", "18446744073709551616.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Document doc = parse_document(std::string("v: ") + c.text);
    EXPECT_EQ(number_text(*doc.root->entries[0].second), c.number);
  }
}

TEST(Yaml, DescribesNodesForMessages) {
  Document doc = parse_document("[~, true, 5, 2.5, abc, 'x', [1], {a: 1}, !t v]");
  const auto& items = doc.root->items;
  const char* expected[] = {"null",    "boolean `true`", "integer `5`", "floating point `2.5`",
                            "string `\"abc\"`", "string `\"x\"`", "sequence",    "map",
                            "tagged value"};
  // The loop indexes `expected` by the number of items, so a mismatch has to stop the test first.
  ASSERT_EQ(items.size(), std::size(expected));
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(unexpected(*items[i]), expected[i]);
  EXPECT_EQ(debug(*doc.root),
            "Sequence [Null, Bool(true), Number(5), Number(2.5), String(\"abc\"), String(\"x\"), "
            "Sequence [Number(1)], Mapping {String(\"a\"): Number(1)}, Tagged(!t, String(\"v\"))]");
}

TEST(Yaml, ExpandsAliasesBySharingTheAnchoredNode) {
  Document doc = parse_document(
      "base: &h [a, b]\n"
      "copy: *h\n");
  const Node& root = *doc.root;
  // Compares addresses, not contents: both keys hold the same node, so a change made through one
  // would show through the other.
  EXPECT_EQ(root.entries[0].second.get(), root.entries[1].second.get());
  EXPECT_EQ(root.entries[1].second->items.size(), 2u);
}

TEST(Yaml, MergeKeyIsAnOrdinaryKey) {
  Document doc = parse_document(
      "base: &b {x: 1}\n"
      "other:\n"
      "  <<: *b\n"
      "  y: 2\n");
  const Node& other = *doc.root->entries[1].second;
  // `x` is not folded into `other`: the two entries are `<<`, holding the anchored mapping, and
  // `y`.
  ASSERT_EQ(other.entries.size(), 2u);
  EXPECT_EQ(other.entries[0].first->value, "<<");
  EXPECT_TRUE(other.entries[0].second->is_mapping());
}

TEST(Yaml, ExplicitEmptyDocument) {
  // `---` opens a document, so an empty root is accepted here, whereas a text with no document at
  // all is refused.
  Document doc = parse_document("---\n");
  EXPECT_TRUE(doc.explicit_start);
  EXPECT_TRUE(doc.root->is_empty_plain());
}

TEST(Yaml, RefusedTexts) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // the whole message
  };
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 1"},
      {"comments only", "# nothing\n# here\n", "EOF while parsing a value at line 3 column 1"},
      {"second document", "a: 1\n---\nb: 2\n",
       "more than one document; a project file holds exactly one at line 2 column 1"},
      {"unknown anchor", "a: *nope\n", "unknown anchor `nope` at line 1 column 4"},
      {"alias inside its own anchor", "a: &x [1, *x]\n",
       "alias `*x` refers to a node that contains it at line 1 column 11"},
      {"syntax", "a: [1, 2\n",
       "did not find expected ',' or ']', while parsing a flow sequence at line 2 column 1"},
      {"bad indentation", "a:\n  b: 1\n c: 2\n",
       "did not find expected key, while parsing a block mapping at line 3 column 2"},
      {"invalid utf-8", "a: \xff\n", "invalid leading UTF-8 octet at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_document(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const YamlError& e) {
      EXPECT_EQ(e.full(), c.message);
      EXPECT_NE(e.mark().line, 0u);
    }
  }
}

TEST(Yaml, EmptyViewWithoutStorageIsAnEmptyText) {
  // A default string_view has no storage at all; it must read like "".
  try {
    parse_document(std::string_view());
    ADD_FAILURE() << "accepted";
  } catch (const YamlError& e) {
    EXPECT_EQ(e.full(), "EOF while parsing a value at line 1 column 1");
  }
}

std::string nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Yaml, NestingLimit) {
  // 128 open sequences are the deepest accepted; the 129th bracket is the one reported, hence
  // column 129 below.
  EXPECT_NO_THROW(parse_document(nested(128)));
  try {
    parse_document(nested(129));
    ADD_FAILURE() << "accepted";
  } catch (const YamlError& e) {
    EXPECT_EQ(e.full(),
              "recursion limit exceeded: nesting deeper than 128 levels at line 1 column 129");
  }
  // Far deeper input stops at the limit instead of exhausting anything.
  EXPECT_THROW(parse_document(nested(1'000'000)), YamlError);
}

TEST(Yaml, NestingLimitCountsExpandedAliases) {
  // Neither part breaks the limit alone: `a` reaches 1 + 100 levels and `b` 1 + 30. Only with the
  // alias counted at its full depth does `b` reach 131, over 128.
  std::string text = "a: &a " + nested(100) + "\nb: " + std::string(30, '[') + "*a" +
                     std::string(30, ']') + "\n";
  // The alias sits inside the root mapping and 30 sequences, and stands for
  // 100 more levels.
  try {
    parse_document(text);
    ADD_FAILURE() << "accepted";
  } catch (const YamlError& e) {
    EXPECT_NE(e.reason().find("recursion limit exceeded"), std::string::npos);
  }
}

std::string billion_laughs() {
  std::string text = "a0: &a0 lol\n";
  for (int i = 1; i <= 9; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  return text;
}

TEST(Yaml, AliasExpansionBudget) {
  try {
    parse_document(billion_laughs());
    ADD_FAILURE() << "accepted";
  } catch (const YamlError& e) {
    EXPECT_EQ(e.reason(), "aliases expand to more than 100000 nodes");
    EXPECT_EQ(e.mark().line, 7u);
  }
  // Moderate use of aliases stays well inside the budget.
  std::string text = "h: &h [a, b, c]\nl: [";
  for (int i = 0; i < 1000; ++i) text += (i ? ", *h" : "*h");
  text += "]\n";
  // `h` is a list of three scalars, 4 nodes, so 1000 aliases stand for about 4000: well under
  // 100000, but over the budget of 100 given below.
  EXPECT_NO_THROW(parse_document(text));
  // A lower budget is honoured.
  EXPECT_THROW(parse_document(text, Limits{128, 100}), YamlError);
}

}  // namespace
}  // namespace bc::yaml
