// The proxy's reads of plain sockets, Asio's own and the read that tells
// the reactor when it left the socket empty. Both get what comes, the end of the stream and a reset as
// Asio's own read does (the end and the reset also when they came with the
// last bytes), can be cancelled and leave the socket usable; on a context
// that several threads may run they are Asio's own read. The same for the
// wait for input of a stream that reads the socket itself.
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

#include "proxy/plain_reads.hpp"

namespace bc::proxy::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using detail::async_read_plain;
using detail::PlainRead;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// A connected pair on loopback, both ends on `io`, both reporting drain.
struct Pair {
  explicit Pair(asio::io_context& io) : near(io), far(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    near.connect(acceptor.local_endpoint());
    far = acceptor.accept();
    near.set_option(tcp::no_delay(true));
    far.set_option(tcp::no_delay(true));
    detail::enable_drain_reports(near);
    detail::enable_drain_reports(far);
  }
  // The far end ends its stream: with a reset, or by ending its sending side.
  void end_far(bool reset) {
    if (reset) {
      far.set_option(asio::socket_base::linger(true, 0));
      far.close();
    } else {
      far.shutdown(tcp::socket::shutdown_send);
    }
  }
  // Sends the last bytes from the far end, and ends the stream right behind
  // them unless it ends later (timing 0); at timing 2 the loop then runs
  // for a while, so that the reactor takes the readiness of both.
  asio::awaitable<void> last_bytes(bool reset, int timing) {
    co_await asio::async_write(far, asio::buffer(std::string("last bytes")), tok);
    if (timing != 0) end_far(reset);
    if (timing == 2) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await pause.async_wait(tok);
    }
  }
  tcp::socket near;
  tcp::socket far;
};

// When the far end's end comes in the tests of it (see last_bytes).
std::string timing_name(int timing) {
  return timing == 0 ? ", later" : timing == 1 ? ", behind the bytes" : ", behind the bytes, after the loop ran";
}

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

// One read that must end within a few seconds (a read that waits for a
// readiness that never comes fails here instead of hanging the test).
asio::awaitable<std::tuple<error_code, std::size_t>> read_within(tcp::socket& s, asio::mutable_buffer b,
                                                                 PlainRead how) {
  asio::steady_timer limit(co_await asio::this_coro::executor, 5s);
  auto r = co_await (async_read_plain(s, b, how, tok) || limit.async_wait(tok));
  if (r.index() == 1) {
    ADD_FAILURE() << "the read did not end";
    co_return std::tuple{error_code(asio::error::timed_out), std::size_t{0}};
  }
  co_return std::get<0>(r);
}

const char* name_of(PlainRead how) { return how == PlainRead::asio ? "Asio's read" : "read reporting drain"; }

// Messages go back and forth and are read whether they are there before
// the read begins, come while it waits, or come in two pieces.
TEST(PlainReads, ReadWhatComesWhetherOneOrSeveralThreadsRunTheContext) {
  for (const int hint : {1, -1}) {
    for (const PlainRead how : {PlainRead::asio, PlainRead::reporting_drain}) {
      SCOPED_TRACE(std::string(name_of(how)) + (hint == 1 ? ", one thread" : ", three threads"));
      asio::io_context io{hint};
      Pair pair(io);
      run_on(io, hint == 1 ? 1 : 3, [&]() -> asio::awaitable<void> {
        asio::steady_timer later(io);
        for (int i = 0; i < 150; ++i) {
          const std::string message = "message " + std::to_string(i);
          switch (i % 3) {
            case 0:  // there before the read begins
              pair.near.write_some(asio::buffer(message));
              break;
            case 1:  // comes while the read waits
              later.expires_after(1ms);
              later.async_wait([&, message](error_code) { pair.near.write_some(asio::buffer(message)); });
              break;
            default:  // half of it there, the rest while the read waits
              pair.near.write_some(asio::buffer(message.substr(0, 4)));
              later.expires_after(1ms);
              later.async_wait([&, message](error_code) { pair.near.write_some(asio::buffer(message.substr(4))); });
              break;
          }
          std::string got;
          for (PlainRead next = how; got.size() < message.size(); next = how) {
            char buf[64];
            auto [ec, n] = co_await read_within(pair.far, asio::buffer(buf), next);
            if (ec) {
              ADD_FAILURE() << ec.message();
              co_return;
            }
            got.append(buf, n);
          }
          EXPECT_EQ(got, message);
          // The other way, as an answer to what was just written.
          co_await asio::async_write(pair.far, asio::buffer(message), tok);
          char buf[64];
          auto [ec, n] = co_await read_within(pair.near, asio::buffer(buf), how);
          EXPECT_FALSE(ec) << ec.message();
          EXPECT_EQ(std::string(buf, n), message);
        }
      });
    }
  }
}

