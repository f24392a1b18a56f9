// Writers: compact and pretty from one streaming class. Writing never fails:
// text that is not UTF-8 is repaired and non-finite floats become null.
#include <charconv>
#include <cmath>
#include <cstring>

#include "bramblecot/util/json.hpp"
#include "json_utf8.hpp"

namespace bc::json {

// Turns values into JSON text by appending to one output string. Writer calls arrive in document
// order; a stack with one entry per open container decides on commas and indentation, and a flag
// set by key() tells the next value that its separator is already written. Each begin call needs
// its matching end call, and inside an object each value needs a key before it. Writing a whole
// Value is a recursive walk over the same calls, and strings and floats go through two helpers
// that need no writer.
void append_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  // Room for the text and two quotes. Escapes can make the result longer, in which case the string
  // grows as usual.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // run marks the start of input not yet copied, so clean stretches are appended in bulk instead
  // of byte by byte.
  size_t n = s.size(), run = 0, i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      auto seq = utf8::check(p + i, n - i);
      if (seq.ok) {
        i += seq.len;
        continue;
      }
      out.append(s.data() + run, i - run);
      out += utf8::kReplacement;
      i += seq.len;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

void append_f64(std::string& out, double f) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // Uses the sign bit and not a comparison, so that -0.0 is written as "-0.0".
  if (std::signbit(f)) out += '-';
  f = std::fabs(f);
  if (f == 0) {
    out += "0.0";
    return;
  }
  // Shortest digits that read back identically, then laid out in decimal
  // notation for magnitudes from 1e-5 up to 1e16 and in exponent notation
  // beyond.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  // Drops the point and leaves the bare digits: 1500 arrives as "1.5e+03" and gives digits "15"
  // and exponent 3.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view es = sci.substr(e + 1);
  // std::from_chars does not accept a leading plus sign.
  if (es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // the value lies in [10^(kk-1), 10^kk)
  int k = kk - length;
  // Whole numbers: 1500 has kk = 4 and two digits, so k = 2 zeros are added, giving "1500.0". The
  // ".0" makes the reader return a float again and not an integer.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<size_t>(kk));
    out += '.';
    out.append(digits, static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    // Exponent form, as in 1e16 or 1.5e-7. The exponent marks it as a float for the reader, so no
    // ".0" is needed.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

// ---- Writer ------------------------------------------------------------------

Writer::Writer(bool pretty) : pretty_(pretty) {}

namespace {
void newline(std::string& out, size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}
}  // namespace

// Every value-writing method calls this first. A value after a key needs nothing, since key() has
// written the comma and indentation. At the top level nothing is written either.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  // The count is raised even for the first item, since the end methods use it to detect an empty
  // container.
  if (l.count++ > 0) out_ += ',';
  if (pretty_) newline(out_, stack_.size());
}

Writer& Writer::begin_object() {
  // Must run before the push, so that the separator and the count belong to the enclosing
  // container.
  before_value();
  out_ += '{';
  stack_.push_back({true, 0});
  return *this;
}

Writer& Writer::end_object() {
  // The count is read before the pop, and the line break comes after it so that the brace lines up
  // with the parent's depth. An empty object stays "{}" even in pretty mode.
  size_t count = stack_.empty() ? 0 : stack_.back().count;
  if (!stack_.empty()) stack_.pop_back();
  if (pretty_ && count > 0) newline(out_, stack_.size());
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, 0});
  return *this;
}

Writer& Writer::end_array() {
  size_t count = stack_.empty() ? 0 : stack_.back().count;
  if (!stack_.empty()) stack_.pop_back();
  if (pretty_ && count > 0) newline(out_, stack_.size());
  out_ += ']';
  return *this;
}

// Does the separator work for the whole member, then sets after_key_ so that the value stays on
// the same line.
Writer& Writer::key(std::string_view name) {
  if (!stack_.empty()) {
    Level& l = stack_.back();
    if (l.count++ > 0) out_ += ',';
    if (pretty_) newline(out_, stack_.size());
  }
  append_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  before_value();
  // Enough for the 20 digits of the largest uint64_t.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::i64(int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

// Recurses into containers. Members are written in stored order, duplicates included.
Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::Null: return null();
    case Type::Bool: return boolean(v.as_bool());
    case Type::Number: {
      const Number& n = v.number();
      switch (n.kind) {
        case Number::U64: return u64(n.u);
        case Number::I64: return i64(n.i);
        case Number::F64: return f64(n.f);
      }
      return *this;
    }
    case Type::String: return string(v.as_string());
    case Type::Array:
      begin_array();
      for (const Value& item : v.items()) value(item);
      return end_array();
    case Type::Object:
      begin_object();
      for (const Member& m : v.members()) {
        key(m.first);
        value(m.second);
      }
      return end_object();
  }
  return *this;
}

// Inserts text that is already JSON as a single value. It is not parsed, so the caller must pass
// one complete, valid value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  if (!pretty_) {
    out_.append(json);
    return *this;
  }
  // Re-indent token by token: strings are copied whole, white space outside
  // strings is dropped, and brackets, commas and colons get the pretty
  // layout relative to the writer's current depth.
  size_t depth = stack_.size();
  size_t i = 0, n = json.size();
  auto next_significant = [&](size_t k) {
    while (k < n && (json[k] == ' ' || json[k] == '\t' || json[k] == '\n' || json[k] == '\r')) ++k;
    return k;
  };
  while (i < n) {
    char c = json[i];
    if (c == '"') {
      // A backslash skips the next byte as well, so an escaped quote does not end the string. That
      // jump can overshoot the text, hence the clamp to n below.
      size_t j = i + 1;
      while (j < n && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
      j = j < n ? j + 1 : n;
      out_.append(json.substr(i, j - i));
      i = j;
      continue;
    }
    switch (c) {
      case ' ': case '\t': case '\n': case '\r':
        break;
      case '{': case '[': {
        size_t k = next_significant(i + 1);
        char close = c == '{' ? '}' : ']';
        out_ += c;
        // Empty containers stay closed up as {} or [], whatever white space was between the
        // brackets, matching the end methods.
        if (k < n && json[k] == close) {
          out_ += close;
          // Moves to the closing bracket, which the increment at the loop's end then passes, so it
          // is not written twice.
          i = k;
        } else {
          newline(out_, ++depth);
        }
        break;
      }
      case '}': case ']':
        if (depth > 0) --depth;
        newline(out_, depth);
        out_ += c;
        break;
      case ',':
        out_ += ',';
        newline(out_, depth);
        break;
      case ':':
        out_ += ": ";
        break;
      default:
        out_ += c;
    }
    ++i;
  }
  return *this;
}

std::string write_compact(const Value& v) { return Writer(false).value(v).take(); }

std::string write_pretty(const Value& v) { return Writer(true).value(v).take(); }

}  // namespace bc::json
