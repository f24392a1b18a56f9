#pragma once
// The local API's inside without the HTTP server: what a request is once
// its head has been read and its token checked, the answers a route gives,
// the body readers and the router. Kept free of Beast so that only the
// server's translation unit compiles it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/core/core.hpp"
#include "bramblecot/util/json.hpp"

namespace bc::api::detail {

// A route's refusal: written to the wire as {"error": message} with the
// status (400 or 404) by the request entry.
struct ApiError {
  std::string message;
  uint16_t status = 400;
};

// One answer. With `events` set, the body is the event stream of that
// subscription instead of `body`.
struct Answer {
  uint16_t status = 200;
  std::string content_type;
  std::string body;
  std::optional<EventChannel::Receiver> events;
  // The core is asked to shut down once this answer has been written: the
  // program may exit at once then, and the answer must not go with it.
  bool then_shut_down = false;
};

// An authenticated request: the method as sent, the path without the
// query, and the whole body or the server's reason why it could not be read.
struct ApiRequest {
  std::string_view method;
  std::string_view path;
  std::string_view body;
  std::optional<std::string> body_error;
};

// ---- Answer builders -------------------------------------------------------
Answer json_response(uint16_t status, std::string json);
Answer ok_response();
Answer text_response(std::string text);
Answer error_response(uint16_t status, std::string_view message);
ApiError not_found_response();
ApiError bad_request(std::string message);
// 400 with the failure's whole chain.
ApiError bad_request_response(const std::exception& e);
// {"ok":true,"pid":P,"version":"0.1.1"}
std::string ping_json();

// ---- Bodies ----------------------------------------------------------------
// Each reader takes the request's body (failing with "body: {reason}" when
// it could not be read) and decodes it ("invalid JSON: {reader message at
// line L column C}").
json::Value read_json_value(const ApiRequest& req);
NewTunnel read_new_tunnel(const ApiRequest& req);
NewDomain read_new_domain(const ApiRequest& req);
NewPersistentUrl read_new_persistent_url(const ApiRequest& req);
NewSnapshot read_new_snapshot(const ApiRequest& req);
std::string read_name_body(const ApiRequest& req);
TunnelConfig read_tunnel_config(const ApiRequest& req);
DomainConfig read_domain_config(const ApiRequest& req);
Settings read_settings(const ApiRequest& req);
ProjectDefaults read_project_defaults(const ApiRequest& req);

// ---- Path parameters -------------------------------------------------------
// {id}: the four UUID text forms; else "invalid id".
Uuid parse_id(std::string_view segment);
// {n}: "+"? digits, at most 2^64-1; else "invalid request id".
uint64_t parse_request_id(std::string_view segment);
// {name} and {snapshot}: the daemon client percent-encodes the text as one
// segment; the router decodes each exactly once (percent::decode_segment),
// so any text travels unchanged and a segment typed by hand that is not
// valid percent-encoding is the text as it stands.

// ---- Router ----------------------------------------------------------------
// The routes are the rows of the service's operation table
// (bramblecot/service/operations.hpp). What the head alone tells of a
// request: the route its method and path select. Chosen before anything past the head is read, so a request that
// reaches no route, or a route that takes no body, never has its body read.
struct RouteHead {
  bool takes_body = false;
};
// None when no route matches (the 404 "not found" answer).
std::optional<RouteHead> match_route(std::string_view method, std::string_view path);

// Runs the request's operation on the core. Throws ApiError for every
// refusal and failure.
Task<Answer> route_api_request(const ApiRequest& req, Core& core);

}  // namespace bc::api::detail
