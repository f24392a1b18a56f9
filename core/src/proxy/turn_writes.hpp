#pragma once
// Short writes gathered over one turn of a thread's event loop and sent
// together at its end (TurnEnd, bramblecot/util/turn_end.hpp).
//
// The peers of a proxy (its clients, its targets) sleep whenever they have
// nothing to do, and a write to a peer that sleeps makes the kernel wake it
// on its CPU, which the writer pays for inside the write: on a virtual
// machine that is the largest single cost of a proxied request. A turn of
// the event loop handles a dozen sockets or more. Were each write sent as
// its handler runs, the writes to one peer would be spread over the whole
// turn, and a peer that handled one and went back to sleep before the next
// would be woken again for each. Sent back to back at the turn's end, the
// first wakes the peer and the others arrive while it is up.
//
// The turn's end is the loop's epoll_wait (__wrap_epoll_wait ends the turn
// before it calls the C library's epoll_wait): the writes go then, and each
// writer is resumed before the system call. Resumed there, the writers start
// reading their answers before the loop's epoll_wait, so the answers that come while it
// handles the next turn are all found by one epoll_wait, and the turns stay
// large. A loop that called epoll_wait first and sent after found about
// half of them in each call, and its peers woke twice as often. Should the
// loop wait by another call than epoll_wait (another Asio reactor), the
// turn's flush handler ends it right after the wait.
//
// Each writer is resumed once every write of the turn has gone, so nothing
// it does after its write (such as starting to read the answer) comes
// before the write, and no readiness is handled in between. A writer is
// resumed as Asio resumes the handler of its own operations (HandlerOp):
// through the handler's executor, its work counted while the write waits.
//
// Only a loop that one thread runs alone has turns of its own
// (LoopOfThisThread): the turn must end on the thread that gathered the
// writes, and that thread waits for no other loop's events while the turn
// is open. With BC_LOOP_SHORTCUTS off no loop has turns for writes, and
// every write goes at once.
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <array>
#include <cerrno>
#include <utility>

#include "any_stream.hpp"
#include "bramblecot/util/turn_end.hpp"
#include "handler_op.hpp"
#include "socket_calls.hpp"

namespace bc::proxy::detail {

// Writes of at most this many bytes wait for the turn's end; larger ones
// (bodies streamed through) keep their peer busy anyway and go at once.
inline constexpr std::size_t kTurnWriteLimit = 16384;

// Writes what a plain socket takes at once, without waiting: how much, and
// would_block when it took nothing. Asio completes even a write that
// finished at once through the event loop, which then calls epoll_wait
// before it runs anything else: one system call more for every write that
// did not have to wait, nearly all of them. Its own immediate write is a
// sendmsg(2), which costs the kernel a copy of the message's description
// and of its list of pieces; a write of one piece (most short writes) goes
// with send(2), which needs neither.
inline std::size_t write_now(asio::ip::tcp::socket& socket, const WriteBuffers& buffers, error_code& ec) {
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
    if (ec) return 0;
  }
  std::array<iovec, kMaxWriteBuffers> pieces;
  std::size_t count = 0;
  for (const asio::const_buffer& b : buffers) {
    if (b.size() != 0) pieces[count++] = iovec{const_cast<void*>(b.data()), b.size()};
  }
  ec = {};
  if (count == 0) return 0;  // as a stream takes an empty write: nothing happens
  for (;;) {
    ssize_t n;
    if (count == 1) {
      n = sys_send(socket.native_handle(), pieces[0].iov_base, pieces[0].iov_len, MSG_NOSIGNAL);
    } else {
      msghdr message{};
      message.msg_iov = pieces.data();
      message.msg_iovlen = count;
      n = sys_sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL);
    }
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    ec = error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

// Writes what the stream takes at once, without waiting, plain sockets
// directly: how much, and would_block when it took nothing.
inline std::size_t write_stream_now(AnyStream& stream, const WriteBuffers& buffers, error_code& ec) {
  if (asio::ip::tcp::socket* const socket = stream.plain_socket()) return write_now(*socket, buffers, ec);
  return stream.write_now(buffers, ec);
}

// Whether writes on `ex` (a stream's executor) can wait for the end of the
// turn: `ex` is the loop that this thread runs alone.
inline bool has_turns(const asio::any_io_executor& ex) {
#if BC_LOOP_SHORTCUTS
  return TurnEnd::for_executor(ex) != nullptr;
#else
  (void)ex;
  return false;
#endif
}

// One write waiting for the end of a turn, and its writer.
class TurnWrite {
 public:
  TurnWrite(const TurnWrite&) = delete;
  TurnWrite& operator=(const TurnWrite&) = delete;

