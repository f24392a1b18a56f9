// Short writes on a loop that its thread runs alone wait for the end of
// the loop's turn and go out together: every write of a turn is on its way
// before any writer goes on. A write the socket cannot take then still
// delivers every byte, a loop destroyed before its turn ended lets its
// writers go, and a loop that its thread does not own alone writes at once.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "bramblecot/util/turn_end.hpp"
#include "proxy/wire.hpp"

namespace bc::proxy::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using detail::AnyStream;

// A connected pair on loopback: `near` as the proxy's stream, `far` as its
// peer.
struct Pair {
  explicit Pair(asio::io_context& io) : far(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket s(io);
    s.connect(acceptor.local_endpoint());
    far = acceptor.accept();
    s.set_option(tcp::no_delay(true));
    near = AnyStream::tcp(std::move(s));
  }
  // The bytes waiting to be read at the far end.
  int waiting() {
    int n = 0;
    ::ioctl(far.native_handle(), FIONREAD, &n);
    return n;
  }
  AnyStream near;
  tcp::socket far;
};

// Makes `io` the loop of the test's thread for as long as it lives.
using OwnLoop = LoopOfThisThread;

constexpr std::string_view kMessage = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n";

// The buffers of one write of `bytes`, which stay where they are.
struct WriteBuffersFor {
  explicit WriteBuffersFor(std::string_view bytes) { buffers.items[buffers.count++] = asio::buffer(bytes); }
  detail::WriteBuffers buffers;
};

// A new loop of this thread's own writes as it should: for the tests of a
// thread whose earlier loop went with writes waiting.
void expect_a_new_loop_writes() {
  asio::io_context io{1};
  OwnLoop own(io);
  Pair pair(io);
  bool written = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await detail::write_all(pair.near, kMessage));
        written = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(written);
  EXPECT_EQ(pair.waiting(), static_cast<int>(kMessage.size()));
}

// Every writer of the turn finds every other write on its way when it goes
// on: the writes went out together, at the turn's end.
TEST(TurnWrites, TheWritesOfOneTurnGoOutTogetherBeforeAnyWriterGoesOn) {
#if !BC_LOOP_SHORTCUTS
  GTEST_SKIP() << "built with BC_LOOP_SHORTCUTS off: no write waits for a turn's end";
#endif
  asio::io_context io{1};
  OwnLoop own(io);
  constexpr int kWriters = 8;
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < kWriters; ++i) pairs.push_back(std::make_unique<Pair>(io));
  std::vector<int> seen_after(kWriters, -1);
  for (int i = 0; i < kWriters; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          const error_code ec = co_await detail::write_all(pairs[i]->near, kMessage);
          EXPECT_FALSE(ec) << ec.message();
          int ready = 0;
          for (auto& p : pairs) ready += p->waiting() == static_cast<int>(kMessage.size());
          seen_after[i] = ready;
        },
        asio::detached);
  }
  io.run();
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(seen_after[i], kWriters) << "writer " << i;
}

// A write that finds the socket full at the turn's end waits for room and
// then delivers every byte in order, behind what filled the socket.
TEST(TurnWrites, AWriteTheSocketCannotTakeAtOnceStillDeliversEveryByte) {
  asio::io_context io{1};
  OwnLoop own(io);
  Pair pair(io);
  tcp::socket& near = *pair.near.plain_socket();
  near.set_option(asio::socket_base::send_buffer_size(4096));
  near.non_blocking(true);
  // Fills the socket (and what the far end takes in) until it takes no more.
  const std::string block(4096, 'x');
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = ::send(near.native_handle(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ASSERT_GT(filled, 0u);
  bool written = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const error_code ec = co_await detail::write_all(pair.near, kMessage);
        EXPECT_FALSE(ec) << ec.message();
        written = true;
      },
      asio::detached);
  std::string got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The far end reads only once the turn has ended.
        asio::steady_timer later(io, std::chrono::milliseconds(50));
        co_await later.async_wait(detail::kAwaitTuple);
        got.resize(filled + kMessage.size());
        auto [ec, n] = co_await asio::async_read(pair.far, asio::buffer(got), detail::kAwaitTuple);
        EXPECT_FALSE(ec) << ec.message();
        got.resize(n);
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(written);
  ASSERT_EQ(got.size(), filled + kMessage.size());
  EXPECT_EQ(got.find_first_not_of('x'), filled);
  EXPECT_EQ(got.substr(filled), kMessage);
}

