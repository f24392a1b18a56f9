#include "any_stream.hpp"
#include "socket_calls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace bc::proxy::detail {
namespace {

// The socket calls every kind of stream ends in, their errors dropped: the
// connection is ending either way.
void shutdown_send_of(asio::ip::tcp::socket& s) {
  error_code ec;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}
void close_of(asio::ip::tcp::socket& s) {
  error_code ec;
  s.close(ec);
}
void cancel_of(asio::ip::tcp::socket& s) {
  error_code ec;
  s.cancel(ec);
}
int fd_of(asio::ip::tcp::socket& s) { return s.is_open() ? s.native_handle() : -1; }

// A TLS stream writes one record from one piece. Small pieces (a head and
// the start of its body) are joined first, up to a size that keeps the copy
// cheap and an idle connection's scratch small, so that they leave as one
// record in one system call instead of one each.
asio::const_buffer first_record_piece(const WriteBuffers& w, std::vector<char>& scratch) {
  constexpr std::size_t kJoinLimit = 4096;
  if (w.count > 1) {
    std::size_t total = 0;
    std::size_t n = 0;
    while (n < w.count && total + w.items[n].size() <= kJoinLimit) total += w.items[n++].size();
    if (n > 1) {
      scratch.resize(total);
      std::size_t at = 0;
      for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(scratch.data() + at, w.items[i].data(), w.items[i].size());
        at += w.items[i].size();
      }
      return asio::buffer(scratch);
    }
  }
  return w.count ? w.items[0] : asio::const_buffer();
}

