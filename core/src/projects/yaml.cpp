/*
 * Builds a tree of shared nodes from the events libyaml emits, and says what each plain scalar
 * means. `parse_document` keeps a stack of open collections: a start event pushes a frame, and the
 * end event pops it, records its size and height, and attaches the node to its parent. Aliases
 * attach the node already built instead of a copy, with limits on total expansion and depth.
 * Scalars keep their written text, and `resolve`, `bool_value` and `number_text` interpret it on
 * demand, for decoding and for messages.
 */
#include "bramblecot/projects/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/decimal.hpp"
#include "bramblecot/util/json.hpp"

namespace bc::yaml {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return ascii::hex_value(c) >= 0; }

// An empty text is false, so a lone "-" is not taken for an integer once its sign is removed.
bool all_of(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool is_decimal_int(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return all_of(s, is_digit);
}

// Only the "0o" prefix marks octal. "017" is a decimal integer and reads as 17. No sign is allowed
// here or in the hexadecimal form.
bool is_octal(std::string_view s) {
  return s.size() > 2 && s.substr(0, 2) == "0o" &&
         all_of(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
}

bool is_hexadecimal(std::string_view s) {
  return s.size() > 2 && s.substr(0, 2) == "0x" && all_of(s.substr(2), is_hex);
}

bool is_special_float(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  // This compares the whole text and not the one without its sign, so "-.inf" is a float while
  // "-.nan" stays a string.
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float(std::string_view s) {
  if (is_special_float(s)) return true;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac;
    // At least one digit is needed on either side of the point: "1." and ".5" are floats, "." is
    // not.
    if (int_digits == 0 && frac == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp;
    // An "e" must be followed by digits, so "1e" stays a string while "1e5" is a float.
    if (exp == 0) return false;
  }
  return i == s.size();
}

std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  char buf[64];
  // Without a format argument `to_chars` writes the shortest text that reads back as the same
  // double, which fits well within 64 bytes.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string out(buf, res.ptr);
  // Marks a whole number as a float: 5 becomes "5.0". Text that already has a point or an
  // exponent, such as "1e+20", is left alone.
  if (out.find_first_of(".en") == std::string::npos) out += ".0";
  return out;
}

// A text that resolve() took for a float (or an integer too large for 64
// bits) as its value.
double parse_double(std::string_view s) {
  if (is_special_float(s)) {
    if (s.find("nan") != std::string_view::npos || s.find("NaN") != std::string_view::npos ||
        s.find("NAN") != std::string_view::npos)
      return std::numeric_limits<double>::quiet_NaN();
    return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return read_decimal(s).value_or(std::numeric_limits<double>::quiet_NaN());
}

std::string quoted(std::string_view s) {
  std::string out;
  bc::json::append_string(out, s);
  return out;
}

Mark mark_of(const yaml_mark_t& m) {
  return Mark{static_cast<uint32_t>(m.line + 1), static_cast<uint32_t>(m.column + 1)};
}

Mark mark_at_offset(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  Mark m{1, 1};
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++m.line;
      m.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++m.column;
    }
  }
  return m;
}

// libyaml leaves the tag or anchor pointer null when there is none. The copy is needed because the
// event that owns the bytes is freed before the next one is read.
std::string str_of(const yaml_char_t* p) {
  return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

// Frees the parser on each way out of `parse_document`, including the throws. Copying is disabled
// since two guards would free the same buffers twice.
struct ParserGuard {
  yaml_parser_t parser;
  ParserGuard() { yaml_parser_initialize(&parser); }
  ~ParserGuard() { yaml_parser_delete(&parser); }
  ParserGuard(const ParserGuard&) = delete;
  ParserGuard& operator=(const ParserGuard&) = delete;
};

// Owns the current event. `live` is true only between a successful parse and the delete, so
// `reset` can be called repeatedly without freeing twice.
struct EventGuard {
  yaml_event_t event{};
  bool live = false;
  ~EventGuard() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

// A collection whose end has not been read yet. Its anchor waits here until the node is complete,
// and `pending_key` holds a mapping key whose value is still to come.
struct Frame {
  std::shared_ptr<Node> node;
  std::string anchor;
  NodePtr pending_key;
};

// Attaches a finished node to the innermost open collection, or makes it the root when none is
// open. In a mapping children arrive alternately as key and value: the first is parked, the second
// completes the entry.
void add_child(std::vector<Frame>& stack, NodePtr& root, NodePtr child) {
  if (stack.empty()) {
    root = std::move(child);
    return;
  }
  Frame& f = stack.back();
  if (f.node->kind == Kind::Sequence) {
    f.node->items.push_back(std::move(child));
  } else if (!f.pending_key) {
    f.pending_key = std::move(child);
  } else {
    f.node->entries.emplace_back(std::move(f.pending_key), std::move(child));
    f.pending_key.reset();
  }
}

// Aliases of aliases multiply sizes quickly. A sum that wrapped around could look small and pass
// the limit, so it sticks at the maximum instead.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

bool Node::is_null() const {
  return plain() && (value.empty() || value == "~" || value == "null" || value == "Null" ||
                     value == "NULL");
}

// The order matters: `is_float` also accepts plain digits, so "12" has to be tested as an integer
// first. Anything that is not plain, such as a quoted "12", is a string.
Resolved resolve(const Node& n) {
  if (!n.plain()) return Resolved::String;
  const std::string& v = n.value;
  if (n.is_null()) return Resolved::Null;
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE")
    return Resolved::Bool;
  if (is_decimal_int(v) || is_octal(v) || is_hexadecimal(v)) return Resolved::Int;
  if (is_float(v)) return Resolved::Float;
  return Resolved::String;
}

// Meaningful only after `resolve` has returned Bool; among the spellings accepted there, the first
// letter is enough to tell true from false.
bool bool_value(const Node& n) { return n.value[0] == 't' || n.value[0] == 'T'; }

// Writes a number in one normal form: "+007" gives "7", "-0" gives "0" and "0xFF" gives "255".
// Call it only on a node that resolved to Int or Float.
std::string number_text(const Node& n) {
  std::string_view v = n.value;
  if (is_decimal_int(v)) {
    bool neg = v[0] == '-';
    std::string_view digits = (v[0] == '-' || v[0] == '+') ? v.substr(1) : v;
    uint64_t u = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    // The digits are read without their sign, so the negative range is checked by hand: a
    // magnitude up to 2^63 fits, one more does not. Positive values may use all 64 bits, and
    // 18446744073709551616 falls through to the float form.
    bool fits = res.ec == std::errc() && (!neg || u <= uint64_t{1} << 63);
    if (fits) {
      if (u == 0) return "0";
      return (neg ? "-" : "") + std::to_string(u);
    }
    return float_text(parse_double(v));
  }
  if (is_octal(v) || is_hexadecimal(v)) {
    uint64_t u = 0;
    int base = v[1] == 'o' ? 8 : 16;
    // `from_chars` does not accept a base prefix, hence the start two characters in.
    auto res = std::from_chars(v.data() + 2, v.data() + v.size(), u, base);
    if (res.ec == std::errc()) return std::to_string(u);
    double d = 0;
    // Too large for 64 bits, so the value is built up digit by digit as a double, with rounding.
    // Setting bit 0x20 lowers a letter: "F" becomes "f", and 'f' - 'a' + 10 is 15.
    for (char c : v.substr(2)) d = d * base + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    return float_text(d);
  }
  return float_text(parse_double(v));
}

std::string unexpected(const Node& n) {
  switch (n.kind) {
    case Kind::Sequence:
      return "sequence";
    case Kind::Mapping:
      return "map";
    case Kind::Scalar:
      break;
  }
  // The tag is tested before `resolve`, which would call a tagged scalar a string. Tagged
  // sequences and maps have already returned by their kind.
  if (n.tagged()) return "tagged value";
  switch (resolve(n)) {
    case Resolved::Null:
      return "null";
    case Resolved::Bool:
      return std::string("boolean `") + (bool_value(n) ? "true" : "false") + "`";
    case Resolved::Int:
      return "integer " + code_span(number_text(n));
    case Resolved::Float:
      return "floating point " + code_span(number_text(n));
    case Resolved::String:
      break;
  }
  return "string " + code_span(quoted(n.value));
}

namespace {

constexpr size_t kDebugLimit = 200;

void debug_into(const Node& n, std::string& out) {
  // Stops the walk once the text is long enough. With aliases the same node can be reached many
  // times, so a small file could otherwise print a very long text. One scalar may still overshoot,
  // and `debug` trims the result.
  if (out.size() > kDebugLimit) return;
  if (n.tagged()) {
    out += "Tagged(" + n.tag + ", ";
  }
  switch (n.kind) {
    case Kind::Scalar:
      if (n.tagged()) {
        out += "String(" + quoted(n.value) + ")";
        break;
      }
      switch (resolve(n)) {
        case Resolved::Null:
          out += "Null";
          break;
        case Resolved::Bool:
          out += bool_value(n) ? "Bool(true)" : "Bool(false)";
          break;
        case Resolved::Int:
        case Resolved::Float:
          out += "Number(" + number_text(n) + ")";
          break;
        case Resolved::String:
          out += "String(" + quoted(n.value) + ")";
          break;
      }
      break;
    case Kind::Sequence: {
      out += "Sequence [";
      bool first = true;
      for (const auto& item : n.items) {
        if (out.size() > kDebugLimit) break;
        if (!first) out += ", ";
        first = false;
        debug_into(*item, out);
      }
      out += "]";
      break;
    }
    case Kind::Mapping: {
      out += "Mapping {";
      bool first = true;
      for (const auto& [k, v] : n.entries) {
        if (out.size() > kDebugLimit) break;
        if (!first) out += ", ";
        first = false;
        debug_into(*k, out);
        out += ": ";
        debug_into(*v, out);
      }
      out += "}";
      break;
    }
  }
  if (n.tagged()) out += ")";
}

}  // namespace

std::string debug(const Node& n) {
  std::string out;
  debug_into(n, out);
  if (out.size() > kDebugLimit) {
    // Cut on a character boundary so the message stays valid UTF-8.
    size_t cut = kDebugLimit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // If a two-byte character starts at byte 199, the cut moves back from 200 to 199 and drops it
    // whole. With the dots the text is at most 203 bytes.
    out.resize(cut);
    out += "...";
  }
  return out;
}

namespace {

std::string compose_full(const std::string& path, const std::string& reason, Mark mark) {
  std::string out;
  if (!path.empty()) out = code_span(path) + ": ";
  out += reason;
  if (mark.line != 0)
    out += " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
  return out;
}

}  // namespace

// The base class is constructed before the members, so the message is composed while `path` and
// `reason` still hold their text; the moves come afterwards.
YamlError::YamlError(std::string path, std::string reason, Mark mark)
    : bc::Error(compose_full(path, reason, mark)),
      path_(std::move(path)),
      reason_(std::move(reason)),
      mark_(mark) {}

Document parse_document(std::string_view text, const Limits& limits) {
  ParserGuard pg;
  yaml_parser_t& parser = pg.parser;
  // libyaml asserts on a null input pointer, which an empty string_view may
  // carry; any valid pointer will do for zero bytes.
  static const unsigned char kNothing = 0;
  const unsigned char* input =
      text.data() ? reinterpret_cast<const unsigned char*>(text.data()) : &kNothing;
  yaml_parser_set_input_string(&parser, input, text.size());

  std::vector<Frame> stack;
  std::unordered_map<std::string, NodePtr> anchors;
  // Names of collections that are still being read. An alias to one of them would make a node
  // contain itself.
  std::unordered_set<std::string> open_anchors;
  uint64_t alias_total = 0;
  NodePtr root;
  Document doc;
  bool seen_document = false;

  auto fail = [](std::string reason, Mark m) -> YamlError { return YamlError({}, std::move(reason), m); };

  auto libyaml_error = [&]() -> YamlError {
    std::string reason = parser.problem ? parser.problem : "unknown YAML error";
    if (parser.context) reason += std::string(", ") + parser.context;
    // A reader error, such as invalid UTF-8, comes with a byte offset and no mark, so the position
    // is worked out from the text.
    Mark m = parser.error == YAML_READER_ERROR ? mark_at_offset(text, parser.problem_offset)
                                               : mark_of(parser.problem_mark);
    return fail(std::move(reason), m);
  };

  auto register_anchor = [&](const std::string& name, NodePtr node) {
    if (name.empty()) return;
    // The node is complete from here on, so aliases to it become legal. A name used again replaces
    // the earlier node for the aliases that follow.
    open_anchors.erase(name);
    anchors[name] = std::move(node);
  };

  EventGuard ev;
  for (;;) {
    // Frees the previous event before libyaml overwrites the structure. Strings needed from it
    // have been copied into nodes by now.
    ev.reset();
    if (!yaml_parser_parse(&parser, &ev.event)) throw libyaml_error();
    ev.live = true;
    const yaml_event_t& e = ev.event;
    Mark at = mark_of(e.start_mark);
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        // Empty text, or text with only comments, ends the stream without ever starting a
        // document.
        if (!seen_document) throw fail("EOF while parsing a value", at);
        doc.root = root;
        return doc;
      case YAML_DOCUMENT_START_EVENT:
        if (seen_document)
          throw fail("more than one document; a project file holds exactly one", at);
        seen_document = true;
        // Kept so that the decoder can accept a bare `---` as an empty project.
        doc.explicit_start = !e.data.document_start.implicit;
        break;
      case YAML_DOCUMENT_END_EVENT:
        break;
      case YAML_SCALAR_EVENT: {
        auto n = std::make_shared<Node>();
        n->kind = Kind::Scalar;
        switch (e.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            n->style = Style::SingleQuoted;
            break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            n->style = Style::DoubleQuoted;
            break;
          case YAML_LITERAL_SCALAR_STYLE:
            n->style = Style::Literal;
            break;
          case YAML_FOLDED_SCALAR_STYLE:
            n->style = Style::Folded;
            break;
          default:
            n->style = Style::Plain;
            break;
        }
        n->tag = str_of(e.data.scalar.tag);
        // The length is used because a double-quoted scalar can hold a NUL through an escape, and
        // reading up to a terminator would cut it short.
        n->value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        n->start = at;
        std::string anchor = str_of(e.data.scalar.anchor);
        NodePtr p = n;
        register_anchor(anchor, p);
        add_child(stack, root, std::move(p));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // `stack.size()` collections are already open, so the new one sits one level deeper. With
        // a limit of 3, the fourth nested collection is refused.
        if (stack.size() + 1 > limits.max_depth)
          throw fail("recursion limit exceeded: nesting deeper than " +
                         std::to_string(limits.max_depth) + " levels",
                     at);
        auto n = std::make_shared<Node>();
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        n->kind = seq ? Kind::Sequence : Kind::Mapping;
        bool flow = seq ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                        : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        n->style = flow ? Style::Flow : Style::Block;
        n->tag = str_of(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        n->start = at;
        std::string anchor = str_of(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
        if (!anchor.empty()) open_anchors.insert(anchor);
        stack.push_back(Frame{std::move(n), std::move(anchor), nullptr});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The frame leaves the stack first so that `add_child` sees the parent on top; otherwise
        // the node would be added to itself.
        Frame f = std::move(stack.back());
        stack.pop_back();
        Node& n = *f.node;
        // The node counts as 1 plus the sizes of its children, with aliased children at full size:
        // children of 5 and 7 give 13. The height is one more than that of the tallest child.
        uint64_t size = 1;
        uint32_t height = 0;
        auto count = [&](const NodePtr& c) {
          size = saturating_add(size, c->expanded_size);
          height = std::max(height, c->height);
        };
        for (const auto& c : n.items) count(c);
        for (const auto& [k, v] : n.entries) {
          count(k);
          count(v);
        }
        n.expanded_size = size;
        n.height = height + 1;
        NodePtr p = f.node;
        register_anchor(f.anchor, p);
        add_child(stack, root, std::move(p));
        break;
      }
      case YAML_ALIAS_EVENT: {
        std::string name = str_of(e.data.alias.anchor);
        // Tested before the lookup, since an earlier node may have had the same name and would be
        // found in `anchors` although the alias means the enclosing one. A cycle would make tree
        // walks endless and keep the shared nodes from being freed.
        if (open_anchors.count(name))
          throw fail("alias " + code_span("*" + name) + " refers to a node that contains it", at);
        auto it = anchors.find(name);
        if (it == anchors.end()) throw fail("unknown anchor " + code_span(name), at);
        const NodePtr& target = it->second;
        // Each use is charged at the full size of its target and added up over the document: three
        // aliases to a node of size 10 cost 30. No copies are made, but code that walks the tree
        // visits every use.
        alias_total = saturating_add(alias_total, target->expanded_size);
        if (alias_total > limits.max_alias_expansion)
          throw fail("aliases expand to more than " + std::to_string(limits.max_alias_expansion) +
                         " nodes",
                     at);
        // The target brings its own levels along: used inside 2 open collections, a node of height
        // 3 reaches depth 5.
        if (stack.size() + target->height > limits.max_depth)
          throw fail("recursion limit exceeded: nesting deeper than " +
                         std::to_string(limits.max_depth) + " levels",
                     at);
        // The shared node keeps the position of its anchor, so a later decoding error gives the
        // key path of the alias but the line where the value was written.
        add_child(stack, root, target);
        break;
      }
    }
  }
}

}  // namespace bc::yaml
