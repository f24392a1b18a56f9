/*
 * A test points a route at the port of an Upstream, hands the table to a ProxyHarness and then
 * speaks raw HTTP to the harness's port through Socket and Reader. The proxy and the upstream run
 * on threads of their own, so a test's blocking calls do not hold them up. Reader parses both
 * directions: responses for the clients and requests inside Upstream. What a test's handler shares
 * with the test needs a lock or an atomic, since it runs on the upstream's threads.
 */
#pragma once
// Shared pieces of the proxy tests: a running proxy on its own io_context,
// blocking raw-socket clients, and an upstream that answers from a test's
// handler (by default an echo of the request it received).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bramblecot/proxy/proxy.hpp"
#include "bramblecot/proxy/recorder.hpp"

namespace bc::proxy::test {

// ---- sockets --------------------------------------------------------------

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  // The source is left at -1, so only one of the two objects closes the descriptor.
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    // Without this check a self-move would close the very descriptor it is meant to keep.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Socket() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  void send_all(std::string_view data) const {
    while (!data.empty()) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error, thrown below, where SIGPIPE would end the whole test program.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Some bytes; empty at end of stream or error.
  std::string read_some(size_t max = 65536) const {
    std::string buf(max, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // Everything until the peer closes.
  std::string read_all() const {
    std::string out;
    for (;;) {
      auto s = read_some();
      if (s.empty()) return out;
      out += s;
    }
  }
  // Ends only the sending direction: the peer sees end of stream, while its answer can still be
  // read here.
  void shutdown_write() const { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
};

// The socket address of a numeric host (IPv4, or IPv6 when it holds ":").
struct SocketAddress {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&ss); }
};

inline SocketAddress socket_address(const char* host, uint16_t port) {
  SocketAddress addr;
  if (std::strchr(host, ':')) {
    addr.family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr.ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host, &a->sin6_addr);
    addr.len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr.ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a->sin_addr);
    addr.len = sizeof(sockaddr_in);
  }
  return addr;
}

inline Socket connect_to(uint16_t port, const char* host = "127.0.0.1") {
  SocketAddress addr = socket_address(host, port);
  int fd = ::socket(addr.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, addr.get(), addr.len) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return Socket(fd);
}

// A listening socket on an ephemeral port of the loopback interface.
inline Socket listen_on(uint16_t& port, const char* host = "127.0.0.1") {
  // The port is both input and output: 0 lets the kernel pick one, any other value asks for
  // exactly that port, and the bound port is written back.
  SocketAddress addr = socket_address(host, port);
  const bool v6 = addr.family == AF_INET6;
  int fd = ::socket(addr.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets a port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage& ss = addr.ss;
  socklen_t len = addr.len;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    // A port that is taken gives an empty Socket, not an exception; free_listen_port relies on
    // this to try the next one.
    return Socket();
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port) : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return Socket(fd);
}

// A free port below the system's ephemeral range, so that no outgoing
// connection of another process can take it while a test re-binds it.
inline uint16_t free_listen_port() {
  // The process id spreads the starting points of test programs that run side by side. With pid
  // 12345 the counter starts at 20000 + 2345 = 22345, which gives port 20000 + 22345 % 10000 =
  // 22345, then 22352. Ports stay within 20000 to 29999, and as 7 shares no factor with 10000, the
  // steps reach each of them before repeating.
  static std::atomic<unsigned> next{20000 + static_cast<unsigned>(::getpid()) % 5000};
  for (;;) {
    uint16_t port = static_cast<uint16_t>(20000 + next.fetch_add(7) % 10000);
    Socket s = listen_on(port, "0.0.0.0");
    // The probing socket closes on return, so the port is free but not reserved.
    if (s) return port;
  }
}

// A port nothing listens on (bound once, then released).
inline uint16_t free_port() {
  uint16_t port = 0;
  Socket s = listen_on(port);
  return port;
}

// ---- a minimal HTTP/1.1 message reader ----------------------------------

