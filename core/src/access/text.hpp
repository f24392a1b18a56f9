#pragma once
// Small text helpers shared by the access sources (not public).
#include <string_view>

namespace bc::access::detail {

// Trims Unicode white space (the White_Space property) at both ends of a
// UTF-8 text; invalid bytes are never white space.
std::string_view trim(std::string_view s);

// Bytes 0x20..0x7E and tab only: what a header value must hold for us to
// read it as text.
bool is_visible_ascii(std::string_view s);

}  // namespace bc::access::detail
