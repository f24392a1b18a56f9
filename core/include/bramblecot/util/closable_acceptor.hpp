#pragma once
// A listening socket that can be closed from any thread while its accept
// loop runs on another: every accept is started under the same mutex as the
// close, so a close never races the start of an accept, and the port is free
// again when close returns. Included only by the code that runs listeners
// (it brings in Asio's socket headers).
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <mutex>

namespace bc {

class ClosableAcceptor {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;

  explicit ClosableAcceptor(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  // Accepts the next connection onto a socket of `socket_executor`. Once
  // closed, completes at once with operation_aborted.
  template <class Token>
  auto async_accept(const boost::asio::any_io_executor& socket_executor, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, tcp::socket)>(
        [this, socket_executor](auto handler) {
          std::lock_guard lock(mu_);
          if (closed_) {
            auto ex = boost::asio::get_associated_executor(handler, acceptor_.get_executor());
            boost::asio::post(ex, [h = std::move(handler), s = tcp::socket(socket_executor)]() mutable {
              std::move(h)(boost::asio::error::operation_aborted, std::move(s));
            });
            return;
          }
          acceptor_.async_accept(socket_executor, std::move(handler));
        },
        token);
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Returns once the port is free again. A plain close is not enough: the
  // reactor's thread may hold a passing reference to the socket while it
  // collects readiness events, and the last reference then releases the
  // port only after close has returned. Taking the socket out of the
  // reactor first (which waits for any such collection to end) leaves our
  // descriptor as the only reference, so the close releases the port before
  // it returns.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (!acceptor_.is_open()) return;
    error_code ec;
    const auto fd = acceptor_.release(ec);
    if (ec) {
      acceptor_.close(ec);
      return;
    }
    ::close(fd);
  }

  // Calls `f(descriptor)` with the listening socket's descriptor unless it
  // is closed, and answers what it does (a value-initialised one when
  // closed). Under the lock that a close takes: the descriptor stays this
  // socket's for the whole call.
  template <class F>
  auto with_descriptor(F&& f) {
    std::lock_guard lock(mu_);
    using Result = decltype(f(acceptor_.native_handle()));
    if (closed_ || !acceptor_.is_open()) return Result{};
    return f(acceptor_.native_handle());
  }

  // The port it listens on; `ec` set when it cannot be read.
  uint16_t port(error_code& ec) {
    std::lock_guard lock(mu_);
    const auto endpoint = acceptor_.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  tcp::acceptor acceptor_;
};

}  // namespace bc
