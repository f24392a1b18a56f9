#pragma once
// A scripted peer for the client's tests: a real listening socket, plain or
// TLS, that reads each request whole, records it and writes whatever raw
// bytes the test's script answers, then closes the connection (without
// TLS's closing message). A script can also write its answer piece by
// piece, and keep the connection open until the client gives up. Plus a
// throw-away certificate authority made by the openssl program.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace net_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// A certificate authority and a server certificate for `names`
// (default localhost, 127.0.0.1, ::1) in a folder of its own.
struct Authority {
  bc::test::TempDir dir{"bc-net-ca"};
  explicit Authority(const std::string& names = "") {
    const std::string cmd = "python3 " BC_SOURCE_DIR "/tests/fakes/authority.py " + dir.path().string() + " " + names;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make a test authority");
  }
  std::string ca() const { return (dir.path() / "ca.crt").string(); }
  std::string cert() const { return (dir.path() / "server.crt").string(); }
  std::string key() const { return (dir.path() / "server.key").string(); }
};

using bc::test::ScopedEnv;

struct Seen {
  std::string head;  // request line and fields, up to the blank line
  std::string body;
};

struct Reply {
  std::string bytes;  // written as they are
  bool hold = false;  // keep the connection open until the client closes it
  // Written after `bytes`, each after `pause`: an answer that comes slowly.
  std::vector<std::string> then = {};
  std::chrono::milliseconds pause{0};
};

class ScriptedServer {
 public:
  using Script = std::function<Reply(const Seen&)>;

  // `tls_authority` nullptr: plain TCP.
  explicit ScriptedServer(Script script, const Authority* tls_authority = nullptr, const std::string& address = "127.0.0.1")
      : script_(std::move(script)), acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)) {
    if (tls_authority) {
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(tls_authority->cert());
      tls_->use_private_key_file(tls_authority->key(), asio::ssl::context::pem);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  template <typename Stream>
  void exchange(Stream& s) {
    asio::streambuf buf;
    boost::system::error_code ec;
    asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    const auto end = data.find("\r\n\r\n") + 4;
    Seen seen{data.substr(0, end - 2), data.substr(end)};
    size_t length = 0;
    std::string lower = seen.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(lower.substr(at + 17));
    }
    if (seen.body.size() < length) {
      std::string rest(length - seen.body.size(), '\0');
      asio::read(s, asio::buffer(rest), ec);
      seen.body += rest;
    }
    {
      std::lock_guard lk(mu_);
      seen_.push_back(seen);
    }
    const Reply reply = script_(seen);
    asio::write(s, asio::buffer(reply.bytes), ec);
    for (const auto& piece : reply.then) {
      if (ec) break;
      std::this_thread::sleep_for(reply.pause);
      asio::write(s, asio::buffer(piece), ec);
    }
    if (reply.hold) {
      char byte;
      while (!ec) s.read_some(asio::buffer(&byte, 1), ec);
    }
  }

  void serve() {
    while (true) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stop_ || ec) return;
      if (!tls_) {
        exchange(socket);
        continue;
      }
      asio::ssl::stream<tcp::socket&> stream(socket, *tls_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) exchange(stream);
    }
  }

  Script script_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// A fixed answer with its content-length.
inline Reply answer(const std::string& status, const std::string& body, const std::string& fields = "") {
  return Reply{"HTTP/1.1 " + status + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" + fields + "\r\n" + body};
}

// Runs one coroutine to its end on an io_context of its own; its exception
// is rethrown here.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

}  // namespace net_test
