// Replay of a captured exchange, in the order the checks and steps must
// happen: everything that can refuse the replay runs before a new record is
// opened; from then on a failure is written into that record instead.
#include "bramblecot/proxy/replay.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <algorithm>
#include <chrono>
#include <optional>

#include "bramblecot/inspector/inspector.hpp"
#include "bramblecot/proxy/forwarding.hpp"
#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/utf8.hpp"
#include "message.hpp"
#include "state.hpp"
#include "wire.hpp"

namespace bc::proxy {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using detail::UpstreamConn;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodyChunk = 65536;

uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// What the checks derive from the record before anything is recorded.
struct Plan {
  CapturedRequest old;
  std::string target;  // "{host}:{port}", the host bracketed for IPv6
};

// Steps 1 to 5: the record exists, its body is whole, it was not an
// upgrade, its URL parses and its method is a token.
Plan check_replayable(const inspector::Inspector& inspector, uint64_t id) {
  auto found = inspector.get(id);
  if (!found) throw Error(fmt::format("request {} not found", id));
  if (found->request_body_truncated) {
    throw Error(
        fmt::format("request body was larger than {} bytes and was not fully captured", inspector::kBodyLimit));
  }
  if (found->upgraded) throw Error("WebSocket upgrades cannot be replayed");

  Plan plan{std::move(*found), {}};
  const CapturedRequest& r = plan.old;
  plan.target = fmt::format("{}:{}", host_for_url(r.target_host), r.target_port);
  if (auto bad = target_url_error(plan.target)) throw Error(*bad);
  const std::string url = fmt::format("{}://{}{}", r.target_tls ? "https" : "http", plan.target, r.path);
  if (auto parsed = urls::parse_absolute_uri(url); !parsed) throw Error(parsed.error().message());
  // The request line carries the path as it stands, so it must be an
  // origin-form target: a stored path such as "@other.host/" would turn
  // the URL above into one for another host, and a line break in it would
  // end the request line early.
  if (auto origin = urls::parse_origin_form(r.path); !origin) throw Error(origin.error().message());
  if (!is_valid_header_name(r.method)) throw Error("invalid HTTP method");
  return plan;
}

// Step 6: the new record, described like the old one but coming from
// "replay" and linked to it.
inspector::NewCapture new_capture_of(const CapturedRequest& old) {
  inspector::NewCapture c;
  c.scheme = old.scheme;
  c.host = old.host;
  c.method = old.method;
  c.path = old.path;
  c.target_host = old.target_host;
  c.target_port = old.target_port;
  c.target_tls = old.target_tls;
  c.forwarded_host = old.forwarded_host;
  c.client_ip = "replay";
  c.country = std::nullopt;
  c.request_headers = PackedHeaders::of(old.request_headers);
  c.replayed_from = old.id;
  c.endpoint = old.endpoint;
  c.public_ = old.public_;
  c.project = old.project;
  return c;
}

void set_if_valid(detail::HeaderFields& fields, std::string_view name, std::string_view value) {
  if (is_valid_header_value(value)) fields.set(name, value);
}

// Steps 8 and 9: the outgoing request's fields.
void build_request(const CapturedRequest& old, detail::HeaderFields& fields) {
  bool had_framing = false;
  for (const auto& [name, value] : old.request_headers) {
    if (ascii::iequals(name, "content-length") || ascii::iequals(name, "transfer-encoding")) had_framing = true;
    // Hop-by-hop fields and the length are this request's own; the host
    // is set below.
    const auto kind = connection_header(name);
    if ((kind && kind != ConnectionHeader::Switching) || ascii::iequals(name, "host")) continue;
    if (!is_valid_header_name(name) || !is_valid_header_value(value)) continue;
    fields.add(name, value);
  }
  set_if_valid(fields, "host", old.forwarded_host);
  set_if_valid(fields, "x-forwarded-host", old.host);
  set_if_valid(fields, "x-forwarded-proto", old.scheme);
  fields.set(kReplayHeader, std::to_string(old.id));

  // The length always follows from the body actually sent; a bodiless
  // request keeps a zero length only when the original had framing.
  const std::string& body = old.request_body_bytes;
  if (!body.empty() || had_framing) fields.set(http::field::content_length, "Content-Length", std::to_string(body.size()));
}

// Steps 10 to 13 on a new connection; the new record gets every outcome.
boost::asio::awaitable<void> exchange(ProxyState::Impl& state, inspector::Inspector& inspector, uint64_t new_id,
                                      const Plan& plan) {
  const CapturedRequest& old = plan.old;
  detail::HeaderFields fields;
  build_request(old, fields);
  std::string head;
  detail::write_request_head(head, old.method, old.path, fields);
  const bool head_request = old.method == "HEAD";

  const auto start = Clock::now();
  std::unique_ptr<UpstreamConn> up;
  try {
    up = co_await state.client.connect(old.target_host, old.target_port, old.target_tls);
  } catch (const Error& e) {
    inspector.record_error(new_id, e.full(), std::nullopt);
    co_return;
  }

  // A connection of our own: replays are rare, and a pooled connection is
  // bound to the proxy's executor rather than the caller's. It ends cleanly
  // once the answer was read whole, broken off otherwise.
  struct Closer {
    UpstreamConn& c;
    detail::TargetEnd end = detail::TargetEnd::broken;
    ~Closer() { detail::close_target(c, end); }
  } closer{*up};

  auto forward_failure = [&](const beast::error_code& ec) {
    const std::string text = detail::is_refusal(ec) ? "invalid response: " + detail::refusal_text(ec) : ec.message();
    inspector.record_error(new_id, Error(text).context("cannot forward the request to " + plan.target).full(),
                           std::nullopt);
  };

  detail::WriteBuffers request;
  request.items[request.count++] = boost::asio::buffer(head);
  if (!old.request_body_bytes.empty()) request.items[request.count++] = boost::asio::buffer(old.request_body_bytes);
  if (auto ec = co_await detail::write_all(up->stream, request)) {
    forward_failure(ec);
    co_return;
  }

  // The response head; interim answers other than 101 are passed over.
  detail::ResponseHead response;
  std::optional<detail::MessageParser<false>> parser;
  if (auto ec = co_await detail::read_response_head(up->stream, up->buffer, parser, response, head_request)) {
    forward_failure(ec);
    co_return;
  }
  inspector.record_response(new_id, detail::collect_header_pairs(response.fields),
                            static_cast<uint16_t>(response.status), elapsed_ms(start));

  // The body: every byte counted, the first kBodyLimit kept.
  std::string kept;
  uint64_t total = 0;
  std::vector<char> chunk(kBodyChunk);
  bool grew = false;
  while (!parser->is_done()) {
    auto [ec, got] =
        co_await detail::read_body_some(up->stream, up->buffer, *parser, chunk.data(), chunk.size(), grew);
    if (ec) {
      inspector.record_error(new_id, "body: " + (detail::is_refusal(ec) ? detail::refusal_text(ec) : ec.message()),
                             std::nullopt);
      co_return;
    }
    total += got;
    if (kept.size() < inspector::kBodyLimit) {
      kept.append(chunk.data(), std::min(got, inspector::kBodyLimit - kept.size()));
    }
  }
  closer.end = detail::TargetEnd::clean;
  inspector.finish_response_body(new_id, std::move(kept), total > inspector::kBodyLimit, total);
}

}  // namespace

boost::asio::awaitable<uint64_t> replay_request(std::shared_ptr<ProxyState> state,
                                                std::shared_ptr<inspector::Inspector> inspector, uint64_t id) {
  const Plan plan = check_replayable(*inspector, id);

  const uint64_t new_id = inspector->record(new_capture_of(plan.old));
  const auto& body = plan.old.request_body_bytes;
  inspector->finish_request_body(new_id, body, false, body.size());

  co_await exchange(state->impl(), *inspector, new_id, plan);
  co_return new_id;
}

}  // namespace bc::proxy
