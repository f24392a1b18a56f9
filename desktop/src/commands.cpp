/*
 * Runs the commands the page calls by name. dispatch_command looks the name up in one table,
 * merges repeated keys in the arguments and spawns run_command on the runtime; that decodes the
 * arguments through Args, awaits the body and hands JSON text or an error text to the done
 * callback. Most bodies only pass decoded values to the backend in env.state, while a few use the
 * shell or the app state directly. The CommandEnv is held by reference across suspensions, so it
 * must outlive the commands started with it.
 */
#include "bramblecot/desktop/commands.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>

#include "args.hpp"
#include "bramblecot/service/answers.hpp"

namespace bc::desktop {

namespace {

// A body's answer: the JSON text, or none for the one command that never
// answers (restart_app).
using Answer = std::optional<std::string>;
using Body = Task<Answer> (*)(CommandEnv&, const Args&);

// ---- Answers ------------------------------------------------------------------

// The result in the JSON form the local API gives it too.
template <class T>
Answer answer(const T& result) {
  return service::json_of(result);
}

// The text "null" is a real answer and completes the page's call, unlike an empty Answer, for
// which done is not called.
Answer null_answer() { return std::string("null"); }

// The backend pointer is read afresh at each use and must be set before a command that needs it is
// dispatched.
CoreApi& api(CommandEnv& env) { return *env.state.backend; }

// ---- Tunnels, public URLs, account ------------------------------------------------

Task<Answer> list_tunnels(CommandEnv& env, const Args&) { co_return answer(co_await api(env).list_tunnels()); }

// The four arguments are decoded in this order and the first bad one ends the command, so a call
// lacking both name and port reports only name. The backend is called once all four have decoded.
Task<Answer> add_tunnel(CommandEnv& env, const Args& a) {
  NewTunnel t;
  t.name = a.required("name", text_arg);
  t.port = a.required("port", port_arg);
  t.kind = a.required("kind", record_arg<TunnelKind>);
  t.autostart = a.required("autostart", flag_arg);
  co_return answer(co_await api(env).add_tunnel(std::move(t)));
}

// The record is the only argument: there is no separate id beside it, so whatever tells the
// backend which tunnel to change has to be inside config.
Task<Answer> update_tunnel(CommandEnv& env, const Args& a) {
  auto config = a.required("config", record_arg<TunnelConfig>);
  co_await api(env).update_tunnel(std::move(config));
  co_return null_answer();
}

Task<Answer> remove_tunnel(CommandEnv& env, const Args& a) {
  auto id = a.required("id", uuid_arg);
  co_await api(env).remove_tunnel(id);
  co_return null_answer();
}

// Null says only that the backend call returned without an error. The tunnel's state is not part
// of the answer, so a page that shows it has to ask again, for example with list_tunnels.
Task<Answer> start_tunnel(CommandEnv& env, const Args& a) {
  auto id = a.required("id", uuid_arg);
  co_await api(env).start_tunnel(id);
  co_return null_answer();
}

Task<Answer> stop_tunnel(CommandEnv& env, const Args& a) {
  auto id = a.required("id", uuid_arg);
  co_await api(env).stop_tunnel(id);
  co_return null_answer();
}

Task<Answer> cloudflared_info(CommandEnv& env, const Args&) { co_return answer(co_await api(env).cloudflared_info()); }

Task<Answer> list_persistent_urls(CommandEnv& env, const Args&) {
  co_return answer(co_await api(env).list_persistent_urls());
}

// The keys are matched as written, so the page must send "viaProxy" in this spelling; "via_proxy"
// would be reported as a missing required key.
Task<Answer> create_persistent_url(CommandEnv& env, const Args& a) {
  NewPersistentUrl u;
  u.name = a.required("name", text_arg);
  u.port = a.required("port", port_arg);
  u.via_proxy = a.required("viaProxy", flag_arg);
  u.autostart = a.required("autostart", flag_arg);
  co_return answer(co_await api(env).create_persistent_url(std::move(u)));
}

Task<Answer> release_persistent_url(CommandEnv& env, const Args& a) {
  auto id = a.required("id", uuid_arg);
  co_await api(env).release_persistent_url(id);
  co_return null_answer();
}

Task<Answer> account(CommandEnv& env, const Args&) { co_return answer(co_await api(env).account()); }

Task<Answer> account_signup(CommandEnv& env, const Args& a) {
  auto email = a.required("email", text_arg);
  co_return answer(co_await api(env).account_signup(std::move(email)));
}

// The argument's key is "accountKey", and an error text names that key and not the local variable.
Task<Answer> account_login(CommandEnv& env, const Args& a) {
  auto key = a.required("accountKey", text_arg);
  co_return answer(co_await api(env).account_login(std::move(key)));
}

Task<Answer> account_logout(CommandEnv& env, const Args&) {
  co_await api(env).account_logout();
  co_return null_answer();
}

// An absent or null base reaches the backend as none. An empty string is still a value and is
// passed on as one, and a value that does not decode as text fails the command.
Task<Answer> account_set_api_base(CommandEnv& env, const Args& a) {
  auto base = a.optional("base", text_arg);
  co_await api(env).account_set_api_base(std::move(base));
  co_return null_answer();
}

// ---- Projects, domains, links ---------------------------------------------------

Task<Answer> list_projects(CommandEnv& env, const Args&) { co_return answer(co_await api(env).list_projects()); }

Task<Answer> create_project(CommandEnv& env, const Args& a) {
  auto name = a.required("name", text_arg);
  co_await api(env).create_project(std::move(name));
  co_return null_answer();
}

// Both names are decoded before the call, so a missing "to" cannot leave a rename half started.
// When both are missing the error names "from".
Task<Answer> rename_project(CommandEnv& env, const Args& a) {
  auto from = a.required("from", text_arg);
  auto to = a.required("to", text_arg);
  co_await api(env).rename_project(std::move(from), std::move(to));
  co_return null_answer();
}

Task<Answer> delete_project(CommandEnv& env, const Args& a) {
  auto name = a.required("name", text_arg);
  co_await api(env).delete_project(std::move(name));
  co_return null_answer();
}

// The project is addressed by name, as in the rename and delete commands, and the defaults arrive
// as one record that must decode as a whole.
Task<Answer> set_project_defaults(CommandEnv& env, const Args& a) {
  auto name = a.required("name", text_arg);
  auto defaults = a.required("defaults", record_arg<ProjectDefaults>);
  co_await api(env).set_project_defaults(std::move(name), std::move(defaults));
  co_return null_answer();
}

Task<Answer> list_domains(CommandEnv& env, const Args&) { co_return answer(co_await api(env).list_domains()); }

Task<Answer> add_domain(CommandEnv& env, const Args& a) {
  NewDomain d;
  d.host = a.required("host", text_arg);
  d.target = a.required("target", text_arg);
  co_return answer(co_await api(env).add_domain(std::move(d)));
}

Task<Answer> update_domain(CommandEnv& env, const Args& a) {
  auto config = a.required("config", record_arg<DomainConfig>);
  co_await api(env).update_domain(std::move(config));
  co_return null_answer();
}

Task<Answer> remove_domain(CommandEnv& env, const Args& a) {
  auto id = a.required("id", uuid_arg);
  co_await api(env).remove_domain(id);
  co_return null_answer();
}

Task<Answer> reload_projects(CommandEnv& env, const Args&) { co_return answer(co_await api(env).reload_projects()); }

Task<Answer> links(CommandEnv& env, const Args&) { co_return answer(co_await api(env).links()); }

// The path is handed on as the text the page sent; nothing here makes it absolute or looks at the
// disk. The backend's result becomes the answer, so the page needs no second call to see it.
Task<Answer> link_dir(CommandEnv& env, const Args& a) {
  auto path = a.required("path", text_arg);
  co_return answer(co_await api(env).link_dir(std::move(path)));
}

Task<Answer> unlink_dir(CommandEnv& env, const Args& a) {
  auto path = a.required("path", text_arg);
  co_return answer(co_await api(env).unlink_dir(std::move(path)));
}

// ---- Requests and snapshots ---------------------------------------------------

Task<Answer> list_request_summaries(CommandEnv& env, const Args&) {
  co_return answer(co_await api(env).list_request_summaries());
}

// An id the backend does not find gives null and not an error, so the page must handle both a
// record and null.
Task<Answer> get_request(CommandEnv& env, const Args& a) {
  auto id = a.required("id", u64_arg);
  auto found = co_await api(env).get_request(id);
  if (!found) co_return null_answer();
  co_return answer(*found);
}

Task<Answer> clear_requests(CommandEnv& env, const Args&) {
  co_await api(env).clear_requests();
  co_return null_answer();
}

// Unlike get_request, there is no null case here: the result is answered as it comes, and a thrown
// error becomes the command's failure.
Task<Answer> replay_request(CommandEnv& env, const Args& a) {
  auto id = a.required("id", u64_arg);
  co_return answer(co_await api(env).replay_request(id));
}

// The page sends the whole record under the key "new". The local variable has another name because
// new is a C++ keyword.
Task<Answer> create_snapshot(CommandEnv& env, const Args& a) {
  auto request = a.required("new", record_arg<NewSnapshot>);
  co_return answer(co_await api(env).create_snapshot(std::move(request)));
}

Task<Answer> list_snapshots(CommandEnv& env, const Args&) { co_return answer(co_await api(env).list_snapshots()); }

// Snapshot ids are plain text, whereas tunnels and domains use UUIDs and requests use 64-bit
// numbers. The decoder must match the kind of id.
Task<Answer> delete_snapshot(CommandEnv& env, const Args& a) {
  auto id = a.required("id", text_arg);
  co_await api(env).delete_snapshot(std::move(id));
  co_return null_answer();
}

// ---- Settings, system, desktop ----------------------------------------------------

Task<Answer> proxy_status(CommandEnv& env, const Args&) { co_return answer(co_await api(env).proxy_status()); }
Task<Answer> restart_proxy(CommandEnv& env, const Args&) { co_return answer(co_await api(env).restart_proxy()); }
Task<Answer> ca_info(CommandEnv& env, const Args&) { co_return answer(co_await api(env).ca_info()); }
Task<Answer> install_ca(CommandEnv& env, const Args&) { co_return answer(co_await api(env).install_ca()); }
Task<Answer> sync_hosts(CommandEnv& env, const Args&) { co_return answer(co_await api(env).sync_hosts()); }
Task<Answer> hosts_in_sync(CommandEnv& env, const Args&) { co_return answer(co_await api(env).hosts_in_sync()); }
Task<Answer> get_settings(CommandEnv& env, const Args&) { co_return answer(co_await api(env).get_settings()); }

// Takes a complete Settings record, so what the page may leave out is decided by that record's
// decoder and not here.
Task<Answer> update_settings(CommandEnv& env, const Args& a) {
  auto settings = a.required("settings", record_arg<Settings>);
  co_await api(env).update_settings(std::move(settings));
  co_return null_answer();
}

Task<Answer> system_info(CommandEnv& env, const Args&) { co_return answer(co_await api(env).system_info()); }

// There is no backend call for this alone: the daemon part is taken from the full state, and null
// means that the state has none.
Task<Answer> daemon_info(CommandEnv& env, const Args&) {
  auto state = co_await api(env).state();
  if (!state.daemon) co_return null_answer();
  co_return answer(*state.daemon);
}

// The mode is read from the app state without asking the backend, so this answers even when the
// backend would fail.
Task<Answer> app_mode(CommandEnv& env, const Args&) { co_return answer(env.state.mode); }
Task<Answer> ports_status(CommandEnv& env, const Args&) { co_return answer(co_await api(env).ports_status()); }
Task<Answer> enable_ports(CommandEnv& env, const Args&) { co_return answer(co_await api(env).enable_ports()); }

Task<Answer> restart_app(CommandEnv& env, const Args&) {
  // The page's call stays pending until this process ends; the new one
  // loads the page afresh.
  env.shell.restart();
  // The empty Answer makes run_command skip the done callback. Returning null_answer() here would
  // complete the page's call before the restart.
  co_return std::nullopt;
}

// Log-in start belongs to the shell and not to the backend. An error it throws still reaches the
// page, because run_command catches it like one from the backend.
Task<Answer> get_autostart(CommandEnv& env, const Args&) { co_return answer(env.shell.autostart_enabled()); }

Task<Answer> set_autostart(CommandEnv& env, const Args& a) {
  const bool enabled = a.required("enabled", flag_arg);
  env.shell.set_autostart(enabled);
  co_return null_answer();
}

// ---- The table --------------------------------------------------------------------

struct Command {
  // The views point at string literals in the table, which live as long as the program, so the map
  // and the name list can keep them without a copy.
  std::string_view name;
  Body body;
};

// Both the lookup map and command_names() are built from this table, so a new command needs a body
// and one row here. Names must be unique: for a repeated name the map would keep the first row
// while the list showed both.
constexpr Command kCommands[] = {
    // Tunnels, public URLs, account.
    {"list_tunnels", list_tunnels},
    {"add_tunnel", add_tunnel},
    {"update_tunnel", update_tunnel},
    {"remove_tunnel", remove_tunnel},
    {"start_tunnel", start_tunnel},
    {"stop_tunnel", stop_tunnel},
    {"cloudflared_info", cloudflared_info},
    {"list_persistent_urls", list_persistent_urls},
    {"create_persistent_url", create_persistent_url},
    {"release_persistent_url", release_persistent_url},
    {"account", account},
    {"account_signup", account_signup},
    {"account_login", account_login},
    {"account_logout", account_logout},
    {"account_set_api_base", account_set_api_base},
    // Projects, domains, links.
    {"list_projects", list_projects},
    {"create_project", create_project},
    {"rename_project", rename_project},
    {"delete_project", delete_project},
    {"set_project_defaults", set_project_defaults},
    {"list_domains", list_domains},
    {"add_domain", add_domain},
    {"update_domain", update_domain},
    {"remove_domain", remove_domain},
    {"reload_projects", reload_projects},
    {"links", links},
    {"link_dir", link_dir},
    {"unlink_dir", unlink_dir},
    // Requests and snapshots.
    {"list_request_summaries", list_request_summaries},
    {"get_request", get_request},
    {"clear_requests", clear_requests},
    {"replay_request", replay_request},
    {"create_snapshot", create_snapshot},
    {"list_snapshots", list_snapshots},
    {"delete_snapshot", delete_snapshot},
    // Settings, system, desktop.
    {"proxy_status", proxy_status},
    {"restart_proxy", restart_proxy},
    {"ca_info", ca_info},
    {"install_ca", install_ca},
    {"sync_hosts", sync_hosts},
    {"hosts_in_sync", hosts_in_sync},
    {"get_settings", get_settings},
    {"update_settings", update_settings},
    {"system_info", system_info},
    {"daemon_info", daemon_info},
    {"app_mode", app_mode},
    {"ports_status", ports_status},
    {"enable_ports", enable_ports},
    {"restart_app", restart_app},
    {"get_autostart", get_autostart},
    {"set_autostart", set_autostart},
};

// Built on first use, which the language makes safe for several threads at once. The map is
// deliberately not destroyed, so a lookup late in the program's exit still finds it whole.
const std::unordered_map<std::string_view, Body>& bodies() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, Body>();
    for (const auto& c : kCommands) m->emplace(c.name, c.body);
    return m;
  }();
  return *map;
}

