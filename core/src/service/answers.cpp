/*
 * Turns plain values into JSON text: strings go through the JSON writer, while booleans and
 * integers are spelled out directly, needing no escaping.
 */
#include "bramblecot/service/answers.hpp"

namespace bc::service {

std::string json_of(const std::vector<std::string>& texts) {
  json::Writer w;
  w.begin_array();
  for (const auto& s : texts) w.string(s);
  w.end_array();
  return w.take();
}

std::string json_of(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

std::string json_of(bool value) { return value ? "true" : "false"; }

std::string json_of(uint64_t value) { return std::to_string(value); }

}  // namespace bc::service
