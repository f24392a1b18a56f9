#pragma once
// Strict JSON: a reader that keeps members in document order (duplicates
// included) and remembers where each value sits in its text, writers for the
// compact and pretty forms, and the small vocabulary record decoders use to
// report problems ("invalid type: string \"x\", expected u16").
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bramblecot/util/error.hpp"

namespace bc::json {

// A place in a JSON text: line counted from 1, column counting the bytes
// from the start of that line up to the place (0 at the line's start).
struct Pos {
  uint32_t line = 0;  // 0: the value was not read from text
  uint32_t column = 0;
  bool known() const { return line != 0; }
};

enum class Type { Null, Bool, Number, String, Array, Object };

// Numbers keep the kind they were written with: an integer without fraction
// or exponent is U64 when non-negative and I64 when negative; anything else
// is F64. 2^64 and beyond is not an integer the reader accepts.
struct Number {
  enum Kind { U64, I64, F64 } kind = U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value() = default;  // null
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value u64(uint64_t v);
  static Value i64(int64_t v);  // stored as U64 when v >= 0
  static Value f64(double v);
  static Value string(std::string s);
  static Value array(Array items = {});
  static Value object(Object members = {});

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_number() const { return type_ == Type::Number; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }

  // Accessors; calling one for another type is a programming error (throws
  // std::logic_error).
  bool as_bool() const;
  const Number& number() const;
  const std::string& as_string() const;
  const Array& items() const;
  Array& items();
  const Object& members() const;
  Object& members();

  // The last member with this name (a reader that merges duplicates keeps
  // the last), or nullptr.
  const Value* find(std::string_view name) const;
  // Appends a member to an object (builders).
  Value& add(std::string name, Value v);
  // Appends an element to an array (builders).
  Value& push(Value v);

  // Where the value starts in its text and where reading stopped right after
  // it; unknown for values built in code.
  Pos start;
  Pos end;

  friend bool operator==(const Value& a, const Value& b);  // ignores positions

 private:
  Type type_ = Type::Null;
  bool bool_ = false;
  Number num_;
  std::string str_;
  Array items_;
  Object members_;
};

// A JSON problem: the bare reason and, when known, the place in the text
// where reading stopped. what()/full() is "{reason} at line {l} column {c}"
// when the place is known, else the reason alone.
class JsonError : public bc::Error {
 public:
  JsonError(std::string reason, Pos pos);
  const std::string& reason() const { return reason_; }
  Pos pos() const { return pos_; }

 private:
  std::string reason_;
  Pos pos_;
};

// Reads exactly one JSON value surrounded only by JSON white space (space,
// tab, line feed, carriage return). A byte-order mark is refused; nesting
// deeper than 127 levels is "recursion limit exceeded". Throws JsonError
// with the reader's messages ("EOF while parsing a value", "trailing
// characters", ...).
Value parse(std::string_view text);

// Writers. Compact has no white space; pretty indents by two spaces, puts
// "name": value with one space, writes empty arrays and objects as [] and {},
// and ends without a newline. Strings that are not valid UTF-8 are written
// with U+FFFD in place of each bad sequence rather than failing.
std::string write_compact(const Value& v);
std::string write_pretty(const Value& v);

// Streaming writer for records: members are emitted in the order the code
// calls them, so a record's writer is its member table read top to bottom.
class Writer {
 public:
  explicit Writer(bool pretty = false);
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& null();
  Writer& boolean(bool b);
  Writer& u64(uint64_t v);
  Writer& i64(int64_t v);
  Writer& f64(double v);
  Writer& string(std::string_view s);
  Writer& value(const Value& v);
  // Inserts already-written compact JSON as one value (pretty writers
  // re-indent it).
  Writer& raw(std::string_view json);
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  bool pretty_;
  std::string out_;
  struct Level {
    bool object;
    size_t count;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends s as a JSON string literal (quotes included) to out.
void append_string(std::string& out, std::string_view s);
// Appends a float in its shortest form that reads back identically, with
// ".0" on integral values ("2.0", "0.1", "1e20", "1e-7"); NaN and the
// infinities, which JSON cannot hold, are written as null.
void append_f64(std::string& out, double f);

// ---- Decoding vocabulary -------------------------------------------------
// What a value is, in the words decoders put into "invalid type" messages:
// `null`, `boolean \`true\``, `integer \`5\``, `integer \`-1\``,
// `floating point \`2.5\``, `string "abc"`, `sequence`, `map`.
std::string unexpected(const Value& v);

// Throws JsonError positioned where reading stopped after `at`.
[[noreturn]] void fail(const Value& at, std::string reason);
// "invalid type: {unexpected(v)}, expected {expected}"
[[noreturn]] void invalid_type(const Value& v, std::string_view expected);
// "invalid value: {unexpected(v)}, expected {expected}"
[[noreturn]] void invalid_value(const Value& v, std::string_view expected);
// "missing field `{name}`", positioned after the object `obj`.
[[noreturn]] void missing_field(const Value& obj, std::string_view name);
// "duplicate field `{name}`", positioned at the repeated member's value.
[[noreturn]] void duplicate_field(const Value& member_value, std::string_view name);
// "invalid length {len}, expected {expected}", positioned after `at` (array
// forms of records that end before a required member).
[[noreturn]] void invalid_length(const Value& at, size_t len, std::string_view expected);
// "unknown variant `{v}`, expected one of `a`, `b`" (or "expected `a` or
// `b`" for two, "expected `a`" for one).
[[noreturn]] void unknown_variant(const Value& at, std::string_view got,
                                  const std::vector<std::string_view>& expected);

// Scalar readers: no conversion between kinds. Integers outside the target
// range are invalid values ("invalid value: integer `70000`, expected u16");
// other kinds are invalid types.
bool get_bool(const Value& v);                // expected "a boolean"
const std::string& get_string(const Value& v);  // expected "a string"
uint16_t get_u16(const Value& v);             // expected "u16"
uint32_t get_u32(const Value& v);             // expected "u32"
uint64_t get_u64(const Value& v);             // expected "u64"
int64_t get_i64(const Value& v);              // expected "i64"
double get_f64(const Value& v);               // any number; expected "f64"

}  // namespace bc::json
