// The strict reader. Its messages and the places it reports follow the
// usual streaming reader conventions: an error found while looking at a byte
// ("expected value", "trailing comma", ...) counts that byte in the column;
// an error found after consuming bytes reports where consumption stopped.
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/decimal.hpp"
#include "bramblecot/util/json.hpp"
#include "json_utf8.hpp"

namespace bc::json {
namespace {

// Recursive descent over a byte buffer, building a Value tree in one pass. The reader's methods
// share one cursor: value() skips white space, looks at one byte and hands over to the matching
// method, and array() and object() call value() again for their contents. White space skipping
// also keeps the line bookkeeping from which positions are worked out. The first problem throws a
// JsonError, so no partial tree is returned. Nesting is capped because each level uses call stack.
constexpr int kMaxDepth = 127;

// Takes an int so that the -1 peek() gives at the end counts as a non-digit and stops the digit
// loops.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  // Keeps a pointer to the text without copying it, so the text must stay alive while reading.
  explicit Reader(std::string_view text) : b_(text.data()), n_(text.size()) {}

  // Exactly one value may fill the text. White space may follow it, but anything else is refused.
  Value document() {
    Value v = value();
    skip_ws();
    if (i_ < n_) peek_error("trailing characters");
    return v;
  }

 private:
  const char* b_;
  size_t n_;
  // Index of the next unread byte. It never exceeds n_, which the subtraction in hex4() relies on.
  size_t i_ = 0;
  uint32_t line_ = 1;
  // Index of the first byte of the current line. Columns are distances from here, counted in bytes
  // and not in characters.
  size_t line_start_ = 0;
  int depth_ = 0;

  int peek() const { return i_ < n_ ? static_cast<unsigned char>(b_[i_]) : -1; }

  // Valid wherever no line feed lies between the current line's start and
  // the reading point, which holds between tokens (line feeds outside white
  // space are errors).
  Pos here() const { return Pos{line_, static_cast<uint32_t>(i_ - line_start_)}; }

