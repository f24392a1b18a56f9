// The pool of idle target connections keeps a connection only while the
// target has left nothing on it: whatever a target does to a connection
// that waits (closes it, half-closes it, resets it, writes to it out of
// turn) closes it while it waits, and keeps it out of use at a take even
// before the event loop has heard of it; over TLS, what OpenSSL read ahead
// counts as well. A connection that waits longer than the idle limit is
// closed too, and so is one whose target announced a shorter idle timeout
// (Keep-Alive) once most of that has passed: each at its own time, and
// never taken past it. Every connection the pool closes ends with a TLS
// close_notify over TLS.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bramblecot/certs/local_ca.hpp"
#include "bramblecot/certs/tls.hpp"
#include "bramblecot/util/turn_end.hpp"
#include "proxy/message.hpp"
#include "proxy/upstream.hpp"

namespace bc::proxy::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using boost::system::error_code;
using detail::IdlePool;
using detail::KeepAlive;
using detail::TargetEnd;
using detail::UpstreamConn;
using namespace std::chrono_literals;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
const std::string kKey = "http://127.0.0.1:1";
const std::string kAnswer = "HTTP/1.1 204 No Content\r\n\r\n";
const std::string kStray = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n";

// What a Keep-Alive field's value announces; nothing without a field.
KeepAlive announced(std::optional<std::string_view> keep_alive) {
  return keep_alive ? detail::parse_keep_alive(*keep_alive) : KeepAlive{};
}

// Waits until `fd` has something to read: what the far end did has reached
// the near end's socket.
bool arrived(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 10000) == 1;
}

// Runs `io` until `done()` holds; false when it does not within a while.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether the far end reads the end of the stream: the near end was
// closed.
bool ended(tcp::socket& far) {
  if (!arrived(far.native_handle())) return false;
  char byte;
  error_code ec;
  far.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof;
}

// The clock of the pools that the tests move by hand: a connection's
// expiry then never depends on how fast the machine runs.
IdlePool::Clock::time_point g_now = IdlePool::Clock::now();
IdlePool::Clock::time_point test_now() { return g_now; }

// Runs `f` as a handler of `io`, the way the proxy takes connections, and
// then whatever was ready, with no wait for new events in between.
template <typename F>
auto in_a_turn(asio::io_context& io, F f) {
  decltype(f()) result{};
  asio::post(io, [&] { result = f(); });
  io.restart();
  io.poll();
  return result;
}

// Idle connections to one target, each with the target's end kept to write
// on or close.
struct Target {
  explicit Target(asio::io_context& io_) : io(io_) {}
  asio::io_context& io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<tcp::socket> far_ends;
  std::vector<int> near_fds;

  std::unique_ptr<UpstreamConn> connect() {
    tcp::socket near(io);
    near.connect(acceptor.local_endpoint());
    far_ends.push_back(acceptor.accept());
    near_fds.push_back(near.native_handle());
    auto conn = std::make_unique<UpstreamConn>();
    conn->key = kKey;
    conn->stream = detail::AnyStream::tcp(std::move(near));
    return conn;
  }
};

// The connection of `far` at the near end.
bool is_of(const UpstreamConn& conn, const tcp::socket& far) {
  return const_cast<UpstreamConn&>(conn).stream.plain_socket()->local_endpoint() == far.remote_endpoint();
}

// What a target can do to a connection that waits.
struct Act {
  const char* name;
  void (*act)(tcp::socket& far);
};
const Act kActs[] = {
    {"closed", [](tcp::socket& far) { far.close(); }},
    {"half-closed", [](tcp::socket& far) { far.shutdown(tcp::socket::shutdown_send); }},
    {"reset",
     [](tcp::socket& far) {
       far.set_option(asio::socket_base::linger(true, 0));
       far.close();
     }},
    {"written to", [](tcp::socket& far) { asio::write(far, asio::buffer(kStray)); }},
};

