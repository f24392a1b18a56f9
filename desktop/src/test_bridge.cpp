/*
 * Serves the page, its calls and its events over HTTP on a loopback port, so a browser can drive a
 * program that has no window. start opens the listener and writes the port and token to a file;
 * accept_loop then runs one session per connection. A session answers requests through handle
 * until the client asks for the event stream, which takes the connection over. invoke passes a
 * call to handle_page_call and sleeps until the reply arrives, while broadcast queues what the
 * shell emits for each open stream. Each connection has its own strand, and mutexes guard what
 * other threads touch.
 */
#include "bramblecot/desktop/test_bridge.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <list>
#include <mutex>

#include "bramblecot/desktop/page_calls.hpp"
#include "bramblecot/desktop/page_files.hpp"
#include "bramblecot/util/fs.hpp"
#include "bramblecot/util/log.hpp"
#include "bramblecot/util/spawn.hpp"
#include "updater.hpp"

namespace bc::desktop {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr auto kPingEvery = std::chrono::seconds(15);
// 16 << 20 is 16777216 bytes. A longer body fails the read, and the session ends without a
// response.
constexpr size_t kBodyLimit = 16u << 20;

// 32 random bytes become 64 hex digits, high half first: 0xa7 gives "a7". Hex needs no escaping in
// the info file's JSON or in a header.
std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("cannot make the bridge token");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The doubled braces are fmt's way to write one: port 40001 and token "ab" give
// {"port":40001,"token":"ab"}. The file holds the token, hence mode 0600, which lets its owner
// alone read it.
void write_info_file(const std::filesystem::path& path, uint16_t port, const std::string& token) {
  const std::string text = fmt::format("{{\"port\":{},\"token\":\"{}\"}}", port, token);
  try {
    replace_file(path, text, 0600, false);
  } catch (const Error& e) {
    throw e.context(fmt::format("cannot write {}", path.string()));
  }
}

Response json_response(const Request& req, http::status status, std::string body) {
  Response res(status, req.version());
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

std::string error_body(std::string_view text) {
  json::Writer w;
  w.begin_object().key("error").string(text).end_object();
  return w.take();
}

// "/events?x=1" gives "/events". The result is a view into target and lasts no longer than the
// request.
std::string_view path_of(std::string_view target) {
  const size_t end = target.find_first_of("?#");
  return end == std::string_view::npos ? target : target.substr(0, end);
}

// One page event stream: blocks wait here until the connection writes them.
struct Subscriber {
  explicit Subscriber(asio::any_io_executor ex) : executor(ex), wake(ex) {}
  asio::any_io_executor executor;
  // Used as a wake-up call rather than a clock: the connection sleeps on it and push cancels the
  // wait.
  asio::steady_timer wake;
  std::mutex mu;
  std::deque<std::string> blocks;

  void push(std::string block, const std::shared_ptr<Subscriber>& self) {
    {
      std::lock_guard lk(mu);
      blocks.push_back(std::move(block));
    }
    // Timers must not be used from two threads at once, so the cancel goes through the
    // connection's strand; self keeps the subscriber alive until it has run. The strand also
    // prevents a lost wake-up: a block pushed between the connection's look at the queue and its
    // wait has its cancel run after the wait is set.
    asio::post(executor, [self] { self->wake.cancel(); });
  }
};

// The answer of one page call, awaited by the connection that asked.
struct PendingCall {
  explicit PendingCall(asio::any_io_executor ex) : executor(ex), wake(ex) {}
  asio::any_io_executor executor;
  asio::steady_timer wake;
  std::mutex mu;
  // Empty until the reply comes; then the ok flag and the JSON text.
  std::optional<std::pair<bool, std::string>> result;
};

}  // namespace

// Has to be owned by a shared_ptr, as accept_loop calls shared_from_this. The accept loop and each
// session hold a share, so the state outlives the TestBridge while they run.
struct TestBridge::Impl : std::enable_shared_from_this<TestBridge::Impl> {
  // The acceptor's own strand keeps the destructor's close from running at the same time as the
  // accept loop.
  Impl(CommandEnv& e, HeadlessShell& s) : env(e), shell(s), acceptor(asio::make_strand(e.runtime.io())) {}

