#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "bramblecot/platform/child_exit.hpp"
#include "bramblecot/util/error.hpp"

namespace bc::platform {

boost::asio::awaitable<void> until_exited(int exit_fd) {
  // The reactor takes ownership of what it watches: give it a copy, so the
  // child's handle keeps its own descriptor.
  const int copy = ::fcntl(exit_fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw os_error(errno);
  boost::asio::posix::stream_descriptor watched(co_await boost::asio::this_coro::executor, copy);
  co_await watched.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
}

}  // namespace bc::platform
