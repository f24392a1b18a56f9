// The answers every route builds on, and the path parameters.
#include <unistd.h>

#include <charconv>

#include "routes.hpp"

namespace bc::api::detail {

namespace {
constexpr const char* kJson = "application/json";
}

// `json` must already be serialized; it becomes the body unchanged.
Answer json_response(uint16_t status, std::string json) {
  Answer a;
  a.status = status;
  a.content_type = kJson;
  a.body = std::move(json);
  return a;
}

Answer ok_response() { return json_response(200, R"({"ok":true})"); }

Answer text_response(std::string text) {
  Answer a;
  a.content_type = "text/plain; charset=utf-8";
  a.body = std::move(text);
  return a;
}

// The writer escapes the message, so quotes or line breaks in it cannot break the JSON.
Answer error_response(uint16_t status, std::string_view message) {
  json::Writer w;
  w.begin_object().key("error").string(message).end_object();
  return json_response(status, w.take());
}

// Returns the error without throwing it; the caller writes the `throw`.
ApiError not_found_response() { return ApiError{"not found", 404}; }

ApiError bad_request(std::string message) { return ApiError{std::move(message), 400}; }

// Gives any exception status 400, with the text from `reason_of` as its message.
ApiError bad_request_response(const std::exception& e) {
  return bad_request(reason_of(e));
}

std::string ping_json() {
  // Members in ascending byte order of their names.
  json::Writer w;
  w.begin_object().key("ok").boolean(true).key("pid").u64(static_cast<uint64_t>(::getpid()));
  w.key("version").string(kVersion).end_object();
  return w.take();
}

// ---- Path parameters ---------------------------------------------------------

Uuid parse_id(std::string_view segment) {
  if (auto id = Uuid::try_parse(segment)) return *id;
  throw bad_request("invalid id");
}

// Accepts decimal digits with at most one leading plus: "+7" gives 7, while "", "+", "-1" and "7a"
// are refused with status 400.
uint64_t parse_request_id(std::string_view segment) {
  std::string_view digits = segment;
  // `from_chars` does not accept a plus sign, so it is removed first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  uint64_t n = 0;
  if (digits.empty()) throw bad_request("invalid request id");
  for (char c : digits)
    if (c < '0' || c > '9') throw bad_request("invalid request id");
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Catches overflow, which the digit check cannot see: 18446744073709551616 is one above the
  // `uint64_t` maximum and is refused rather than wrapped.
  if (ec != std::errc() || end != digits.data() + digits.size()) throw bad_request("invalid request id");
  return n;
}

}  // namespace bc::api::detail
