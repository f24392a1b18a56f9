#pragma once
// The core's asynchronous runtime (one io_context per thread) and its
// pool for blocking work, plus the bridge that runs a blocking job on the
// pool and resumes the awaiting coroutine on its own executor.
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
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
  Owned<asio::thread_pool> pool;  // blocking work: file scans, probes, elevation
  static constexpr unsigned kPoolThreads = 4;
  std::vector<std::thread> pool_threads;  // running `pool`
  // Name lookups of the proxy's targets and of the HTTPS client, on threads
  // started with the runtime's own: one as the limit on threads or memory
  // is reached could not start, and the request would fail for want of it.
  static constexpr unsigned kResolverThreads = 4;
  std::shared_ptr<net::NameResolver> resolver;
  std::vector<std::thread> threads;
};

// Runs `job` on `pool` and completes on the awaiting coroutine's executor
// with its value, or rethrows its exception there. A job that fails with
// anything but bc::Error ends as a bc::Error carrying the description.
template <typename T>
Task<T> run_on_pool(asio::thread_pool& pool, std::function<T()> job) {
  using Result = std::optional<T>;
  // The initiation is a named local, not a temporary of the co_await
  // expression: GCC 12 can destroy such temporaries twice.
  auto initiation = [&pool, job = std::move(job)](auto handler) mutable {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [pool_id = static_cast<const void*>(&pool), job = std::move(job), handler = std::move(handler),
                          work = std::move(work)]() mutable {
          std::exception_ptr error;
          Result value;
          try {
            const void* outer = current_runtime;
            current_runtime = pool_id;
            struct Restore {
              const void* v;
              ~Restore() { current_runtime = v; }
            } restore{outer};
            value.emplace(job());
          } catch (const Error&) {
            error = std::current_exception();
          } catch (const std::exception& e) {
            error = std::make_exception_ptr(Error(std::string("blocking job failed: ") + e.what()));
          } catch (...) {
            error = std::make_exception_ptr(Error("blocking job failed"));
          }
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
            handler(error, std::move(value));
          });
          // The job (and any reference to the core it holds) goes here, on
          // a thread marked as the pool's.
          const void* outer = current_runtime;
          current_runtime = pool_id;
          job = nullptr;
          current_runtime = outer;
        });
      };
  Result result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
      std::move(initiation), asio::use_awaitable);
  co_return std::move(*result);
}

// Suspends the awaiting coroutine, holding no thread, until the call that
// `arm` is handed is made (once; from any thread, or by `arm` itself at
// once). The coroutine then resumes on its own executor, never inside that
// call. A call never made leaves the coroutine in what holds the call.
inline Task<void> until_woken(std::function<void(std::function<void()> wake)> arm) {
  // A named initiation: GCC 12 can destroy lambda temporaries of a co_await
  // expression twice.
  auto initiation = [arm = std::move(arm)](auto handler) mutable {
    using Handler = std::decay_t<decltype(handler)>;
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
    arm([held, work]() mutable {
      if (!*held) return;
      asio::post(work.get_executor(), [h = std::move(**held)]() mutable { std::move(h)(); });
      held->reset();
      work.reset();
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
}

}  // namespace bc
