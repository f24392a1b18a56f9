#pragma once
// One stream type for plain TCP and TLS connections, on both sides of the
// proxy. Beast's HTTP code is then instantiated once for every combination
// (plain or TLS client, plain or TLS target), which keeps the proxy's build
// short; the cost is one virtual call per read or write.
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "bramblecot/util/fs.hpp"  // set_cloexec

namespace bc::proxy::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// The type-erased completion handler of one read or write. Its executor is
// kept as an `any_io_executor`, the sockets' own executor type: an
// `any_completion_handler` alone would present it wrapped once more (an
// `any_completion_executor` around the `any_io_executor`), which costs heap
// allocations on every operation and hides that the handler's executor is
// the socket's. The cancellation slot is passed through.
class IoHandler {
 public:
  using executor_type = asio::any_io_executor;
  using cancellation_slot_type = asio::cancellation_slot;

  template <class Handler>
  IoHandler(Handler&& handler, executor_type ex) : handler_(std::forward<Handler>(handler)), ex_(std::move(ex)) {}
  IoHandler(IoHandler&&) = default;
  IoHandler& operator=(IoHandler&&) = default;

  executor_type get_executor() const noexcept { return ex_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return handler_.get_cancellation_slot(); }
  void operator()(error_code ec, std::size_t n) { std::move(handler_)(ec, n); }

 private:
  asio::any_completion_handler<void(error_code, std::size_t)> handler_;
  executor_type ex_;
};

// How long an ending connection waits for room to send its TLS close_notify
// when the peer does not read; past it the connection ends without one.
inline constexpr std::chrono::milliseconds kCloseNotifyLimit{5000};

// At most this many buffers are handed to one write; the rest go in the
// next one (a short write is always allowed).
inline constexpr std::size_t kMaxWriteBuffers = 16;
// A buffer sequence that owns its buffer descriptors, so the write
// operation's copy of it stays valid after the call that started it.
struct WriteBuffers {
  std::array<asio::const_buffer, kMaxWriteBuffers> items;
  std::size_t count = 0;
  const asio::const_buffer* begin() const { return items.data(); }
  const asio::const_buffer* end() const { return items.data() + count; }
};

