// The pool of idle target connections polls the newest idle connections at
// every take, so that whatever a target did to a connection before the take
// (closed it, half-closed it, wrote to it out of turn) keeps it out of use,
// whatever the event loop has or has not handled of it yet.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bramblecot/util/turn_end.hpp"
#include "proxy/plain_reads.hpp"
#include "proxy/upstream.hpp"

namespace bc::proxy::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using detail::IdlePool;
using detail::UpstreamConn;

// Idle connections to one target, each with the target's end kept to write
// on or close.
struct Target {
  explicit Target(asio::io_context& io_) : io(io_) {}
  asio::io_context& io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<tcp::socket> far_ends;

  std::unique_ptr<UpstreamConn> connect() {
    tcp::socket near(io);
    near.connect(acceptor.local_endpoint());
    far_ends.push_back(acceptor.accept());
    auto conn = std::make_unique<UpstreamConn>();
    conn->key = "http://127.0.0.1:1";
    conn->stream = detail::AnyStream::tcp(std::move(near));
    return conn;
  }
};

// Runs `f` as a handler of `io`, the way the proxy takes connections, and
// then whatever it left to run.
template <typename F>
auto in_a_turn(asio::io_context& io, F f) {
  decltype(f()) result{};
  asio::post(io, [&] { result = f(); });
  io.restart();
  io.poll();
  return result;
}

// A poll's answer serves the take that made it and no other, also within
// one turn of a loop that its thread runs alone.
TEST(IdlePool, EveryTakePollsEvenWithinOneTurn) {
  for (const bool own_loop : {true, false}) {
    SCOPED_TRACE(own_loop ? "a loop its thread runs alone" : "a loop of any thread");
    asio::io_context io{own_loop ? 1 : 2};
    std::optional<LoopOfThisThread> own;
    if (own_loop) own.emplace(io);
    Target target(io);
    IdlePool pool;
    pool.put(target.connect());
    pool.put(target.connect());
    const std::string key = "http://127.0.0.1:1";
    struct Takes {
      bool newer_taken = false;
      bool older_dropped = false;
    };
    const Takes takes = in_a_turn(io, [&] {
      Takes t;
      std::unique_ptr<UpstreamConn> newer = pool.take(key);
      t.newer_taken = newer && newer->stream.plain_socket()->local_endpoint() == target.far_ends[1].remote_endpoint();
      asio::write(target.far_ends[0], asio::buffer(std::string("HTTP/1.1 408 Request Timeout\r\n\r\n")));
      t.older_dropped = pool.take(key) == nullptr;
      return t;
    });
    EXPECT_TRUE(takes.newer_taken);
    EXPECT_TRUE(takes.older_dropped);
  }
}

TEST(IdlePool, ClosedAndWrittenToAreDroppedCleanOneIsTaken) {
  asio::io_context io{1};
  LoopOfThisThread own(io);
  Target target(io);
  IdlePool pool;
  for (int i = 0; i < 3; ++i) pool.put(target.connect());
  const std::string key = "http://127.0.0.1:1";
  target.far_ends[2].close();  // the newest: the target closed it
  asio::write(target.far_ends[1], asio::buffer(std::string("x")));

  std::unique_ptr<UpstreamConn> conn = in_a_turn(io, [&] { return pool.take(key); });
  ASSERT_NE(conn, nullptr);
  // The oldest, the only clean one.
  EXPECT_EQ(conn->stream.plain_socket()->local_endpoint(), target.far_ends[0].remote_endpoint());
  EXPECT_EQ(in_a_turn(io, [&] { return pool.take(key); }), nullptr);
}

// When every connection polled at once was dropped, the older ones are
// asked next: a target that closed its newest connections still has its
// clean older one used.
TEST(IdlePool, OlderConnectionsAreAskedWhenAllTheNewestWereDropped) {
  asio::io_context io{1};
  Target target(io);
  IdlePool pool;
  for (int i = 0; i < 12; ++i) pool.put(target.connect());
  for (int i = 1; i < 12; ++i) target.far_ends[i].close();
  const std::string key = "http://127.0.0.1:1";
  std::unique_ptr<UpstreamConn> conn = in_a_turn(io, [&] { return pool.take(key); });
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->stream.plain_socket()->local_endpoint(), target.far_ends[0].remote_endpoint());
  EXPECT_EQ(in_a_turn(io, [&] { return pool.take(key); }), nullptr);
}

// An answer read as the proxy reads one: after its request, by a read that
// reports an empty socket. Returns how much it read.
std::size_t exchange(asio::io_context& io, UpstreamConn& conn, tcp::socket& far) {
  tcp::socket& near = *conn.stream.plain_socket();
  std::optional<std::size_t> got;
  char buf[64];
  asio::post(io, [&] {
    asio::write(near, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    asio::write(far, asio::buffer(std::string("HTTP/1.1 204 No Content\r\n\r\n")));
    detail::async_read_plain(near, asio::buffer(buf), detail::PlainRead::reporting_drain,
                             [&](error_code ec, std::size_t n) { got = ec ? 0 : n; });
  });
  io.restart();
  while (!got) io.run_one();
  return *got;
}

// The worst moments for a pooled connection whose last read left it empty:
// the target closes it, half-closes it or writes to it after the loop's
// last epoll_wait, so the reactor has not heard of it yet. It is dropped
// all the same, for a request of any kind.
TEST(IdlePool, ADrainedConnectionTheTargetSpokeOnSinceIsDropped) {
  struct Case {
    const char* name;
    void (*act)(tcp::socket& far);
  };
  const Case cases[] = {
      {"closed", [](tcp::socket& far) { far.close(); }},
      {"half-closed", [](tcp::socket& far) { far.shutdown(tcp::socket::shutdown_send); }},
      {"written to", [](tcp::socket& far) { asio::write(far, asio::buffer(std::string("HTTP/1.1 408 x\r\n\r\n"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io{1};
    LoopOfThisThread own(io);
    Target target(io);
    IdlePool pool;
    const std::string key = "http://127.0.0.1:1";
    auto conn = target.connect();
    detail::enable_drain_reports(*conn->stream.plain_socket());
    ASSERT_GT(exchange(io, *conn, target.far_ends.back()), 0u);
    pool.put(std::move(conn));
    const bool taken = in_a_turn(io, [&] {
      c.act(target.far_ends[0]);
      return pool.take(key) != nullptr;
    });
    EXPECT_FALSE(taken);
  }
}

}  // namespace
}  // namespace bc::proxy::test
