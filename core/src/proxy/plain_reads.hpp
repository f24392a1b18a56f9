#pragma once
// Reads on plain sockets that spare the proxy an empty read per exchange.
//
// Asio starts every read with a speculative read: a recvmsg(2) at once,
// before it waits for the socket to become readable. Only a read that
// Asio's reactor reports as having exhausted the socket clears the
// socket's `try_speculative_` flag in its epoll reactor, so that the next
// read waits for readiness instead; the flag is set again when the reactor
// handles a readiness that epoll_wait reported for the socket. In an
// exchange two speculative reads all but always find nothing: the read of
// the target's answer right after the request went (the target has not
// even been woken yet), and the read of the client's next request right
// after the answer went (a client that waits for each answer has not sent
// it yet). Each costs a system call per request.
//
// A read here (PlainRead::reporting_drain) learns from the kernel (TCP_INQ,
// switched on for the socket by enable_drain_reports) whether it left the
// socket empty. It then ends as Asio's read ends when it exhausted the
// socket, which clears `try_speculative_`, so the next read of the socket
// waits for readiness instead of reading speculatively. That is sound
// because anything that arrives after the read (bytes, the end of the
// stream, a reset) wakes the socket anew: epoll_wait reports it, and the
// reactor sets the flag and performs the queued read when it handles that
// readiness, whether the read was queued before or after. Not when the
// kernel still holds the end of the stream (it then reports bytes left),
// nor after epoll_wait has reported the peer's reset or an error (EPOLLHUP,
// EPOLLERR): those bring no further readiness, so the next read must find
// them at once.
//
// A read never skips its speculative read while the flag is set: the flag
// then says that a readiness was handled since the last read that emptied
// the socket, and what it reported may still be there with no further
// readiness to come.
//
// A TLS stream that reads the descriptor itself does the same through
// recv_reporting_drain, and waits for its socket with async_wait_readable:
// Asio's async_wait changes the socket's registration with epoll_ctl every
// time (a system call per wait), where a queued read needs none. The wait
// polls the socket first unless its `try_speculative_` is clear, where a
// read would have read speculatively.
//
// All of it needs a context that one thread runs (made with the concurrency
// hint 1): with several threads, another one could handle a readiness in
// between. Elsewhere, with any reactor but Boost 1.81's epoll reactor that
// they build on, and with BC_LOOP_SHORTCUTS off, they are Asio's own read
// (BC_PLAIN_READS is then not defined).
//
// Asio's socket first: the reactor's headers rely on what it includes.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/version.hpp>
#include <atomic>
#include <utility>

#include "handler_op.hpp"

namespace bc::proxy::detail {

namespace asio = boost::asio;
using boost::system::error_code;

enum class PlainRead {
  asio,             // Asio's own read
  reporting_drain,  // a read that reports an empty socket (enable_drain_reports)
};

// Has the kernel report, on every read of `socket`, whether the read left
// it empty (what PlainRead::reporting_drain uses). Best effort: a socket
// without it reads as with Asio's own read.
void enable_drain_reports(asio::ip::tcp::socket& socket);

// One recv(2) of `socket` (its result and errno are recv's) that reports a
// drained socket to the reactor as PlainRead::reporting_drain does: when it left
// nothing held, or found nothing (EAGAIN). For a stream that reads the
// descriptor itself; to be called on the socket's own context.
long recv_reporting_drain(asio::ip::tcp::socket& socket, void* data, std::size_t size);

#if BC_LOOP_SHORTCUTS && BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define BC_PLAIN_READS 1

namespace plain_read {

using tcp_socket = asio::ip::tcp::socket;
using Service = asio::detail::reactive_socket_service<asio::ip::tcp>;
using Reactor = asio::detail::reactor;
using ReactorOp = asio::detail::reactor_op;

// The socket's Asio implementation and the service's start of an
// operation are protected members; a pointer to them, formed in a derived
// class, reaches them on any socket and service.
struct SocketAccess : tcp_socket {
  static constexpr auto impl = &SocketAccess::impl_;
};
struct ServiceAccess : Service {
  static constexpr auto start_op = &ServiceAccess::start_op;
};

// The operation being started on this thread: its speculative attempt,
// made while the reactor's start_op runs, is told apart from the reactor's
// at readiness (a wait's polls the socket).
inline thread_local const void* starting = nullptr;

// Counts the contexts that facts were looked up for and that have gone
// since: a thread's facts are of a context only while no such context went,
// since a new context may take the address of one that went.
inline std::atomic<unsigned> contexts_gone{0};
class GoneNotice : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit GoneNotice(asio::execution_context& context) : service(context) {}
  ~GoneNotice() override { contexts_gone.fetch_add(1, std::memory_order_release); }

