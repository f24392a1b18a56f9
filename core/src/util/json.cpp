// Value, errors and the decoding vocabulary.
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "bramblecot/util/json.hpp"
#include "bramblecot/util/code_span.hpp"
#include "json_utf8.hpp"

namespace bc::json {

// ---- Value ---------------------------------------------------------------

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}

// Non-negative integers are held under this kind, and i64() sends its own non-negative input here.
Value Value::u64(uint64_t n) {
  Value v;
  v.type_ = Type::Number;
  v.num_.kind = Number::U64;
  v.num_.u = n;
  return v;
}

// Zero and positive input is stored as U64, so I64 marks a negative integer for values built here.
// Thus i64(5) equals u64(5) under operator==, and get_unsigned can refuse the I64 kind without
// looking at the number.
Value Value::i64(int64_t n) {
  if (n >= 0) return u64(static_cast<uint64_t>(n));
  Value v;
  v.type_ = Type::Number;
  v.num_.kind = Number::I64;
  v.num_.i = n;
  return v;
}

// The kind stays F64 even for a whole number, so f64(1.0) does not compare equal to u64(1).
Value Value::f64(double f) {
  Value v;
  v.type_ = Type::Number;
  v.num_.kind = Number::F64;
  v.num_.f = f;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.str_ = std::move(s);
  return v;
}

Value Value::array(Array items) {
  Value v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}

// Members keep the order and any duplicate names they arrive with. Lookup settles duplicates
// later, in find().
Value Value::object(Object members) {
  Value v;
  v.type_ = Type::Object;
  v.members_ = std::move(members);
  return v;
}

namespace {
// Asking for the wrong type is treated as a programming mistake and raises std::logic_error. The
// get_* functions test the type first and report a mismatch as a JsonError with a position
// instead.
[[noreturn]] void wrong_type(const char* wanted) {
  throw std::logic_error(std::string("json value is not ") + wanted);
}
}  // namespace

bool Value::as_bool() const {
  if (type_ != Type::Bool) wrong_type("a boolean");
  return bool_;
}

const Number& Value::number() const {
  if (type_ != Type::Number) wrong_type("a number");
  return num_;
}

const std::string& Value::as_string() const {
  if (type_ != Type::String) wrong_type("a string");
  return str_;
}

const Array& Value::items() const {
  if (type_ != Type::Array) wrong_type("an array");
  return items_;
}

Array& Value::items() {
  if (type_ != Type::Array) wrong_type("an array");
  return items_;
}

const Object& Value::members() const {
  if (type_ != Type::Object) wrong_type("an object");
  return members_;
}

Object& Value::members() {
  if (type_ != Type::Object) wrong_type("an object");
  return members_;
}

// Returns null both when the name is absent and when this value is not an object, so callers that
// need to tell the two apart must check the type themselves. The result points into this value's
// own members.
const Value* Value::find(std::string_view name) const {
  if (type_ != Type::Object) return nullptr;
  // Searching from the back makes the last duplicate win: for {"a":1,"a":2}, find("a") yields 2.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

// Goes through members(), so calling it on anything but an object throws. It appends without
// looking for an existing member of that name, and returns this value for chaining.
Value& Value::add(std::string name, Value v) {
  members().emplace_back(std::move(name), std::move(v));
  return *this;
}

// Throws through items() when this value is not an array.
Value& Value::push(Value v) {
  items().push_back(std::move(v));
  return *this;
}

// Compares content and ignores the start and end positions, so equal values read from different
// places match. Object comparison is sensitive to member order and to duplicates.
bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Type::Null: return true;
    case Type::Bool: return a.bool_ == b.bool_;
    case Type::Number:
      // Numbers of different kinds are unequal even when they denote the same quantity, such as 1
      // and 1.0.
      if (a.num_.kind != b.num_.kind) return false;
      switch (a.num_.kind) {
        case Number::U64: return a.num_.u == b.num_.u;
        case Number::I64: return a.num_.i == b.num_.i;
        // Plain floating point equality: 0.0 equals -0.0, and NaN is unequal to itself.
        case Number::F64: return a.num_.f == b.num_.f;
      }
      return false;
    case Type::String: return a.str_ == b.str_;
    case Type::Array: return a.items_ == b.items_;
    case Type::Object: return a.members_ == b.members_;
  }
  return false;
}

// ---- Errors ----------------------------------------------------------------

namespace {
std::string placed(const std::string& reason, Pos pos) {
  if (!pos.known()) return reason;
  return reason + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}
}  // namespace

// The base class is initialized before the members, so placed() reads the reason before it is
// moved into reason_. The message carries the position while reason_ keeps the bare text.
JsonError::JsonError(std::string reason, Pos pos)
    : bc::Error(placed(reason, pos)), reason_(std::move(reason)), pos_(pos) {}

// ---- Decoding vocabulary ---------------------------------------------------

