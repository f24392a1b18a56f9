#include "any_stream.hpp"


#include <cstring>
#include <span>
#include <vector>

namespace bc::proxy::detail {
namespace {

class TcpImpl final : public AnyStream::Impl {
 public:
  explicit TcpImpl(asio::ip::tcp::socket s) : s_(std::move(s)) {}
  AnyStream::executor_type get_executor() override { return s_.get_executor(); }
  void read_some(asio::mutable_buffer b, IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void write_some(WriteBuffers w, IoHandler h) override {
    s_.async_write_some(w, std::move(h));
  }
  void shutdown_send() override {
    error_code ec;
    s_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  void close() override {
    error_code ec;
    s_.close(ec);
  }
  void cancel() override {
    error_code ec;
    s_.cancel(ec);
  }
  int native_fd() override { return s_.is_open() ? s_.native_handle() : -1; }
  bool is_tls() const override { return false; }
  asio::ip::tcp::socket* plain_socket() override { return &s_; }
  asio::ip::tcp::socket& socket() override { return s_; }

 private:
  asio::ip::tcp::socket s_;
};

class TlsImpl final : public AnyStream::Impl {
 public:
  explicit TlsImpl(std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> s) : s_(std::move(s)) {}
  AnyStream::executor_type get_executor() override { return s_->get_executor(); }
  void read_some(asio::mutable_buffer b, IoHandler h) override { s_->async_read_some(b, std::move(h)); }
  void write_some(WriteBuffers w, IoHandler h) override {
    // The TLS stream writes one record from its first buffer only. Small
    // pieces (a head and the start of its body) are joined first, so that
    // they leave as one record in one system call instead of one each.
    if (w.count > 1) {
      std::size_t total = 0;
      std::size_t n = 0;
      while (n < w.count && total + w.items[n].size() <= kJoinLimit) total += w.items[n++].size();
      if (n > 1) {
        scratch_.resize(total);
        std::size_t at = 0;
        for (std::size_t i = 0; i < n; ++i) {
          std::memcpy(scratch_.data() + at, w.items[i].data(), w.items[i].size());
          at += w.items[i].size();
        }
        s_->async_write_some(asio::buffer(scratch_), std::move(h));
        return;
      }
    }
    s_->async_write_some(asio::const_buffer(w.count ? w.items[0] : asio::const_buffer()), std::move(h));
  }
  // A TLS close_notify would need a read of the peer's answer, which would
  // race the relay's other direction; ending the TCP side is what a peer
  // sees as the end of the stream.
  void shutdown_send() override {
    error_code ec;
    s_->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  void close() override {
    error_code ec;
    s_->lowest_layer().close(ec);
  }
  void cancel() override {
    error_code ec;
    s_->lowest_layer().cancel(ec);
  }
  int native_fd() override { return s_->lowest_layer().is_open() ? s_->lowest_layer().native_handle() : -1; }
  bool is_tls() const override { return true; }
  asio::ip::tcp::socket& socket() override { return s_->next_layer(); }

 private:
  // Pieces are joined up to this size, which keeps the copy cheap and an
  // idle connection's scratch small.
  static constexpr std::size_t kJoinLimit = 4096;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> s_;
  std::vector<char> scratch_;
};

}  // namespace

AnyStream AnyStream::tcp(asio::ip::tcp::socket socket) { return AnyStream(std::make_unique<TcpImpl>(std::move(socket))); }

AnyStream AnyStream::tls(std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream) {
  return AnyStream(std::make_unique<TlsImpl>(std::move(stream)));
}

}  // namespace bc::proxy::detail