class TcpImpl final : public AnyStream::Impl {
 public:
  explicit TcpImpl(asio::ip::tcp::socket s) : s_(std::move(s)) {}
  AnyStream::executor_type get_executor() override { return s_.get_executor(); }
  void read_some(asio::mutable_buffer b, IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void write_some(WriteBuffers w, IoHandler h) override {
    s_.async_write_some(w, std::move(h));
  }
  std::size_t read_now(asio::mutable_buffer b, error_code& ec) override {
    ec = {};
    if (b.size() == 0) return 0;
    for (;;) {
      const ssize_t n = sys_recv(fd_of(s_), b.data(), b.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) ec = asio::error::would_block;
      else ec = error_code(errno, asio::error::get_system_category());
      return 0;
    }
  }
  void shutdown_send() override { shutdown_send_of(s_); }
  void close() override { close_of(s_); }
  void cancel() override { cancel_of(s_); }
  int native_fd() override { return fd_of(s_); }
  bool is_tls() const override { return false; }
  bool holds_input() const override { return false; }
  asio::ip::tcp::socket* plain_socket() override { return &s_; }
  asio::ip::tcp::socket& socket() override { return s_; }

 private:
  asio::ip::tcp::socket s_;
};

// OpenSSL reports a call's failure through the thread's error queue,
// which must hold nothing older when the call is made. Clearing it walks
// every slot of the queue, some hundreds of instructions for each read and
// write; ERR_peek_error costs a fraction of that, and the queue is all but
// always empty already. (It sees what SSL_get_error would see.)
void clear_tls_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The BIO's data: the stream's socket.
asio::ip::tcp::socket& bio_socket(BIO* bio) { return *static_cast<asio::ip::tcp::socket*>(BIO_get_data(bio)); }

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when
// the peer is gone; the core does not rely on its program ignoring that
// signal (a program embedding it need not). This one sends with MSG_NOSIGNAL and
// otherwise behaves the same (end of stream seen by BIO_eof, would-block as
// a retry).
int socket_bio_write(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = sys_send(bio_socket(bio).native_handle(), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int socket_bio_read(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = sys_recv(bio_socket(bio).native_handle(), data, static_cast<std::size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

long socket_bio_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tls socket");
    if (m == nullptr || !BIO_meth_set_write(m, socket_bio_write) || !BIO_meth_set_read(m, socket_bio_read) ||
        !BIO_meth_set_ctrl(m, socket_bio_ctrl))
      throw std::bad_alloc();
    return m;
  }();
  return method;
}

// TLS straight on the socket: OpenSSL reads and writes the descriptor
// itself, and the stream waits for readiness only when OpenSSL asks for it.
// Compared with a TLS stream over a memory BIO pair this holds no record
// buffers of its own (four of 17 KiB per connection there), copies every
// byte once less, and an idle connection keeps only OpenSSL's session state
// (its record buffers are given back while idle).
class SocketTlsImpl final : public AnyStream::Impl {
 public:
  SocketTlsImpl(asio::ip::tcp::socket s, SSL* ssl) : s_(std::move(s)), ssl_(ssl) {}

  asio::awaitable<error_code> handshake() {
    for (;;) {
      clear_tls_errors();
      const int r = SSL_do_handshake(ssl_.get());
      if (r == 1) co_return error_code{};
      error_code ec;
      const Want want = classify(r, errno, ec);
      if (want == Want::Nothing) co_return ec;
      // (Not a co_await inside a conditional expression: GCC 12 destroys
      // its awaitable twice.)
      error_code wec;
      if (want == Want::Read) {
        std::tie(wec) = co_await s_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(wec) = co_await s_.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
      }
      if (wec) co_return wec;
    }
  }

  AnyStream::executor_type get_executor() override { return s_.get_executor(); }
  void read_some(asio::mutable_buffer b, IoHandler h) override { step(b, std::move(h), true); }
  void write_some(WriteBuffers w, IoHandler h) override { step(first_record_piece(w, scratch_), std::move(h), true); }
  // The same write, done here when OpenSSL can do it at once: a write that
  // completes through the event loop costs an epoll_wait first. One that
  // must wait is started again by write_some, from the same bytes.
  std::size_t write_now(const WriteBuffers& w, error_code& ec) override {
    const asio::const_buffer b = first_record_piece(w, scratch_);
    ec = {};
    if (b.size() == 0) return 0;
    std::size_t n = 0;
    clear_tls_errors();
    const int r = SSL_write_ex(ssl_.get(), b.data(), b.size(), &n);
    const int sys_errno = errno;
    if (r == 1) return n;
    if (classify(r, sys_errno, ec) != Want::Nothing) ec = asio::error::would_block;
    return 0;
  }

  // Records read ahead and not yet handed out, whole or in part, and the
  // peer's close_notify once OpenSSL has read it (an end of the stream
  // that no read of the socket will find again).
  bool holds_input() const override {
    return SSL_has_pending(ssl_.get()) == 1 || (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0 || failed_;
  }

  std::size_t read_now(asio::mutable_buffer b, error_code& ec) override {
    ec = {};
    if (b.size() == 0) return 0;
    std::size_t n = 0;
    clear_tls_errors();
    const int r = SSL_read_ex(ssl_.get(), b.data(), b.size(), &n);
    const int sys_errno = errno;
    if (r == 1) return n;
    const Want want = classify(r, sys_errno, ec);
    if (want == Want::Read) ec = asio::error::would_block;
    if (want == Want::Write) ec = asio::error::try_again;
    return 0;
  }

  // Sends the close_notify once. The peer's is not waited for: after ours
  // the peer may still send (a half-close), and a read under way, such as
  // the relay's other direction, goes on. Never after a fatal error (the
  // library forbids it) or once the socket is closed (its descriptor number
  // may already belong to another connection).
  asio::awaitable<void> close_notify(std::chrono::milliseconds limit) override {
    using namespace asio::experimental::awaitable_operators;
    if (notified_ || failed_ || !s_.is_open()) co_return;
    notified_ = true;
    std::optional<asio::steady_timer> deadline;
    for (;;) {
      clear_tls_errors();
      const int r = SSL_shutdown(ssl_.get());
      if (r >= 0) co_return;  // sent (1: the peer's had come already)
      error_code ec;
      if (classify(r, errno, ec) != Want::Write) co_return;
      // The socket's buffer is full: room comes when the peer reads.
      if (!deadline) {
        deadline.emplace(s_.get_executor());
        deadline->expires_after(limit);
      }
      auto ready = co_await (s_.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                             deadline->async_wait(asio::as_tuple(asio::use_awaitable)));
      if (ready.index() != 0 || std::get<0>(std::get<0>(ready)) || !s_.is_open()) co_return;
    }
  }
  // One try, on the non-blocking socket: a close_notify that does not fit
  // is given up with the connection.
  void close_notify_now() override {
    if (notified_ || failed_ || !s_.is_open()) return;
    notified_ = true;
    clear_tls_errors();
    SSL_shutdown(ssl_.get());
  }
  void shutdown_send() override { shutdown_send_of(s_); }
  void close() override { close_of(s_); }
  void cancel() override { cancel_of(s_); }
  int native_fd() override { return fd_of(s_); }
  bool is_tls() const override { return true; }
  asio::ip::tcp::socket& socket() override { return s_; }

 private:
  enum class Want { Read, Write, Nothing };
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // What OpenSSL's result `r` asks for; on an error, `ec` as a TLS stream
  // over asio reports it (eof for the peer's close_notify, stream_truncated
  // for an end without one), so callers see the same codes either way.
  Want classify(int r, int sys_errno, error_code& ec) {
    switch (SSL_get_error(ssl_.get(), r)) {
      case SSL_ERROR_WANT_READ:
        return Want::Read;
      case SSL_ERROR_WANT_WRITE:
        return Want::Write;
      case SSL_ERROR_ZERO_RETURN:
        ec = asio::error::eof;
        return Want::Nothing;
      case SSL_ERROR_SYSCALL:
        failed_ = true;
        ec = sys_errno != 0 ? error_code(sys_errno, asio::error::get_system_category())
                            : error_code(asio::ssl::error::stream_truncated);
        return Want::Nothing;
      default: {
        failed_ = true;
        const unsigned long e = ERR_get_error();
        if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
          ec = asio::ssl::error::stream_truncated;
        else
          ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
        return Want::Nothing;
      }
    }
  }

  // Completes `h`: through its executor when the operation finished in the
  // call that started it (a handler never runs inside its initiation),
  // directly when it finished in a readiness wait's completion.
  static void complete(IoHandler h, error_code ec, std::size_t n, bool initiating) {
    if (!initiating) return h(ec, n);
    auto ex = h.get_executor();
    asio::post(ex, [h = std::move(h), ec, n]() mutable { h(ec, n); });
  }

  template <class Again>
  void wait_then(Want want, IoHandler h, Again again) {
    auto slot = h.get_cancellation_slot();
    auto ex = h.get_executor();
    auto next = asio::bind_cancellation_slot(slot, asio::bind_executor(ex, [h = std::move(h), again](error_code ec) mutable {
      if (ec) return h(ec, 0);
      again(std::move(h));
    }));
    if (want == Want::Read) {
      s_.async_wait(asio::socket_base::wait_read, std::move(next));
    } else {
      s_.async_wait(asio::socket_base::wait_write, std::move(next));
    }
  }

  // One read (into a mutable buffer) or write (from a const one): done at
  // once when OpenSSL can, else after the readiness OpenSSL asks for.
  template <class Buffer>
  void step(Buffer b, IoHandler h, bool initiating) {
    if (b.size() == 0) return complete(std::move(h), {}, 0, initiating);
    std::size_t n = 0;
    clear_tls_errors();
    int r;
    if constexpr (std::is_same_v<Buffer, asio::mutable_buffer>) {
      r = SSL_read_ex(ssl_.get(), b.data(), b.size(), &n);
    } else {
      r = SSL_write_ex(ssl_.get(), b.data(), b.size(), &n);
    }
    const int sys_errno = errno;
    if (r == 1) return complete(std::move(h), {}, n, initiating);
    error_code ec;
    const Want want = classify(r, sys_errno, ec);
    if (want == Want::Nothing) return complete(std::move(h), ec, 0, initiating);
    wait_then(want, std::move(h), [this, b](IoHandler next) { step(b, std::move(next), false); });
  }


  asio::ip::tcp::socket s_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::vector<char> scratch_;
  bool failed_ = false;    // a fatal error ended the TLS session
  bool notified_ = false;  // the close_notify was sent or given up
};

}  // namespace

namespace {

// Either side of a TLS handshake on `socket` under `ctx`: the client's when
// `server_name` is given (sent as SNI unless empty), else the server's.
asio::awaitable<std::pair<error_code, AnyStream>> tls_handshake(asio::ip::tcp::socket socket, SSL_CTX* ctx,
                                                                const std::string* server_name) {
  auto ssl_error = [] { return error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()); };
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) co_return std::pair{ssl_error(), AnyStream()};
  error_code ec;
  socket.non_blocking(true, ec);
  BIO* bio = ec ? nullptr : BIO_new(socket_bio_method());
  if (bio == nullptr) {
    SSL_free(ssl);
    if (!ec) ec = ssl_error();
    co_return std::pair{ec, AnyStream()};
  }
  auto impl = std::make_unique<SocketTlsImpl>(std::move(socket), ssl);
  BIO_set_data(bio, &impl->socket());
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  if (server_name) {
    if (!server_name->empty() && SSL_set_tlsext_host_name(ssl, server_name->c_str()) != 1)
      co_return std::pair{ssl_error(), AnyStream()};
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  // Writes return after each whole record, and a write that must wait is
  // retried from the same bytes wherever they now live.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Reads take what the socket holds (several records at once) instead of a
  // record's header and body in two system calls.
  SSL_set_read_ahead(ssl, 1);
  ec = co_await impl->handshake();
  if (ec) co_return std::pair{ec, AnyStream()};
  co_return std::pair{error_code{}, AnyStream(std::move(impl))};
}

}  // namespace

asio::awaitable<std::pair<error_code, AnyStream>> AnyStream::tls_accept(asio::ip::tcp::socket socket,
                                                                        asio::ssl::context& ctx) {
  return tls_handshake(std::move(socket), ctx.native_handle(), nullptr);
}

asio::awaitable<std::pair<error_code, AnyStream>> AnyStream::tls_connect(asio::ip::tcp::socket socket, SSL_CTX* ctx,
                                                                         const std::string& server_name) {
  return tls_handshake(std::move(socket), ctx, &server_name);
}

AnyStream AnyStream::tcp(asio::ip::tcp::socket socket) { return AnyStream(std::make_unique<TcpImpl>(std::move(socket))); }

}  // namespace bc::proxy::detail
