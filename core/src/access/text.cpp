/*
 * Passes text made only of tabs and bytes 0x20 to 0x7E, or empty.
 */
#include "text.hpp"

#include <cstdint>

namespace bc::access::detail {

bool is_visible_ascii(std::string_view s) {
  for (char ch : s) {
    auto b = static_cast<uint8_t>(ch);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

}  // namespace bc::access::detail
