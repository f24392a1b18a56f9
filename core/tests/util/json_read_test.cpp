// The reader: accepted values, positions, and the exact message and place
// of each kind of malformed text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "bramblecot/util/json.hpp"

namespace bc::json {
namespace {

struct BadCase {
  std::string text;
  std::string message;  // whole what(): reason and place
};

class ReaderErrors : public ::testing::TestWithParam<BadCase> {};

// Each row must throw. FAIL covers text that parses, and an exception other than JsonError leaves
// the test body and fails it too.
TEST_P(ReaderErrors, ReportsReasonAndPlace) {
  const BadCase& c = GetParam();
  try {
    parse(c.text);
    FAIL() << "accepted: " << c.text;
  } catch (const JsonError& e) {
    EXPECT_EQ(std::string(e.what()), c.message) << "text: " << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderErrors,
    ::testing::Values(
        BadCase{"", "EOF while parsing a value at line 1 column 0"},
        BadCase{"   \n  ", "EOF while parsing a value at line 2 column 2"},
        BadCase{"[", "EOF while parsing a list at line 1 column 1"},
        BadCase{"[1", "EOF while parsing a list at line 1 column 2"},
        BadCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        BadCase{"{", "EOF while parsing an object at line 1 column 1"},
        BadCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        BadCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        BadCase{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        BadCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        BadCase{"\"ab\\", "EOF while parsing a string at line 1 column 4"},
        BadCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        BadCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        BadCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        BadCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        BadCase{"nul", "EOF while parsing a value at line 1 column 3"},
        BadCase{"nulx", "expected ident at line 1 column 4"},
        BadCase{"tru", "EOF while parsing a value at line 1 column 3"},
        BadCase{"fals3", "expected ident at line 1 column 5"},
        BadCase{"x", "expected value at line 1 column 1"},
        BadCase{"[,1]", "expected value at line 1 column 2"},
        BadCase{"{1:2}", "key must be a string at line 1 column 2"},
        BadCase{"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        BadCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        BadCase{"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        BadCase{"01", "invalid number at line 1 column 2"},
        BadCase{"-", "EOF while parsing a value at line 1 column 1"},
        BadCase{"-a", "invalid number at line 1 column 2"},
        BadCase{"1.", "EOF while parsing a value at line 1 column 2"},
        BadCase{"1.x", "invalid number at line 1 column 3"},
        BadCase{"1e", "EOF while parsing a value at line 1 column 2"},
        BadCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        BadCase{"1ex", "invalid number at line 1 column 3"},
        BadCase{"+1", "expected value at line 1 column 1"},
        BadCase{".5", "expected value at line 1 column 1"},
        BadCase{"1e400", "number out of range at line 1 column 5"},
        BadCase{"-1e400", "number out of range at line 1 column 6"},
        BadCase{"[18446744073709551616]", "number out of range at line 1 column 21"},
        BadCase{"-9223372036854775809", "number out of range at line 1 column 20"},
        BadCase{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        BadCase{"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        BadCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        BadCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        BadCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        BadCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        BadCase{"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
        BadCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        BadCase{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        BadCase{"[1,]", "trailing comma at line 1 column 4"},
        BadCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        BadCase{"[1,\n  ]", "trailing comma at line 2 column 3"},
        BadCase{"{\"name\":\"a\"} x", "trailing characters at line 1 column 14"},
        BadCase{"1 2", "trailing characters at line 1 column 3"},
        BadCase{"{}\n\n  }", "trailing characters at line 3 column 3"},
        BadCase{"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        BadCase{"\f1", "expected value at line 1 column 1"},
        BadCase{"1\v", "trailing characters at line 1 column 2"},
        BadCase{"\xc2\xa0""1", "expected value at line 1 column 1"}));

TEST(Reader, NestingLimitIs127Levels) {
  // The limit is on depth, not length: the 128th opening bracket is refused as it is read, hence
  // column 128 below.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_NO_THROW(parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  try {
    parse(deep);
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(std::string(e.what()), "recursion limit exceeded at line 1 column 128");
  }
  // Objects and arrays count alike; deep input never exhausts the stack.
  std::string mixed;
  // Each round opens two levels and closes none, 200,000 in all. A reader that recursed without a
  // limit would overflow the stack before it reached the end of the text.
  for (int i = 0; i < 100000; ++i) mixed += "{\"a\":[";
  EXPECT_THROW(parse(mixed), JsonError);
}

// Non-negative integers are U64 and negative ones I64. 9223372036854775808 is one above the
// largest int64_t and still fits, while the same digits behind a minus sign are the smallest
// int64_t.
TEST(Reader, IntegersKeepTheirKindAndFullRange) {
  struct Case {
    std::string text;
    // The kind tells which of the two numbers below counts. The other is 0 in the table and is not
    // compared.
    Number::Kind kind;
    uint64_t u;
    int64_t i;
  };
  const Case cases[] = {
      {"0", Number::U64, 0, 0},
      {"18446744073709551615", Number::U64, 18446744073709551615ull, 0},
      {"9223372036854775808", Number::U64, 9223372036854775808ull, 0},
      {"-1", Number::I64, 0, -1},
      {"-9223372036854775808", Number::I64, 0, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    Value v = parse(c.text);
    // Stops before number(), which throws std::logic_error on a value that is not a number.
    ASSERT_TRUE(v.is_number()) << c.text;
    EXPECT_EQ(v.number().kind, c.kind) << c.text;
    if (c.kind == Number::U64) EXPECT_EQ(v.number().u, c.u) << c.text;
    else EXPECT_EQ(v.number().i, c.i) << c.text;
  }
}

// A point or an exponent makes a float whatever the size of the number: 2.0 is not turned into 2,
// and 18446744073709551616.0 is accepted though the same digits without ".0" are out of range. Too
// small a number becomes 0, as 1e-400 does, whereas 1e400 is an error.
TEST(Reader, FractionsAndExponentsAreFloats) {
  struct Case {
    std::string text;
    double f;
  };
  const Case cases[] = {
      {"2.5", 2.5},         {"2.0", 2.0},     {"1e3", 1000.0},        {"1E+3", 1000.0},
      {"-1.5e-3", -0.0015}, {"0.1", 0.1},     {"1e-400", 0.0},        {"5e-324", 5e-324},
      {"18446744073709551616.0", 18446744073709551616.0}, {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    Value v = parse(c.text);
    ASSERT_EQ(v.number().kind, Number::F64) << c.text;
    // Compared exactly, so the parser must round to the same double as the C++ literal.
    EXPECT_EQ(v.number().f, c.f) << c.text;
  }
  // An integer can't hold the sign of zero, so -0 is read as a float although it has neither point
  // nor exponent.
  Value minus_zero = parse("-0");
  ASSERT_EQ(minus_zero.number().kind, Number::F64);
  EXPECT_TRUE(std::signbit(minus_zero.number().f));
}

TEST(Reader, StringsDecodeEscapesAndKeepUtf8) {
  // Raw literals keep the backslashes, so it is the parser that decodes them and not the C++
  // compiler.
  EXPECT_EQ(parse(R"("a\"b\\c\/d\b\f\n\r\t")").as_string(), "a\"b\\c/d\b\f\n\r\t");
  // The last two escapes are a surrogate pair for one character: d83d and de00 combine to U+1F600,
  // written as four bytes of UTF-8. Encoding each half by itself would give invalid UTF-8.
  EXPECT_EQ(parse(R"("\u00e9\u4e2d\ud83d\ude00")").as_string(), "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  // Byte 7f may stand unescaped, since the control characters refused in a string end at 1f.
  EXPECT_EQ(parse("\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"").as_string(), "\xc3\xa9\xf0\x9f\x98\x80\x7f");
  // The length is given explicitly because a plain "\0" literal would convert to an empty string.
  EXPECT_EQ(parse(R"("\u0000")").as_string(), std::string(1, '\0'));
}

// Nothing is merged or sorted while parsing, so a decoder can still see a repeated name and refuse
// it. find() gives the last of the duplicates, here 3 and not 1, and a null pointer for a name
// that is absent.
TEST(Reader, MembersKeepDocumentOrderAndDuplicates) {
  Value v = parse(R"({"b":1,"a":2,"b":3})");
  const Object& m = v.members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[2].first, "b");
  EXPECT_EQ(m[2].second, Value::u64(3));
  EXPECT_EQ(*v.find("b"), Value::u64(3));
  EXPECT_EQ(v.find("c"), nullptr);
}

// Space, tab, carriage return and line feed are the whole set. Form feed, vertical tab and the
// no-break space are refused in the table of errors.
TEST(Reader, OnlyJsonWhiteSpaceAroundTheValue) {
  EXPECT_EQ(parse(" \t\r\n{} \t\r\n"), Value::object());
  EXPECT_EQ(parse("[ 1 , 2 ]"), Value::array({Value::u64(1), Value::u64(2)}));
}

// The start column is the number of bytes before the value on its line, and the end column is that
// of its last byte, so end minus start is the length of a value on one line. Ten bytes come before
// "api" and it takes five with its quotes, giving 10 and 15.
TEST(Reader, ValuesRecordWhereTheyStartAndEnd) {
  Value v = parse("{\n  \"name\": \"api\",\n  \"port\": [1, 22]\n}");
  EXPECT_EQ(v.start.line, 1u);
  EXPECT_EQ(v.start.column, 0u);
  EXPECT_EQ(v.end.line, 4u);
  EXPECT_EQ(v.end.column, 1u);
  const Value& name = v.members()[0].second;
  EXPECT_EQ(name.start.line, 2u);
  EXPECT_EQ(name.start.column, 10u);
  EXPECT_EQ(name.end.column, 15u);
  const Value& second = v.members()[1].second.items()[1];
  EXPECT_EQ(second.start.line, 3u);
  EXPECT_EQ(second.start.column, 14u);
  EXPECT_EQ(second.end.column, 16u);
  // A value built in code was not read from text, so its place is unknown, and messages about it
  // leave the place out.
  EXPECT_FALSE(Value::u64(1).start.known());
}

// The reason and the place can be read apart, so a caller can word its own message without cutting
// up the text. The column starts again after the line feed: 2, the comma and the bracket make 3.
TEST(Reader, ErrorKeepsBareReasonAndPlace) {
  try {
    parse("[1,\n2,]");
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(e.reason(), "trailing comma");
    EXPECT_EQ(e.pos().line, 2u);
    EXPECT_EQ(e.pos().column, 3u);
    EXPECT_EQ(e.full(), "trailing comma at line 2 column 3");
  }
}

}  // namespace
}  // namespace bc::json
