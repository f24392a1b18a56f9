#pragma once
// Small text helpers shared by the access sources (not public).
#include <string_view>

#include "bramblecot/util/utf8.hpp"

namespace bc::access::detail {

// Unicode white space at both ends, as everywhere in the configuration.
inline std::string_view trim(std::string_view s) { return utf8::trim(s); }

}  // namespace bc::access::detail