  Pos pos_of(size_t idx) const {
    uint32_t line = line_;
    size_t start = line_start_;
    for (size_t k = line_start_; k < idx; ++k) {
      if (b_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
    return Pos{line, static_cast<uint32_t>(idx - start)};
  }

  // Problem found after consuming: reported where reading stopped.
  [[noreturn]] void error(const char* reason) const { throw JsonError(reason, pos_of(i_)); }
  // Problem found while looking at the next byte: that byte counts.
  [[noreturn]] void peek_error(const char* reason) const {
    // At the end of the text there is no byte to count, so the position stays at n_.
    throw JsonError(reason, pos_of(i_ < n_ ? i_ + 1 : n_));
  }

  void skip_ws() {
    while (i_ < n_) {
      char c = b_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        // Line number and line start must change together with the cursor, or here() would give
        // wrong columns.
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  Value value() {
    skip_ws();
    // Must come before b_[i_] is read below. It also covers empty or all-blank text.
    if (i_ >= n_) peek_error("EOF while parsing a value");
    // Taken after the white space, so it is the count of bytes before the value on its line. In
    // {"a":1} the 1 starts at column 5 and ends at column 6.
    Pos start = here();
    Value v;
    switch (b_[i_]) {
      case 'n':
        ++i_;
        // Nothing is assigned for null: v stays as default-constructed.
        ident("ull");
        break;
      case 't':
        ++i_;
        ident("rue");
        v = Value::boolean(true);
        break;
      case 'f':
        ++i_;
        ident("alse");
        v = Value::boolean(false);
        break;
      case '-':
        ++i_;
        v = number(false);
        break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        v = number(true);
        break;
      case '"':
        ++i_;
        v = Value::string(string());
        break;
      case '[':
        // Called before the bracket is consumed, so that a depth error points at the bracket
        // itself.
        enter();
        ++i_;
        v = array();
        --depth_;
        break;
      case '{':
        enter();
        ++i_;
        v = object();
        --depth_;
        break;
      default:
        peek_error("expected value");
    }
    v.start = start;
    v.end = here();
    return v;
  }

  void enter() {
    // With the limit at 127, 127 nested brackets are accepted and the 128th is refused. value()
    // lowers the count again after each container, so siblings do not add up.
    if (++depth_ > kMaxDepth) peek_error("recursion limit exceeded");
  }

  void ident(const char* rest) {
    for (; *rest; ++rest) {
      if (i_ >= n_) error("EOF while parsing a value");
      // The byte is consumed before the comparison, so the reported column includes the
      // mismatching byte.
      if (b_[i_++] != *rest) error("expected ident");
    }
  }

  Value array() {
    Array items;
    bool first = true;
    for (;;) {
      skip_ws();
      int c = peek();
      if (c == ']') {
        ++i_;
        return Value::array(std::move(items));
      }
      // A comma is accepted only after an item. In [,1] it falls through to value(), which reports
      // "expected value".
      if (c == ',' && !first) {
        ++i_;
        skip_ws();
        c = peek();
      } else if (c < 0) {
        peek_error("EOF while parsing a list");
      } else if (!first) {
        peek_error("expected `,` or `]`");
      }
      first = false;
      // A closing bracket here can only follow a comma, since the test at the top of the loop has
      // already handled [] and [1].
      if (c == ']') peek_error("trailing comma");
      items.push_back(value());
    }
  }

  Value object() {
    Object members;
    bool first = true;
    for (;;) {
      skip_ws();
      int c = peek();
      if (c == '}') {
        ++i_;
        return Value::object(std::move(members));
      }
      if (c == ',' && !first) {
        ++i_;
        skip_ws();
        c = peek();
      } else if (c < 0) {
        peek_error("EOF while parsing an object");
      } else if (!first) {
        peek_error("expected `,` or `}`");
      }
      first = false;
      if (c == '}') peek_error("trailing comma");
      if (c < 0) peek_error("EOF while parsing a value");
      if (c != '"') peek_error("key must be a string");
      ++i_;
      std::string name = string();
      skip_ws();
      c = peek();
      if (c < 0) peek_error("EOF while parsing an object");
      if (c != ':') peek_error("expected `:`");
      ++i_;
      Value v = value();
      // Duplicate names are kept side by side in source order. Refusing them is left to the code
      // that decodes the object.
      members.emplace_back(std::move(name), std::move(v));
    }
  }

  Value number(bool positive) {
    // For a negative number the caller has already consumed the minus sign, so step back one byte
    // to include it in the text given to read_decimal.
    size_t begin = positive ? i_ : i_ - 1;
    if (i_ >= n_) error("EOF while parsing a value");
    char c = b_[i_++];
    uint64_t sig = 0;
    bool too_big = false;
    if (c == '0') {
      // A leading zero must stand alone: 0 and 0.5 are fine, 01 is refused.
      if (is_digit(peek())) peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
      sig = uint64_t(c - '0');
      while (is_digit(peek())) {
        uint64_t d = uint64_t(b_[i_] - '0');
        // Tests for overflow before multiplying. With sig at 1844674407370955161, a next digit 5
        // gives exactly the uint64 maximum and passes, while 6 sets the flag. Scanning goes on,
        // because a fraction or exponent may still make this a float, for which sig is not used.
        if (sig > (std::numeric_limits<uint64_t>::max() - d) / 10) too_big = true;
        else if (!too_big) sig = sig * 10 + d;
        ++i_;
      }
    } else {
      error("invalid number");
    }
    bool is_float = false;
    if (peek() == '.') {
      ++i_;
      size_t digits = i_;
      while (is_digit(peek())) ++i_;
      if (i_ == digits) peek_error(i_ < n_ ? "invalid number" : "EOF while parsing a value");
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (i_ >= n_) error("EOF while parsing a value");
      if (!is_digit(peek())) {
        // Consumes the offending byte so that the column counts it.
        ++i_;
        error("invalid number");
      }
      while (is_digit(peek())) ++i_;
      is_float = true;
    }
    if (!is_float) {
      // An integer is kept exact or refused; it never silently becomes a
      // float that no longer equals what was written.
      if (too_big) error("number out of range");
      if (positive) return Value::u64(sig);
      if (sig == 0) return Value::f64(-0.0);  // "-0" has no integer form
      if (sig > uint64_t(1) << 63) error("number out of range");
      // -2^63 is named directly because its magnitude does not fit in int64_t and so cannot be
      // negated there.
      return Value::i64(sig == uint64_t(1) << 63 ? std::numeric_limits<int64_t>::min()
                                                  : -static_cast<int64_t>(sig));
    }
    // Too small to represent reads as zero; too large is refused.
    const std::optional<double> d = read_decimal(std::string_view(b_ + begin, i_ - begin));
    if (!d) error("invalid number");
    if (std::isinf(*d)) error("number out of range");
    return Value::f64(*d);
  }

  // Starts just after the opening quote and consumes the closing one. Object keys and string
  // values both come through here.
  std::string string() {
    std::string out;
    bool bad_utf8 = false;
    // Start of the bytes not yet copied. Plain stretches are appended in one go when an escape or
    // the closing quote is met.
    size_t run = i_;
    for (;;) {
      if (i_ >= n_) error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(b_[i_]);
      if (c == '"') {
        out.append(b_ + run, i_ - run);
        ++i_;
        // Reported once the string is complete, as a text that is not UTF-8.
        if (bad_utf8) error("invalid unicode code point");
        return out;
      }
      if (c == '\\') {
        out.append(b_ + run, i_ - run);
        ++i_;
        escape(out);
        run = i_;
      } else if (c < 0x20) {
        ++i_;
        error("control character (\\u0000-\\u001F) found while parsing a string");
      } else if (c < 0x80) {
        ++i_;
      } else {
        auto seq = utf8::check(reinterpret_cast<const unsigned char*>(b_ + i_), n_ - i_);
        if (!seq.ok) bad_utf8 = true;
        // A bad sequence is stepped over by its reported length, which never includes the closing
        // quote, so the end of the string is still found.
        i_ += seq.len;
      }
    }
  }

  void escape(std::string& out) {
    if (i_ >= n_) error("EOF while parsing a string");
    switch (b_[i_++]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': unicode_escape(out); break;
      default: error("invalid escape");
    }
  }

  void unicode_escape(std::string& out) {
    uint32_t n = hex4();
    // A trailing surrogate first is reported with the same words as a
    // leading one without its partner: either way the pair is broken.
    if (n >= 0xDC00 && n <= 0xDFFF) error("lone leading surrogate in hex escape");
    if (n >= 0xD800 && n <= 0xDBFF) {
      for (char want : {'\\', 'u'}) {
        if (i_ >= n_) error("EOF while parsing a string");
        if (b_[i_++] != want) error("unexpected end of hex escape");
      }
      uint32_t n2 = hex4();
      if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
      n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    }
    utf8::append(out, n);
  }

  uint32_t hex4() {
    if (n_ - i_ < 4) {
      // Moves to the end first, so the error is placed where the text stops and not at the start
      // of the digits.
      i_ = n_;
      error("EOF while parsing a string");
    }
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = ascii::hex_value(b_[i_++]);
      if (d < 0) error("invalid escape");
      n = (n << 4) | uint32_t(d);
    }
    return n;
  }
};

}  // namespace

Value parse(std::string_view text) { return Reader(text).document(); }

}  // namespace bc::json
