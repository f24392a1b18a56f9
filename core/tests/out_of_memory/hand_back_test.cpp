// Results handed back to a waiting task from the threads that found them
// (the blocking pool's, the name resolver's) while no memory is left on
// those threads: each waiter gets its outcome, and nothing ends the
// program. This program's operator new, and the C library's aligned_alloc
// that the event-loop library allocates its operations with, fail on
// request on every thread but those that the test lets allocate.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <stdexcept>

#include "core/runtime.hpp"

namespace {

std::atomic<bool> failing{false};
thread_local bool may_allocate = false;

}  // namespace

void* operator new(std::size_t n) {
  if (failing.load(std::memory_order_relaxed) && !may_allocate) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (failing.load(std::memory_order_relaxed) && !may_allocate) return nullptr;
  return __libc_memalign(alignment, size);
}

namespace bc {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using std::chrono::seconds;

class HandBack : public ::testing::Test {
 protected:
  void SetUp() override { may_allocate = true; }
  void TearDown() override { failing = false; }

  // Lets the runtime's event loops allocate: only the pool's and the
  // resolver's threads fail.
  static void let_loops_allocate(Core::Runtime& runtime) {
    std::vector<std::future<void>> set;
    set.push_back(asio::post(runtime.io, asio::use_future([] { may_allocate = true; })));
    for (auto& ctx : runtime.connection_contexts)
      set.push_back(asio::post(ctx->io, asio::use_future([] { may_allocate = true; })));
    for (auto& f : set) f.get();
  }
};

// The pool's thread finds no memory once its job is done: the result still
// reaches the task that waits for it, and the pool serves on.
TEST_F(HandBack, APoolJobsResultReachesItsWaiterWithNoMemoryLeft) {
  Core::Runtime runtime(2);
  let_loops_allocate(runtime);
  // Larger than any block the thread's allocator keeps for reuse.
  struct Large {
    std::array<char, 16384> bytes{};
    int value = 0;
  };
  std::function<Large()> job = [] {
    Large out;
    out.value = 42;
    failing = true;
    return out;
  };
  auto got = asio::co_spawn(runtime.io, run_on_pool<Large>(runtime.pool, std::move(job)), asio::use_future);
  ASSERT_EQ(got.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get().value, 42);
  failing = false;

  // A job that itself runs out of memory fails alone, as a bc::Error.
  std::function<int()> greedy = [] () -> int { throw std::bad_alloc(); };
  auto failed = asio::co_spawn(runtime.io, run_on_pool<int>(runtime.pool, std::move(greedy)), asio::use_future);
  ASSERT_EQ(failed.wait_for(seconds(10)), std::future_status::ready);
  try {
    failed.get();
    ADD_FAILURE() << "a job without memory succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "out of memory");
  }
  std::function<int()> after = [] { return 7; };
  auto next = asio::co_spawn(runtime.io, run_on_pool<int>(runtime.pool, std::move(after)), asio::use_future);
  ASSERT_EQ(next.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(next.get(), 7);
}

// A handler of the pool that throws ends alone; every thread of the pool
// serves on.
TEST_F(HandBack, AFailingHandlerOfThePoolEndsAlone) {
  Core::Runtime runtime(2);
  for (unsigned i = 0; i < Core::Runtime::kPoolThreads; ++i)
    asio::post(runtime.pool, [] { throw std::runtime_error("no room for this job"); });
  std::vector<std::future<void>> later;
  for (unsigned i = 0; i < 4 * Core::Runtime::kPoolThreads; ++i)
    later.push_back(asio::post(runtime.pool, asio::use_future([] {})));
  for (auto& f : later) ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
}

// The resolver's threads find no memory for what they found: every asker,
// a task awaiting the lookup, gets an error of its own, and lookups serve
// on once memory is back.
TEST_F(HandBack, ALookupWithNoMemoryLeftEndsItsAskersWithAnError) {
  asio::io_context io;
  net::NameResolver resolver(2, [](const std::string&) -> std::pair<error_code, net::NameResolver::Endpoints> {
    return {error_code(), {asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.1"), 0)}};
  });
  auto ask = [&resolver](std::string name) -> asio::awaitable<error_code> {
    auto [ec, found] = co_await resolver.async_resolve(name, 80, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  failing = true;
  std::vector<std::future<error_code>> answers;
  for (int i = 0; i < 8; ++i)
    answers.push_back(asio::co_spawn(io, ask("host" + std::to_string(i % 3) + ".test"), asio::use_future));
  for (auto& a : answers) {
    while (a.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      io.run_for(std::chrono::milliseconds(10));
      io.restart();
      ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(a.get(), asio::error::no_memory);
  }
  failing = false;
  auto fine = asio::co_spawn(io, ask("host0.test"), asio::use_future);
  io.restart();
  io.run_for(seconds(10));
  ASSERT_EQ(fine.wait_for(seconds(0)), std::future_status::ready);
  EXPECT_FALSE(fine.get());
}

}  // namespace
}  // namespace bc