 protected:
  // Resumes the writer with `ec` and `written`, or, without `call` (the
  // loop is shut down first), destroys it unresumed; frees the write.
  using Complete = void (*)(TurnWrite*, bool call);
  TurnWrite(Complete complete, AnyStream& stream, const WriteBuffers& buffers)
      : complete_(complete), stream_(&stream), buffers_(&buffers) {}
  ~TurnWrite() = default;

  error_code ec_;
  std::size_t written_ = 0;

 private:
  friend class TurnWrites;
  Complete complete_;
  AnyStream* stream_;
  const WriteBuffers* buffers_;
  TurnWrite* next_ = nullptr;
};

// The writes of one loop's turns: a service of the loop, which owns the
// writes until they complete and destroys those still waiting (their
// writers with them) when the loop is shut down first, as Asio's own
// services do with their operations.
class TurnWrites final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit TurnWrites(asio::io_context& loop);
  ~TurnWrites() override;

  // The writes of the loop that this thread runs alone (has_turns).
  static TurnWrites& of_this_thread();

  // Queues `w` for the end of the open turn, opening one if none is open.
  void add(TurnWrite* w);

  // Takes the waiting writes of `stream` out of the turn: they are not
  // made, and their writers are resumed at the turn's end with
  // operation_aborted (never from here, which may be inside a handler
  // that a writer's resumption would re-enter).
  void drop(AnyStream& stream) noexcept;

 private:
  struct List {
    TurnWrite* first = nullptr;
    TurnWrite* last = nullptr;
    void push(TurnWrite* w);
    void append(List& other);  // takes every write of `other`
    TurnWrite* pop();
  };
  static void end_turn(void* self);
  void shutdown() override;
  void destroy(List& list);
  // The write no longer refers to its stream.
  static void detach(TurnWrite* w) noexcept;

  TurnEnd& turns_;
  List waiting_;     // the writes of the open turn, in the order asked
  List completing_;  // written; their writers not yet resumed
  List dropped_;     // taken out unmade (drop); their writers not yet resumed
};

// The write of `TurnWrites` for a handler of `async_write_in_turn`.
template <class Handler, class IoExecutor>
class TurnWriteOp final : public TurnWrite, public HandlerOp<Handler, IoExecutor> {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(TurnWriteOp);

  TurnWriteOp(AnyStream& stream, const WriteBuffers& buffers, Handler& handler, const IoExecutor& io_ex)
      : TurnWrite(&TurnWriteOp::do_complete, stream, buffers), HandlerOp<Handler, IoExecutor>(handler, io_ex) {}

 private:
  static void do_complete(TurnWrite* base, bool call) {
    auto* o = static_cast<TurnWriteOp*>(base);
    HandlerOp<Handler, IoExecutor>::finish(o, call, [](TurnWriteOp* op) {
      return asio::detail::binder2<Handler, error_code, std::size_t>(op->handler_, op->ec_, op->written_);
    });
  }
};

// Writes what `stream` takes of `buffers` at the end of the current turn:
// completes with how much, and would_block when it took nothing. `buffers`
// must stay where it is until the write completes. Where the stream's loop
// has no turns on this thread (has_turns), the write goes at once and
// completes as Asio completes an operation that finished at once.
template <class Token>
auto async_write_in_turn(AnyStream& stream, const WriteBuffers& buffers, Token&& token) {
  return asio::async_initiate<Token, void(error_code, std::size_t)>(
      [](auto handler, AnyStream* stream, const WriteBuffers* buffers) {
        using Handler = decltype(handler);
        const asio::any_io_executor io_ex = stream->get_executor();
        if (!has_turns(io_ex)) {
          error_code ec;
          const std::size_t n = write_stream_now(*stream, *buffers, ec);
          const auto ex = asio::get_associated_executor(handler, io_ex);
          asio::post(ex, asio::detail::bind_handler(std::move(handler), ec, n));
          return;
        }
        using op = TurnWriteOp<Handler, asio::any_io_executor>;
        typename op::ptr p = {asio::detail::addressof(handler), op::ptr::allocate(handler), 0};
        p.p = new (p.v) op(*stream, *buffers, handler, io_ex);
        TurnWrites::of_this_thread().add(p.p);
        p.v = p.p = 0;
      },
      token, &stream, &buffers);
}

}  // namespace bc::proxy::detail
