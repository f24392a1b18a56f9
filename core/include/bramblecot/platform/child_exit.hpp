#pragma once
// Waiting for a child's end on the asynchronous runtime: the child's process
// descriptor (SpawnOptions::watch_exit) is watched by the reactor like a
// socket, so no thread blocks and no SIGCHLD handler is involved (such a
// handler would be process-wide and race every other waiter).
#include <boost/asio/awaitable.hpp>

namespace bc::platform {

// Completes once the child behind `exit_fd` (ChildProcess::exit_fd) has
// ended; it reaps nothing, so the child's id stays reserved until its owner
// calls ChildProcess::wait. Cancellable like any asynchronous wait (the
// caller's cancellation slot); a cancelled wait throws operation_aborted.
boost::asio::awaitable<void> until_exited(int exit_fd);

}  // namespace bc::platform
