#pragma once
// A small YAML document tree read with libyaml's event API. It keeps what
// project files need and general-purpose YAML libraries lose: whether a
// scalar was plain or quoted (so "~", "null", an empty value and the quoted
// text "null" stay apart), explicit tags, and the line and column of every
// node. Aliases share the node of their anchor instead of copying it, and
// the total size they stand for is budgeted so that a file of nested aliases
// fails at once instead of expanding into billions of nodes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bramblecot/util/error.hpp"

namespace bc::yaml {

// A place in the text: line and column both counted from 1.
struct Mark {
  uint32_t line = 0;
  uint32_t column = 0;
};

enum class Kind { Scalar, Sequence, Mapping };
enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal, Folded, Flow, Block };

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  Kind kind = Kind::Scalar;
  Style style = Style::Plain;
  std::string tag;    // explicit tag as resolved by the parser, else empty
  std::string value;  // scalars: the text after unquoting
  std::vector<NodePtr> items;                          // sequences
  std::vector<std::pair<NodePtr, NodePtr>> entries;    // mappings, document order
  Mark start;
  // Nodes in this subtree with every alias expanded, and its height
  // (a scalar has height 0, a collection one more than its deepest child).
  uint64_t expanded_size = 1;
  uint32_t height = 0;

  bool is_scalar() const { return kind == Kind::Scalar; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_mapping() const { return kind == Kind::Mapping; }
  bool tagged() const { return !tag.empty(); }
  // A plain, untagged scalar.
  bool plain() const { return kind == Kind::Scalar && style == Style::Plain && tag.empty(); }
  // An empty plain scalar: a key with nothing after its colon.
  bool is_empty_plain() const { return plain() && value.empty(); }
  // Any null form: the empty plain scalar or plain "~", "null", "Null", "NULL".
  bool is_null() const;
};

// What the YAML 1.2 core schema makes of a plain, untagged scalar.
enum class Resolved { Null, Bool, Int, Float, String };
Resolved resolve(const Node& n);
// For a scalar resolved as Bool.
bool bool_value(const Node& n);
// The decimal text of a number as this reader prints it: integers (decimal,
// "0x" hexadecimal, "0o" octal) as plain decimal digits, floats in their
// shortest exact form (".inf", "-.inf", ".nan" for the special values).
std::string number_text(const Node& n);

// What a node is, in the words of "invalid type" messages: `null`,
// `boolean \`true\``, `integer \`5\``, `floating point \`2.5\``,
// `string \`"abc"\`` (the text as a JSON string, quoted), `sequence`,
// `map`, `tagged value`.
std::string unexpected(const Node& n);
// A compact debug rendering of a node for messages (Null, Bool(true),
// Number(3), String("x"), Sequence [...], Mapping {...}, Tagged(!t, ...)),
// cut short when long.
std::string debug(const Node& n);

// A YAML problem: the reason, where it was met (0 when unknown), and the
// key path of the value ("services.web.endpoints[0].autostart"), empty at
// the root. full() reads "{path}: {reason} at line {l} column {c}", the
// path quoted as code (its keys come from the file).
class YamlError : public bc::Error {
 public:
  YamlError(std::string path, std::string reason, Mark mark);
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  Mark mark() const { return mark_; }

 private:
  std::string path_;
  std::string reason_;
  Mark mark_;
};

struct Limits {
  uint32_t max_depth = 128;                  // nested collections, aliases expanded
  uint64_t max_alias_expansion = 100'000;    // nodes that aliases may stand for in total
};

// A parsed document: its root node and whether it began with an explicit
// "---".
struct Document {
  NodePtr root;
  bool explicit_start = false;
};

// Reads a text that must hold exactly one YAML document. Throws YamlError
// for syntax errors (libyaml's message), an empty text ("EOF while parsing a
// value"), a second document, an unknown or recursive alias, nesting deeper
// than the limit, and an alias expansion past the budget.
Document parse_document(std::string_view text, const Limits& limits = {});

}  // namespace bc::yaml
