/*
 * Talks to the account backend and prepares what is sent to it. `backend_request` carries one call
 * from request to parsed `Answer`, turning transport failures, statuses outside 200 to 299 and
 * unreadable bodies into thrown errors; the other functions check base addresses, build record
 * paths and read account data. For a shared snapshot, `choose_exchanges` picks and orders the
 * captured requests, then `snapshot_document` turns them into JSON. The functions keep no state
 * between calls.
 */
#include "bramblecot/account/service.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "bramblecot/net/https_client.hpp"
#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/percent.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc::account {

namespace {

// The service answers small JSON documents; a snapshot list is the largest.
constexpr size_t kMaxAnswer = 16 * 1024 * 1024;

// Recurses through arrays and objects so that nested members are ordered too; array items keep
// their places. The stable sort leaves members with equal names in their original order.
void sort_members(json::Value& v) {
  if (v.is_array()) {
    for (auto& item : v.items()) sort_members(item);
  } else if (v.is_object()) {
    auto& members = v.members();
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.first < b.first; });
    for (auto& m : members) sort_members(m.second);
  }
}

// The message of a failure answer: the `error` text of a JSON object, else
// the status with its reason phrase.
std::string failure_message(const net::HttpResponse& response) {
  try {
    const json::Value v = json::parse(response.body);
    if (v.is_object()) {
      if (const json::Value* error = v.find("error"); error && error->is_string()) return error->as_string();
    }
  } catch (const Error&) {
  }
  // Reached when the body is not JSON, is not an object, or has no `error` string, so a plain HTML
  // error page still gives a usable message.
  return "HTTP " + net::status_text(response.status);
}

}  // namespace

// The strings and the body are taken by value so the coroutine frame owns them across the
// suspension; `client` is a reference and must outlive the call.
boost::asio::awaitable<Answer> backend_request(net::HttpsClient& client, std::string base, std::string method,
                                               std::string path, std::optional<std::string> key,
                                               std::optional<json::Value> body) {
  net::HttpRequest request;
  request.method = std::move(method);
  // Joined without a separator, so the slash between the two must come from `base` or `path`.
  request.url = base + path;
  request.headers.emplace_back("accept", "application/json");
  if (key) request.headers.emplace_back("authorization", "Bearer " + *key);
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = sorted_compact(std::move(*body));
  }
  // The bearer key may travel in these headers, so unencrypted HTTP is accepted for loopback hosts
  // only.
  const net::RequestLimits limits{.plain_http = net::PlainHttp::LoopbackOnly,
                                  .timeout = net::kServiceTimeout,
                                  .max_body = kMaxAnswer};
  net::HttpResponse response;
  try {
    response = co_await client.send(std::move(request), limits);
  } catch (const net::HttpError& e) {
    // Only a failure in the send stage is described as an unreachable backend; one from another
    // stage keeps its own message. Both leave as `Error`, so callers need not know `HttpError`.
    if (e.stage() == net::HttpError::Stage::Send) {
      throw static_cast<const Error&>(e).context("cannot reach the Bramblecot backend at " + code_span(base));
    }
    throw static_cast<const Error&>(e);
  }
  if (response.status < 200 || response.status > 299) throw ServiceError(response.status, failure_message(response));

  Answer answer;
  answer.path = std::move(path);
  // An empty body is a success without a value; parsing it would fail, so `empty` is cleared only
  // past this point.
  if (response.body.empty()) co_return answer;
  answer.empty = false;
  try {
    answer.value = json::parse(response.body);
  } catch (const Error& e) {
    throw e.context("unexpected response from " + answer.path);
  }
  co_return answer;
}

// Checks twice to tell two failures apart: an address that fails even with plain HTTP allowed is
// let through, while one that fails only the loopback rule throws.
void check_base_address(std::string_view base) {
  try {
    net::check_url(base, net::PlainHttp::Allowed);
  } catch (const net::HttpError&) {
    return;  // not an address: its request fails with the address's own error
  }
  net::check_url(base, net::PlainHttp::LoopbackOnly);
}

