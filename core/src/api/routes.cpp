// The router: one authenticated request becomes one operation of the core,
// and the operation's result becomes the answer. Per route the checks run
// in a fixed order: path parameters, the body, the members the route
// requires, then the operation; the first failure is the answer.
#include "bramblecot/records/json_io.hpp"
#include "bramblecot/util/percent.hpp"
#include "routes.hpp"

namespace bc::api::detail {

namespace {

template <class R>
Answer typed(const R& record, uint16_t status = 200) {
  return json_response(status, records::to_compact(record));
}

template <class R>
Answer typed_list(const std::vector<R>& list) {
  return json_response(200, records::list_to_compact(list));
}

Answer text_list(const std::vector<std::string>& list) {
  json::Writer w;
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
  return json_response(200, w.take());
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

std::string required_member(const json::Value& body, std::string_view name) {
  if (auto s = string_member(body, name)) return std::move(*s);
  throw bad_request(std::string(name) + " is required");
}

// The state answer: the snapshot's members in their fixed order.
Answer state_response(const StateSnapshot& s) { return typed(s); }

Task<Answer> two_segments(const ApiRequest& req, Core& core, std::string_view m, std::string_view r) {
  if (m == "GET") {
    if (r == "ping") co_return json_response(200, ping_json());
    if (r == "state") co_return state_response(co_await core.state());
    if (r == "tunnels") co_return typed_list(co_await core.list_tunnels());
    if (r == "projects") co_return json_response(200, project_views_to_json(co_await core.list_projects()));
    if (r == "domains") co_return typed_list(co_await core.list_domains());
    if (r == "proxy") co_return typed(co_await core.proxy_status());
    if (r == "ca") co_return typed(co_await core.ca_info());
    if (r == "hosts") co_return bool_member("in_sync", co_await core.hosts_in_sync());
    if (r == "settings") co_return typed(co_await core.get_settings());
    if (r == "system") co_return typed(co_await core.system_info());
    if (r == "cloudflared") co_return typed(co_await core.cloudflared_info());
    if (r == "requests") co_return typed_list(co_await core.list_requests());
    if (r == "account") co_return typed(co_await core.account());
    if (r == "urls") co_return typed_list(co_await core.list_persistent_urls());
    if (r == "snapshots") co_return typed_list(co_await core.list_snapshots());
    if (r == "links") co_return text_list(co_await core.links());
    if (r == "ports") co_return typed(co_await core.ports_status());
    if (r == "events") {
      // Subscribed at once: the stream carries every event sent from now.
      Answer a;
      a.content_type = "text/event-stream";
      a.events.emplace(core.subscribe());
      co_return a;
    }
  } else if (m == "POST") {
    if (r == "tunnels") {
      NewTunnel body = read_new_tunnel(req);
      co_return typed(co_await core.add_tunnel(std::move(body)), 201);
    }
    if (r == "projects") {
      std::string name = read_name_body(req);
      co_await core.create_project(std::move(name));
      co_return ok_response();
    }
    if (r == "domains") {
      NewDomain body = read_new_domain(req);
      co_return typed(co_await core.add_domain(std::move(body)), 201);
    }
    if (r == "urls") {
      NewPersistentUrl body = read_new_persistent_url(req);
      co_return typed(co_await core.create_persistent_url(std::move(body)), 201);
    }
    if (r == "snapshots") {
      NewSnapshot body = read_new_snapshot(req);
      co_return typed(co_await core.create_snapshot(std::move(body)), 201);
    }
    if (r == "links") {
      std::string path = required_member(read_json_value(req), "path");
      co_return typed(co_await core.link_dir(std::move(path)));
    }
    if (r == "reload") co_return typed(co_await core.reload_projects());
    if (r == "shutdown") {
      Answer answer = ok_response();
      answer.then_shut_down = true;
      co_return answer;
    }
  } else if (m == "PUT") {
    if (r == "settings") {
      Settings body = read_settings(req);
      co_await core.update_settings(std::move(body));
      co_return ok_response();
    }
  } else if (m == "DELETE") {
    if (r == "requests") {
      co_await core.clear_requests();
      co_return ok_response();
    }
    if (r == "links") {
      std::string path = required_member(read_json_value(req), "path");
      co_return typed(co_await core.unlink_dir(std::move(path)));
    }
  }
  throw not_found_response();
}

Task<Answer> three_segments(const ApiRequest& req, Core& core, std::string_view m, std::string_view r,
                            std::string_view p) {
  if (r == "tunnels" && (m == "PUT" || m == "DELETE")) {
    const Uuid id = parse_id(p);
    if (m == "PUT") {
      TunnelConfig body = read_tunnel_config(req);
      if (body.id != id) throw bad_request("id mismatch");
      co_await core.update_tunnel(std::move(body));
    } else {
      co_await core.remove_tunnel(id);
    }
    co_return ok_response();
  }
  if (r == "domains" && (m == "PUT" || m == "DELETE")) {
    const Uuid id = parse_id(p);
    if (m == "PUT") {
      DomainConfig body = read_domain_config(req);
      if (body.id != id) throw bad_request("id mismatch");
      co_await core.update_domain(std::move(body));
    } else {
      co_await core.remove_domain(id);
    }
    co_return ok_response();
  }
  if (r == "projects" && (m == "PUT" || m == "DELETE")) {
    std::string name = percent::decode_segment(p);
    if (m == "PUT") {
      std::string new_name = read_name_body(req);
      co_await core.rename_project(std::move(name), std::move(new_name));
    } else {
      co_await core.delete_project(std::move(name));
    }
    co_return ok_response();
  }
  if (r == "requests" && m == "GET") {
    if (p == "summary") co_return typed_list(co_await core.list_request_summaries());
    const uint64_t n = parse_request_id(p);
    auto found = co_await core.get_request(n);
    if (!found) throw not_found_response();
    co_return typed(*found);
  }
  if (r == "urls") {
    if (m == "POST" && p == "sync") co_return u64_member("changed", co_await core.sync_persistent_urls());
    if (m == "DELETE") {
      const Uuid id = parse_id(p);
      co_await core.release_persistent_url(id);
      co_return ok_response();
    }
  }
  if (r == "snapshots" && m == "DELETE") {
    co_await core.delete_snapshot(percent::decode_segment(p));
    co_return ok_response();
  }
  if (r == "account") {
    if (m == "POST" && p == "signup") {
      std::string email = required_member(read_json_value(req), "email");
      co_return typed(co_await core.account_signup(std::move(email)));
    }
    if (m == "POST" && p == "login") {
      std::string key = required_member(read_json_value(req), "account_key");
      co_return typed(co_await core.account_login(std::move(key)));
    }
    if (m == "POST" && p == "logout") {
      co_await core.account_logout();
      co_return ok_response();
    }
    if (m == "PUT" && p == "api-base") {
      // Anything but a string (absent, null, a number, a body that is not
      // an object) clears the stored base.
      std::optional<std::string> base = string_member(read_json_value(req), "base");
      co_await core.account_set_api_base(std::move(base));
      co_return ok_response();
    }
  }
  if (m == "POST") {
    if (r == "proxy" && p == "restart") co_return typed(co_await core.restart_proxy());
    if (r == "ca" && p == "install") co_return text_response(co_await core.install_ca());
    if (r == "hosts" && p == "sync") co_return text_response(co_await core.sync_hosts());
    if (r == "ports" && p == "enable") co_return text_response(co_await core.enable_ports());
  }
  throw not_found_response();
}

Task<Answer> four_segments(const ApiRequest& req, Core& core, std::string_view m, std::string_view r,
                           std::string_view p, std::string_view a) {
  if (m == "POST" && r == "tunnels" && (a == "start" || a == "stop")) {
    const Uuid id = parse_id(p);
    if (a == "start") {
      co_await core.start_tunnel(id);
    } else {
      co_await core.stop_tunnel(id);
    }
    co_return ok_response();
  }
  if (m == "PUT" && r == "projects" && a == "defaults") {
    // The body first, then the name.
    ProjectDefaults defaults = read_project_defaults(req);
    co_await core.set_project_defaults(percent::decode_segment(p), std::move(defaults));
    co_return ok_response();
  }
  if (m == "POST" && r == "requests" && a == "replay") {
    const uint64_t n = parse_request_id(p);
    co_return u64_member("id", co_await core.replay_request(n));
  }
  throw not_found_response();
}

// The routes by method and path; "{...}" stands for one segment of any
// text (its parameter is read by the route). The first row that matches
// is the route, so the fixed "summary" comes before "{n}".
struct RoutePattern {
  std::string_view method;
  std::string_view path;
  bool takes_body = false;
};

constexpr RoutePattern kRoutes[] = {
    {"GET", "/v1/ping"},
    {"GET", "/v1/state"},
    {"GET", "/v1/tunnels"},
    {"POST", "/v1/tunnels", true},
    {"PUT", "/v1/tunnels/{id}", true},
    {"DELETE", "/v1/tunnels/{id}"},
    {"POST", "/v1/tunnels/{id}/start"},
    {"POST", "/v1/tunnels/{id}/stop"},
    {"GET", "/v1/projects"},
    {"POST", "/v1/projects", true},
    {"PUT", "/v1/projects/{name}", true},
    {"DELETE", "/v1/projects/{name}"},
    {"PUT", "/v1/projects/{name}/defaults", true},
    {"GET", "/v1/domains"},
    {"POST", "/v1/domains", true},
    {"PUT", "/v1/domains/{id}", true},
    {"DELETE", "/v1/domains/{id}"},
    {"GET", "/v1/proxy"},
    {"POST", "/v1/proxy/restart"},
    {"GET", "/v1/ca"},
    {"POST", "/v1/ca/install"},
    {"POST", "/v1/hosts/sync"},
    {"GET", "/v1/hosts"},
    {"GET", "/v1/settings"},
    {"PUT", "/v1/settings", true},
    {"GET", "/v1/system"},
    {"GET", "/v1/cloudflared"},
    {"GET", "/v1/requests"},
    {"GET", "/v1/requests/summary"},
    {"GET", "/v1/requests/{n}"},
    {"DELETE", "/v1/requests"},
    {"POST", "/v1/requests/{n}/replay"},
    {"GET", "/v1/account"},
    {"POST", "/v1/account/signup", true},
    {"POST", "/v1/account/login", true},
    {"POST", "/v1/account/logout"},
    {"PUT", "/v1/account/api-base", true},
    {"GET", "/v1/urls"},
    {"POST", "/v1/urls", true},
    {"DELETE", "/v1/urls/{id}"},
    {"POST", "/v1/urls/sync"},
    {"POST", "/v1/snapshots", true},
    {"GET", "/v1/snapshots"},
    {"DELETE", "/v1/snapshots/{snapshot}"},
    {"GET", "/v1/links"},
    {"POST", "/v1/links", true},
    {"DELETE", "/v1/links", true},
    {"POST", "/v1/reload"},
    {"GET", "/v1/ports"},
    {"POST", "/v1/ports/enable"},
    {"GET", "/v1/events"},
    {"POST", "/v1/shutdown"},
};

bool segments_match(std::string_view pattern, const std::vector<std::string_view>& segments) {
  const auto want = split_segments(pattern);
  if (want.size() != segments.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!want[i].starts_with('{') && want[i] != segments[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<RouteHead> match_route(std::string_view method, std::string_view path) {
  const auto segments = split_segments(path);
  for (const auto& route : kRoutes) {
    if (route.method == method && segments_match(route.path, segments)) return RouteHead{route.takes_body};
  }
  return std::nullopt;
}

Task<Answer> route_api_request(const ApiRequest& req, Core& core) {
  const std::string_view m = req.method;
  if (m != "GET" && m != "POST" && m != "PUT" && m != "DELETE") throw not_found_response();
  const auto seg = split_segments(req.path);
  if (seg.size() < 2 || seg.size() > 4 || seg[0] != "v1") throw not_found_response();
  try {
    switch (seg.size()) {
      case 2: co_return co_await two_segments(req, core, m, seg[1]);
      case 3: co_return co_await three_segments(req, core, m, seg[1], seg[2]);
      default: co_return co_await four_segments(req, core, m, seg[1], seg[2], seg[3]);
    }
  } catch (const std::exception& e) {
    // An operation failed (refusals are ApiError and pass through).
    throw bad_request_response(e);
  }
}

}  // namespace bc::api::detail