 private:
  void shutdown() override {}
};

// The reactor of a context, and whether one thread runs the context; looked
// up once per thread and context.
struct ContextFacts {
  const void* context = nullptr;
  unsigned gone = 0;
  Reactor* reactor = nullptr;
  bool one_thread = false;
};
inline ContextFacts& facts_of(asio::execution_context& context) {
  thread_local ContextFacts facts;
  const unsigned gone = contexts_gone.load(std::memory_order_acquire);
  if (facts.context != &context || facts.gone != gone) {
    asio::use_service<GoneNotice>(context);
    facts.reactor = &asio::use_service<Reactor>(context);
    facts.one_thread = asio::use_service<asio::detail::scheduler>(context).concurrency_hint() == 1;
    facts.context = &context;
    facts.gone = gone;
  }
  return facts;
}

// One read of a socket with TCP_INQ on: what it read (its error, as Asio's
// read reports it), and whether it left the socket drained (nothing more
// held, the end of the stream included) while the reactor had seen no reset
// or error on `descriptor`.
ReactorOp::status read_reporting_drain(int fd, asio::mutable_buffer buffer, Reactor::per_descriptor_data descriptor,
                                       error_code& ec, std::size_t& bytes);

// Stops the queued read when the handler's cancellation slot is signalled,
// as Asio's own reads do.
class Cancellation {
 public:
  Cancellation(Reactor* r, Reactor::per_descriptor_data* data, int fd) : reactor_(r), data_(data), fd_(fd) {}
  void operator()(asio::cancellation_type_t type) {
    using asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)))
      reactor_->cancel_ops_by_key(fd_, *data_, Reactor::read_op, this);
  }

 private:
  Reactor* reactor_;
  Reactor::per_descriptor_data* data_;
  int fd_;
};

// What the operations below share: the handler and its executor's work
// (HandlerOp), as a reactor operation.
template <class Handler, class IoExecutor>
class QueuedRead : public ReactorOp, public HandlerOp<Handler, IoExecutor> {
 protected:
  QueuedRead(ReactorOp::perform_func_type perform, asio::detail::operation::func_type complete, Handler& handler,
             const IoExecutor& io_ex)
      : ReactorOp(error_code(), perform, complete), HandlerOp<Handler, IoExecutor>(handler, io_ex) {}

  // The reactor ends an operation with an owner, or without one when it is
  // being shut down.
  template <class Operation, class Bind>
  static void finish(void* owner, Operation* o, Bind bind) {
    HandlerOp<Handler, IoExecutor>::finish(o, owner != nullptr, bind);
  }
};

// Asio's receive operation for one buffer, reporting a drained socket.
template <class Handler, class IoExecutor>
class Op : public QueuedRead<Handler, IoExecutor> {
  using Base = QueuedRead<Handler, IoExecutor>;

 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(Op);

  Op(int fd, Reactor::per_descriptor_data descriptor, asio::mutable_buffer buffer, Handler& handler,
     const IoExecutor& io_ex)
      : Base(&Op::do_perform, &Op::do_complete, handler, io_ex), fd_(fd), buffer_(buffer), descriptor_(descriptor) {}

  static ReactorOp::status do_perform(ReactorOp* base) {
    Op* o = static_cast<Op*>(base);
    return read_reporting_drain(o->fd_, o->buffer_, o->descriptor_, o->ec_, o->bytes_transferred_);
  }

  static void do_complete(void* owner, asio::detail::operation* base, const error_code&, std::size_t) {
    Base::finish(owner, static_cast<Op*>(base), [](Op* o) {
      return asio::detail::binder2<Handler, error_code, std::size_t>(o->handler_, o->ec_, o->bytes_transferred_);
    });
  }

 private:
  int fd_;
  asio::mutable_buffer buffer_;
  Reactor::per_descriptor_data descriptor_;
};

// Whether `fd` has something to read (bytes, the end of the stream or an
// error) right now.
bool readable_now(int fd);

