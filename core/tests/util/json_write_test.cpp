// The writers: exact compact and pretty text, escapes, float forms, repair of
// text that is not UTF-8, and reading back what was written.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "bramblecot/util/json.hpp"

namespace bc::json {
namespace {

// Builds one tree with a member for nearly every kind of value, which the compact and pretty tests
// both render. The expected texts list members in the order of these add calls, so moving a call
// breaks both tests.
Value sample() {
  Value v = Value::object();
  v.add("id", Value::string("a1"));
  v.add("port", Value::u64(8080));
  v.add("delta", Value::i64(-3));
  v.add("ratio", Value::f64(0.5));
  v.add("on", Value::boolean(true));
  v.add("none", Value());
  v.add("empty_list", Value::array());
  v.add("empty_map", Value::object());
  Value list = Value::array();
  list.push(Value::u64(1));
  list.push(Value::object().add("k", Value::string("v")));
  v.add("list", std::move(list));
  return v;
}

TEST(Writer, CompactHasNoWhiteSpace) {
  // The two raw literals are adjacent, so the compiler joins them into one line of text. No space
  // follows a colon or comma, and 0.5 and -3 appear in their shortest form.
  EXPECT_EQ(write_compact(sample()),
            R"({"id":"a1","port":8080,"delta":-3,"ratio":0.5,"on":true,"none":null,)"
            R"("empty_list":[],"empty_map":{},"list":[1,{"k":"v"}]})");
}

// Containers with content put each element on its own line, two spaces deeper per level, so "k" at
// depth three gets six spaces. Empty ones stay closed on one line, even as members.
TEST(Writer, PrettyIndentsByTwoWithoutTrailingNewline) {
  EXPECT_EQ(write_pretty(sample()),
            "{\n"
            "  \"id\": \"a1\",\n"
            "  \"port\": 8080,\n"
            "  \"delta\": -3,\n"
            "  \"ratio\": 0.5,\n"
            "  \"on\": true,\n"
            "  \"none\": null,\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // At the top level an empty container or a bare scalar is a single line too, with no newline
  // added.
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  EXPECT_EQ(write_pretty(Value::object()), "{}");
  EXPECT_EQ(write_pretty(Value::string("x")), "\"x\"");
}

TEST(Writer, StringsEscapeQuotesBackslashesAndControls) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    std::string out;
    // append_string adds the surrounding quotes itself, so the expected texts include them.
    append_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Writer, TextThatIsNotUtf8IsRepairedNotRefused) {
  // U+FFFD, the replacement character, as its three UTF-8 bytes.
  const std::string rep = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
  };
  // How many replacements appear depends on how far the bytes could still have begun a valid
  // sequence. E4 B8 is a proper start of a three-byte character, so the pair yields one. C0 can
  // start nothing, and ED may not be followed by A0, so there each byte yields its own: two for C0
  // AF, three for ED A0 80. The literal "a\xff" "b" is split because b is a hex digit and would
  // join the escape.
  const Case cases[] = {
      {"a\xff" "b", "a" + rep + "b"},
      {"\xc3", rep},                           // cut short at the end
      {"\xe4\xb8" "x", rep + "x"},             // cut short: one replacement
      {"\xc0\xaf", rep + rep},                 // overlong
      {"\xed\xa0\x80", rep + rep + rep},       // surrogate
      {"\xf4\x90\x80\x80", rep + rep + rep + rep},  // beyond U+10FFFF
      {"\x80\x80", rep + rep},
  };
  for (const Case& c : cases) {
    std::string out = write_compact(Value::string(c.in));
    EXPECT_EQ(out, "\"" + c.out + "\"");
    // The repaired text must also be accepted by the project's own parser.
    EXPECT_NO_THROW(parse(out));
  }
  // Keys go through the same repair as string values, here in the pretty form.
  Value bad = Value::object().add("\xfe", Value::string("\xff"));
  EXPECT_EQ(write_pretty(bad), "{\n  \"" + rep + "\": \"" + rep + "\"\n}");
}

TEST(Writer, FloatsReadBackIdentically) {
  struct Case {
    double f;
    std::string text;
  };
  // Whole numbers keep ".0", so that they read back as floats and not as integers. Plain digits
  // give way to an exponent between 1e15 and 1e16 at the large end, and between 0.00001 and 1e-6
  // at the small end. 5e-324 and 1.7976931348623157e308 are the smallest positive and the largest
  // finite double. JSON has no form for NaN or infinity, so these become null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_f64(out, c.f);
    EXPECT_EQ(out, c.text);
    // The non-finite cases were written as null, so there is no number to read back.
    if (std::isfinite(c.f)) {
      Value back = parse(out);
      // An assert, because the field f is only worth comparing once the kind is known to be F64.
      ASSERT_EQ(back.number().kind, Number::F64) << out;
      EXPECT_EQ(back.number().f, c.f) << out;
      // 0.0 == -0.0 holds, so the comparison above cannot tell them apart; the sign bit can.
      EXPECT_EQ(std::signbit(back.number().f), std::signbit(c.f)) << out;
    }
  }
}