// The worst moment: the target acts after the loop's last look at its
// events, and the take comes before the loop runs what it found. The take
// still keeps that connection out of use and hands out the older clean one.
TEST(IdlePool, ATakeSkipsWhatTheTargetEndedOrWroteToBeforeTheLoopHandledIt) {
  for (const bool own_loop : {true, false}) {
    for (const Act& a : kActs) {
      SCOPED_TRACE(std::string(a.name) + (own_loop ? ", a loop its thread runs alone" : ", a loop of any thread"));
      asio::io_context io{own_loop ? 1 : 2};
      std::optional<LoopOfThisThread> own;
      if (own_loop) own.emplace(io);
      Target target(io);
      auto pool = std::make_shared<IdlePool>();
      pool->put(target.connect());
      pool->put(target.connect());
      std::unique_ptr<UpstreamConn> taken = in_a_turn(io, [&] {
        a.act(target.far_ends[1]);
        EXPECT_TRUE(arrived(target.near_fds[1]));
        return pool->take(kKey);
      });
      ASSERT_NE(taken, nullptr);
      EXPECT_TRUE(is_of(*taken, target.far_ends[0]));
      EXPECT_EQ(pool->size(), 0u);
    }
  }
}

// While a connection waits, whatever its target does to it closes it,
// without a take: its descriptor goes back.
TEST(IdlePool, AConnectionIsLetGoWhenItsTargetEndsOrWritesToItWhileItWaits) {
  for (const Act& a : kActs) {
    SCOPED_TRACE(a.name);
    asio::io_context io{1};
    LoopOfThisThread own(io);
    Target target(io);
    auto pool = std::make_shared<IdlePool>();
    pool->put(target.connect());
    pool->put(target.connect());
    io.poll();
    a.act(target.far_ends[0]);
    EXPECT_TRUE(run_until(io, [&] { return pool->size() == 1; }));
    // The closed descriptor is the one the target acted on.
    EXPECT_EQ(::fcntl(target.near_fds[0], F_GETFD), -1);
    std::unique_ptr<UpstreamConn> left = in_a_turn(io, [&] { return pool->take(kKey); });
    ASSERT_NE(left, nullptr);
    EXPECT_TRUE(is_of(*left, target.far_ends[1]));
  }
}

// A connection comes back after an exchange whose answer ended the pool's
// earlier watch (read through the loop) or was read before the loop heard
// of it: it is kept, and taken again.
TEST(IdlePool, AConnectionBackFromAnExchangeIsKept) {
  for (const bool read_through_loop : {true, false}) {
    SCOPED_TRACE(read_through_loop ? "answer read through the loop" : "answer read at once");
    asio::io_context io{1};
    LoopOfThisThread own(io);
    Target target(io);
    auto pool = std::make_shared<IdlePool>();
    pool->put(target.connect());
    io.poll();
    std::unique_ptr<UpstreamConn> conn = in_a_turn(io, [&] { return pool->take(kKey); });
    ASSERT_NE(conn, nullptr);
    char buf[64];
    std::size_t got = 0;
    asio::write(target.far_ends[0], asio::buffer(kAnswer));
    ASSERT_TRUE(arrived(target.near_fds[0]));
    if (read_through_loop) {
      conn->stream.plain_socket()->async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t n) {
        EXPECT_FALSE(ec) << ec.message();
        got = n;
      });
      ASSERT_TRUE(run_until(io, [&] { return got != 0; }));
    } else {
      error_code ec;
      got = conn->stream.read_now(asio::buffer(buf), ec);
      EXPECT_FALSE(ec) << ec.message();
    }
    EXPECT_EQ(got, kAnswer.size());
    pool->put(std::move(conn));
    // The loop handles the answer's readiness, and whatever else is ready.
    for (int i = 0; i < 5; ++i) {
      io.restart();
      io.poll();
    }
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_NE(in_a_turn(io, [&] { return pool->take(kKey); }), nullptr);
  }
}

// A connection with bytes of the target's left over is not kept.
TEST(IdlePool, AConnectionWithBytesLeftIsNotKept) {
  asio::io_context io{1};
  Target target(io);
  auto pool = std::make_shared<IdlePool>();
  auto conn = target.connect();
  const std::string stray = kStray;
  auto room = conn->buffer.prepare(stray.size());
  std::memcpy(room.data(), stray.data(), stray.size());
  conn->buffer.commit(stray.size());
  pool->put(std::move(conn));
  EXPECT_EQ(pool->size(), 0u);
}