std::string sorted_compact(json::Value value) {
  sort_members(value);
  return json::write_compact(value);
}

std::string record_path(std::string_view prefix, std::string_view id) {
  // Percent-encoding leaves dots as they are, so "." and ".." would act as path steps and reach
  // another resource; an empty id would address the bare prefix.
  if (id.empty() || id == "." || id == "..") throw Error(fmt::format("invalid id {}", code_span(id)));
  return std::string(prefix) + percent::encode_segment(id);
}

AccountState account_view(const json::Value& me, std::string api_base) {
  AccountState view;
  view.api_base = std::move(api_base);
  view.signed_in = true;
  const auto text = [&](std::string_view name) -> std::optional<std::string> {
    const json::Value* v = me.is_object() ? me.find(name) : nullptr;
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
  };
  view.email = text("email");
  view.base_domain = text("base_domain");
  // A count that is negative, fractional or above 4294967295 leaves `urls` as it was, rather than
  // being truncated by the cast.
  if (const json::Value* urls = me.is_object() ? me.find("urls") : nullptr;
      urls && urls->is_number() && urls->number().kind == json::Number::U64 && urls->number().u <= UINT32_MAX) {
    view.urls = static_cast<uint32_t>(urls->number().u);
  }
  return view;
}

std::optional<std::string> base_domain_of(std::string_view hostname) {
  // Cuts at the first dot: "app.dev.example" gives "dev.example", and a name without a dot gives
  // nothing.
  const auto dot = hostname.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(hostname.substr(dot + 1));
}

// ---- Shared snapshots -----------------------------------------------------

std::vector<CapturedRequest> choose_exchanges(std::vector<CapturedRequest> held, const NewSnapshot& request) {
  std::vector<CapturedRequest> chosen;
  if (!request.ids.empty()) {
    for (const uint64_t id : request.ids) {
      // The cap counts requests found, so unknown ids are skipped without using up a place.
      if (chosen.size() >= kMaxSharedRequests) break;
      const auto it = std::find_if(held.begin(), held.end(), [&](const CapturedRequest& r) { return r.id == id; });
      if (it != held.end()) chosen.push_back(*it);
    }
  } else {
    // A limit of 0 becomes 1, and a missing one becomes the maximum. The cut keeps the front of
    // `held`, so the caller's order decides which requests stay.
    const uint64_t n = std::clamp<uint64_t>(request.limit.value_or(kMaxSharedRequests), 1, kMaxSharedRequests);
    if (held.size() > n) held.resize(n);
    chosen = std::move(held);
  }
  if (chosen.empty()) throw Error(kNothingToShare);
  // Runs after the selection, so it changes the order of the chosen requests but not which ones
  // they are.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const CapturedRequest& a, const CapturedRequest& b) { return a.started_at < b.started_at; });
  return chosen;
}

json::Value snapshot_document(const std::vector<CapturedRequest>& chosen, const NewSnapshot& request,
                              std::string_view app_version, SystemTime created_at) {
  const auto cut = [](std::optional<std::string>& body) {
    if (body && body->size() > kMaxSharedBody) body = fmt::format("<{} bytes, too large to share>", body->size());
  };
  json::Value requests = json::Value::array();
  for (const auto& original : chosen) {
    // Works on a copy, so redaction and cutting leave the caller's records intact.
    CapturedRequest r = original;
    r.response_body_base64.reset();
    if (request.redact) {
      r.request_headers = redact_headers(r.request_headers);
      r.response_headers = redact_headers(r.response_headers);
    }
    cut(r.request_body);
    cut(r.response_body);
    requests.push(r.shared_form());
  }
  json::Value doc = json::Value::object();
  doc.add("app_version", json::Value::string(std::string(app_version)));
  doc.add("created_at", json::Value::string(format_rfc3339(created_at)));
  doc.add("requests", std::move(requests));
  if (request.title) {
    const std::string_view title = utf8::trim(*request.title);
    // A title of white space alone is left out, like a missing one.
    if (!title.empty()) doc.add("title", json::Value::string(std::string(title)));
  }
  return doc;
}

}  // namespace bc::account
