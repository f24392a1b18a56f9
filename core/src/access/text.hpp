#pragma once
// Small text helpers shared by the access sources (not public).
#include <string_view>

#include "bramblecot/util/utf8.hpp"

namespace bc::access::detail {

// Unicode white space at both ends, as everywhere in the configuration.
inline std::string_view trim(std::string_view s) { return utf8::trim(s); }

// Bytes 0x20..0x7E and tab only: what a header value must hold for us to
// read it as text.
bool is_visible_ascii(std::string_view s);

}  // namespace bc::access::detail
