#pragma once
// Decimal numbers in text that others read or wrote (JSON, YAML), read the
// same whatever the process's locale: the C library's strtod takes its
// decimal separator from the locale, so "1.5" reads as 1 under a German one.
#include <optional>
#include <string_view>

namespace bc {

// Reads `text` whole as a decimal floating-point number: an optional sign,
// digits with an optional fraction (one side of the point may be empty, not
// both), and an optional exponent. The nearest double; a magnitude too large
// for one reads as an infinity and one too small as a zero, each with the
// number's sign. nullopt when the text is anything else (hexadecimal, "inf",
// blanks included).
std::optional<double> read_decimal(std::string_view text);

}  // namespace bc