inline std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char may
  // hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Message {
  std::string start_line;
  std::vector<std::pair<std::string, std::string>> headers;  // as written
  std::string body;
  std::string raw_head;  // up to and including the blank line

  // Valid for responses only: in "HTTP/1.1 200 OK" the version and space fill the first nine
  // characters, so the three from index 9 are "200".
  int status() const { return std::stoi(start_line.substr(9, 3)); }
  std::optional<std::string> header(std::string_view name) const {
    for (auto& [n, v] : headers) {
      if (lower(n) == lower(std::string(name))) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [n, v] : headers) {
      if (lower(n) == lower(std::string(name))) out.push_back(v);
    }
    return out;
  }
};

// Reads one message from a socket, keeping bytes past it in `pending`.
class Reader {
 public:
  // Keeps a reference, so the Socket must outlive the Reader. Use one Reader per connection, as
  // bytes already received for the next message sit in its buffer.
  explicit Reader(const Socket& s) : s_(s) {}
  std::string pending;

  // nullopt at end of stream before a head.
  std::optional<Message> read(bool no_body = false, bool is_request = false) {
    size_t end;
    // A stream that ends in the middle of a head also gives nullopt.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      auto more = s_.read_some();
      if (more.empty()) return std::nullopt;
      pending += more;
    }
    Message m;
    m.raw_head = pending.substr(0, end + 4);
    // Cut before the blank line, so the loop below meets header lines only. The last one has lost
    // its CR with the cut, which is why the CR is checked for and not assumed.
    std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    m.start_line = line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      m.headers.emplace_back(line.substr(0, colon), value);
    }
    // Needed for the answer to a HEAD request: its content-length describes a body that never
    // comes, and waiting for it would block.
    if (no_body) return m;
    if (!is_request) {
      int st = m.status();
      // These statuses have no body. An interim 100 is thus returned as a message of its own, and
      // the next call reads the final answer.
      if (st / 100 == 1 || st == 204 || st == 304) return m;
    }
    // Chunked framing is looked at before content-length. Sizes are hexadecimal: "1a" announces 26
    // bytes.
    if (auto te = m.header("transfer-encoding"); te && lower(*te).find("chunked") != std::string::npos) {
      for (;;) {
        std::string size_line = take_line();
        size_t size = std::stoul(size_line, nullptr, 16);
        if (size == 0) {
          take_line();  // the blank line after the last chunk (no trailers here)
          break;
        }
        m.body += take(size);
        // Drops the CRLF that closes each chunk's data.
        take(2);
      }
    } else if (auto cl = m.header("content-length")) {
      m.body = take(std::stoul(*cl));
    } else if (!is_request) {
      // A response with neither framing runs until the peer closes, so this blocks until then. A
      // request without framing simply has no body.
      m.body = pending + s_.read_all();
      pending.clear();
    }
    return m;
  }

  std::string take(size_t n) {
    while (pending.size() < n) {
      auto more = s_.read_some();
      if (more.empty()) throw std::runtime_error("short body");
      pending += more;
    }
    std::string out = pending.substr(0, n);
    pending.erase(0, n);
    return out;
  }
  std::string take_line() {
    size_t end;
    while ((end = pending.find("\r\n")) == std::string::npos) {
      auto more = s_.read_some();
      if (more.empty()) throw std::runtime_error("short line");
      pending += more;
    }
    std::string out = pending.substr(0, end);
    pending.erase(0, end + 2);
    return out;
  }

 private:
  const Socket& s_;
};

// ---- an upstream served from a handler -----------------------------------

// Gets the connection and the request just read (body included); reads
// further requests itself or returns to let the upstream read the next.
using UpstreamHandler = std::function<void(const Socket&, Reader&, const Message&)>;

