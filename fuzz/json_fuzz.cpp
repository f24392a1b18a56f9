// Feeds arbitrary bytes to the JSON reader. Anything it accepts must survive
// being written (compact and pretty) and read back unchanged; anything it
// refuses must be refused with a place inside the text. The decoding
// vocabulary is run over every accepted value as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bramblecot/util/json.hpp"

using namespace bc::json;

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void visit(const Value& v, int depth) {
  (void)unexpected(v);
  try { get_u16(v); } catch (const JsonError&) {}
  try { get_i64(v); } catch (const JsonError&) {}
  try { get_f64(v); } catch (const JsonError&) {}
  try { get_string(v); } catch (const JsonError&) {}
  check(v.start.known() && v.end.known());
  check(v.start.line < v.end.line || (v.start.line == v.end.line && v.start.column < v.end.column));
  if (v.is_array()) {
    for (const Value& item : v.items()) visit(item, depth + 1);
  } else if (v.is_object()) {
    for (const Member& m : v.members()) {
      check(v.find(m.first) != nullptr);
      visit(m.second, depth + 1);
    }
  }
  check(depth <= 127);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Value v;
  try {
    v = parse(text);
  } catch (const JsonError& e) {
    check(e.pos().known());
    check(e.pos().column <= size);
    return 0;
  }
  visit(v, 1);
  std::string compact = write_compact(v);
  std::string pretty = write_pretty(v);
  check(parse(compact) == v);
  check(parse(pretty) == v);
  check(write_compact(parse(pretty)) == compact);
  // A streaming writer given the compact text raw re-indents it exactly.
  Writer w(true);
  w.raw(compact);
  check(w.str() == pretty);
  return 0;
}