// The peer ends the stream or resets it: after a while, or right behind its
// last bytes, read by the read before (the reactor having handled the
// readiness of both or not yet). The next read ends with the end of the
// stream or the reset, never waits.
TEST(PlainReads, EndOfStreamAndResetEndTheNextRead) {
  for (const PlainRead how : {PlainRead::asio, PlainRead::reporting_drain}) {
    for (const bool reset : {false, true}) {
      for (const int timing : {0, 1, 2}) {
        SCOPED_TRACE(std::string(name_of(how)) + (reset ? ", reset" : ", end of stream") + timing_name(timing));
        asio::io_context io{1};
        Pair pair(io);
        run_on(io, 1, [&]() -> asio::awaitable<void> {
          co_await pair.last_bytes(reset, timing);
          char buf[64];
          auto [ec, n] = co_await read_within(pair.near, asio::buffer(buf), how);
          EXPECT_FALSE(ec) << ec.message();
          EXPECT_EQ(std::string(buf, n), "last bytes");
          asio::steady_timer later(io, 20ms);
          if (timing == 0) later.async_wait([&](error_code) { pair.end_far(reset); });
          std::tie(ec, n) = co_await read_within(pair.near, asio::buffer(buf), how);
          if (reset) {
            EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
          } else {
            EXPECT_EQ(ec, asio::error::eof) << ec.message();
          }
        });
      }
    }
  }
}

// A read that is cancelled (here by a deadline) ends with operation_aborted,
// and the socket reads what comes next as before; a read under way when the
// socket closes ends too.
TEST(PlainReads, CancelledOrClosedReadEnds) {
  for (const PlainRead how : {PlainRead::asio, PlainRead::reporting_drain}) {
    SCOPED_TRACE(name_of(how));
    asio::io_context io{1};
    Pair pair(io);
    run_on(io, 1, [&]() -> asio::awaitable<void> {
      asio::steady_timer deadline(io);
      char buf[64];
      co_await asio::async_write(pair.near, asio::buffer(std::string("request")), tok);
      deadline.expires_after(20ms);
      auto first = co_await (async_read_plain(pair.near, asio::buffer(buf), how, tok) || deadline.async_wait(tok));
      EXPECT_EQ(first.index(), 1u);

      co_await asio::async_write(pair.far, asio::buffer(std::string("late answer")), tok);
      auto [ec, n] = co_await read_within(pair.near, asio::buffer(buf), how);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(std::string(buf, n), "late answer");

      asio::steady_timer closer(io, 20ms);
      closer.async_wait([&](error_code) { pair.near.close(); });
      std::tie(ec, n) = co_await read_within(pair.near, asio::buffer(buf), how);
      EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
    });
  }
}

// A stream that reads the socket itself (as TLS does, a record in one
// read): it waits with async_wait_readable before each read, as the proxy
// waits for a client's next request, and reads with recv_reporting_drain.
struct SelfReader {
  tcp::socket& socket;

  // One read: its bytes, and the end of the stream, an error or would_block.
  std::pair<std::string, error_code> read_once() {
    socket.non_blocking(true);
    char buf[64];
    const long n = detail::recv_reporting_drain(socket, buf, sizeof buf);
    if (n > 0) return {std::string(buf, static_cast<std::size_t>(n)), {}};
    if (n == 0) return {"", asio::error::eof};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {"", asio::error::would_block};
    return {"", error_code(errno, asio::error::get_system_category())};
  }

  // Waits for input within a few seconds (a wait that misses its readiness
  // fails here instead of hanging the test).
  asio::awaitable<error_code> wait() {
    asio::steady_timer limit(co_await asio::this_coro::executor, 5s);
    auto r = co_await (detail::async_wait_readable(socket, tok) || limit.async_wait(tok));
    if (r.index() == 1) {
      ADD_FAILURE() << "the wait did not end";
      co_return asio::error::timed_out;
    }
    co_return std::get<0>(std::get<0>(r));
  }