TEST(Writer, StreamsMembersInCallOrder) {
  for (bool pretty : {false, true}) {
    Writer w(pretty);
    // The calls come in document order, a key before its value, and the writer places commas and
    // closing brackets itself. The largest uint64 and the smallest int64 would lose digits if they
    // passed through a double.
    w.begin_object()
        .key("z").u64(18446744073709551615ull)
        .key("a").i64(std::numeric_limits<int64_t>::min())
        .key("list").begin_array().string("x").null().boolean(false).end_array()
        .key("inner").begin_object().end_object()
        .key("f").f64(3.0)
        .end_object();
    // The same document as a tree, so the streamed text can be compared with what the tree writers
    // give.
    Value expect = Value::object()
                       .add("z", Value::u64(18446744073709551615ull))
                       .add("a", Value::i64(std::numeric_limits<int64_t>::min()))
                       .add("list", Value::array({Value::string("x"), Value(), Value::boolean(false)}))
                       .add("inner", Value::object())
                       .add("f", Value::f64(3.0));
    EXPECT_EQ(w.str(), pretty ? write_pretty(expect) : write_compact(expect));
    EXPECT_EQ(parse(w.str()), expect);
  }
}

TEST(Writer, RawInsertsCompactJsonAndPrettyReindentsIt) {
  // The string "x, y: [z]" holds commas, a colon and brackets. Re-indenting must treat them as
  // text and not as structure.
  const std::string inner = R"({"a":[1,{"b":"x, y: [z]"}],"e":[],"o":{}})";
  Writer c(false);
  // The raw text counts as one element, so the 2 after it gets its comma.
  c.begin_array().raw(inner).u64(2).end_array();
  EXPECT_EQ(c.str(), "[" + inner + ",2]");

  Writer p(true);
  p.begin_object().key("rec").raw(inner).key("n").u64(2).end_object();
  // Parsing the inner text and printing the whole tree shows the layout that raw must reach one
  // level down.
  Value expect = Value::object().add("rec", parse(inner)).add("n", Value::u64(2));
  EXPECT_EQ(p.str(), write_pretty(expect));
}

TEST(Writer, RoundTripsKeepValuesDuplicatesAndOrder) {
  // The first text repeats the key "b" with two values, and both must survive in place. The second
  // holds the ends of the unsigned and signed 64-bit ranges, and a surrogate pair that stands for
  // one character.
  const char* texts[] = {
      R"({"b":1,"a":[true,false,null],"b":-2,"c":{"d":"\u00e9\n"},"e":1.5e-9})",
      R"([18446744073709551615,-9223372036854775808,0.1,"\ud83d\ude00"])",
      R"("just a string")",
      "[[[[]]],{}]",
  };
  for (const char* t : texts) {
    Value v = parse(t);
    EXPECT_EQ(parse(write_compact(v)), v) << t;
    EXPECT_EQ(parse(write_pretty(v)), v) << t;
    // Comparing texts as well shows that a trip through the pretty form leaves order, duplicates
    // and number forms as they were.
    EXPECT_EQ(write_compact(parse(write_pretty(v))), write_compact(v)) << t;
  }
}

}  // namespace
}  // namespace bc::json