// Past the idle limit a connection is closed, also one that comes after
// the pool ran empty.
TEST(IdlePool, AConnectionIsClosedPastTheIdleLimit) {
  asio::io_context io{1};
  LoopOfThisThread own(io);
  Target target(io);
  auto pool = std::make_shared<IdlePool>(std::chrono::milliseconds(20));
  pool->put(target.connect());
  pool->put(target.connect());
  EXPECT_TRUE(run_until(io, [&] { return pool->size() == 0; }));
  pool->put(target.connect());
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_TRUE(run_until(io, [&] { return pool->size() == 0; }));
  // The target reads the end of each.
  for (tcp::socket& far : target.far_ends) {
    char byte;
    error_code ec;
    far.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

// What can be read is kept, whatever else a field holds: a parameter
// without a value, or with one that is not a number, is passed over, and
// every Keep-Alive field of an answer is read. A parameter given more than
// once holds at its smallest.
TEST(KeepAlive, TheTargetsAnnouncementIsRead) {
  struct Case {
    std::vector<std::string_view> fields;  // the Keep-Alive fields' values, in order
    KeepAlive read;
  };
  const auto ka = [](std::optional<std::chrono::seconds> timeout, std::optional<std::uint64_t> max) {
    return KeepAlive{timeout, max};
  };
  const std::optional<std::chrono::seconds> no_timeout;
  const std::optional<std::uint64_t> no_max;
  const Case cases[] = {
      {{"timeout=5"}, ka(5s, no_max)},
      {{"timeout=5, max=100"}, ka(5s, 100)},
      {{"Timeout=5,MAX=3"}, ka(5s, 3)},
      {{" \ttimeout = 5 ;max=0 "}, ka(5s, 0)},
      {{"max=7, timeout=\"10\""}, ka(10s, 7)},
      {{"foo=bar, timeout=2, baz, quux=\"a b\""}, ka(2s, no_max)},
      {{"timeout=99999999999999999999999"}, ka(1'000'000'000s, no_max)},
      {{""}, ka(no_timeout, no_max)},
      {{", ,"}, ka(no_timeout, no_max)},
      // Unreadable parameters are passed over; the rest holds.
      {{"timeout=5, max"}, ka(5s, no_max)},
      {{"max, timeout=5"}, ka(5s, no_max)},
      {{"timeout=5, max=-1"}, ka(5s, no_max)},
      {{"timeout=abc, max=4"}, ka(no_timeout, 4)},
      {{"timeout="}, ka(no_timeout, no_max)},
      {{"timeout"}, ka(no_timeout, no_max)},
      {{"timeout=5s"}, ka(no_timeout, no_max)},
      {{"timeout=5.5"}, ka(no_timeout, no_max)},
      {{"timeout=\"\""}, ka(no_timeout, no_max)},
      {{"timeout=1 2"}, ka(no_timeout, no_max)},
      // Separators inside a quoted string separate nothing.
      {{"note=\"a, timeout=1; max=0\", timeout=9"}, ka(9s, no_max)},
      {{"note=\"a \\\" timeout=1, b\", max=3"}, ka(no_timeout, 3)},
      // Given twice, in one field or in several: the smaller holds.
      {{"timeout=5, timeout=9"}, ka(5s, no_max)},
      {{"timeout=9, timeout=5"}, ka(5s, no_max)},
      {{"timeout=5", "max=3"}, ka(5s, 3)},
      {{"timeout=30, max=100", "timeout=5, max=200"}, ka(5s, 100)},
      {{"timeout=x", "timeout=4"}, ka(4s, no_max)},
      {{"max=0", "timeout=60"}, ka(60s, 0)},
  };
  for (const Case& c : cases) {
    std::string shown;
    detail::HeaderFields fields;
    fields.add("Content-Length", "0");
    for (std::string_view value : c.fields) {
      shown += "[" + std::string(value) + "]";
      fields.add("Keep-Alive", value);
    }
    SCOPED_TRACE(shown);
    const KeepAlive got = detail::keep_alive_of(fields);
    EXPECT_EQ(got.timeout, c.read.timeout);
    EXPECT_EQ(got.max, c.read.max);
    if (c.fields.size() == 1) {
      const KeepAlive one = detail::parse_keep_alive(c.fields[0]);
      EXPECT_EQ(one.timeout, c.read.timeout);
      EXPECT_EQ(one.max, c.read.max);
    }
  }
}

// A target that allows no further request (max=0), or whose idle timeout
// leaves no time past the margin, does not have its connection kept: it is
// closed at once. A parameter that cannot be read changes nothing, and
// what can be read of the rest still holds.
TEST(IdlePool, AConnectionIsKeptOnlyWhenItsTargetAllowsAnotherRequestInTime) {
  struct Case {
    std::optional<std::string_view> keep_alive;
    bool kept;
  };
  const Case cases[] = {
      {std::nullopt, true},     {"timeout=5", true},        {"timeout=2", true},
      {"max=1", true},          {"timeout=5, max=99", true}, {"timeout=1", false},
      {"timeout=0", false},     {"max=0", false},           {"timeout=5, max=0", false},
      {"timeout=x, max=0", false}, {"timeout=5, max", true}, {"max, timeout=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keep_alive.value_or("(none)")));
    asio::io_context io{1};
    Target target(io);
    auto pool = std::make_shared<IdlePool>();
    pool->put(target.connect(), announced(c.keep_alive));
    EXPECT_EQ(pool->size(), c.kept ? 1u : 0u);
    if (!c.kept) {
      EXPECT_TRUE(ended(target.far_ends[0]));
    }
    EXPECT_EQ(in_a_turn(io, [&] { return pool->take(kKey); }) != nullptr, c.kept);
  }
}

// A take hands out no connection that has waited for its idle limit, or
// for its target's announced timeout less the margin, even before the
// pool's sweep ran; such a connection is closed.
TEST(IdlePool, ATakeSkipsAConnectionPastItsExpiry) {
  struct Case {
    std::optional<std::string_view> keep_alive;
    IdlePool::Clock::duration idle;
    bool taken;
  };
  const Case cases[] = {
      {"timeout=5", 3900ms, true},  {"timeout=5", 4s, false},   {"timeout=5", 60s, false},
      {std::nullopt, 89s, true},    {std::nullopt, 90s, false}, {"timeout=300", 89s, true},
      {"timeout=300", 90s, false},  {"max=5", 89s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keep_alive.value_or("(none)")) + " after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.idle).count()) + " ms");
    asio::io_context io{1};
    LoopOfThisThread own(io);
    Target target(io);
    auto pool = std::make_shared<IdlePool>(detail::kIdleLimit, test_now);
    pool->put(target.connect(), announced(c.keep_alive));
    ASSERT_EQ(pool->size(), 1u);
    g_now += c.idle;
    std::unique_ptr<UpstreamConn> taken = in_a_turn(io, [&] { return pool->take(kKey); });
    EXPECT_EQ(taken != nullptr, c.taken);
    EXPECT_EQ(pool->size(), 0u);
    if (!c.taken) {
      EXPECT_TRUE(ended(target.far_ends[0]));
    }
  }
}

// The sweep wakes for the first connection to expire, not for the oldest
// one's idle limit: a younger connection whose target announced a short
// timeout goes first, and the older one stays.
TEST(IdlePool, TheSweepClosesAConnectionAtItsAnnouncedTimeout) {
  asio::io_context io{1};
  LoopOfThisThread own(io);
  Target target(io);
  auto pool = std::make_shared<IdlePool>();
  pool->put(target.connect());
  pool->put(target.connect(), detail::parse_keep_alive("timeout=2"));
  EXPECT_TRUE(run_until(io, [&] { return pool->size() == 1; }));
  EXPECT_TRUE(ended(target.far_ends[1]));
  std::unique_ptr<UpstreamConn> left = in_a_turn(io, [&] { return pool->take(kKey); });
  ASSERT_NE(left, nullptr);
  EXPECT_TRUE(is_of(*left, target.far_ends[0]));
}

// Of two connections with the same limit, the older reaches it first and
// is closed; the younger stays until its own time.
TEST(IdlePool, TheOlderConnectionExpiresAndTheYoungerStays) {
  asio::io_context io{1};
  LoopOfThisThread own(io);
  Target target(io);
  auto pool = std::make_shared<IdlePool>(100ms, test_now);
  const auto start = g_now;
  pool->put(target.connect());
  g_now = start + 60ms;
  pool->put(target.connect());
  g_now = start + 120ms;
  EXPECT_TRUE(run_until(io, [&] { return pool->size() == 1; }));
  EXPECT_TRUE(ended(target.far_ends[0]));
  g_now = start + 200ms;
  EXPECT_TRUE(run_until(io, [&] { return pool->size() == 0; }));
  EXPECT_TRUE(ended(target.far_ends[1]));
}

// Over TLS the proxy's stream reads ahead: what the target wrote behind
// its answer, or its close_notify, may sit in OpenSSL, out of the kernel's
// sight. It keeps the connection out of the pool all the same.
class IdlePoolTls : public testing::Test {
 protected:
  IdlePoolTls() {
    std::string tmpl = (fs::temp_directory_path() / "bc-idle-pool-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    server_cfg_ = certs::tls_server_config(certs::LocalCa::load_or_create(dir_ / "ca"));
  }
  ~IdlePoolTls() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A target that answers one request with kAnswer and then does `after`
  // (blocking OpenSSL on a thread of its own, which keeps the connection
  // open until the exchange goes), and the proxy's connection to it after
  // it read the whole answer.
  struct Exchange {
    std::unique_ptr<UpstreamConn> conn;
    std::promise<void> release;
    std::thread server;
    ~Exchange() {
      conn.reset();
      release.set_value();
      if (server.joinable()) server.join();
    }
  };
  void exchange(asio::io_context& io, std::function<void(SSL*)> after, Exchange& x) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    x.server = std::thread([this, after, fd = acceptor.native_handle(), done = x.release.get_future()] {
      const int s = ::accept(fd, nullptr, nullptr);
      SSL* ssl = SSL_new(server_cfg_->native_handle());
      SSL_set_fd(ssl, s);
      if (SSL_accept(ssl) == 1) {
        char request[64];
        SSL_read(ssl, request, sizeof request);
        after(ssl);
      }
      done.wait();
      SSL_free(ssl);
      ::close(s);
    });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket socket(io);
          auto [cec] = co_await socket.async_connect(acceptor.local_endpoint(), tok);
          EXPECT_FALSE(cec);
          // (Named: GCC 12 mishandles temporaries with destructors in a
          // full-expression that awaits.)
          const auto client_cfg = certs::tls_client_config_no_verify();
          const std::string server_name = "app.test";
          auto [ec, stream] =
              co_await detail::AnyStream::tls_connect(std::move(socket), client_cfg->native_handle(), server_name);
          EXPECT_FALSE(ec) << ec.message();
          if (ec) co_return;
          auto c = std::make_unique<UpstreamConn>();
          c->key = "https://127.0.0.1:1";
          c->stream = std::move(stream);
          static const std::string request = "GET / HTTP/1.1\r\n\r\n";
          auto [wec, wn] = co_await c->stream.async_write_some(asio::buffer(request), tok);
          EXPECT_FALSE(wec);
          std::string got(kAnswer.size(), '\0');
          std::size_t at = 0;
          while (at < got.size()) {
            auto [rec, n] = co_await c->stream.async_read_some(asio::buffer(got.data() + at, got.size() - at), tok);
            if (rec) break;
            at += n;
          }
          EXPECT_EQ(got, kAnswer);
          x.conn = std::move(c);
        },
        asio::detached);
    io.run();
    io.restart();
  }

  fs::path dir_;
  std::shared_ptr<certs::TlsContext> server_cfg_;
};

TEST_F(IdlePoolTls, WhatTheTargetLeftBehindItsAnswerKeepsTheConnectionOut) {
  struct Case {
    const char* name;
    std::function<void(SSL*)> after;
    bool kept;
  };
  const Case cases[] = {
      {"nothing", [](SSL* ssl) { SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size())); }, true},
      {"a stray in the answer's record",
       [](SSL* ssl) {
         const std::string both = kAnswer + kStray;
         SSL_write(ssl, both.data(), static_cast<int>(both.size()));
       },
       false},
      {"a stray record right behind",
       [](SSL* ssl) {
         SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size()));
         SSL_write(ssl, kStray.data(), static_cast<int>(kStray.size()));
       },
       false},
      {"a close_notify right behind",
       [](SSL* ssl) {
         SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size()));
         SSL_shutdown(ssl);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io{1};
    Exchange x;
    exchange(io, c.after, x);
    std::unique_ptr<UpstreamConn>& conn = x.conn;
    ASSERT_NE(conn, nullptr);
    // What came behind the answer has reached the proxy, in OpenSSL or in
    // the socket.
    if (!c.kept && !conn->stream.holds_input()) {
      EXPECT_TRUE(arrived(conn->stream.native_fd()));
    }
    EXPECT_EQ(detail::holds_nothing(*conn), c.kept);
    // The pool keeps it out too: at once, or as soon as its watch hears
    // of what waits in the kernel.
    auto pool = std::make_shared<IdlePool>();
    pool->put(std::move(conn));
    io.restart();
    io.poll();
    if (c.kept) {
      EXPECT_EQ(pool->size(), 1u);
    } else {
      EXPECT_TRUE(run_until(io, [&] { return pool->size() == 0; }));
    }
  }
}

