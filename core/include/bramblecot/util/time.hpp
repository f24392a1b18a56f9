#pragma once
// RFC 3339 times. Written in UTC with "Z" and the fewest of 0, 3, 6 or 9
// fraction digits that represent the instant exactly; read with any offset.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bc {

// Nanoseconds since 1970 in 128 bits: 64 bits reach only from 1677 to
// 2262, and every RFC 3339 time (years 0000 to 9999) must read and write
// back unchanged.
__extension__ typedef __int128 TimeCount;
using TimeDuration = std::chrono::duration<TimeCount, std::nano>;
using SystemTime = std::chrono::time_point<std::chrono::system_clock, TimeDuration>;

SystemTime now();
std::string format_rfc3339(SystemTime t);
// Always six fraction digits (log lines).
std::string format_rfc3339_micros(SystemTime t);
// Throws bc::Error with a short reason on malformed text, and on a time
// outside the years 0000 to 9999 once its offset is applied (it could not
// be written back).
SystemTime parse_rfc3339(std::string_view text);
std::optional<SystemTime> try_parse_rfc3339(std::string_view text);

// The HTTP date of an instant in whole seconds since 1970 (RFC 9110's
// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"), with the English names
// whatever the process's locale.
std::string format_http_date(int64_t unix_seconds);
// The HTTP date of the current second, formatted once per second and
// thread; valid on this thread until its next call.
std::string_view http_date_now();

}  // namespace bc
