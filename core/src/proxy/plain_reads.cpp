#include "plain_reads.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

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

// Whether the reactor will try the next read of a socket at once: it does
// unless the last read of the socket ended drained (or at the end of the
// stream) and no readiness has been taken for it since. A private member
// of the reactor's per-socket state, reached the same way.
using TrySpeculative = bool (Reactor::descriptor_state::*)[Reactor::max_ops];
TrySpeculative try_speculative_member();
template <TrySpeculative Member>
struct TrySpeculativeAccess {
  friend TrySpeculative try_speculative_member() { return Member; }
};
template struct TrySpeculativeAccess<&Reactor::descriptor_state::try_speculative_>;

// The reactor keeps the readiness it last took from the system for a socket
// in its per-socket state, a protected member of the state's private base.
// An explicit instantiation may name it; the friend defined there hands
// the member out.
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

}  // namespace

ReactorOp::status read_reporting_drain(int fd, asio::mutable_buffer buffer, Reactor::per_descriptor_data descriptor,
                                       error_code& ec, std::size_t& bytes) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  for (;;) {
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, 0);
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
    int held = -1;  // unknown without the kernel's report
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) std::memcpy(&held, CMSG_DATA(c), sizeof held);
    }
    // The kernel counts a pending end of stream as a byte held. A reset
    // is not counted: the reactor's last readiness for the socket tells of
    // one it has seen; one it has not seen yet still wakes it.
    if (held == 0 && (last_readiness(descriptor) & (EPOLLHUP | EPOLLERR)) == 0) return ReactorOp::done_and_exhausted;
    return ReactorOp::done;
  }
}

}  // namespace plain_read
#endif

bool drained_since_read(asio::ip::tcp::socket& socket) {
#ifdef BC_PLAIN_READS
  using namespace plain_read;
  auto& io = socket.*SocketAccess::impl;
  if (!socket.is_open() || !facts_of(asio::query(io.get_executor(), asio::execution::context)).one_thread) return false;
  Reactor::per_descriptor_data descriptor = io.get_implementation().reactor_data_;
  return descriptor != nullptr && !(descriptor->*try_speculative_member())[Reactor::read_op];
#else
  (void)socket;
  return false;
#endif
}

}  // namespace bc::proxy::detail
