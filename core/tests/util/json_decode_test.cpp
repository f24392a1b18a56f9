// The decoding vocabulary: how found values are described and the messages
// and places of the scalar readers.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bramblecot/util/json.hpp"

namespace bc::json {
namespace {

// Catches JsonError alone, so an exception of another type escapes and fails the test instead of
// passing for a message. The text returned when nothing is thrown is what the tables below expect
// for accepted input.
template <class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const JsonError& e) {
    return e.what();
  }
  return "(no error)";
}

// A float keeps a fraction or an exponent (2.0, 1e20), so it can't be mistaken for an integer in a
// message. Strings are shown quoted and escaped, with a byte that is not UTF-8 replaced by U+FFFD.
// A value holding a backtick gets a fence of two.
TEST(Decode, UnexpectedDescribesValuesInDecoderWords) {
  struct Case {
    Value v;
    std::string words;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value::boolean(true), "boolean `true`"},
      {Value::boolean(false), "boolean `false`"},
      {Value::u64(70000), "integer `70000`"},
      {Value::i64(-1), "integer `-1`"},
      {Value::f64(2.5), "floating point `2.5`"},
      {Value::f64(2.0), "floating point `2.0`"},
      {Value::f64(1e20), "floating point `1e20`"},
      {Value::string("abc"), "string `\"abc\"`"},
      {Value::string("a\"b\\c\n\x01"), "string `\"a\\\"b\\\\c\\n\\u{1}\"`"},
      {Value::string("\xc3\xa9"), "string `\"\xc3\xa9\"`"},
      {Value::string("\xff"), "string `\"\xef\xbf\xbd\"`"},
      {Value::string("a`b"), "string ``\"a`b\"``"},
      {Value::string(""), "string `\"\"`"},
      {Value::array(), "sequence"},
      {Value::object(), "map"},
  };
  for (const Case& c : cases) EXPECT_EQ(unexpected(c.v), c.words);
}

