#pragma once
// UTF-8 helpers: validation, lossy decoding and white-space trimming. Outside
// input (headers, bodies, process output, environment variables) arrives as
// bytes; these turn it into text we can show and store.
#include <cstddef>
#include <string>
#include <string_view>

namespace bc::utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool valid(std::string_view bytes);

// Length of the longest well-formed prefix; equals bytes.size() when valid.
size_t valid_up_to(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed sequence replaced by one U+FFFD
// per maximal subpart (the WHATWG decoder's rule), so "\xF0\x9F\x98" gives
// one replacement character and "\xC0\x80" gives two.
std::string lossy(std::string_view bytes);

// Unicode White_Space (the property behind Rust's char::is_whitespace).
bool is_whitespace(char32_t c);

// Removes leading and trailing Unicode white space from valid UTF-8 text.
// An ill-formed sequence counts as a non-space character and stops trimming.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// ASCII-only trimming: space, tab, line feed, form feed, carriage return.
std::string_view trim_ascii(std::string_view text);

// Appends the UTF-8 encoding of a code point (U+FFFD for a surrogate or a
// value above U+10FFFF).
void append(std::string& out, char32_t c);

}  // namespace bc::utf8
