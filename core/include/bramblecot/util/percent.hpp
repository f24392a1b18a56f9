#pragma once
// Percent-encoding of one path segment (RFC 3986): what a client writes
// between two "/" of a request path, and what a server takes back out of
// it. Both ends use this pair, so a text crosses unchanged whatever it holds.
#include <string>
#include <string_view>

namespace bc::percent {

// Every byte outside the unreserved set (letters, digits, "-", ".", "_",
// "~") as "%XX" with upper-case digits: "/", "?", "#", "%", a space or a
// non-ASCII letter stays inside its segment.
std::string encode_segment(std::string_view text);

// Each "%XX" (digits of either case) decoded once. A text that is not
// valid percent-encoding (a "%" without two hexadecimal digits after it)
// is taken as it stands: such a segment was typed by hand, not encoded.
std::string decode_segment(std::string_view segment);

}  // namespace bc::percent
