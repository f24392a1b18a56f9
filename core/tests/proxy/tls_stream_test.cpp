// The proxy's TLS stream on the accepting side against a blocking OpenSSL
// client over loopback: bytes both ways in pieces of every size, how the
// client's ending reads, how the stream's own ending reads to the client
// (close_notify, bounded), cancellation, and a handshake that fails.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "bramblecot/certs/local_ca.hpp"
#include "bramblecot/certs/tls.hpp"
#include "fixture.hpp"
#include "proxy/any_stream.hpp"

namespace bc::proxy::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using detail::AnyStream;
using detail::WriteBuffers;
using namespace asio::experimental::awaitable_operators;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
namespace fs = std::filesystem;

class TlsStream : public testing::Test {
 protected:
  TlsStream() {
    std::string tmpl = (fs::temp_directory_path() / "bc-tls-stream-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    ca_ = certs::LocalCa::load_or_create(dir_ / "ca");
    cfg_ = certs::tls_server_config(ca_);
    SSL_CTX_up_ref(cfg_->native_handle());
    server_ctx_ = std::make_unique<asio::ssl::context>(cfg_->native_handle());
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
  }
  ~TlsStream() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs `server` on the accepted connection's stream while `client` runs
  // in a thread of its own with a connected, handshaken SSL (or nullptr
  // when the handshake failed); returns the handshake's result.
  error_code run(std::function<asio::awaitable<void>(AnyStream&)> server, std::function<void(SSL*, int fd)> client,
                 bool plain_client = false) {
    error_code handshake;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto [aec, socket] = co_await acceptor_.async_accept(tok);
          if (aec) {
            handshake = aec;
            co_return;
          }
          auto [ec, stream] = co_await AnyStream::tls_accept(std::move(socket), *server_ctx_);
          handshake = ec;
          if (!ec) co_await server(stream);
        },
        asio::detached);
    const uint16_t port = acceptor_.local_endpoint().port();
    std::thread t([&] {
      Socket s = connect_to(port);
      if (plain_client) return client(nullptr, s.fd());
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, s.fd());
      SSL_set_tlsext_host_name(ssl, "app.test");
      const bool ok = SSL_connect(ssl) == 1;
      client(ok ? ssl : nullptr, s.fd());
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    });
    io_.run();
    t.join();
    return handshake;
  }

  fs::path dir_;
  std::shared_ptr<certs::LocalCa> ca_;
  std::shared_ptr<certs::TlsContext> cfg_;
  std::unique_ptr<asio::ssl::context> server_ctx_;
  // One thread, as the proxy runs its connections.
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

void ssl_write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    std::size_t n = 0;
    ASSERT_EQ(SSL_write_ex(ssl, data.data(), data.size(), &n), 1);
    data.remove_prefix(n);
  }
}

std::string ssl_read_n(SSL* ssl, std::size_t want) {
  std::string out;
  char buf[7000];
  while (out.size() < want) {
    std::size_t n = 0;
    if (SSL_read_ex(ssl, buf, std::min(sizeof buf, want - out.size()), &n) != 1) break;
    out.append(buf, n);
  }
  return out;
}

TEST_F(TlsStream, CarriesBytesBothWaysInPiecesOfAnySize) {
  const std::string up = pattern(1 << 20);
  const std::string down = pattern(3 << 19);
  std::string received;
  std::string client_got;
  const error_code hs = run(
      [&](AnyStream& s) -> asio::awaitable<void> {
        // Reads of odd sizes, smaller and larger than a record.
        std::string buf(20000, '\0');
        std::size_t sizes[] = {1, 999, 16384, 20000, 5};
        for (std::size_t i = 0; received.size() < up.size(); ++i) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), sizes[i % 5]), tok);
          if (ec) co_return;
          received.append(buf.data(), n);
        }
        // Writes of several pieces at once: small ones are joined, large
        // ones leave one at a time; short writes are allowed.
        std::size_t at = 0;
        while (at < down.size()) {
          const std::size_t a = std::min<std::size_t>(10, down.size() - at);
          const std::size_t b = std::min<std::size_t>(300, down.size() - at - a);
          const std::size_t c = down.size() - at - a - b;
          const std::array<asio::const_buffer, 3> pieces{asio::buffer(down.data() + at, a),
                                                         asio::buffer(down.data() + at + a, b),
                                                         asio::buffer(down.data() + at + a + b, std::min<std::size_t>(c, 40000))};
          auto [ec, n] = co_await s.async_write_some(pieces, tok);
          if (ec) co_return;
          at += n;
        }
      },
      [&](SSL* ssl, int) {
        ASSERT_NE(ssl, nullptr);
        ssl_write_all(ssl, up);
        client_got = ssl_read_n(ssl, down.size());
      });
  ASSERT_FALSE(hs) << hs.message();
  EXPECT_TRUE(received == up);
  EXPECT_TRUE(client_got == down);
}