// One command from start to answer. The arguments are decoded inside the
// body, so a bad argument ends it before the backend is called.
Task<void> run_command(CommandEnv& env, std::string name, Body body, json::Value args, CommandDone done) {
  // The name and the arguments are parameters by value, so they live in the coroutine's frame.
  // Args only refers to them, and a body may be suspended for long after dispatch_command has
  // returned.
  Answer answer;
  std::string error;
  bool failed = false;
  try {
    const Args a(name, args);
    answer = co_await body(env, a);
  } catch (const Error& e) {
    // Error comes before the general case so that its full() text is the one reported; other
    // exceptions give what().
    failed = true;
    error = e.full();
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
  }
  // The callback runs outside the try block, so an exception it throws is not taken for a failed
  // command and cannot cause a second call. It runs at most once: false with the error text, or
  // true with the JSON.
  if (failed) {
    done(false, std::move(error));
  } else if (answer) {
    done(true, std::move(*answer));
  }
}

}  // namespace

// The names come in table order, and the list is built once and shared by reference.
const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& c : kCommands) v.push_back(c.name);
    return v;
  }();
  return names;
}

// True means the command was started, not that it succeeded; the outcome comes through done. False
// means an unknown name: nothing was spawned, done is not called, and the caller has to report it,
// for which command_not_found() gives the text.
bool dispatch_command(CommandEnv& env, std::string_view name, json::Value args, CommandDone done) {
  const auto& table = bodies();
  auto it = table.find(name);
  if (it == table.end()) return false;
  // The name is copied because the caller's view may be gone when the command runs. The merge
  // happens here, on the calling thread, before the command is spawned.
  env.runtime.spawn(run_command(env, std::string(name), it->second, merge_duplicate_members(std::move(args)),
                                std::move(done)), "command");
  return true;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// For a repeated key the last value wins but keeps the first one's place: {"a":1,"b":2,"a":3}
// becomes {"a":3,"b":2}. After this a lookup by key has just one candidate at every level.
json::Value merge_duplicate_members(json::Value v) {
  if (v.is_array()) {
    for (auto& item : v.items()) item = merge_duplicate_members(std::move(item));
    return v;
  }
  if (!v.is_object()) return v;
  json::Object merged;
  for (auto& m : v.members()) {
    // Values are cleaned inside first, then a later one replaces the earlier one whole.
    // {"a":{"x":1},"a":{"y":2}} gives {"a":{"y":2}}, not an object with both x and y.
    json::Value value = merge_duplicate_members(std::move(m.second));
    bool replaced = false;
    for (auto& kept : merged) {
      if (kept.first == m.first) {
        kept.second = std::move(value);
        replaced = true;
        break;
      }
    }
    if (!replaced) merged.emplace_back(std::move(m.first), std::move(value));
  }
  json::Value out = json::Value::object(std::move(merged));
  // The merged object is a new value, so start and end are carried over from v, which still has
  // them although its members were moved out.
  out.start = v.start;
  out.end = v.end;
  return out;
}

}  // namespace bc::desktop