// Whatever ends an idle connection in the pool, the target reads a
// close_notify before the end of the stream; a connection broken off
// ends without one.
TEST_F(IdlePoolTls, ThePoolEndsAConnectionWithACloseNotify) {
  struct Case {
    const char* name;
    std::function<void(asio::io_context&, IdlePool&, std::unique_ptr<UpstreamConn>)> end;
    bool close_notify;
  };
  const Case cases[] = {
      {"not kept: max=0",
       [](asio::io_context&, IdlePool& pool, auto conn) {
         pool.put(std::move(conn), detail::parse_keep_alive("max=0"));
       },
       true},
      {"cleared",
       [](asio::io_context&, IdlePool& pool, auto conn) {
         pool.put(std::move(conn));
         pool.clear();
       },
       true},
      {"expired while waiting",
       [](asio::io_context& io, IdlePool& pool, auto conn) {
         pool.put(std::move(conn), detail::parse_keep_alive("timeout=2"));
         g_now += 1s;
         EXPECT_TRUE(run_until(io, [&] { return pool.size() == 0; }));
       },
       true},
      {"expired at a take",
       [](asio::io_context& io, IdlePool& pool, auto conn) {
         pool.put(std::move(conn), detail::parse_keep_alive("timeout=5"));
         g_now += 4s;
         EXPECT_EQ(in_a_turn(io, [&] { return pool.take("https://127.0.0.1:1"); }), nullptr);
       },
       true},
      {"broken off", [](asio::io_context&, IdlePool&, auto conn) { close_target(*conn, TargetEnd::broken); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io{1};
    // What the target's read after its answer ended with.
    auto got = std::make_shared<std::promise<int>>();
    std::future<int> end = got->get_future();
    Exchange x;
    exchange(
        io,
        [got](SSL* ssl) {
          SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size()));
          char byte;
          got->set_value(SSL_get_error(ssl, SSL_read(ssl, &byte, 1)));
        },
        x);
    ASSERT_NE(x.conn, nullptr);
    auto pool = std::make_shared<IdlePool>(detail::kIdleLimit, test_now);
    c.end(io, *pool, std::move(x.conn));
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(end.get() == SSL_ERROR_ZERO_RETURN, c.close_notify);
  }
}

}  // namespace
}  // namespace bc::proxy::test