TEST_F(TlsStream, TheClientsEndReadsAsEndOfStreamOnlyWithItsCloseNotify) {
  struct Case {
    const char* name;
    bool close_notify;
    error_code expected;
  };
  const Case cases[] = {
      {"close_notify, then the socket", true, asio::error::eof},
      {"the socket alone", false, asio::ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    error_code got;
    std::string read;
    const error_code hs = run(
        [&](AnyStream& s) -> asio::awaitable<void> {
          char buf[64];
          for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
            read.append(buf, n);
            if (ec) {
              got = ec;
              co_return;
            }
          }
        },
        [&](SSL* ssl, int fd) {
          ASSERT_NE(ssl, nullptr);
          ssl_write_all(ssl, "last words");
          if (c.close_notify) SSL_shutdown(ssl);
          ::shutdown(fd, SHUT_RDWR);
        });
    ASSERT_FALSE(hs) << hs.message();
    EXPECT_EQ(read, "last words");
    EXPECT_EQ(got, c.expected) << got.message();
    io_.restart();
  }
}

// How a client's read ends after the last bytes: "close_notify" when the
// stream sent one, "truncated" when the connection ended without it.
std::string how_reading_ends(SSL* ssl, std::string& got) {
  char buf[256];
  for (;;) {
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl, buf, sizeof buf, &n);
    if (r == 1) {
      got.append(buf, n);
      continue;
    }
    return SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? "close_notify" : "truncated";
  }
}

TEST_F(TlsStream, EndingTheSendingSideSendsCloseNotifyAndClosingDoesNot) {
  struct Case {
    const char* name;
    bool shutdown;  // shutdown_send, else close
    std::string client_sees;
  };
  const Case cases[] = {
      {"shutdown_send", true, "close_notify"},
      {"close", false, "truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got, seen, after;
    error_code end;
    std::promise<void> ended;
    const error_code hs = run(
        [&](AnyStream& s) -> asio::awaitable<void> {
          auto [wec, wn] = co_await asio::async_write(s, asio::buffer(std::string_view("last words")), tok);
          if (wec) co_return;
          if (c.shutdown) co_await s.shutdown_send();
          else s.close();
          // Returned without the client's close_notify: the client sends
          // nothing until now.
          ended.set_value();
          if (!c.shutdown) co_return;
          // The receiving side still works after ours ended (a half-close).
          char buf[64];
          for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
            after.append(buf, n);
            if (ec) {
              end = ec;
              co_return;
            }
          }
        },
        [&](SSL* ssl, int fd) {
          ASSERT_NE(ssl, nullptr);
          seen = how_reading_ends(ssl, got);
          ended.get_future().wait();
          if (c.shutdown) {
            ssl_write_all(ssl, "after");
            SSL_shutdown(ssl);
          }
          ::shutdown(fd, SHUT_RDWR);
        });
    ASSERT_FALSE(hs) << hs.message();
    EXPECT_EQ(got, "last words");
    EXPECT_EQ(seen, c.client_sees);
    if (c.shutdown) {
      EXPECT_EQ(after, "after");
      EXPECT_EQ(end, asio::error::eof) << end.message();
    }
    io_.restart();
  }
}

