// Every operation of the service interface on the daemon client is one
// request, the one its row of the operation table names: a recording
// daemon in this process answers everything and keeps what it was asked.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bramblecot/client/daemon_client.hpp"
#include "bramblecot/service/operations.hpp"
#include "bramblecot/util/percent.hpp"
#include "bramblecot/util/time.hpp"
#include "support/temp_dir.hpp"

namespace bc {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using client::DaemonClient;
using service::Op;
using tcp = asio::ip::tcp;

// Answers every request 200 with a JSON null and records its method and
// target. One thread per connection, plain blocking reads.
class RecordingDaemon {
 public:
  // Port 0 lets the system choose a free one. The acceptor is already listening when the
  // constructor returns, so port() is valid at once and a client may connect before the thread
  // reaches accept().
  RecordingDaemon() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accepting_ = std::thread([this] { accept_all(); });
  }
  // The steps depend on their order. Shutting down the listening socket wakes the blocked
  // accept(), and once that thread is joined no connection can be added. The open connections are
  // then shut down to wake their blocked reads. The serving threads are joined without holding
  // mu_, since a thread about to record a request needs that lock to finish.
  ~RecordingDaemon() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepting_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : serving_) t.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Hands over what was recorded since the last call and leaves the list empty, so a test can tie
  // requests to the one operation it has just run.
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  void accept_all() {
    for (;;) {
      // Shared, because the socket must outlive this turn of the loop: the serving thread's lambda
      // holds a reference for as long as it uses it.
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      // An error ends the thread. This is also the normal way out, when the destructor shuts the
      // listening socket down.
      if (ec) return;
      // The descriptor and its thread are added under one lock, so the two lists stay in step.
      std::lock_guard lock(mu_);
      fds_.push_back(socket->native_handle());
      serving_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  void serve(tcp::socket& socket) {
    // The buffer lives outside the loop because a read may take in bytes beyond the end of one
    // message. Those belong to the next request on the connection and would be lost with a buffer
    // per request.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      // The client closing the connection and the destructor's shutdown both end up here.
      if (ec) return;
      {
        // Recorded before the answer is written. A client that has its answer can therefore rely
        // on take() holding the request; the other way round, the test would race with this
        // thread.
        std::lock_guard lock(mu_);
        seen_.emplace_back(std::string(req.method_string()), std::string(req.target()));
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = "null";
      // Follows the client's wish, so a client that keeps its connection open can send the next
      // operation over it, and the loop reads on.
      res.keep_alive(req.keep_alive());
      // Sets Content-Length, 4 for `null`. Without it the client could not tell where the body
      // ends on a connection that stays open.
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec) return;
    }
  }

  // Never run: the acceptor and the sockets need a context to belong to, but they are used with
  // blocking calls alone.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  // Started in the constructor's body, not in its initializer list, so the mutex and the lists
  // declared below it exist before the thread touches them.
  std::thread accepting_;
  // Guards fds_, serving_ and seen_ while the accepting thread runs.
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> serving_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// Arguments are built as named locals: GCC 12 mishandles aggregate
// temporaries inside a co_await expression.
using Call = Task<void> (*)(DaemonClient&);

// One operation, the client call that should produce it and the path parameters its request must
// carry. Leaving the parameters out states that the path has none; what travels in the body is not
// compared.
struct Case {
  Case(Op o, Call c, std::vector<std::string> p = {}) : op(o), call(c), params(std::move(p)) {}
  Op op;
  Call call;
  std::vector<std::string> params;  // as the daemon decodes them
};

const Uuid kId = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
// Each special character here would damage a path if sent as it is: the slash adds a segment, `?`
// starts a query, and `%c?` is no valid percent escape.
const std::string kName = "a/b%c? d";

// The id is all that is set, since it is what the request's path is built from; the other fields
// keep their defaults.
TunnelConfig tunnel() {
  TunnelConfig t;
  t.id = kId;
  return t;
}

DomainConfig domain() {
  DomainConfig d;
  d.id = kId;
  return d;
}

// Built on the first call and then shared. The lambdas capture nothing, which lets them convert to
// the plain function pointer Call; being coroutines, they also leave no captured state that would
// have to outlive a suspension. kId and kName are reached as globals.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {Op::state, [](DaemonClient& c) -> Task<void> { co_await c.state(); }},
      {Op::list_tunnels, [](DaemonClient& c) -> Task<void> { co_await c.list_tunnels(); }},
      {Op::add_tunnel, [](DaemonClient& c) -> Task<void> { NewTunnel t;
         t.name = "t";
         co_await c.add_tunnel(std::move(t)); }},
      {Op::update_tunnel, [](DaemonClient& c) -> Task<void> { co_await c.update_tunnel(tunnel()); }, {kId.str()}},
      {Op::remove_tunnel, [](DaemonClient& c) -> Task<void> { co_await c.remove_tunnel(kId); }, {kId.str()}},
      {Op::start_tunnel, [](DaemonClient& c) -> Task<void> { co_await c.start_tunnel(kId); }, {kId.str()}},
      {Op::stop_tunnel, [](DaemonClient& c) -> Task<void> { co_await c.stop_tunnel(kId); }, {kId.str()}},
      {Op::list_projects, [](DaemonClient& c) -> Task<void> { co_await c.list_projects(); }},
      {Op::create_project, [](DaemonClient& c) -> Task<void> { co_await c.create_project(kName); }},
      {Op::rename_project, [](DaemonClient& c) -> Task<void> { co_await c.rename_project(kName, "b"); }, {kName}},
      {Op::delete_project, [](DaemonClient& c) -> Task<void> { co_await c.delete_project(kName); }, {kName}},
      {Op::set_project_defaults,
       [](DaemonClient& c) -> Task<void> { ProjectDefaults d;
         // The project's name is the sole path parameter. The defaults object does not show up in
         // the expected list.
         co_await c.set_project_defaults(kName, std::move(d)); }, {kName}},
      {Op::list_domains, [](DaemonClient& c) -> Task<void> { co_await c.list_domains(); }},
      {Op::add_domain, [](DaemonClient& c) -> Task<void> { NewDomain d;
         d.host = "a.test";
         co_await c.add_domain(std::move(d)); }},
      {Op::update_domain, [](DaemonClient& c) -> Task<void> { co_await c.update_domain(domain()); }, {kId.str()}},
      {Op::remove_domain, [](DaemonClient& c) -> Task<void> { co_await c.remove_domain(kId); }, {kId.str()}},
      {Op::proxy_status, [](DaemonClient& c) -> Task<void> { co_await c.proxy_status(); }},
      {Op::restart_proxy, [](DaemonClient& c) -> Task<void> { co_await c.restart_proxy(); }},
      {Op::ca_info, [](DaemonClient& c) -> Task<void> { co_await c.ca_info(); }},
      {Op::install_ca, [](DaemonClient& c) -> Task<void> { co_await c.install_ca(); }},
      {Op::sync_hosts, [](DaemonClient& c) -> Task<void> { co_await c.sync_hosts(); }},
      {Op::hosts_in_sync, [](DaemonClient& c) -> Task<void> { co_await c.hosts_in_sync(); }},
      {Op::get_settings, [](DaemonClient& c) -> Task<void> { co_await c.get_settings(); }},
      {Op::update_settings, [](DaemonClient& c) -> Task<void> { Settings s;
         co_await c.update_settings(std::move(s)); }},
      {Op::system_info, [](DaemonClient& c) -> Task<void> { co_await c.system_info(); }},
      {Op::cloudflared_info, [](DaemonClient& c) -> Task<void> { co_await c.cloudflared_info(); }},
      {Op::list_requests, [](DaemonClient& c) -> Task<void> { co_await c.list_requests(); }},
      {Op::list_request_summaries, [](DaemonClient& c) -> Task<void> { co_await c.list_request_summaries(); }},
      {Op::get_request, [](DaemonClient& c) -> Task<void> { co_await c.get_request(18446744073709551615u); },
       {"18446744073709551615"}},
      {Op::clear_requests, [](DaemonClient& c) -> Task<void> { co_await c.clear_requests(); }},
      {Op::replay_request, [](DaemonClient& c) -> Task<void> { co_await c.replay_request(7); }, {"7"}},
      {Op::account, [](DaemonClient& c) -> Task<void> { co_await c.account(); }},
      {Op::account_signup, [](DaemonClient& c) -> Task<void> { co_await c.account_signup("a@b.c"); }},
      {Op::account_login, [](DaemonClient& c) -> Task<void> { co_await c.account_login("k"); }},
      {Op::account_logout, [](DaemonClient& c) -> Task<void> { co_await c.account_logout(); }},
      {Op::account_set_api_base, [](DaemonClient& c) -> Task<void> { std::optional<std::string> none;
         co_await c.account_set_api_base(std::move(none)); }},
      {Op::list_persistent_urls, [](DaemonClient& c) -> Task<void> { co_await c.list_persistent_urls(); }},
      {Op::create_persistent_url,
       [](DaemonClient& c) -> Task<void> { NewPersistentUrl u;
         u.name = "u";
         co_await c.create_persistent_url(std::move(u)); }},
      {Op::release_persistent_url,
       [](DaemonClient& c) -> Task<void> { co_await c.release_persistent_url(kId); }, {kId.str()}},
      {Op::sync_persistent_urls, [](DaemonClient& c) -> Task<void> { co_await c.sync_persistent_urls(); }},
      {Op::create_snapshot, [](DaemonClient& c) -> Task<void> { NewSnapshot n;
         co_await c.create_snapshot(std::move(n)); }},
      {Op::list_snapshots, [](DaemonClient& c) -> Task<void> { co_await c.list_snapshots(); }},
      {Op::delete_snapshot, [](DaemonClient& c) -> Task<void> { co_await c.delete_snapshot(kName); }, {kName}},
      {Op::links, [](DaemonClient& c) -> Task<void> { co_await c.links(); }},
      {Op::link_dir, [](DaemonClient& c) -> Task<void> { co_await c.link_dir("/p"); }},
      {Op::unlink_dir, [](DaemonClient& c) -> Task<void> { co_await c.unlink_dir("/p"); }},
      {Op::reload_projects, [](DaemonClient& c) -> Task<void> { co_await c.reload_projects(); }},
      {Op::ports_status, [](DaemonClient& c) -> Task<void> { co_await c.ports_status(); }},
      {Op::enable_ports, [](DaemonClient& c) -> Task<void> { co_await c.enable_ports(); }},
      {Op::events, [](DaemonClient& c) -> Task<void> { co_await c.events(); }},
      {Op::shutdown, [](DaemonClient& c) -> Task<void> { co_await c.shutdown(); }},
  };
  return all;
}