  // Waits and reads until `want` bytes came, or the end or an error. (A
  // wait may end for a readiness whose bytes an earlier read took: the read
  // then finds nothing.)
  asio::awaitable<std::pair<std::string, error_code>> read(std::size_t want) {
    std::string got;
    for (;;) {
      if (error_code ec = co_await wait()) co_return std::pair{got, ec};
      auto [bytes, ec] = read_once();
      got += bytes;
      if ((ec && ec != asio::error::would_block) || got.size() >= want) co_return std::pair{got, ec};
    }
  }
};

// Messages are read whether they are there before the wait begins, come
// while it waits, come in two pieces, or come while the loop runs between
// a read that left the socket empty and the next wait (the reactor then
// took the readiness with nothing waiting).
TEST(PlainReads, WaitForInputOfASelfReadingStream) {
  for (const int hint : {1, -1}) {
    SCOPED_TRACE(hint == 1 ? "one thread" : "three threads");
    asio::io_context io{hint};
    Pair pair(io);
    run_on(io, hint == 1 ? 1 : 3, [&]() -> asio::awaitable<void> {
      SelfReader reader{pair.far};
      asio::steady_timer later(io);
      for (int i = 0; i < 200; ++i) {
        const std::string message = "message " + std::to_string(i);
        switch (i % 4) {
          case 0:
            pair.near.write_some(asio::buffer(message));
            break;
          case 1:
            later.expires_after(1ms);
            later.async_wait([&, message](error_code) { pair.near.write_some(asio::buffer(message)); });
            break;
          case 2:
            pair.near.write_some(asio::buffer(message.substr(0, 4)));
            later.expires_after(1ms);
            later.async_wait([&, message](error_code) { pair.near.write_some(asio::buffer(message.substr(4))); });
            break;
          default: {
            pair.near.write_some(asio::buffer(message));
            asio::steady_timer pause(io, 10ms);
            co_await pause.async_wait(tok);
            break;
          }
        }
        auto [got, ec] = co_await reader.read(message.size());
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(got, message);
      }
    });
  }
}

// The end of the stream and a reset, later or right behind the last bytes
// (handled by the reactor before the wait or not): the wait ends and the
// read finds them.
TEST(PlainReads, WaitForInputEndsAtTheEndOfTheStreamAndAReset) {
  for (const bool reset : {false, true}) {
    for (const int timing : {0, 1, 2}) {
      SCOPED_TRACE(std::string(reset ? "reset" : "end of stream") + timing_name(timing));
      asio::io_context io{1};
      Pair pair(io);
      run_on(io, 1, [&]() -> asio::awaitable<void> {
        SelfReader reader{pair.near};
        co_await pair.last_bytes(reset, timing);
        auto [got, ec] = co_await reader.read(10);
        EXPECT_EQ(got, "last bytes");
        asio::steady_timer later(io, 20ms);
        if (timing == 0) later.async_wait([&](error_code) { pair.end_far(reset); });
        std::tie(got, ec) = co_await reader.read(1);
        EXPECT_EQ(got, "");
        EXPECT_EQ(ec, reset ? error_code(asio::error::connection_reset) : error_code(asio::error::eof)) << ec.message();
      });
    }
  }
}

// A wait that is cancelled ends with operation_aborted and the socket is
// waited for as before; a wait under way when the socket closes ends too.
TEST(PlainReads, CancelledOrClosedWaitEnds) {
  asio::io_context io{1};
  Pair pair(io);
  run_on(io, 1, [&]() -> asio::awaitable<void> {
    SelfReader reader{pair.near};
    EXPECT_EQ(reader.read_once().second, asio::error::would_block);
    asio::steady_timer deadline(io, 20ms);
    auto first = co_await (detail::async_wait_readable(pair.near, tok) || deadline.async_wait(tok));
    EXPECT_EQ(first.index(), 1u);

    co_await asio::async_write(pair.far, asio::buffer(std::string("late")), tok);
    auto [got, ec] = co_await reader.read(4);
    EXPECT_EQ(got, "late");

    // (A wait may end early for a readiness the reactor took before the
    // read: the reader then finds nothing and waits again.)
    asio::steady_timer closer(io, 20ms);
    closer.async_wait([&](error_code) { pair.near.close(); });
    error_code wec;
    for (int i = 0; i < 3 && !wec; ++i) wec = co_await reader.wait();
    EXPECT_EQ(wec, asio::error::operation_aborted);
  });
}

}  // namespace
}  // namespace bc::proxy::test