// A stream closed, or destroyed, while its write waits for the turn's end
// is never written to: its writer goes on with operation_aborted, and the
// other writes of the turn go as asked.
TEST(TurnWrites, AStreamClosedOrDestroyedWhileItsWriteWaitsDropsTheWrite) {
#if !BC_LOOP_SHORTCUTS
  GTEST_SKIP() << "built with BC_LOOP_SHORTCUTS off: no write waits for a turn's end";
#endif
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    asio::io_context io{1};
    OwnLoop own(io);
    Pair dropped(io), kept(io);
    // The stream of the write to drop, destroyed from under its writer.
    auto own_stream = std::make_unique<AnyStream>(std::move(dropped.near));
    error_code dropped_ec, kept_ec;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { dropped_ec = co_await detail::write_all(*own_stream, kMessage); },
        asio::detached);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { kept_ec = co_await detail::write_all(kept.near, kMessage); },
        asio::detached);
    // Both writers start and wait for the turn's end; then, in the same
    // turn, the stream goes.
    asio::post(io, [&] {
      if (destroy) own_stream.reset();
      else own_stream->close();
    });
    io.run();
    EXPECT_EQ(dropped_ec, asio::error::operation_aborted) << dropped_ec.message();
    EXPECT_FALSE(kept_ec) << kept_ec.message();
    EXPECT_EQ(dropped.waiting(), 0);
    EXPECT_EQ(kept.waiting(), static_cast<int>(kMessage.size()));
  }
}

// A loop destroyed while writes wait for its turn to end lets the writers
// go with it; a later loop on the same thread has turns of its own again.
TEST(TurnWrites, ALoopDestroyedBeforeItsTurnEndedLetsItsWritersGo) {
#if !BC_LOOP_SHORTCUTS
  GTEST_SKIP() << "built with BC_LOOP_SHORTCUTS off: no write waits for a turn's end";
#endif
  auto held = std::make_shared<int>(0);
  {
    asio::io_context io{1};
    OwnLoop own(io);
    Pair pair(io);
    asio::co_spawn(
        io,
        [&, held]() -> asio::awaitable<void> {
          co_await detail::write_all(pair.near, kMessage);
          ADD_FAILURE() << "the writer went on after its loop was destroyed";
        },
        asio::detached);
    io.run_one();  // the writer starts and waits for the turn's end
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(held.use_count(), 1);
  expect_a_new_loop_writes();
}

// Writers resumed where a turn ends, before the loop looks for events,
// start their next reads and writes from there: two pairs of coroutines
// that answer each other across the loop's own sockets pass every message
// in order, each write of a resumed writer going in the next turn.
TEST(TurnWrites, WritersResumedAtTheTurnsEndGoOnTalking) {
  asio::io_context io{1};
  OwnLoop own(io);
  constexpr int kRounds = 200;
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < 2; ++i) pairs.push_back(std::make_unique<Pair>(io));
  std::vector<int> answered(pairs.size(), 0);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    Pair& p = *pairs[i];
    // The near end asks, round after round; the far end answers each ask.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          for (int round = 0; round < kRounds; ++round) {
            const std::string ask = "ask " + std::to_string(round) + "\n";
            EXPECT_FALSE(co_await detail::write_all(p.near, ask));
            std::string answer(ask.size(), '\0');
            auto [ec, n] = co_await asio::async_read(*p.near.plain_socket(), asio::buffer(answer), detail::kAwaitTuple);
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(answer, "ans " + ask.substr(4));
            ++answered[i];
          }
          p.near.plain_socket()->shutdown(tcp::socket::shutdown_send);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int round = 0; round < kRounds; ++round) {
            std::string ask = "ask " + std::to_string(round) + "\n";
            auto [ec, n] = co_await asio::async_read(p.far, asio::buffer(ask), detail::kAwaitTuple);
            EXPECT_FALSE(ec) << ec.message();
            const std::string answer = "ans " + ask.substr(4);
            auto [wec, wn] = co_await asio::async_write(p.far, asio::buffer(answer), detail::kAwaitTuple);
            EXPECT_FALSE(wec) << wec.message();
          }
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(answered, std::vector<int>(pairs.size(), kRounds));
}

