#pragma once
// The JSON text of an operation's result: the same for the local API's
// answers and the desktop's command answers, so a record reaches a page
// through either path in one form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/records/json_io.hpp"
#include "bramblecot/util/json.hpp"

namespace bc::service {

template <class R>
concept Record = requires(const R& r, json::Writer& w) { r.write(w); };

// A record by its writer, compact.
template <Record R>
std::string json_of(const R& record) {
  return records::to_compact(record);
}

// A list of records.
template <Record R>
std::string json_of(const std::vector<R>& list) {
  return records::list_to_compact(list);
}

// A list of texts, a text, a truth value, an unsigned number.
std::string json_of(const std::vector<std::string>& texts);
std::string json_of(std::string_view text);
inline std::string json_of(const std::string& text) { return json_of(std::string_view(text)); }
inline std::string json_of(const char* text) { return json_of(std::string_view(text)); }
std::string json_of(bool value);
std::string json_of(uint64_t value);

// The value, or null.
template <class T>
std::string json_of(const std::optional<T>& value) {
  return value ? json_of(*value) : std::string("null");
}

}  // namespace bc::service
