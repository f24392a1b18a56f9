// The read of a target's answer that waits before it tries: it gets what
// comes after the write, the end of the stream and a reset as Asio's own
// read does, can be cancelled, and leaves the socket usable; on a context
// that several threads may run it is Asio's own read.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "proxy/answer_read.hpp"

namespace bc::proxy::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// A connected pair on loopback, both ends on `io`.
struct Pair {
  explicit Pair(asio::io_context& io) : near(io), far(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    near.connect(acceptor.local_endpoint());
    far = acceptor.accept();
  }
  tcp::socket near;
  tcp::socket far;
};

// Runs `body` as a coroutine on `io` with `threads` threads; returns when it
// has finished.
template <class Body>
void run_on(asio::io_context& io, int threads, Body body) {
  auto done = asio::co_spawn(io, body(), asio::use_future);
  std::vector<std::thread> runners;
  for (int i = 0; i < threads; ++i) runners.emplace_back([&io] { io.run(); });
  for (auto& t : runners) t.join();
  done.get();
}

// Requests and answers go back and forth; an answer that is already there
// when the read starts is read too (the far end answers before the near end
// reads, in the same turn).
TEST(AnswerRead, ReadsEachAnswerWhetherOneOrSeveralThreadsRunTheContext) {
  for (const int hint : {1, -1}) {
    SCOPED_TRACE(hint);
    asio::io_context io{hint};
    Pair pair(io);
    run_on(io, hint == 1 ? 1 : 3, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        const std::string request = "request " + std::to_string(i);
        auto [wec, wn] = co_await asio::async_write(pair.near, asio::buffer(request), tok);
        EXPECT_FALSE(wec);
        char got[64];
        auto [ec, n] = co_await bc::proxy::detail::async_read_answer(pair.far, asio::buffer(got), tok);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(std::string(got, n), request);
        const std::string answer = "answer " + std::to_string(i);
        if (i % 2 == 0) {
          // The answer is there before the read begins.
          pair.far.write_some(asio::buffer(answer));
        } else {
          co_await asio::async_write(pair.far, asio::buffer(answer), tok);
        }
        std::tie(ec, n) = co_await bc::proxy::detail::async_read_answer(pair.near, asio::buffer(got), tok);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(std::string(got, n), answer);
      }
    });
  }
}

// The far end ends the stream, or resets it, instead of answering.
TEST(AnswerRead, EndOfStreamAndResetEndTheRead) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "end of stream");
    asio::io_context io{1};
    Pair pair(io);
    error_code got;
    run_on(io, 1, [&]() -> asio::awaitable<void> {
      co_await asio::async_write(pair.near, asio::buffer(std::string("request")), tok);
      asio::steady_timer later(io, 20ms);
      later.async_wait([&](error_code) {
        if (reset) {
          pair.far.set_option(asio::socket_base::linger(true, 0));
          pair.far.close();
        } else {
          pair.far.shutdown(tcp::socket::shutdown_send);
        }
      });
      char buf[64];
      auto [ec, n] = co_await bc::proxy::detail::async_read_answer(pair.near, asio::buffer(buf), tok);
      got = ec;
    });
    if (reset) {
      EXPECT_EQ(got, asio::error::connection_reset) << got.message();
    } else {
      EXPECT_EQ(got, asio::error::eof) << got.message();
    }
  }
}

// A read that is cancelled (here by a deadline) ends with operation_aborted,
// and the socket reads the next answer as before; a read under way when the
// socket closes ends too.
TEST(AnswerRead, CancelledOrClosedReadEnds) {
  asio::io_context io{1};
  Pair pair(io);
  run_on(io, 1, [&]() -> asio::awaitable<void> {
    asio::steady_timer deadline(io);
    char buf[64];
    co_await asio::async_write(pair.near, asio::buffer(std::string("request")), tok);
    deadline.expires_after(20ms);
    auto first = co_await (bc::proxy::detail::async_read_answer(pair.near, asio::buffer(buf), tok) ||
                           deadline.async_wait(tok));
    EXPECT_EQ(first.index(), 1u);

    co_await asio::async_write(pair.far, asio::buffer(std::string("late answer")), tok);
    deadline.expires_after(5s);
    auto second = co_await (bc::proxy::detail::async_read_answer(pair.near, asio::buffer(buf), tok) ||
                            deadline.async_wait(tok));
    EXPECT_EQ(second.index(), 0u);
    if (second.index() == 0) {
      auto [ec, n] = std::get<0>(second);
      EXPECT_FALSE(ec);
      EXPECT_EQ(std::string(buf, n), "late answer");
    }

    asio::steady_timer closer(io, 20ms);
    closer.async_wait([&](error_code) { pair.near.close(); });
    auto [ec, n] = co_await bc::proxy::detail::async_read_answer(pair.near, asio::buffer(buf), tok);
    EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
  });
}

}  // namespace
}  // namespace bc::proxy::test
