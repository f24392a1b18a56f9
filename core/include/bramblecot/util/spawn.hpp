#pragma once
// Starting a coroutine that nobody awaits. asio::detached drops whatever
// escapes such a task, so a fault in it would leave no trace; this logs it
// with the task's name. The name must outlive the task (a string literal).
// Also the runner of an event loop's threads, which logs what leaves run().
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace bc {

// Logs an exception that escaped the task `name` (nothing when `e` is null).
void log_escaped(const char* name, std::exception_ptr e) noexcept;

// Logs an exception that left an event loop's run() from one of its
// handlers (nothing when `e` is null).
void log_failed_handler(std::exception_ptr e) noexcept;

// Runs `loop` until it is stopped. A handler that fails leaves run() with
// its exception: that handler's work ends there, a task waiting in it going
// with it (its connection or its change, not the program), the failure is
// logged, and the loop runs on. Faults that must end the program (a
// poisoned lock) abort rather than throw, so they never come this way.
// The core's loops and its blocking pool, and the desktop program's
// runtime, run this way.
void run_until_stopped(boost::asio::io_context& loop);

template <typename Executor, typename Task>
void spawn(Executor&& executor, Task&& task, const char* name) {
  boost::asio::co_spawn(std::forward<Executor>(executor), std::forward<Task>(task),
                        [name](std::exception_ptr e, auto&&...) {
                          if (e) log_escaped(name, std::move(e));
                        });
}

}  // namespace bc
