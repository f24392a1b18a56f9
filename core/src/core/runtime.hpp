#pragma once
// The core's asynchronous runtime (one io_context per thread) and its
// pool for blocking work, plus the bridge that runs a blocking job on the
// pool and resumes the awaiting coroutine on its own executor.
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "bramblecot/core/core.hpp"
#include "bramblecot/net/name_resolver.hpp"
#include "bramblecot/util/turn_end.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/wakeup.hpp"

namespace bc {

namespace asio = boost::asio;

// The runtime whose thread (worker or blocking pool) is the current one.
inline thread_local const void* current_runtime = nullptr;

struct Core::Runtime {
  // An event loop (or blocking pool) whose owner can destroy the handlers
  // still queued once its threads are joined: a waiting task's frame may
  // hold the core, and must go while the one who stops the core still
  // holds it, not with the loop inside the core's own destructor.
  template <typename Context>
  struct Owned : Context {
    using Context::Context;
    using asio::execution_context::shutdown;
  };

  // Starts every thread of the runtime; throws bc::Error naming the cause
  // when one cannot start, with those already started ended.
  explicit Runtime(unsigned threads);
  ~Runtime();
  // Ends the threads and the pool and joins them, then destroys every
  // handler still queued (the tasks that were waiting, with what they
  // hold). The io_context stays until the runtime is destroyed, so objects
  // holding its sockets and timers can still be destroyed after the threads
  // are gone. Safe to call more than once. Called on one of the runtime's
  // own threads, that thread is left to finish on its own and the queued
  // handlers stay for the runtime's destructor.
  void stop();

  // The core's own tasks (timers, the API's calls, the watcher, replays),
  // run by one thread; it also takes its turn at the proxy's connections.
  // Run by that one thread only, it says so, as the connection contexts do:
  // the scheduler then runs its handlers without the hand-offs meant for a
  // context shared by several threads (posting from other threads is still
  // safe).
  Owned<asio::io_context> io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  // Held by the persistent-URL re-pointing pass that is running (a channel
  // of one place as an awaitable lock): passes take turns, each reading the
  // configuration when its turn comes, so an older pass's change can never
  // reach the service after a newer one's.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> url_sync_turn{io, 1};
  // The other threads' contexts, one each, for the proxy's connections:
  // busy connections then do not contend on one scheduler's lock. Declared
  // after `io` so that tasks left in them go before it.
  struct ConnectionContext {
    Owned<asio::io_context> io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  };
  std::vector<std::unique_ptr<ConnectionContext>> connection_contexts;
  // Blocking work: file scans, probes, elevation. Its threads run it as
  // the loops are run, so that a handler that fails ends alone there too.
  static constexpr unsigned kPoolThreads = 4;
  Owned<asio::io_context> pool{kPoolThreads};
  asio::executor_work_guard<asio::io_context::executor_type> pool_work{asio::make_work_guard(pool)};
  std::vector<std::thread> pool_threads;  // running `pool`
  // Name lookups of the proxy's targets and of the HTTPS client, on threads
  // started with the runtime's own: one as the limit on threads or memory
  // is reached could not start, and the request would fail for want of it.
  // Made here, where both programs start their core, so the C library's
  // lookup state is made with it too (see NameResolver's constructor).
  static constexpr unsigned kResolverThreads = 4;
  std::shared_ptr<net::NameResolver> resolver;
  std::vector<std::thread> threads;
};

// Suspends the awaiting coroutine, holding no thread, until `wakeup` is
// woken. `start` runs once the wait is set up, and may wake it at once or
// from any thread later; what it throws resumes the coroutine with that
// exception. The coroutine resumes on its own executor, never inside the
// call that woke it.
template <typename Start>
Task<void> until_woken(Wakeup& wakeup, Start start) {
  std::exception_ptr failed;
  // A named initiation: GCC 12 can destroy lambda temporaries of a co_await
  // expression twice.
  auto initiation = [&wakeup, &failed, &start](auto handler) {
    wakeup.arm(std::move(handler));
    try {
      start();
    } catch (...) {
      failed = std::current_exception();
      wakeup.wake();
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
  if (failed) std::rethrow_exception(failed);
}

// Runs `job` on `pool` and completes on the awaiting coroutine's executor
// with its value, or rethrows its exception there. A job that fails with
// anything but bc::Error ends as a bc::Error carrying the description.
// The pool's thread hands the outcome back without allocating: a job that
// ran out of memory, or one that finished as memory ran out, fails alone.
template <typename T>
Task<T> run_on_pool(asio::io_context& pool, std::function<T()> job) {
  struct Run {
    Run(const asio::any_io_executor& ex, std::function<T()> j) : done(ex), job(std::move(j)) {}
    Wakeup done;
    std::function<T()> job;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto run = std::make_shared<Run>(co_await asio::this_coro::executor, std::move(job));
  auto start = [&pool, run] {
    asio::post(pool, [run] {
      try {
        run->value.emplace(run->job());
      } catch (...) {
        run->error = std::current_exception();
      }
      // The job (and any reference to the core it holds) goes here, on a
      // thread marked as the pool's.
      run->job = nullptr;
      run->done.wake();
    });
  };
  co_await until_woken(run->done, start);
  if (run->error) {
    try {
      std::rethrow_exception(run->error);
    } catch (const Error&) {
      throw;
    } catch (const std::bad_alloc& e) {
      throw Error(reason_of(e));
    } catch (const std::exception& e) {
      throw Error(std::string("blocking job failed: ") + e.what());
    } catch (...) {
      throw Error("blocking job failed");
    }
  }
  co_return std::move(*run->value);
}

// Suspends the awaiting coroutine, holding no thread, until the call that
// `arm` is handed is made (once; from any thread, or by `arm` itself at
// once). The coroutine then resumes on its own executor, never inside that
// call. A call never made leaves the coroutine in what holds the call.
inline Task<void> until_woken(std::function<void(std::function<void()> wake)> arm) {
  auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  auto start = [&arm, wakeup] { arm([wakeup] { wakeup->wake(); }); };
  co_await until_woken(*wakeup, start);
}

}  // namespace bc
