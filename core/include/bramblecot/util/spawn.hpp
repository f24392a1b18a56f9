#pragma once
// Starting a coroutine that nobody awaits. asio::detached drops whatever
// escapes such a task, so a fault in it would leave no trace; this logs it
// with the task's name. The name must outlive the task (a string literal).
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <utility>

namespace bc {

// Logs an exception that escaped the task `name` (nothing when `e` is null).
void log_escaped(const char* name, std::exception_ptr e) noexcept;

// Logs an exception that left an event loop's run() from one of its
// handlers (nothing when `e` is null).
void log_failed_handler(std::exception_ptr e) noexcept;

template <typename Executor, typename Task>
void spawn(Executor&& executor, Task&& task, const char* name) {
  boost::asio::co_spawn(std::forward<Executor>(executor), std::forward<Task>(task),
                        [name](std::exception_ptr e, auto&&...) {
                          if (e) log_escaped(name, std::move(e));
                        });
}

}  // namespace bc