namespace {

// A text as a quoted, escaped literal the way decoders show found strings:
// quotes and backslashes escaped, \t \r \n \0 by name, other control
// characters as \u{hex}; bytes that are not UTF-8 shown as U+FFFD.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // The check comes first because decode() assumes a well-formed sequence of the given length.
      auto seq = utf8::check(reinterpret_cast<const unsigned char*>(s.data() + i), s.size() - i);
      uint32_t cp = seq.ok ? utf8::decode(reinterpret_cast<const unsigned char*>(s.data() + i), seq.len) : 0;
      if (!seq.ok) {
        out += utf8::kReplacement;
      } else if (cp < 0xA0) {  // C1 control characters are not printable
        char buf[8];
        auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
        out += "\\u{" + std::string(buf, r.ptr) + "}";
      } else {
        out.append(s.data() + i, seq.len);
      }
      // The length is at least one for bad sequences too, so the loop advances on any input.
      i += seq.len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[4];
          auto r = std::to_chars(buf, buf + sizeof buf, c, 16);
          out += "\\u{" + std::string(buf, r.ptr) + "}";
        } else {
          out += char(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace

// Describes a found value for the "invalid type" and "invalid value" messages. Scalars show their
// content, while arrays and objects are named by shape alone, which keeps the message short for
// large input.
std::string unexpected(const Value& v) {
  switch (v.type()) {
    case Type::Null: return "null";
    case Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Number: {
      const Number& n = v.number();
      switch (n.kind) {
        case Number::U64: return "integer " + code_span(std::to_string(n.u));
        case Number::I64: return "integer " + code_span(std::to_string(n.i));
        case Number::F64: {
          std::string s;
          // NaN and infinities are spelled out here because append_f64 would write them as null.
          if (std::isnan(n.f)) s += "NaN";
          else if (std::isinf(n.f)) s += n.f < 0 ? "-inf" : "inf";
          else append_f64(s, n.f);
          return "floating point " + code_span(s);
        }
      }
      return "number";
    }
    case Type::String: return "string " + code_span(quoted(v.as_string()));
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

// Reports the place where the value ends. The helpers below lean on this throwing: the getters
// carry on after a failed check as if the type were right.
void fail(const Value& at, std::string reason) { throw JsonError(std::move(reason), at.end); }

// For a value of the wrong kind. A right kind whose content is out of range goes to invalid_value
// instead.
void invalid_type(const Value& v, std::string_view expected) {
  fail(v, "invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

void invalid_value(const Value& v, std::string_view expected) {
  fail(v, "invalid value: " + unexpected(v) + ", expected " + std::string(expected));
}

void invalid_length(const Value& at, size_t len, std::string_view expected) {
  fail(at, "invalid length " + std::to_string(len) + ", expected " + std::string(expected));
}

// Takes the enclosing object, so the reported place is the object's end, where it is certain the
// field did not come.
void missing_field(const Value& obj, std::string_view name) {
  fail(obj, "missing field " + code_span(name));
}

// Throws directly instead of through fail(), because it points at the start of the repeated
// member's value and not at its end.
void duplicate_field(const Value& member_value, std::string_view name) {
  throw JsonError("duplicate field " + code_span(name), member_value.start);
}

// The wording depends on the number of choices: none, "expected `a`", "expected `a` or `b`", or
// "expected one of `a`, `b`, `c`".
void unknown_variant(const Value& at, std::string_view got,
                     const std::vector<std::string_view>& expected) {
  std::string msg = "unknown variant " + code_span(got) + ", ";
  if (expected.empty()) {
    msg += "there are no variants";
  } else if (expected.size() == 1) {
    msg += "expected `" + std::string(expected[0]) + "`";
  } else if (expected.size() == 2) {
    msg += "expected `" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  } else {
    msg += "expected one of ";
    for (size_t i = 0; i < expected.size(); ++i) {
      if (i) msg += ", ";
      msg += "`" + std::string(expected[i]) + "`";
    }
  }
  fail(at, std::move(msg));
}

bool get_bool(const Value& v) {
  if (!v.is_bool()) invalid_type(v, "a boolean");
  return v.as_bool();
}

// The reference is to the string inside v and lasts no longer than v does.
const std::string& get_string(const Value& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.as_string();
}

namespace {
// Shared range check behind the unsigned getters. The result never exceeds max, which is what
// makes their narrowing casts lossless.
uint64_t get_unsigned(const Value& v, uint64_t max, std::string_view expected) {
  // A float is a type error even when whole, so 1.0 is refused where 1 is accepted.
  if (!v.is_number() || v.number().kind == Number::F64) invalid_type(v, expected);
  const Number& n = v.number();
  // The I64 kind stands for a negative number, hence a range error. For u16, both -1 and 65536 end
  // here, while 65535 passes. The kind is tested first so that n.u is read only when it is the
  // field in use.
  if (n.kind == Number::I64 || n.u > max) invalid_value(v, expected);
  return n.u;
}
}  // namespace

uint16_t get_u16(const Value& v) {
  return static_cast<uint16_t>(get_unsigned(v, std::numeric_limits<uint16_t>::max(), "u16"));
}

uint32_t get_u32(const Value& v) {
  return static_cast<uint32_t>(get_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32"));
}

uint64_t get_u64(const Value& v) {
  return get_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
}

// Accepts both integer kinds, since non-negative numbers are stored as U64 and negative ones as
// I64.
int64_t get_i64(const Value& v) {
  if (!v.is_number() || v.number().kind == Number::F64) invalid_type(v, "i64");
  const Number& n = v.number();
  if (n.kind == Number::I64) return n.i;
  // Without this bound, 9223372036854775808 (2^63) would turn negative in the cast below.
  if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) invalid_value(v, "i64");
  return static_cast<int64_t>(n.u);
}

// Any number is accepted, integers included. Integers beyond 2^53 may be rounded to the nearest
// double.
double get_f64(const Value& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  const Number& n = v.number();
  switch (n.kind) {
    case Number::U64: return static_cast<double>(n.u);
    case Number::I64: return static_cast<double>(n.i);
    case Number::F64: return n.f;
  }
  return 0;
}

}  // namespace bc::json