// The default: 200 with the request's raw head followed by its body.
inline void echo_handler(const Socket& s, Reader&, const Message& req) {
  // The raw head keeps its blank line, so a test can split the echo there. A chunked body comes
  // back decoded, although the echoed head still says chunked.
  std::string body = req.raw_head + req.body;
  s.send_all("HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body);
}

// One thread accepts and each connection gets a thread of its own, so the handler may run several
// times at once.
class Upstream {
 public:
  // `head_only`: the handler is called right after the request head and
  // reads the body itself.
  explicit Upstream(UpstreamHandler handler = echo_handler, const char* host = "127.0.0.1", bool head_only = false)
      : handler_(std::move(handler)), head_only_(head_only) {
    // Listening starts before the thread does, so port() is valid and clients can connect as soon
    // as the constructor returns.
    listener_ = listen_on(port_, host);
    thread_ = std::thread([this] { run(); });
  }
  ~Upstream() {
    // The order matters: the flag and the shutdown end the accept loop, and joining it means no
    // connection can be added. Shutting down the remaining connections then wakes threads blocked
    // in a read.
    stopping_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
    {
      // The lock is released before the joins, because each connection thread takes it on its way
      // out and would otherwise deadlock with them.
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }

 private:
  void run() {
    for (;;) {
      int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] {
        Socket s(fd);
        Reader r(s);
        // A short body or a failed send ends this connection only; an exception leaving the thread
        // would terminate the program.
        try {
          while (auto req = r.read(head_only_, true)) {
            ++requests_;
            handler_(s, r, *req);
          }
        } catch (const std::exception&) {
        }
        // Unlisting and closing happen under one lock. Otherwise the kernel could reuse the number
        // after the close, and the destructor would shut down some other socket.
        std::lock_guard done(mu_);
        std::erase(fds_, fd);
        s.reset();
      });
    }
  }

  UpstreamHandler handler_;
  bool head_only_ = false;
  uint16_t port_ = 0;
  Socket listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  // Borrowed descriptors, used only for shutdown; the Socket in each connection's thread owns and
  // closes them.
  std::vector<int> fds_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
};

// ---- the proxy ------------------------------------------------------------

class ProxyHarness {
 public:
  explicit ProxyHarness(std::shared_ptr<const certs::LocalCa> ca = nullptr) : guard_(io_.get_executor()) {
    ProxyOptions options;
    // Called from the proxy's threads, hence the lock. Until set_routes is first called the table
    // pointer is null.
    options.routes = [this] {
      std::lock_guard lock(mu_);
      return table_;
    };
    options.proxy_changed = [this] { ++changes; };
    options.ca = std::move(ca);
    state_ = std::make_unique<ProxyState>(io_, std::move(options));
    // The work guard already exists, so run() does not return while the proxy is idle. With four
    // threads, callbacks can run in parallel.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ProxyHarness() {
    // The state goes first, while its io_context still exists and runs; only then are the threads
    // released and joined.
    state_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  ProxyState& state() { return *state_; }

  void set_routes(RouteTable table) {
    std::lock_guard lock(mu_);
    // Swaps in a new table and never edits the old one, so a holder of the earlier pointer keeps a
    // consistent view.
    table_ = std::make_shared<const RouteTable>(std::move(table));
  }
  // Starts on system-picked ports; returns the HTTP port.
  uint16_t start() {
    start_proxy(*state_, 0, 0);
    return *read_proxy_status(*state_).http_port;
  }

  std::atomic<int> changes{0};

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::mutex mu_;
  RouteTablePtr table_;
  std::unique_ptr<ProxyState> state_;
  std::vector<std::thread> threads_;
};

// The endpoint is fixed, whatever host the route is later filed under.
inline Route local_route(uint16_t port, std::string target_host = "localhost") {
  Route r;
  r.target_host = std::move(target_host);
  r.port = port;
  r.endpoint = "app.test";
  return r;
}

inline RouteTable table_with(const std::string& host, Route route, bool wildcard = false) {
  RouteTable t;
  t.insert(host, wildcard, std::move(route));
  return t;
}

// One request through the proxy on a fresh connection.
inline Message roundtrip(uint16_t port, const std::string& request, bool head = false) {
  // Set head for a HEAD request, so that no body is awaited. The connection closes on return.
  Socket s = connect_to(port);
  s.send_all(request);
  Reader r(s);
  auto m = r.read(head);
  if (!m) throw std::runtime_error("no response");
  return *m;
}

inline std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
  // mismatch.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string golden(const std::string& name) {
  return read_file(std::string(BC_SOURCE_DIR) + "/core/tests/proxy/golden/" + name);
}

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement containing the pattern is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa". The pattern must not be empty, or the
  // loop would not end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

}  // namespace bc::proxy::test
