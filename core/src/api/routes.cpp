// The router: one authenticated request becomes one operation of the core,
// and the operation's result becomes the answer. The route is the row of
// the service's operation table that the method and path match; per route
// the checks run in a fixed order: path parameters, the body, the members
// the route requires, then the operation; the first failure is the answer.
#include "bramblecot/service/answers.hpp"
#include "bramblecot/service/operations.hpp"
#include "bramblecot/util/percent.hpp"
#include "routes.hpp"

// Every operation needs its case below: a row without one must not build.
#pragma GCC diagnostic error "-Wswitch"

namespace bc::api::detail {

namespace {

using service::json_of;
using service::Op;

template <class R>
Answer typed(const R& result, uint16_t status = 200) {
  return json_response(status, json_of(result));
}

Answer bool_member(std::string_view name, bool value) {
  json::Writer w;
  w.begin_object().key(name).boolean(value).end_object();
  return json_response(200, w.take());
}

Answer u64_member(std::string_view name, uint64_t value) {
  json::Writer w;
  w.begin_object().key(name).u64(value).end_object();
  return json_response(200, w.take());
}

// The member `name` of an object body when it is a JSON string.
std::optional<std::string> string_member(const json::Value& body, std::string_view name) {
  if (!body.is_object()) return std::nullopt;
  const json::Value* v = body.find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The body's member `name`, which must be a JSON string.
std::string required_member(const ApiRequest& req, std::string_view name) {
  if (auto s = string_member(read_json_value(req), name)) return std::move(*s);
  throw bad_request(std::string(name) + " is required");
}

// The whole record a PUT on {id} sends: the id is parsed first, then the
// body read, and the body's own id must be the same UUID.
template <class R>
R record_for_id(std::string_view segment, const ApiRequest& req, R (*read)(const ApiRequest&)) {
  const Uuid id = parse_id(segment);
  R body = read(req);
  if (body.id != id) throw bad_request("id mismatch");
  return body;
}

// {name} and {snapshot}: the one place a text parameter is decoded.
std::string text_param(std::string_view segment) { return percent::decode_segment(segment); }

Task<Answer> ok_after(Task<void> operation) {
  co_await std::move(operation);
  co_return ok_response();
}

// One route. `p` holds the path parameters in path order, as they arrived.
Task<Answer> run(Op op, const std::vector<std::string_view>& p, const ApiRequest& req, Core& core) {
  switch (op) {
    case Op::ping: co_return json_response(200, ping_json());
    case Op::state: co_return typed(co_await core.state());
    case Op::list_tunnels: co_return typed(co_await core.list_tunnels());
    case Op::add_tunnel: {
      NewTunnel body = read_new_tunnel(req);
      co_return typed(co_await core.add_tunnel(std::move(body)), 201);
    }
    case Op::update_tunnel:
      co_return co_await ok_after(core.update_tunnel(record_for_id(p[0], req, read_tunnel_config)));
    case Op::remove_tunnel: co_return co_await ok_after(core.remove_tunnel(parse_id(p[0])));
    case Op::start_tunnel: co_return co_await ok_after(core.start_tunnel(parse_id(p[0])));
    case Op::stop_tunnel: co_return co_await ok_after(core.stop_tunnel(parse_id(p[0])));
    case Op::list_projects: co_return typed(co_await core.list_projects());
    case Op::create_project: co_return co_await ok_after(core.create_project(read_name_body(req)));
    case Op::rename_project: {
      // The name first, then the body.
      std::string name = text_param(p[0]);
      std::string new_name = read_name_body(req);
      co_return co_await ok_after(core.rename_project(std::move(name), std::move(new_name)));
    }
    case Op::delete_project: co_return co_await ok_after(core.delete_project(text_param(p[0])));
    case Op::set_project_defaults: {
      // The body first, then the name.
      ProjectDefaults defaults = read_project_defaults(req);
      co_return co_await ok_after(core.set_project_defaults(text_param(p[0]), std::move(defaults)));
    }
    case Op::list_domains: co_return typed(co_await core.list_domains());
    case Op::add_domain: {
      NewDomain body = read_new_domain(req);
      co_return typed(co_await core.add_domain(std::move(body)), 201);
    }
    case Op::update_domain:
      co_return co_await ok_after(core.update_domain(record_for_id(p[0], req, read_domain_config)));
    case Op::remove_domain: co_return co_await ok_after(core.remove_domain(parse_id(p[0])));
    case Op::proxy_status: co_return typed(co_await core.proxy_status());
    case Op::restart_proxy: co_return typed(co_await core.restart_proxy());
    case Op::ca_info: co_return typed(co_await core.ca_info());
    case Op::install_ca: co_return text_response(co_await core.install_ca());
    case Op::sync_hosts: co_return text_response(co_await core.sync_hosts());
    case Op::hosts_in_sync: co_return bool_member("in_sync", co_await core.hosts_in_sync());
    case Op::get_settings: co_return typed(co_await core.get_settings());
    case Op::update_settings: co_return co_await ok_after(core.update_settings(read_settings(req)));
    case Op::system_info: co_return typed(co_await core.system_info());
    case Op::cloudflared_info: co_return typed(co_await core.cloudflared_info());
    case Op::list_requests: co_return typed(co_await core.list_requests());
    case Op::list_request_summaries: co_return typed(co_await core.list_request_summaries());
    case Op::get_request: {
      auto found = co_await core.get_request(parse_request_id(p[0]));
      if (!found) throw not_found_response();
      co_return typed(*found);
    }
    case Op::clear_requests: co_return co_await ok_after(core.clear_requests());
    case Op::replay_request: {
      const uint64_t n = parse_request_id(p[0]);
      co_return u64_member("id", co_await core.replay_request(n));
    }
    case Op::account: co_return typed(co_await core.account());
    case Op::account_signup: co_return typed(co_await core.account_signup(required_member(req, "email")));
    case Op::account_login: co_return typed(co_await core.account_login(required_member(req, "account_key")));
    case Op::account_logout: co_return co_await ok_after(core.account_logout());
    case Op::account_set_api_base:
      // Anything but a string (absent, null, a number, a body that is not
      // an object) clears the stored base.
      co_return co_await ok_after(core.account_set_api_base(string_member(read_json_value(req), "base")));
    case Op::list_persistent_urls: co_return typed(co_await core.list_persistent_urls());
    case Op::create_persistent_url: {
      NewPersistentUrl body = read_new_persistent_url(req);
      co_return typed(co_await core.create_persistent_url(std::move(body)), 201);
    }
    case Op::release_persistent_url: co_return co_await ok_after(core.release_persistent_url(parse_id(p[0])));
    case Op::sync_persistent_urls: co_return u64_member("changed", co_await core.sync_persistent_urls());
    case Op::create_snapshot: {
      NewSnapshot body = read_new_snapshot(req);
      co_return typed(co_await core.create_snapshot(std::move(body)), 201);
    }
    case Op::list_snapshots: co_return typed(co_await core.list_snapshots());
    case Op::delete_snapshot: co_return co_await ok_after(core.delete_snapshot(text_param(p[0])));
    case Op::links: co_return typed(co_await core.links());
    case Op::link_dir: co_return typed(co_await core.link_dir(required_member(req, "path")));
    case Op::unlink_dir: co_return typed(co_await core.unlink_dir(required_member(req, "path")));
    case Op::reload_projects: co_return typed(co_await core.reload_projects());
    case Op::ports_status: co_return typed(co_await core.ports_status());
    case Op::enable_ports: co_return text_response(co_await core.enable_ports());
    case Op::events: {
      // Subscribed at once: the stream carries every event sent from now.
      Answer a;
      a.content_type = "text/event-stream";
      a.events.emplace(core.subscribe());
      co_return a;
    }
    case Op::shutdown: {
      // The core is asked once the answer has gone out.
      Answer answer = ok_response();
      answer.then_shut_down = true;
      co_return answer;
    }
  }
  throw not_found_response();
}

}  // namespace

std::optional<RouteHead> match_route(std::string_view method, std::string_view path) {
  const auto m = service::match_operation(method, path);
  if (!m) return std::nullopt;
  return RouteHead{m->row->takes_body};
}

Task<Answer> route_api_request(const ApiRequest& req, Core& core) {
  const auto m = service::match_operation(req.method, req.path);
  if (!m) throw not_found_response();
  try {
    co_return co_await run(m->row->op, m->params, req, core);
  } catch (const std::exception& e) {
    // An operation failed (refusals are ApiError and pass through).
    throw bad_request_response(e);
  }
}

}  // namespace bc::api::detail
