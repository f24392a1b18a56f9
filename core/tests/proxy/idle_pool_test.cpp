// The pool of idle target connections polls several idle connections at
// once, and trusts the answer only for the rest of that turn of the event
// loop (on a loop that its thread runs alone; elsewhere only for the take
// that polled). A connection left empty by its last read goes back into use
// without a poll only for a request that can be sent again.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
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

TEST(IdlePool, AnswersServeOneTurnOnly) {
  asio::io_context io{1};
  LoopOfThisThread own(io);
  Target target(io);
  IdlePool pool;
  pool.put(target.connect());
  pool.put(target.connect());
  const std::string key = "http://127.0.0.1:1";

  // Both are found clean; the newer one is taken, the older stays idle.
  std::unique_ptr<UpstreamConn> taken = in_a_turn(io, [&] { return pool.take(key, true); });
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->stream.plain_socket()->local_endpoint(), target.far_ends[1].remote_endpoint());

  // In a later turn, bytes the target wrote meanwhile to the one left idle
  // are seen: it is dropped rather than reused.
  asio::write(target.far_ends[0], asio::buffer(std::string("HTTP/1.1 408 Request Timeout\r\n\r\n")));
  EXPECT_EQ(in_a_turn(io, [&] { return pool.take(key, true); }), nullptr);
}

// Where the thread does not run the pool's loop alone, there are no turns:
// each take polls, even right after another.
TEST(IdlePool, WithoutTurnsEachTakePolls) {
  asio::io_context io;
  Target target(io);
  IdlePool pool;
  pool.put(target.connect());
  pool.put(target.connect());
  const std::string key = "http://127.0.0.1:1";
  const bool older_dropped = in_a_turn(io, [&] {
    std::unique_ptr<UpstreamConn> newer = pool.take(key, false);
    asio::write(target.far_ends[0], asio::buffer(std::string("x")));
    return newer != nullptr && pool.take(key, false) == nullptr;
  });
  EXPECT_TRUE(older_dropped);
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

  std::unique_ptr<UpstreamConn> conn = in_a_turn(io, [&] { return pool.take(key, true); });
  ASSERT_NE(conn, nullptr);
  // The oldest, the only clean one.
  EXPECT_EQ(conn->stream.plain_socket()->local_endpoint(), target.far_ends[0].remote_endpoint());
  EXPECT_EQ(in_a_turn(io, [&] { return pool.take(key, true); }), nullptr);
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
    detail::async_read_plain(near, asio::buffer(buf), detail::PlainRead::answer,
                             [&](error_code ec, std::size_t n) { got = ec ? 0 : n; });
  });
  io.restart();
  while (!got) io.run_one();
  return *got;
}

// A connection to `target` (its far end the newest) that has served one
// exchange and been left empty by its read.
std::unique_ptr<UpstreamConn> drained_connection(asio::io_context& io, Target& target) {
  auto conn = target.connect();
  detail::enable_drain_reports(*conn->stream.plain_socket());
  EXPECT_GT(exchange(io, *conn, target.far_ends.back()), 0u);
  return conn;
}

// A connection whose last read left it empty goes back into use without a
// poll while nothing has come since; once the target has closed it and
// the reactor's epoll_wait has reported that, it is polled and dropped.
TEST(IdlePool, DrainedConnectionIsTakenUntilTheReactorSeesMore) {
#ifndef BC_PLAIN_READS
  GTEST_SKIP() << "without the plain reads no read reports an empty socket";
#endif
  asio::io_context io{1};
  Target target(io);
  IdlePool pool;
  const std::string key = "http://127.0.0.1:1";
  {
    auto conn = drained_connection(io, target);
    EXPECT_TRUE(detail::drained_since_read(*conn->stream.plain_socket()));
    pool.put(std::move(conn));
  }
  std::unique_ptr<UpstreamConn> taken = in_a_turn(io, [&] { return pool.take(key, true); });
  ASSERT_NE(taken, nullptr);
  ASSERT_GT(exchange(io, *taken, target.far_ends[0]), 0u);
  tcp::socket* const pooled = taken->stream.plain_socket();
  pool.put(std::move(taken));

  // The target closes it, and the reactor takes the readiness that brings
  // (as a running loop does between its turns).
  target.far_ends[0].close();
  {
    auto busy = asio::make_work_guard(io);
    io.restart();
    for (int i = 0; i < 3; ++i) io.poll();
  }
  EXPECT_FALSE(detail::drained_since_read(*pooled));
  EXPECT_EQ(in_a_turn(io, [&] { return pool.take(key, true); }), nullptr);
}

// The worst moment for a pooled connection: the target closes it after the
// reactor's last epoll_wait, so it still reads as drained. A request
// without a body may get it without a poll (it would be sent again on a
// new connection); a request with a body, which cannot be sent again once
// its body has been read, gets it only once a poll has found it clean, and
// this one is dropped instead.
TEST(IdlePool, ARequestWithABodyGetsOnlyAConnectionPolledInThisTurn) {
  asio::io_context io{1};
  LoopOfThisThread own(io);
  Target target(io);
  IdlePool pool;
  const std::string key = "http://127.0.0.1:1";
  pool.put(drained_connection(io, target));
  struct Takes {
    bool drained_after_close = false;
    bool retryable_got_it = false;
    bool body_got_it = true;
  };
  const Takes takes = in_a_turn(io, [&] {
    Takes t;
    target.far_ends[0].close();
    std::unique_ptr<UpstreamConn> c = pool.take(key, true);
    t.retryable_got_it = c != nullptr;
    if (c) {
      t.drained_after_close = detail::drained_since_read(*c->stream.plain_socket());
      pool.put(std::move(c));
    }
    t.body_got_it = pool.take(key, false) != nullptr;
    return t;
  });
#ifdef BC_PLAIN_READS
  EXPECT_TRUE(takes.drained_after_close);
  EXPECT_TRUE(takes.retryable_got_it);
#endif
  EXPECT_FALSE(takes.body_got_it);
}

}  // namespace
}  // namespace bc::proxy::test