// A wait for readiness queued as a read: with nothing to read now, the
// reactor completes it at the socket's next readiness, as it would a read.
template <class Handler, class IoExecutor>
class WaitOp : public QueuedRead<Handler, IoExecutor> {
  using Base = QueuedRead<Handler, IoExecutor>;

 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(WaitOp);

  WaitOp(int fd, Reactor::per_descriptor_data, Handler& handler, const IoExecutor& io_ex)
      : Base(&WaitOp::do_perform, &WaitOp::do_complete, handler, io_ex), fd_(fd) {}

  // Asked while it starts (in place of a speculative read), the socket is
  // polled; asked by the reactor, the readiness has come.
  static ReactorOp::status do_perform(ReactorOp* base) {
    WaitOp* o = static_cast<WaitOp*>(base);
    return starting == o && !readable_now(o->fd_) ? ReactorOp::not_done : ReactorOp::done;
  }

  static void do_complete(void* owner, asio::detail::operation* base, const error_code&, std::size_t) {
    Base::finish(owner, static_cast<WaitOp*>(base),
                 [](WaitOp* o) { return asio::detail::binder1<Handler, error_code>(o->handler_, o->ec_); });
  }

 private:
  int fd_;
};

// Queues an `Operation` made for `handler` (with `args` after the socket's
// descriptor and its reactor state) as a read of `socket`, cancellable
// through the handler's slot as Asio's own reads are.
template <template <class, class> class Operation, class Handler, class... Args>
void queue_read(tcp_socket& socket, const ContextFacts& facts, Handler& handler, Args... args) {
  auto& io = socket.*SocketAccess::impl;
  auto& impl = io.get_implementation();
  using IoExecutor = std::decay_t<decltype(io.get_executor())>;
  using op = Operation<Handler, IoExecutor>;
  const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);
  typename op::ptr p = {asio::detail::addressof(handler), op::ptr::allocate(handler), 0};
  p.p = new (p.v) op(impl.socket_, impl.reactor_data_, args..., handler, io.get_executor());
  if (slot.is_connected()) {
    p.p->cancellation_key_ = &slot.template emplace<Cancellation>(facts.reactor, &impl.reactor_data_, impl.socket_);
  }
  starting = p.p;
  (io.get_service().*ServiceAccess::start_op)(impl, Reactor::read_op, p.p, is_continuation, true, false);
  starting = nullptr;
  p.v = p.p = 0;
}

// The facts of the context of `socket`.
inline const ContextFacts& facts_of(tcp_socket& socket) {
  auto& io = socket.*SocketAccess::impl;
  return facts_of(asio::query(io.get_executor(), asio::execution::context));
}

template <class Handler>
void start(tcp_socket& socket, asio::mutable_buffer buffer, PlainRead how, Handler& handler) {
  if (how != PlainRead::asio && buffer.size() != 0) {
    if (const ContextFacts& facts = facts_of(socket); facts.one_thread) return queue_read<Op>(socket, facts, handler, buffer);
  }
  socket.async_read_some(buffer, std::move(handler));
}

template <class Handler>
void start_wait(tcp_socket& socket, Handler& handler) {
  if (const ContextFacts& facts = facts_of(socket); facts.one_thread) return queue_read<WaitOp>(socket, facts, handler);
  socket.async_wait(tcp_socket::wait_read, std::move(handler));
}

}  // namespace plain_read
#endif

// Reads some of `socket` into `buffer` as `how` says; the completion is
// Asio's read's.
template <class Token>
auto async_read_plain(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, PlainRead how, Token&& token) {
  return asio::async_initiate<Token, void(error_code, std::size_t)>(
      [](auto handler, asio::ip::tcp::socket* s, asio::mutable_buffer b, PlainRead how) {
#ifdef BC_PLAIN_READS
        plain_read::start(*s, b, how, handler);
#else
        (void)how;
        s->async_read_some(b, std::move(handler));
#endif
      },
      token, &socket, buffer, how);
}

// Waits until `socket` has something to read, as async_wait(wait_read)
// does; the completion is that wait's.
template <class Token>
auto async_wait_readable(asio::ip::tcp::socket& socket, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [](auto handler, asio::ip::tcp::socket* s) {
#ifdef BC_PLAIN_READS
        plain_read::start_wait(*s, handler);
#else
        s->async_wait(asio::ip::tcp::socket::wait_read, std::move(handler));
#endif
      },
      token, &socket);
}

}  // namespace bc::proxy::detail