// On a loop that its thread does not run alone, a write goes as it is
// asked: the writer finds its own bytes on their way and no one else's.
TEST(TurnWrites, ALoopWithoutTurnsOfItsOwnWritesAtOnce) {
  asio::io_context io;
  Pair first(io);
  Pair second(io);
  std::vector<int> ready;
  for (Pair* p : {&first, &second}) {
    asio::co_spawn(
        io,
        [&, p]() -> asio::awaitable<void> {
          EXPECT_FALSE(co_await detail::write_all(p->near, kMessage));
          ready.push_back(first.waiting() + second.waiting());
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(ready, (std::vector<int>{static_cast<int>(kMessage.size()), 2 * static_cast<int>(kMessage.size())}));
}

// An allocator that counts what it allocates, for the handler of a write.
struct Counted {
  int allocations = 0;
};
template <class T>
struct CountingAllocator {
  using value_type = T;
  Counted* counted;
  explicit CountingAllocator(Counted* c) : counted(c) {}
  template <class U>
  CountingAllocator(const CountingAllocator<U>& other) : counted(other.counted) {}
  T* allocate(std::size_t n) {
    ++counted->allocations;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  bool operator==(const CountingAllocator& other) const { return counted == other.counted; }
};

// A write's handler is completed as Asio completes its own operations:
// through the handler's executor (here another loop, run by another thread,
// which keeps running because the write counts as its outstanding work),
// with the write's memory taken from the handler's allocator.
TEST(TurnWrites, AWriterIsResumedThroughItsExecutorWithItsWorkCountedAndItsAllocator) {
  asio::io_context io{1};
  OwnLoop own(io);
  Pair pair(io);
  asio::io_context other;
  Counted counted;
  std::thread::id resumed_on;
  std::size_t written = 0;
  WriteBuffersFor buffers(kMessage);
  asio::post(io, [&] {
    detail::async_write_in_turn(
        pair.near, buffers.buffers,
        asio::bind_allocator(CountingAllocator<void>(&counted),
                             asio::bind_executor(other, [&](error_code ec, std::size_t n) {
                               EXPECT_FALSE(ec) << ec.message();
                               written = n;
                               resumed_on = std::this_thread::get_id();
                             })));
  });
  io.run_one();  // the write waits for the end of the turn
  // With nothing else to do, the other loop still runs: the write is its
  // work until its handler has run there. (A loop with no work stops at
  // its first poll.)
  EXPECT_EQ(other.poll(), 0u);
  EXPECT_FALSE(other.stopped()) << "the waiting write is not the other loop's outstanding work";
  std::size_t handlers = 0;
  std::thread other_thread([&] { handlers = other.run(); });
  const std::thread::id other_id = other_thread.get_id();
  io.run();
  other_thread.join();
  EXPECT_EQ(handlers, 1u);
  EXPECT_EQ(resumed_on, other_id);
  EXPECT_EQ(written, kMessage.size());
  EXPECT_EQ(pair.waiting(), static_cast<int>(kMessage.size()));
  EXPECT_GE(counted.allocations, 1);
}

// A write asked for on a loop that has no turns on this thread goes at
// once and completes as an operation that finished at once does: through
// its handler's executor, never inside the call that started it.
TEST(TurnWrites, AWriteInTurnWithoutTurnsGoesAtOnceAndCompletesLater) {
  asio::io_context io;
  Pair pair(io);
  WriteBuffersFor buffers(kMessage);
  bool started = false;
  bool done = false;
  asio::post(io, [&] {
    detail::async_write_in_turn(pair.near, buffers.buffers, [&](error_code ec, std::size_t n) {
      EXPECT_TRUE(started);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, kMessage.size());
      done = true;
    });
    EXPECT_EQ(pair.waiting(), static_cast<int>(kMessage.size()));
    started = true;
  });
  io.run();
  EXPECT_TRUE(done);
}

// A loop's turn still open when its thread stops running it, and the loop
// then destroyed by another thread (as the core's stop destroys the
// handlers left on its loops): the writer goes with the loop, and nothing
// of the loop stays with the thread, whose later epoll_wait and loops work
// as before.
TEST(TurnWrites, ALoopDestroyedOnAnotherThreadLeavesItsThreadNothingOfIt) {
#if !BC_LOOP_SHORTCUTS
  GTEST_SKIP() << "built with BC_LOOP_SHORTCUTS off: no write waits for a turn's end";
#endif
  auto held = std::make_shared<int>(0);
  auto io = std::make_unique<asio::io_context>(1);
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  auto wait_for = [&](int s) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return step >= s; });
  };
  auto go_to = [&](int s) {
    std::lock_guard lock(mu);
    step = s;
    cv.notify_all();
  };
  auto pair = std::make_unique<Pair>(*io);
  std::thread loop_thread([&] {
    {
      OwnLoop own(*io);
      asio::co_spawn(
          *io,
          [&, held]() -> asio::awaitable<void> {
            co_await detail::write_all(pair->near, kMessage);
            ADD_FAILURE() << "the writer went on after its loop was destroyed";
          },
          asio::detached);
      io->run_one();  // the writer waits for the end of the turn
    }
    go_to(1);
    wait_for(2);
    // The thread waits for events again, with no loop of its own.
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event events[1];
    EXPECT_EQ(::epoll_wait(epfd, events, 1, 0), 0);
    ::close(epfd);
    // And a loop of its own has turns again.
    expect_a_new_loop_writes();
  });
  wait_for(1);
  EXPECT_EQ(held.use_count(), 2);
  pair.reset();
  io.reset();  // on this thread
  EXPECT_EQ(held.use_count(), 1);
  go_to(2);
  loop_thread.join();
}

}  // namespace
}  // namespace bc::proxy::test
