#pragma once
// RFC 3339 times. Written in UTC with "Z" and the fewest of 0, 3, 6 or 9
// fraction digits that represent the instant exactly; read with any offset.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace bc {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

SystemTime now();
std::string format_rfc3339(SystemTime t);
// Always six fraction digits (log lines).
std::string format_rfc3339_micros(SystemTime t);
// Throws bc::Error with a short reason on malformed text.
SystemTime parse_rfc3339(std::string_view text);
std::optional<SystemTime> try_parse_rfc3339(std::string_view text);

}  // namespace bc
