#pragma once
// Short writes gathered over one turn of a thread's event loop and sent
// together at its end.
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
// A turn ends when the loop has run every handler that was ready and is
// about to look for new events: the writes go then, and each writer is
// resumed before the look. Resumed there, the writers start reading their
// answers before the loop looks, so the answers that come while it handles
// the next turn are all found by one look, and the turns stay large. A
// loop that looked first and sent after found about half of them in each
// look, and its peers woke twice as often. Asio offers no call for that
// moment, so the thread's wait for events ends the open turn first
// (turn_writes.cpp). A flush queued behind the ready handlers ends the
// turn should the wait not come first; it runs right after the look,
// before any handler of what the look found.
//
// Each writer is resumed once every write of the turn has gone, so nothing
// it does after its write (such as starting to read the answer) comes
// before the write, and no readiness is handled in between.
//
// Only a loop that one thread runs alone has turns of its own (see
// current_loop): the turn must end on the thread that gathered the writes,
// and that thread waits for no other loop's events while the turn is open.
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "any_stream.hpp"
#include "bramblecot/util/current_loop.hpp"
#include "socket_calls.hpp"

namespace bc::proxy::detail {

// Set while a turn of this thread's loop is open: ends it. The thread's
// next wait for events calls it first (turn_writes.cpp).
extern thread_local void (*end_turn_before_wait)();

// Writes of at most this many bytes wait for the turn's end; larger ones
// (bodies streamed through) keep their peer busy anyway and go at once.
inline constexpr std::size_t kTurnWriteLimit = 16384;

// Writes what a plain socket takes at once, without waiting: how much, and
// would_block when it took nothing. Asio completes even a write that
// finished at once through the event loop, which then looks at the system's
// event queue before it runs anything else: one system call more for every
// write that did not have to wait, nearly all of them. Its own immediate
// write is a sendmsg(2), which costs the kernel a copy of the message's
// description and of its list of pieces; a write of one piece (most short
// writes) goes with send(2), which needs neither.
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

// Whether writes of a coroutine on `ex` can wait for the end of the turn:
// `ex` is the loop that this thread runs alone.
inline bool has_turns(const asio::any_io_executor& ex) {
  const auto* loop = ex.target<asio::io_context::executor_type>();
  return loop && current_loop && &loop->context() == current_loop;
}

template <class Handler>
class TurnWrites {
 public:
  // Adds a write to the open turn of this thread, opening one (and queueing
  // its flush on `loop`) when there is none. `buffers` stays where it is
  // until the writer is resumed.
  static void add(AnyStream& stream, const WriteBuffers& buffers, Handler handler, asio::io_context& loop) {
    if (!open_) {
      std::unique_ptr<TurnWrites> turn = spare_ ? std::move(spare_) : std::make_unique<TurnWrites>();
      open_ = turn.get();
      // A flush that never runs (its loop is destroyed first) takes the
      // waiting writers with it, as any other handler of the loop goes.
      // Queued, it also keeps the loop's look for events from blocking.
      asio::post(loop, [turn = std::move(turn)]() mutable {
        turn->end();
        spare_ = std::move(turn);
      });
      // (Writers of another handler type, were there any, would see their
      // turns ended by the flush alone.)
      if (!end_turn_before_wait) end_turn_before_wait = &end_open;
    }
    open_->entries_.push_back(Entry{&stream, &buffers, std::move(handler), {}, 0});
  }

  TurnWrites() = default;
  TurnWrites(const TurnWrites&) = delete;
  TurnWrites& operator=(const TurnWrites&) = delete;
  ~TurnWrites() {
    if (open_ == this) close_open();
  }

 private:
  struct Entry {
    AnyStream* stream;
    const WriteBuffers* buffers;
    Handler handler;
    error_code ec;
    std::size_t written;
  };

  static void close_open() {
    open_ = nullptr;
    if (end_turn_before_wait == &end_open) end_turn_before_wait = nullptr;
  }
  // Set as end_turn_before_wait only while open_ is (close_open unsets it).
  static void end_open() { open_->end(); }

  // Sends every write of the turn in the order asked, then resumes each
  // writer with what its write did. Writes asked from here on (by the
  // writers resumed) belong to the next turn. A turn that has ended has
  // nothing left to do when its flush comes.
  void end() {
    if (open_ == this) close_open();
    for (Entry& e : entries_) e.written = write_stream_now(*e.stream, *e.buffers, e.ec);
    for (Entry& e : entries_) std::move(e.handler)(e.ec, e.written);
    entries_.clear();
  }

  static inline thread_local TurnWrites* open_ = nullptr;
  static inline thread_local std::unique_ptr<TurnWrites> spare_;
  std::vector<Entry> entries_;
};

// Writes what `stream` takes of `buffers` at the end of the current turn:
// completes with how much, and would_block when it took nothing. Only for
// a coroutine whose executor has_turns; `buffers` must stay where it is
// until the write completes.
template <class Token>
auto async_write_in_turn(AnyStream& stream, const WriteBuffers& buffers, Token&& token) {
  return asio::async_initiate<Token, void(error_code, std::size_t)>(
      [](auto handler, AnyStream* stream, const WriteBuffers* buffers) {
        TurnWrites<decltype(handler)>::add(*stream, *buffers, std::move(handler), *current_loop);
      },
      token, &stream, &buffers);
}

}  // namespace bc::proxy::detail
