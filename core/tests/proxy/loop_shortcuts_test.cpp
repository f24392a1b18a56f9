// The event-loop shortcuts are in force in a program that links the proxy,
// whenever it is built with them (BC_LOOP_SHORTCUTS, the default): Asio's
// own epoll_wait reaches the wrapper that ends the loop's turn. A change of
// Boost, of Asio's reactor or of the way the programs link would otherwise
// switch them off silently.
// (tests/test_loop_shortcuts.py checks the programs themselves.)
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <sys/epoll.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "bramblecot/util/turn_end.hpp"
#include "proxy/wire.hpp"

namespace bc::proxy::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

TEST(LoopShortcuts, AreInForce) {
#if !BC_LOOP_SHORTCUTS
  GTEST_SKIP() << "built with BC_LOOP_SHORTCUTS off";
#else
  // A short exchange on a loop of this thread's own: the write waits for
  // the end of the turn, which Asio's epoll_wait ends.
  asio::io_context io{1};
  LoopOfThisThread own(io);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket near(io);
  near.connect(acceptor.local_endpoint());
  tcp::socket far = acceptor.accept();
  detail::AnyStream stream = detail::AnyStream::tcp(std::move(near));
  std::string got(5, '\0');
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await detail::write_all(stream, "hello"));
        auto [ec, n] = co_await asio::async_read(far, asio::buffer(got), detail::kAwaitTuple);
        EXPECT_FALSE(ec) << ec.message();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, "hello");
  EXPECT_GE(TurnEnd::of_this_thread()->ended_at_wait(), 1u) << "Asio's epoll_wait did not reach the wrapper";
#endif
}

// The wrapper ends a turn only at the loop's own epoll_wait: an epoll_wait
// on another epoll instance, on the loop's thread while a turn is open, is
// the C library's call and leaves the turn open.
TEST(LoopShortcuts, OnlyTheLoopsOwnEpollWaitEndsItsTurn) {
#if !BC_LOOP_SHORTCUTS
  GTEST_SKIP() << "built with BC_LOOP_SHORTCUTS off";
#else
  asio::io_context io{1};
  LoopOfThisThread own(io);
  TurnEnd& turns = *TurnEnd::of_this_thread();
  ASSERT_GE(turns.reactor_fd(), 0);
  const int other = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(other, 0);
  int ends = 0;
  turns.at_end([](void* n) { ++*static_cast<int*>(n); }, &ends);
  epoll_event ev;
  EXPECT_EQ(::epoll_wait(other, &ev, 1, 0), 0);
  EXPECT_EQ(ends, 0) << "an epoll_wait of another instance ended the loop's turn";
  EXPECT_EQ(::epoll_wait(turns.reactor_fd(), &ev, 1, 0), 0);
  EXPECT_EQ(ends, 1);
  ::close(other);
#endif
}

// A loop with turns runs on one thread: a loop that several threads may
// run, or a second thread's claim of a loop, is refused.
TEST(LoopShortcuts, ALoopWithTurnsRunsOnOneThread) {
#if !BC_LOOP_SHORTCUTS
  GTEST_SKIP() << "built with BC_LOOP_SHORTCUTS off";
#else
  asio::io_context shared{4};
  EXPECT_THROW(LoopOfThisThread{shared}, std::logic_error);
  asio::io_context io{1};
  LoopOfThisThread own(io);
  bool refused = false;
  std::thread([&] {
    try {
      LoopOfThisThread other(io);
    } catch (const std::logic_error&) {
      refused = true;
    }
  }).join();
  EXPECT_TRUE(refused);
#endif
}

}  // namespace
}  // namespace bc::proxy::test