// Connects a real client to the recorder, then runs the cases one at a time. Each recorded request
// is matched back to a row of the operation table, which must be the row the case names, with the
// same parameters after decoding.
TEST(DaemonClientOperations, EachOperationIsOneRequestOfItsRow) {
  // Declared first and so destroyed last, after the client that talks to it is gone.
  RecordingDaemon daemon;
  test::TempDir dir;
  // The record has to pass for a living daemon: the port is the recorder's, and the pid is this
  // process's own.
  const DaemonInfo info{daemon.port(), std::string(64, 'a'), static_cast<uint32_t>(::getpid()), "0.1.1", now(),
                        "daemon"};
  test::write_file(dir / "daemon.json", records::to_pretty(info));

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // Returns the future, not the result, because the tasks differ in type; the callers wait with
  // get().
  auto on_client = [&](auto task) { return asio::co_spawn(io, std::move(task), asio::use_future); };

  auto client = on_client(client::connect_daemon(dir.path())).get();
  ASSERT_NE(client, nullptr);
  // Connecting sends a ping by itself. Taking it here keeps it from being counted as part of the
  // first operation.
  const auto probe = daemon.take();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0], (std::pair<std::string, std::string>("GET", "/v1/ping")));

  // Ping has no case of its own, as the probe above already covered it. Without this entry the
  // final count would be one short.
  std::set<Op> covered{Op::ping};
  for (const auto& c : cases()) {
    const auto& row = service::operation(c.op);
    try {
      // Waiting for the end of the call, whether it succeeds or throws, is what makes the take()
      // below complete.
      on_client(c.call(*client)).get();
    } catch (const std::exception&) {
      // A JSON null answers few operations; only the request counts here.
    }
    const auto seen = daemon.take();
    // Exactly one: a call that asks twice, or fails before it sends anything, stops the test here,
    // and the row's name tells which.
    ASSERT_EQ(seen.size(), 1u) << row.name;
    const auto match = service::match_operation(seen[0].first, seen[0].second);
    ASSERT_TRUE(match) << row.name << ": " << seen[0].first << " " << seen[0].second;
    EXPECT_EQ(match->row->op, c.op) << row.name << ": " << seen[0].second;
    std::vector<std::string> params;
    // The match gives the segments as they stood in the target. A segment `a%2Fb%25c%3F%20d`, for
    // instance, decodes to `a/b%c? d`, which is kName.
    for (auto p : match->params) params.push_back(percent::decode_segment(p));
    EXPECT_EQ(params, c.params) << row.name;
    // insert() reports false for an operation already in the set. Duplicate cases are thus caught
    // by name, and the set's size can stand for the number of operations tried.
    EXPECT_TRUE(covered.insert(c.op).second) << row.name << " twice";
  }
  // One call per row: every operation of the interface has its row.
  EXPECT_EQ(covered.size(), service::operations().size());

  // The client is let go while the loop still runs. Dropping the guard then allows run() to return
  // once nothing is pending; without that, join() would wait forever.
  client.reset();
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace bc
