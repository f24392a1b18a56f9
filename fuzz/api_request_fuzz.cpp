// fuzz-links: bc_service
// fuzz-sources: core/src/api/bodies.cpp core/src/api/answers.cpp
// Feeds arbitrary text to what the local API reads from a client: every
// request-body reader and the path parameters. A reader either gives a value
// or refuses with the API's own 400 (nothing else may escape); a record it
// accepts is written back in a form it reads again as the same record; an
// accepted id or request number reads back the same from its written form;
// a text percent-encoded as a path segment decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/routes.hpp"
#include "bramblecot/service/operations.hpp"
#include "bramblecot/util/percent.hpp"

using namespace bc::api::detail;

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// A reader's refusal is always a 400 with a message.
template <class F>
void refused_or_read(F&& read) {
  try {
    read();
  } catch (const ApiError& e) {
    check(e.status == 400 && !e.message.empty());
  }
}

template <class Record, class Reader>
void round_trip(const ApiRequest& req, Reader reader) {
  refused_or_read([&] {
    const Record r = reader(req);
    const std::string written = r.to_json();
    ApiRequest again = req;
    again.body = written;
    check(reader(again).to_json() == written);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ApiRequest req;
  req.method = "POST";
  req.path = "/";
  req.body = text;

  refused_or_read([&] { read_json_value(req); });
  refused_or_read([&] { read_new_tunnel(req); });
  refused_or_read([&] { read_new_domain(req); });
  refused_or_read([&] { read_new_persistent_url(req); });
  refused_or_read([&] { read_new_snapshot(req); });
  refused_or_read([&] { read_name_body(req); });
  round_trip<bc::TunnelConfig>(req, read_tunnel_config);
  round_trip<bc::DomainConfig>(req, read_domain_config);
  round_trip<bc::Settings>(req, read_settings);
  round_trip<bc::ProjectDefaults>(req, read_project_defaults);

  // A body the server could not read is refused whatever it holds.
  ApiRequest unread = req;
  unread.body_error = "too large";
  try {
    read_json_value(unread);
    check(false);
  } catch (const ApiError& e) {
    check(e.message == "body: too large");
  }

  // Path parameters, from the same bytes as a path.
  const auto segments = bc::service::split_segments(text);
  check(!segments.empty());
  for (const auto seg : segments) check(seg.find('/') == std::string_view::npos);
  refused_or_read([&] {
    const bc::Uuid id = parse_id(text);
    check(parse_id(id.str()) == id);
  });
  refused_or_read([&] {
    const uint64_t n = parse_request_id(text);
    check(parse_request_id(std::to_string(n)) == n);
  });
  // A text percent-encoded as a segment comes back exactly; any segment
  // decodes to something.
  check(bc::percent::decode_segment(bc::percent::encode_segment(text)) == text);
  bc::percent::decode_segment(text);
  return 0;
}
