// A second process for the black-box tests: finds the running host through
// daemon.json (connect_daemon) and runs one operation of the service
// interface on it, or follows its events, printing JSON lines:
//   daemon_tool [--data-dir DIR] probe            {"daemon":{...}} or {"daemon":null}
//   daemon_tool [--data-dir DIR] OP [ARGS-JSON]   {"ok":RESULT} or {"error":"chain"}
//   daemon_tool [--data-dir DIR] events [COUNT]   {"event":{...}} per event, then {"end":true}
// Exit codes: 0 success, 1 the operation failed, 2 bad usage, 3 no daemon.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "bramblecot/client/daemon_client.hpp"
#include "bramblecot/platform/data_dir.hpp"
#include "bramblecot/records/json_io.hpp"
#include "bramblecot/records/member_table.hpp"

namespace {

using namespace bc;
using records::Ctx;
using Client = client::DaemonClient;
using Op = std::function<Task<std::string>(Client&, const json::Value&)>;

// Serves single records. For a list, overload resolution prefers the more specialised vector
// template below, so callers write out(...) for both.
template <class R>
std::string out(const R& r) {
  return records::to_compact(r);
}
template <class R>
std::string out(const std::vector<R>& list) {
  json::Writer w;
  records::detail::Codec<std::vector<R>>::write(w, list);
  return w.take();
}
// Plain text goes through the writer to gain its quotes and escapes; without them the result could
// not stand as a JSON value after "ok".
std::string out_text(const std::string& s) {
  json::Writer w;
  w.string(s);
  return w.take();
}

// The argument is a JSON string, so on the command line the id needs its double quotes inside the
// shell's own.
Uuid id_arg(const json::Value& a) { return Uuid::parse(json::get_string(a)); }
// Gives a reference into the argument, valid only as long as that value lives. An index equal to
// the size is refused: for item 1 of a one-element array, 1 <= 1 holds and it throws. Extra
// elements are ignored.
const json::Value& item(const json::Value& a, size_t i) {
  if (!a.is_array() || a.items().size() <= i) throw Error("expected an array argument");
  return a.items()[i];
}
template <class R>
R record_arg(const json::Value& a) {
  return R::decode(a, Ctx::value());
}

// Maps an operation's name to a coroutine that makes one client call and gives its result as JSON
// text, which run() pastes unescaped after "ok". An entry that returned anything but valid JSON
// would therefore break the output line. The lambdas take the client and the argument by
// reference, so both must outlive the awaited task; run() holds them in its own frame. They
// capture nothing, so no coroutine depends on the life of its closure.
std::map<std::string, Op> operations() {
  std::map<std::string, Op> ops;
  ops["state"] = [](Client& c, const json::Value&) -> Task<std::string> { co_return out(co_await c.state()); };
  ops["list_tunnels"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return out(co_await c.list_tunnels());
  };
  ops["add_tunnel"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    NewTunnel t;
    t.name = json::get_string(*a.find("name"));
    t.port = json::get_u16(*a.find("port"));
    // The kind is decoded from the same object that holds the name and port, not from a member of
    // its own.
    t.kind = TunnelKind::from_value(a);
    // Without an "autostart" member the field keeps the value NewTunnel gives it.
    if (const auto* s = a.find("autostart")) t.autostart = json::get_bool(*s);
    co_return out(co_await c.add_tunnel(std::move(t)));
  };
  ops["update_tunnel"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_await c.update_tunnel(record_arg<TunnelConfig>(a));
    // A call without a result still has to yield a JSON value, so that the line reads {"ok":null}.
    co_return "null";
  };
  ops["remove_tunnel"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_await c.remove_tunnel(id_arg(a));
    co_return "null";
  };
  ops["start_tunnel"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_await c.start_tunnel(id_arg(a));
    co_return "null";
  };
  ops["stop_tunnel"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_await c.stop_tunnel(id_arg(a));
    co_return "null";
  };
  ops["list_projects"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return project_views_to_json(co_await c.list_projects());
  };
  ops["create_project"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_await c.create_project(json::get_string(a));
    co_return "null";
  };
  // The tool takes a single JSON argument, so an operation with two values gets them as an array,
  // handed on in the same order: ["shop","store"] calls rename_project("shop", "store").
  ops["rename_project"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_await c.rename_project(json::get_string(item(a, 0)), json::get_string(item(a, 1)));
    co_return "null";
  };
  ops["delete_project"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_await c.delete_project(json::get_string(a));
    co_return "null";
  };
  ops["set_project_defaults"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_await c.set_project_defaults(json::get_string(item(a, 0)), record_arg<ProjectDefaults>(item(a, 1)));
    co_return "null";
  };
  ops["list_domains"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return out(co_await c.list_domains());
  };
  ops["add_domain"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    NewDomain d{json::get_string(*a.find("host")), json::get_string(*a.find("target"))};
    co_return out(co_await c.add_domain(std::move(d)));
  };
  ops["update_domain"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_await c.update_domain(record_arg<DomainConfig>(a));
    co_return "null";
  };
  ops["remove_domain"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_await c.remove_domain(id_arg(a));
    co_return "null";
  };
  ops["proxy_status"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return out(co_await c.proxy_status());
  };
  ops["restart_proxy"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return out(co_await c.restart_proxy());
  };
  ops["ca_info"] = [](Client& c, const json::Value&) -> Task<std::string> { co_return out(co_await c.ca_info()); };
  ops["install_ca"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return out_text(co_await c.install_ca());
  };
  ops["sync_hosts"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return out_text(co_await c.sync_hosts());
  };
  ops["hosts_in_sync"] = [](Client& c, const json::Value&) -> Task<std::string> {
    // The bare words are JSON booleans, so the line reads {"ok":true} or {"ok":false}, without
    // quotes.
    co_return (co_await c.hosts_in_sync()) ? "true" : "false";
  };
  ops["get_settings"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return out(co_await c.get_settings());
  };
  ops["update_settings"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_await c.update_settings(record_arg<Settings>(a));
    co_return "null";
  };
  ops["system_info"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return out(co_await c.system_info());
  };
  ops["cloudflared_info"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return out(co_await c.cloudflared_info());
  };
  ops["list_requests"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return out(co_await c.list_requests());
  };
  ops["list_request_summaries"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return out(co_await c.list_request_summaries());
  };
  ops["get_request"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    auto r = co_await c.get_request(json::get_u64(a));
    // An empty result is a success, printed as {"ok":null} with exit code 0, and not as an error.
    co_return r ? out(*r) : std::string("null");
  };
  ops["clear_requests"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_await c.clear_requests();
    co_return "null";
  };
  ops["replay_request"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    // The decimal digits are already a JSON number, so no writer is needed.
    co_return std::to_string(co_await c.replay_request(json::get_u64(a)));
  };
  ops["account"] = [](Client& c, const json::Value&) -> Task<std::string> { co_return out(co_await c.account()); };
  ops["account_signup"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_return out(co_await c.account_signup(json::get_string(a)));
  };
  ops["account_login"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_return out(co_await c.account_login(json::get_string(a)));
  };
  ops["account_logout"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_await c.account_logout();
    co_return "null";
  };
  ops["account_set_api_base"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    std::optional<std::string> base;
    // An argument that is not a string, an omitted one included, passes an empty optional to the
    // client instead of failing.
    if (a.is_string()) base = a.as_string();
    co_await c.account_set_api_base(std::move(base));
    co_return "null";
  };
  ops["list_persistent_urls"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return out(co_await c.list_persistent_urls());
  };
  ops["create_persistent_url"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    NewPersistentUrl u;
    u.name = json::get_string(*a.find("name"));
    u.port = json::get_u16(*a.find("port"));
    u.via_proxy = json::get_bool(*a.find("via_proxy"));
    u.autostart = json::get_bool(*a.find("autostart"));
    co_return out(co_await c.create_persistent_url(std::move(u)));
  };
  ops["release_persistent_url"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_await c.release_persistent_url(id_arg(a));
    co_return "null";
  };
  ops["sync_persistent_urls"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return std::to_string(co_await c.sync_persistent_urls());
  };
  ops["create_snapshot"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_return out(co_await c.create_snapshot(record_arg<NewSnapshot>(a)));
  };
  ops["list_snapshots"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return out(co_await c.list_snapshots());
  };
  ops["delete_snapshot"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_await c.delete_snapshot(json::get_string(a));
    co_return "null";
  };
  ops["links"] = [](Client& c, const json::Value&) -> Task<std::string> { co_return out(co_await c.links()); };
  ops["link_dir"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_return out(co_await c.link_dir(json::get_string(a)));
  };
  ops["unlink_dir"] = [](Client& c, const json::Value& a) -> Task<std::string> {
    co_return out(co_await c.unlink_dir(json::get_string(a)));
  };
  ops["reload_projects"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return out(co_await c.reload_projects());
  };
  ops["ports_status"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return out(co_await c.ports_status());
  };
  ops["enable_ports"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_return out_text(co_await c.enable_ports());
  };
  ops["shutdown"] = [](Client& c, const json::Value&) -> Task<std::string> {
    co_await c.shutdown();
    co_return "null";
  };
  return ops;
}

// Flushes after each line, because standard output to a pipe is normally buffered in blocks: a
// test that waits for an event would otherwise see nothing until the buffer fills or the process
// ends.
void line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string error_line(const std::exception& e) {
  json::Writer w;
  // The pointer form of the cast gives null for a foreign exception instead of throwing. The
  // program's own errors then give their full() text, others only what().
  const auto* err = dynamic_cast<const Error*>(&e);
  w.begin_object().key("error").string(err ? err->full() : std::string(e.what())).end_object();
  return w.take();
}

// Returns the process's exit code. The parameters are taken by value so that they live in the
// coroutine's frame, where the references held by an operation stay valid across its suspensions.
Task<int> run(std::filesystem::path data_dir, std::string op, json::Value arg) {
  auto client = co_await client::connect_daemon(data_dir);
  // Comes before the operation's name is looked up, so an unknown name with no daemon running
  // exits with 3, not 2.
  if (!client) {
    line(R"({"daemon":null})");
    co_return 3;
  }
  if (op == "probe") {
    // Uses what the client already holds from connecting; no operation is run on the daemon.
    line(R"({"daemon":)" + client->info().to_json() + "}");
    co_return 0;
  }
  if (op == "events") {
    // No argument means no practical limit. A count that is not a number throws outside the try
    // below, so it reaches main() through the future and ends as text on standard error with exit
    // code 1, without a JSON line.
    const uint64_t count = arg.is_null() ? UINT64_MAX : json::get_u64(arg);
    std::unique_ptr<CoreEventStream> stream;
    try {
      stream = co_await client->events();
    } catch (const std::exception& e) {
      line(error_line(e));
      co_return 1;
    }
    // Printed only once events() has succeeded, so a test can wait for this line before it causes
    // the changes it wants to see.
    line(R"({"subscribed":true})");
    for (uint64_t seen = 0; seen < count; ++seen) {
      auto event = co_await stream->next();
      // A null event means that the stream is over. The end line follows in this case as well as
      // when the count is reached: a count of 2 prints at most two events, and a count of 0
      // subscribes and ends at once.
      if (!event) break;
      line(R"({"event":)" + event->to_json() + "}");
    }
    line(R"({"end":true})");
    co_return 0;
  }
  static const auto ops = operations();
  const auto it = ops.find(op);
  if (it == ops.end()) {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    co_return 2;
  }
  try {
    // The result is complete before anything is printed, so an operation that throws leaves a
    // single error line and no half-written "ok" line.
    const std::string result = co_await it->second(*client, arg);
    line(R"({"ok":)" + result + "}");
    co_return 0;
  } catch (const std::exception& e) {
    line(error_line(e));
    co_return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path data_dir = bc::platform::default_data_dir();
  int i = 1;
  // The option is recognised only in first place and with a value after it. For "--data-dir /tmp/d
  // probe", i moves from 1 to 3 and the operation is "probe"; a lone "--data-dir" is itself taken
  // as the operation.
  if (i + 1 < argc && std::string(argv[i]) == "--data-dir") {
    data_dir = argv[i + 1];
    i += 2;
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: daemon_tool [--data-dir DIR] OP [ARGS-JSON]\n");
    return 2;
  }
  const std::string op = argv[i];
  // Stays null when no argument is given, which the events operation reads as no count.
  bc::json::Value arg;
  if (i + 1 < argc) {
    try {
      // Parsed before any connection is made, so malformed JSON ends with exit code 2 without
      // touching the daemon. Further arguments are ignored.
      arg = bc::json::parse(argv[i + 1]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bad argument: %s\n", e.what());
      return 2;
    }
  }
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, run(data_dir, op, std::move(arg)), boost::asio::use_future);
  // The coroutine makes progress only inside this call, on this thread, and the call returns once
  // no work is left. Asking the future for its result first would wait for ever.
  io.run();
  try {
    // Rethrows what escaped run(), such as an exception from connecting, which its own try blocks
    // do not cover.
    return result.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