  // Both are references and must outlive the tasks that hold this object.
  CommandEnv& env;
  HeadlessShell& shell;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::string token;
  std::string expected_host;

  // Guards the two lists below. port, token and expected_host need no lock: start sets them before
  // the accept loop is spawned, and they are just read after that.
  std::mutex mu;
  std::vector<std::string> shell_calls;  // compact {"cmd":..,"args":..}
  std::list<std::weak_ptr<Subscriber>> subscribers;

  void broadcast(const std::string& event, const std::string& payload) {
    // The empty line ends the event. Event "x" with payload "{}" is sent as "event: x", "data: {}"
    // and an empty line, so the payload must be a single line.
    const std::string block = fmt::format("event: {}\ndata: {}\n\n", event, payload);
    std::lock_guard lk(mu);
    for (auto it = subscribers.begin(); it != subscribers.end();) {
      if (auto s = it->lock()) {
        s->push(block, s);
        ++it;
      } else {
        // A closed stream leaves an expired pointer behind, which goes at the next broadcast.
        it = subscribers.erase(it);
      }
    }
  }

  bool authorized(const Request& req) const {
    const auto it = req.find(http::field::authorization);
    if (it == req.end()) return false;
    const std::string expected = "Bearer " + token;
    const std::string_view got(it->value().data(), it->value().size());
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // sides. Its time does not depend on where they differ.
    return got.size() == expected.size() && CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(
          asio::make_strand(env.runtime.io()), asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor aborts a pending accept; is_open catches a close that came while none
      // was pending, as during the pause below.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // An error such as running out of descriptors may come back at once; the pause keeps the
        // loop from spinning.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      auto ex = socket.get_executor();
      // An exception ends its own connection and is logged; the accept loop goes on.
      asio::co_spawn(ex, session(self, std::move(socket)), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& err) {
          log::debug(kLogTarget, "test bridge connection failed: {}", err.what());
        }
      });
    }
  }

  static asio::awaitable<void> session(std::shared_ptr<Impl> self, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      // A parser reads one message, so each request gets a new one. The buffer stays, as it may
      // already hold the start of the next request.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      boost::system::error_code ec;
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      Request req = parser.release();
      const bool keep = req.keep_alive();
      const auto host = req.find(http::field::host);
      // The Host header must be the numeric address and port exactly; even "localhost" with the
      // right port gets 403.
      const bool host_ok = host != req.end() && host->value() == self->expected_host;
      // A request for the stream with a wrong token or method falls through to handle, which
      // answers 401 or 405.
      if (host_ok && req.method() == http::verb::get && path_of(req.target()) == "/events" &&
          self->authorized(req)) {
        co_await self->serve_events(stream);
        co_return;
      }
      Response res;
      if (host_ok) res = co_await self->handle(req);
      else res = json_response(req, http::status::forbidden, error_body("forbidden"));
      res.keep_alive(keep);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // The token is checked before the method, so a request without it gets 401 whatever its method.
  // Paths other than these three are page files and need no token.
  asio::awaitable<Response> handle(const Request& req) {
    const std::string_view path = path_of(req.target());
    if (path == "/invoke" || path == "/events" || path == "/shell-calls") {
      if (!authorized(req)) co_return json_response(req, http::status::unauthorized, error_body("unauthorized"));
      if (path == "/invoke") {
        if (req.method() != http::verb::post)
          co_return json_response(req, http::status::method_not_allowed, error_body("use POST"));
        co_return co_await invoke(req);
      }
      if (req.method() != http::verb::get)
        co_return json_response(req, http::status::method_not_allowed, error_body("use GET"));
      std::lock_guard lk(mu);
      std::string body = "[";
      // The entries are JSON already and are just joined: none gives [], two give [a,b].
      for (size_t i = 0; i < shell_calls.size(); ++i) body += (i ? "," : "") + shell_calls[i];
      body += "]";
      co_return json_response(req, http::status::ok, std::move(body));
    }
    co_return page(req, path);
  }

  static Response page(const Request& req, std::string_view path) {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      Response res = json_response(req, http::status::method_not_allowed, error_body("use GET"));
      return res;
    }
    // Any query has been cut off by now, so "/?x=1" serves the index page too.
    const std::string key = (path == "/" ? std::string("/index.html") : std::string(path));
    auto bytes = page_file(key);
    if (!bytes) return json_response(req, http::status::not_found, error_body("not found"));
    Response res(http::status::ok, req.version());
    res.set(http::field::content_type, page_content_type(key));
    res.set("Content-Security-Policy", kContentSecurityPolicy);
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-store");
    if (req.method() == http::verb::head) {
      res.content_length(bytes->size());
      res.body().clear();
      return res;
    }
    res.body() = std::move(*bytes);
    return res;
  }

  asio::awaitable<Response> invoke(const Request& req) {
    json::Value body;
    try {
      body = json::parse(req.body());
    } catch (const json::JsonError& e) {
      co_return json_response(req, http::status::bad_request, error_body(fmt::format("invalid body: {}", e.full())));
    }
    // A body that is not an object counts as one without cmd. Past the check below, body is known
    // to be an object, so the search for args needs no test of its own.
    const json::Value* cmd = body.is_object() ? body.find("cmd") : nullptr;
    if (!cmd || !cmd->is_string())
      co_return json_response(req, http::status::bad_request, error_body("invalid body: `cmd` must be a string"));
    const json::Value* args = body.find("args");
    // Missing and null arguments both become {}.
    json::Value arg_value = (args && !args->is_null()) ? *args : json::Value::object();
    const std::string name = cmd->as_string();
    // Recorded before it runs, so a call that fails later is listed too; names off the allowed
    // list are not. The lock ends with this block, before the first wait.
    if (is_shell_call(name) && shell_call_allowed(name)) {
      json::Writer w;
      w.begin_object().key("cmd").string(name).key("args").value(arg_value).end_object();
      std::lock_guard lk(mu);
      shell_calls.push_back(w.take());
    }

    auto ex = co_await asio::this_coro::executor;
    auto pending = std::make_shared<PendingCall>(ex);
    // Set to a time that does not come, so a wait ends when the reply cancels it.
    pending->wake.expires_at(asio::steady_timer::time_point::max());
    // The reply may come before this call returns, as for an unknown command, or later from
    // another thread. Both store the result first, and the loop below looks for it before it
    // waits. A call that never answers, such as a restart, leaves the request waiting.
    handle_page_call(env, name, json::write_compact(arg_value), [pending](bool ok, std::string json_text) {
      {
        std::lock_guard lk(pending->mu);
        pending->result.emplace(ok, std::move(json_text));
      }
      asio::post(pending->executor, [pending] { pending->wake.cancel(); });
    });
    for (;;) {
      {
        // The lock covers the look alone; holding it across the co_await would block the thread
        // that brings the reply.
        std::lock_guard lk(pending->mu);
        if (pending->result) break;
      }
      boost::system::error_code ec;
      co_await pending->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    auto [ok, text] = std::move(*pending->result);
    // text is JSON and goes in unquoted: "null" gives {"ok":true,"value":null}. A failed call is
    // also sent with HTTP status 200, so the client has to read ok.
    std::string out = ok ? "{\"ok\":true,\"value\":" + text + "}" : "{\"ok\":false,\"error\":" + text + "}";
    co_return json_response(req, http::status::ok, std::move(out));
  }

  asio::awaitable<void> serve_events(beast::tcp_stream& stream) {
    auto sub = std::make_shared<Subscriber>(co_await asio::this_coro::executor);
    {
      std::lock_guard lk(mu);
      // Joined before the header is written, so events emitted meanwhile wait in the queue. The
      // list holds a weak pointer; the share in this frame ends with the stream.
      subscribers.push_back(sub);
    }
    boost::system::error_code ec;
    // The stream ends with the connection, so its length is not announced.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    while (!ec) {
      std::string out;
      {
        std::lock_guard lk(sub->mu);
        // Takes all waiting blocks into one write, in order, and frees the lock before writing.
        while (!sub->blocks.empty()) {
          out += sub->blocks.front();
          sub->blocks.pop_front();
        }
      }
      if (out.empty()) {
        sub->wake.expires_after(kPingEvery);
        boost::system::error_code wait_ec;
        co_await sub->wake.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
        if (wait_ec) continue;  // woken by a new block
        // The timer ran out with nothing to send. A line that starts with a colon is a comment in
        // an event stream, which the browser skips; writing it also brings a lost connection to
        // light.
        out = ": ping\n\n";
      }
      co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
};

TestBridge::TestBridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The close is posted to the acceptor's strand, and the copied pointer keeps the state alive until
// it runs. It stops new connections; open sessions go on until they end themselves.
TestBridge::~TestBridge() {
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

uint16_t TestBridge::port() const { return impl_->port; }
const std::string& TestBridge::token() const { return impl_->token; }

std::unique_ptr<TestBridge> TestBridge::start(CommandEnv& env, HeadlessShell& shell,
                                              const std::filesystem::path& info_path) {
  auto impl = std::make_shared<Impl>(env, shell);
  try {
    // Port 0 lets the system choose a free port, which is read back after the bind.
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl->acceptor.open(ep.protocol());
    impl->acceptor.bind(ep);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw Error(e.code().message()).context("cannot start the test bridge");
  }
  // Sockets are not closed on exec by default; a restart must not carry
  // the listener over.
  ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  impl->token = random_token();
  impl->expected_host = fmt::format("127.0.0.1:{}", impl->port);
  // The listener holds a weak pointer, so the shell does not keep the bridge's state alive and
  // later events are dropped.
  std::weak_ptr<Impl> weak = impl;
  shell.add_emit_listener([weak](const std::string& event, const std::string& payload) {
    if (auto i = weak.lock()) i->broadcast(event, payload);
  });
  bc::spawn(impl->acceptor.get_executor(), impl->accept_loop(), "test bridge accept loop");
  // Written after listen, so a test that finds the file can connect at once.
  write_info_file(info_path, impl->port, impl->token);
  log::info(kLogTarget, "test bridge on 127.0.0.1:{}", impl->port);
  return std::unique_ptr<TestBridge>(new TestBridge(std::move(impl)));
}

DesktopHooks test_bridge_hooks(std::filesystem::path info_path) {
  DesktopHooks hooks;
  // Links the two hooks: make_shell sets it and after_setup uses it, so make_shell must run first.
  // The returned unique_ptr owns the shell.
  static HeadlessShell* headless = nullptr;
  hooks.make_shell = [] {
    auto shell = std::make_unique<HeadlessShell>();
    // Where the tests name an update server of their own, the page's
    // updater calls go to it.
    if (auto settings = test_update_settings({}); !settings.endpoint.empty()) {
      shell->use_updater(std::make_shared<UpdateService>(std::move(settings), std::string(kAppVersion),
                                                         current_executable(), https_fetch()));
    }
    headless = shell.get();
    return std::unique_ptr<Shell>(std::move(shell));
  };
  hooks.after_setup = [info_path](App& app) {
    // Static, so the bridge stays up after this hook returns.
    static std::unique_ptr<TestBridge> bridge;
    try {
      bridge = TestBridge::start(app.env(), *headless, info_path);
    } catch (const Error& e) {
      std::fprintf(stderr, "%s\n", e.full().c_str());
      // _exit does not flush stdio, so the message is flushed by hand.
      std::fflush(stderr);
      _exit(1);
    }
  };
  return hooks;
}

}  // namespace bc::desktop