// A client that reads nothing cannot hold an ending connection: once the
// socket's buffers are full, the close_notify waits for room only so long.
TEST_F(TlsStream, ACloseNotifyThatFindsNoRoomIsGivenUpAfterItsLimit) {
  std::chrono::steady_clock::duration took{};
  std::size_t written = 0;
  std::promise<void> done;
  const error_code hs = run(
      [&](AnyStream& s) -> asio::awaitable<void> {
        const std::string chunk = pattern(1 << 16);
        // Writes until one finds no room for a while.
        for (;;) {
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
          auto r = co_await (s.async_write_some(asio::buffer(chunk), tok) || timer.async_wait(tok));
          if (r.index() != 0) break;
          auto [ec, n] = std::get<0>(r);
          if (ec) break;
          written += n;
        }
        const auto start = std::chrono::steady_clock::now();
        co_await s.shutdown_send(std::chrono::milliseconds(300));
        took = std::chrono::steady_clock::now() - start;
        s.close();
        done.set_value();
      },
      [&](SSL* ssl, int) {
        ASSERT_NE(ssl, nullptr);
        done.get_future().wait();
      });
  ASSERT_FALSE(hs) << hs.message();
  EXPECT_GT(written, 0u);
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(TlsStream, AReadCancelledThroughItsSlotLeavesTheStreamUsable) {
  std::string after;
  error_code cancelled;
  std::promise<void> first_cancelled;
  const error_code hs = run(
      [&](AnyStream& s) -> asio::awaitable<void> {
        char buf[64];
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        auto first = co_await (s.async_read_some(asio::buffer(buf), tok) || timer.async_wait(tok));
        if (first.index() == 0) co_return;
        first_cancelled.set_value();
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
        after.assign(buf, ec ? 0 : n);
        // A read cancelled with the stream's own cancel ends with the
        // cancellation too.
        asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        later.async_wait([&](error_code) { s.cancel(); });
        auto [cec, cn] = co_await s.async_read_some(asio::buffer(buf), tok);
        cancelled = cec;
        (void)cn;
      },
      [&](SSL* ssl, int) {
        ASSERT_NE(ssl, nullptr);
        first_cancelled.get_future().wait();
        ssl_write_all(ssl, "ping");
        char buf[8];
        std::size_t n = 0;
        SSL_read_ex(ssl, buf, sizeof buf, &n);  // returns when the server closes
      });
  ASSERT_FALSE(hs) << hs.message();
  EXPECT_EQ(after, "ping");
  EXPECT_EQ(cancelled, asio::error::operation_aborted) << cancelled.message();
}

// An error that other code left in the thread's OpenSSL error queue is not
// taken for the stream's own: a read that must wait for the client still
// waits and gets its bytes.
TEST_F(TlsStream, AnErrorLeftInTheThreadsQueueDoesNotFailARead) {
  std::string got;
  error_code read_ec;
  const error_code hs = run(
      [&](AnyStream& s) -> asio::awaitable<void> {
        ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
        char buf[64];
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
        read_ec = ec;
        got.assign(buf, ec ? 0 : n);
        EXPECT_EQ(ERR_peek_error(), 0u);
      },
      [&](SSL* ssl, int) {
        ASSERT_NE(ssl, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ssl_write_all(ssl, "late");
        char buf[8];
        std::size_t n = 0;
        SSL_read_ex(ssl, buf, sizeof buf, &n);  // returns when the server closes
      });
  ASSERT_FALSE(hs) << hs.message();
  EXPECT_FALSE(read_ec) << read_ec.message();
  EXPECT_EQ(got, "late");
}

TEST_F(TlsStream, AClientThatDoesNotSpeakTlsFailsTheHandshake) {
  bool served = false;
  const error_code hs = run(
      [&](AnyStream&) -> asio::awaitable<void> {
        served = true;
        co_return;
      },
      [&](SSL*, int fd) {
        Socket s(::dup(fd));
        s.send_all("GET / HTTP/1.1\r\nHost: app.test\r\n\r\n");
        s.read_all();
      },
      true);
  EXPECT_TRUE(hs);
  EXPECT_FALSE(served);
}

}  // namespace
}  // namespace bc::proxy::test
