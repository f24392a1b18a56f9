// The event-loop shortcuts are in force in a program that links the proxy,
// as built by default (BC_LOOP_SHORTCUTS) on Boost 1.81: the plain reads
// build on Asio's epoll reactor, and Asio's own epoll_wait reaches the
// wrapper that ends the loop's turn. A change of Boost, of Asio's reactor
// or of the way the programs link would otherwise switch them off silently.
// (tests/test_loop_shortcuts.py checks the programs themselves.)
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/version.hpp>
#include <string>

#include "bramblecot/util/turn_end.hpp"
#include "proxy/plain_reads.hpp"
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
#if BOOST_VERSION == 108100 && !defined(BC_PLAIN_READS)
  ADD_FAILURE() << "the plain reads are off: Asio's reactor is not the epoll reactor of Boost 1.81 they build on";
#endif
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

}  // namespace
}  // namespace bc::proxy::test