class TurnWrites;

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;

  struct Impl {
    virtual ~Impl() = default;
    virtual executor_type get_executor() = 0;
    virtual void read_some(asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void write_some(WriteBuffers buffers, IoHandler handler) = 0;
    // Writes what the stream takes at once, without waiting: how much, and
    // would_block when it must wait first (always, for streams that cannot
    // tell without starting an operation).
    virtual std::size_t write_now(const WriteBuffers&, error_code& ec) {
      ec = asio::error::would_block;
      return 0;
    }
    // Reads what the stream holds or the socket has at once, without
    // waiting: how much, and would_block when nothing is there until the
    // socket is readable (try_again when it must wait for something else:
    // TLS that has to write first, and always for streams that cannot
    // tell without starting an operation).
    virtual std::size_t read_now(asio::mutable_buffer, error_code& ec) {
      ec = asio::error::try_again;
      return 0;
    }
    // Whether the stream itself holds input read from the socket and not
    // yet handed out (TLS records read ahead, or the peer's close_notify),
    // so that a read can give something without asking the socket.
    virtual bool holds_input() const = 0;
    // The TLS close_notify, sent (not awaited from the peer) before the
    // sending direction ends; nothing for plain TCP. Best effort, and
    // given up after `limit` when the peer leaves no room for it.
    virtual asio::awaitable<void> close_notify(std::chrono::milliseconds) { co_return; }
    // The same, tried once and never waited for: what the socket takes at
    // once goes, the rest is given up.
    virtual void close_notify_now() {}
    // Ends the sending direction of the socket; best effort.
    virtual void shutdown_send() = 0;
    virtual void close() = 0;
    // Cancels pending reads and writes.
    virtual void cancel() = 0;
    virtual int native_fd() = 0;
    virtual bool is_tls() const = 0;
    // The plain socket, for callers that read and write it directly; nullptr
    // for TLS.
    virtual asio::ip::tcp::socket* plain_socket() { return nullptr; }
    // The TCP socket underneath, for waiting on it.
    virtual asio::ip::tcp::socket& socket() = 0;
  };

  AnyStream() = default;
  explicit AnyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // A stream that is closed, destroyed or moved from while writes of its
  // wait for the end of a turn (turn_writes.hpp) drops them: they never
  // touch it, and their writers are resumed with operation_aborted.
  AnyStream(AnyStream&& other) noexcept : impl_((other.drop_turn_writes(), std::move(other.impl_))) {}
  AnyStream& operator=(AnyStream&& other) noexcept {
    if (this != &other) {
      drop_turn_writes();
      other.drop_turn_writes();
      impl_ = std::move(other.impl_);
    }
    return *this;
  }
  ~AnyStream() { drop_turn_writes(); }

  static AnyStream tcp(asio::ip::tcp::socket socket);
  // The server side of a TLS handshake on `socket` under `ctx`; the stream
  // when it succeeded.
  static asio::awaitable<std::pair<error_code, AnyStream>> tls_accept(asio::ip::tcp::socket socket,
                                                                      asio::ssl::context& ctx);
  // The client side, sending `server_name` (which must stay until the
  // handshake ends) unless it is empty. Both sides are the same stream:
  // OpenSSL on the socket itself, so whatever it read ahead is known to it
  // alone (holds_input).
  static asio::awaitable<std::pair<error_code, AnyStream>> tls_connect(asio::ip::tcp::socket socket, SSL_CTX* ctx,
                                                                       const std::string& server_name);

  executor_type get_executor() { return impl_->get_executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::mutable_buffer(*it).size() != 0) {
        first = *it;
        break;
      }
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Impl* impl, asio::mutable_buffer b) {
          executor_type ex = asio::get_associated_executor(handler, impl->get_executor());
          impl->read_some(b, IoHandler(std::move(handler), std::move(ex)));
        },
        token, impl_.get(), first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    WriteBuffers wb;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && wb.count < kMaxWriteBuffers; ++it) {
      asio::const_buffer b(*it);
      if (b.size() != 0) wb.items[wb.count++] = b;
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Impl* impl, WriteBuffers w) {
          executor_type ex = asio::get_associated_executor(handler, impl->get_executor());
          impl->write_some(w, IoHandler(std::move(handler), std::move(ex)));
        },
        token, impl_.get(), wb);
  }

  // Ends the sending direction: the peer reads the end of the stream. Over
  // TLS a close_notify goes first, so the peer can tell this end from a
  // connection cut short; the peer's own close_notify is not waited for.
  // (close() alone ends without one: what a body that breaks off must look
  // like.)
  asio::awaitable<void> shutdown_send(std::chrono::milliseconds limit = kCloseNotifyLimit) {
    co_await impl_->close_notify(limit);
    impl_->shutdown_send();
  }
  void close() {
    drop_turn_writes();
    impl_->close();
  }
  // Closes the connection after a close_notify over TLS, when the socket
  // takes it at once (an idle connection's send buffer is empty): an end
  // that the peer can tell from one cut short, at no wait. A close_notify
  // never goes after writes that still wait for their turn to end: they
  // are dropped, and the end is not a clean one.
  void close_clean() {
    if (waiting_writes_ == 0) impl_->close_notify_now();
    close();
  }
  void cancel() { impl_->cancel(); }
  int native_fd() { return impl_->native_fd(); }
  bool is_tls() const { return impl_->is_tls(); }
  asio::ip::tcp::socket* plain_socket() { return impl_->plain_socket(); }
  std::size_t write_now(const WriteBuffers& buffers, error_code& ec) { return impl_->write_now(buffers, ec); }
  std::size_t read_now(asio::mutable_buffer buffer, error_code& ec) { return impl_->read_now(buffer, ec); }
  bool holds_input() const { return impl_->holds_input(); }
  asio::ip::tcp::socket& socket() { return impl_->socket(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend class TurnWrites;
  void drop_turn_writes() noexcept {
    if (turn_writes_) drop_turn_writes_slow();
  }
  void drop_turn_writes_slow() noexcept;  // turn_writes.cpp

  std::unique_ptr<Impl> impl_;
  // The loop's writes that hold writes of this stream waiting for its turn
  // to end, and how many.
  TurnWrites* turn_writes_ = nullptr;
  unsigned waiting_writes_ = 0;
};

}  // namespace bc::proxy::detail
