#include "plain_reads.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "socket_calls.hpp"

namespace bc::proxy::detail {

void enable_drain_reports(asio::ip::tcp::socket& socket) {
#ifdef BC_PLAIN_READS
  const int on = 1;
  ::setsockopt(socket.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on);
#else
  (void)socket;
#endif
}

#ifdef BC_PLAIN_READS
namespace plain_read {
namespace {

// The epoll reactor's `try_speculative_` flags of a socket: whether the
// next read starts with a speculative read. Cleared when the last read of
// the socket ended drained (or at the end of the stream), set again when
// epoll_wait reports the socket ready. A private member of the reactor's
// per-socket state (descriptor_state); the friend defined by an explicit
// instantiation hands the member out.
using TrySpeculative = bool (Reactor::descriptor_state::*)[Reactor::max_ops];
TrySpeculative try_speculative_member();
template <TrySpeculative Member>
struct TrySpeculativeAccess {
  friend TrySpeculative try_speculative_member() { return Member; }
};
template struct TrySpeculativeAccess<&Reactor::descriptor_state::try_speculative_>;

// The events epoll_wait last reported for a socket, which the reactor keeps
// in its per-socket state (task_result_), a protected member of the
// state's private base; reached as `try_speculative_` is.
using TaskResult = unsigned int asio::detail::scheduler_operation::*;
TaskResult task_result_member();
template <TaskResult Member>
struct TaskResultAccess {
  friend TaskResult task_result_member() { return Member; }
};
template struct TaskResultAccess<&asio::detail::scheduler_operation::task_result_>;

uint32_t last_readiness(Reactor::per_descriptor_data descriptor) {
  // (A C-style cast reaches the private base.)
  const auto* state = (const asio::detail::scheduler_operation*)descriptor;
  return state->*task_result_member();
}

// One recvmsg(2) of `fd` into [data, size) with the kernel's report of what
// it still holds afterwards in `held` (-1 when it sent none).
ssize_t recv_with_report(int fd, void* data, std::size_t size, int& held) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  held = -1;
  const ssize_t n = sys_recvmsg(fd, &msg, 0);
  if (n <= 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) std::memcpy(&held, CMSG_DATA(c), sizeof held);
  }
  return n;
}

// Whether a read that found the socket empty, or left it so, may clear
// the socket's `try_speculative_`: not after epoll_wait has reported a
// reset or an error (EPOLLHUP, EPOLLERR), which bring no further readiness.
// (A reset not reported yet will be, by the next epoll_wait.)
bool may_report_drained(Reactor::per_descriptor_data descriptor) {
  return (last_readiness(descriptor) & (EPOLLHUP | EPOLLERR)) == 0;
}

}  // namespace

ReactorOp::status read_reporting_drain(int fd, asio::mutable_buffer buffer, Reactor::per_descriptor_data descriptor,
                                       error_code& ec, std::size_t& bytes) {
  for (;;) {
    int held;
    const ssize_t n = recv_with_report(fd, buffer.data(), buffer.size(), held);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReactorOp::not_done;
      ec = error_code(errno, asio::error::get_system_category());
      bytes = 0;
      return ReactorOp::done;
    }
    bytes = static_cast<std::size_t>(n);
    if (n == 0) {
      ec = asio::error::eof;
      return ReactorOp::done_and_exhausted;
    }
    ec = {};
    // The kernel counts a pending end of stream as a byte held.
    return held == 0 && may_report_drained(descriptor) ? ReactorOp::done_and_exhausted : ReactorOp::done;
  }
}

// (A poll rather than a peek: a peek takes a pending error, a reset, from
// the socket, and the read after it would find only the end of the stream.)
bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace plain_read
#endif

long recv_reporting_drain(asio::ip::tcp::socket& socket, void* data, std::size_t size) {
  const int fd = socket.native_handle();
#ifdef BC_PLAIN_READS
  using namespace plain_read;
  auto& io = socket.*SocketAccess::impl;
  Reactor::per_descriptor_data descriptor = io.get_implementation().reactor_data_;
  if (descriptor != nullptr && facts_of(socket).one_thread) {
    int held;
    const ssize_t n = recv_with_report(fd, data, size, held);
    // What the reactor does when a read of its own ends drained: it clears
    // `try_speculative_`, so the next read, or wait, of the socket waits
    // for its next readiness. Cleared here on the context's one thread,
    // where the reactor clears it.
    const bool empty = n < 0 ? errno == EAGAIN || errno == EWOULDBLOCK : n > 0 && held == 0;
    if (empty && may_report_drained(descriptor)) {
      const int saved = errno;
      (descriptor->*try_speculative_member())[Reactor::read_op] = false;
      errno = saved;
    }
    return n;
  }
#endif
  return ::recv(fd, data, size, 0);
}

}  // namespace bc::proxy::detail
