#include "bramblecot/util/code_span.hpp"

#include <algorithm>

namespace bc {

std::string code_span(std::string_view value) {
  if (value.empty()) return "\\`\\`";
  size_t longest = 0;
  for (size_t i = 0; i < value.size();) {
    const size_t start = value.find('`', i);
    if (start == std::string_view::npos) break;
    size_t end = value.find_first_not_of('`', start);
    if (end == std::string_view::npos) end = value.size();
    longest = std::max(longest, end - start);
    i = end;
  }
  // Without the pad a backtick at an edge would join the fence, and a
  // reader strips one space from each end of a value held between two.
  const bool pad = value.front() == '`' || value.back() == '`' ||
                   (value.size() >= 2 && value.front() == ' ' && value.back() == ' ' &&
                    value.find_first_not_of(' ') != std::string_view::npos);
  const std::string fence(longest + 1, '`');
  std::string out;
  out.reserve(value.size() + 2 * fence.size() + 2);
  out += fence;
  if (pad) out += ' ';
  out += value;
  if (pad) out += ' ';
  out += fence;
  return out;
}

}  // namespace bc
