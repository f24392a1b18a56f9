#include "date_cache.hpp"

#include <ctime>

namespace bc::proxy::detail {

// Formatted once per second and thread: the C library's conversion takes a
// process-wide lock, which busy threads would otherwise contend on for
// every answer.
std::string_view http_date() {
  thread_local std::time_t formatted_at = -1;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  const std::time_t t = std::time(nullptr);
  if (t != formatted_at) {
    std::tm g{};
    gmtime_r(&t, &g);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &g);
    formatted_at = t;
  }
  return {text, length};
}

}  // namespace bc::proxy::detail