TEST(Decode, ScalarReadersRefuseOtherKindsAndRanges) {
  struct Case {
    std::string text;
    // A plain function pointer: the lambdas below convert to it only as long as they capture
    // nothing.
    std::string (*read)(const Value&);
    std::string message;
  };
  auto u16 = [](const Value& v) { return std::to_string(get_u16(v)); };
  auto u32 = [](const Value& v) { return std::to_string(get_u32(v)); };
  auto u64 = [](const Value& v) { return std::to_string(get_u64(v)); };
  auto i64 = [](const Value& v) { return std::to_string(get_i64(v)); };
  auto f64 = [](const Value& v) { return std::to_string(get_f64(v)); };
  auto b = [](const Value& v) { return std::string(get_bool(v) ? "true" : "false"); };
  auto s = [](const Value& v) { return get_string(v); };
  // An integer outside the target's range is an "invalid value", and a value of another kind is an
  // "invalid type". So -1 for u16 is the first and 2.0 is the second, though 2 would fit. The
  // place is the end of the value: 70000 fills columns 1 to 5, hence column 5.
  const Case cases[] = {
      {"70000", u16, "invalid value: integer `70000`, expected u16 at line 1 column 5"},
      {"65535", u16, "(no error)"},
      {"-1", u16, "invalid value: integer `-1`, expected u16 at line 1 column 2"},
      {"2.0", u16, "invalid type: floating point `2.0`, expected u16 at line 1 column 3"},
      {"3000.5", u16, "invalid type: floating point `3000.5`, expected u16 at line 1 column 6"},
      {"\"5\"", u64, "invalid type: string `\"5\"`, expected u64 at line 1 column 3"},
      {"-1", u64, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"18446744073709551615", u64, "(no error)"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775808", i64, "(no error)"},
      {"null", i64, "invalid type: null, expected i64 at line 1 column 4"},
      {"[1]", f64, "invalid type: sequence, expected f64 at line 1 column 3"},
      {"7", f64, "(no error)"},
      {"1", b, "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"true", b, "(no error)"},
      {"{}", s, "invalid type: map, expected a string at line 1 column 2"},
      {"false", s, "invalid type: boolean `false`, expected a string at line 1 column 5"},
  };
  for (const Case& c : cases) {
    // Parsed outside message_of, so text the parser itself refuses fails the test rather than
    // being compared with a reader's message.
    Value v = parse(c.text);
    EXPECT_EQ(message_of([&] { c.read(v); }), c.message) << c.text;
  }
  EXPECT_EQ(get_u16(parse("8080")), 8080);
  EXPECT_EQ(get_i64(parse("-5")), -5);
  EXPECT_EQ(get_i64(parse("5")), 5);
  // get_f64 takes integers too, while the integer readers refuse every float in the table, even a
  // whole one.
  EXPECT_EQ(get_f64(parse("-5")), -5.0);
  EXPECT_EQ(get_string(parse("\"x\"")), "x");
}

TEST(Decode, RecordProblemsAreWordedAndPlaced) {
  Value obj = parse(R"({"name":"api"})");
  // A missing field has no value to point at, so the place is the end of the object, its closing
  // brace at column 14.
  EXPECT_EQ(message_of([&] { missing_field(obj, "port"); }),
            "missing field `port` at line 1 column 14");
  Value dup = parse(R"({"name":"a","name":"b"})");
  // This one is placed at the start of the second value, not its end: 19 characters come before
  // "b", which ends at column 22.
  EXPECT_EQ(message_of([&] { duplicate_field(dup.members()[1].second, "name"); }),
            "duplicate field `name` at line 1 column 19");
  // Held as a Value of its own, because the parsed object is a temporary that is gone after this
  // statement.
  Value tag = parse(R"({"kind":"Quick"})").members()[0].second;
  // The wording follows the number of choices: one stands alone, two are joined by "or", and three
  // are listed after "one of".
  EXPECT_EQ(message_of([&] { unknown_variant(tag, "Quick", {"quick", "named"}); }),
            "unknown variant `Quick`, expected `quick` or `named` at line 1 column 15");
  EXPECT_EQ(message_of([&] { unknown_variant(tag, "x", {"set", "append", "remove"}); }),
            "unknown variant `x`, expected one of `set`, `append`, `remove` at line 1 column 15");
  EXPECT_EQ(message_of([&] { unknown_variant(tag, "y", {"x"}); }),
            "unknown variant `y`, expected `x` at line 1 column 15");
  Value arr = parse("[]");
  EXPECT_EQ(message_of([&] { invalid_length(arr, 0, "struct NewPersistentUrl with 4 elements"); }),
            "invalid length 0, expected struct NewPersistentUrl with 4 elements at line 1 column 2");
  EXPECT_EQ(message_of([&] { invalid_type(arr, "struct NewTunnel"); }),
            "invalid type: sequence, expected struct NewTunnel at line 1 column 2");
  // Values built in code have no place: the reason stands alone.
  EXPECT_EQ(message_of([] { get_u16(Value::string("x")); }),
            "invalid type: string `\"x\"`, expected u16");
}

TEST(Value, AccessorsGuardTheirTypeAndEqualityIgnoresPlaces) {
  // Asking a value for the wrong type is a mistake in the calling code, reported as
  // std::logic_error. Bad input is reported by the get_ readers as JsonError.
  EXPECT_THROW(Value::u64(1).as_string(), std::logic_error);
  EXPECT_THROW(Value().items(), std::logic_error);
  EXPECT_THROW(Value::array().members(), std::logic_error);
  EXPECT_THROW(Value::string("x").number(), std::logic_error);
  // The parsed side carries places and the built side has none, so this holds only if equality
  // leaves places out.
  EXPECT_EQ(parse(" [1, {\"a\": null}]"),
            Value::array({Value::u64(1), Value::object({{"a", Value()}})}));
  // Kinds of numbers are kept apart, as the reader keeps them.
  EXPECT_FALSE(Value::u64(5) == Value::f64(5.0));
  // A non-negative signed value is stored as U64, the kind the parser gives to the same digits.
  // Without that, a built 5 and a parsed 5 would differ.
  EXPECT_EQ(Value::i64(5), Value::u64(5));
  EXPECT_EQ(Value::i64(5).number().kind, Number::U64);
  // Members are compared in order, so the same pairs in another order are a different object.
  EXPECT_FALSE(Value::object({{"a", Value()}, {"b", Value()}}) ==
               Value::object({{"b", Value()}, {"a", Value()}}));
}

}  // namespace
}  // namespace bc::json
