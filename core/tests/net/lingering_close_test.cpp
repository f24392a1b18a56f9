// The lingering close: after an answer, a peer still sending what nobody
// reads gets the answer and the end of the stream, never a reset, however
// much it sends without reading; and the close comes at the first of the
// peer's end, a failure, the quiet bound and the bound in all.
#include "bramblecot/net/lingering_close.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using bc::Lingered;
using bc::LingerBounds;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kAnswer = "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// What the peer saw.
struct PeerSaw {
  std::size_t sent = 0;
  int send_errno = 0;  // the error that ended its sending, if one did
  std::string read;    // what it read, up to the end or an error
  int read_errno = 0;  // the error that ended its reading, if one did
};

// Sends `total` bytes (0: until a send fails), not reading meanwhile, as
// most HTTP clients send a body.
void send_without_reading(int fd, std::size_t total, PeerSaw& saw) {
  std::string piece(65536, 'b');
  while (total == 0 || saw.sent < total) {
    const std::size_t want = total == 0 ? piece.size() : std::min(piece.size(), total - saw.sent);
    const ssize_t n = ::send(fd, piece.data(), want, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      saw.send_errno = errno;
      return;
    }
    saw.sent += static_cast<std::size_t>(n);
  }
}

// Reads until the end of the stream or an error, or until it has read
// `up_to` bytes.
void read_to_end(int fd, PeerSaw& saw, std::size_t up_to = SIZE_MAX) {
  char buf[4096];
  while (saw.read.size() < up_to) {
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, up_to - saw.read.size()), 0);
    if (n > 0) {
      saw.read.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) saw.read_errno = errno;
    return;
  }
}

// Connects a plain socket, the peer's, to `acceptor`, and accepts it.
void connect_peer(tcp::acceptor& acceptor, int& peer, tcp::socket& served) {
  peer = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(acceptor.local_endpoint().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  served = acceptor.accept();
}

// The answer goes before any of the body is read, as an early answer does;
// then the lingering close. Sets `started` when the close begins.
asio::awaitable<Lingered> answer_then_linger(tcp::socket& served, LingerBounds bounds, Clock::time_point& started) {
  co_await asio::async_write(served, asio::buffer(kAnswer), asio::use_awaitable);
  started = Clock::now();
  co_return co_await bc::lingering_close(served, bounds);
}

struct LingerCase {
  const char* name;
  LingerBounds bounds;
  // What the peer does once its request went (in a thread of its own).
  std::function<void(int fd, PeerSaw&)> peer;
  Lingered expected;
  milliseconds not_before;  // the close comes no earlier
  milliseconds within;      // and no later (a generous bound, for a busy machine)
  bool peer_gets_answer;    // the peer reads the whole answer and the end, no reset
};

TEST(LingeringClose, EndsAtTheFirstBoundAndNeverResetsAPeerStillSending) {
  const LingerBounds quick{milliseconds(1500), milliseconds(300)};
  const LingerCase cases[] = {
      {"sends 64 MiB without reading, then reads and closes", {std::chrono::seconds(30), milliseconds(2000)},
       [](int fd, PeerSaw& saw) {
         send_without_reading(fd, 64u << 20, saw);
         read_to_end(fd, saw);
       },
       Lingered::ended, milliseconds(0), milliseconds(20000), true},
      {"ends its side at once", quick,
       [](int fd, PeerSaw& saw) {
         ::shutdown(fd, SHUT_WR);
         read_to_end(fd, saw);
       },
       Lingered::ended, milliseconds(0), milliseconds(1000), true},
      {"sends a little, reads the answer, and keeps the connection open", quick,
       [](int fd, PeerSaw& saw) {
         send_without_reading(fd, 1000, saw);
         read_to_end(fd, saw);
         std::this_thread::sleep_for(milliseconds(2000));
       },
       Lingered::quiet, milliseconds(300), milliseconds(1400), true},
      {"sends without end", quick, [](int fd, PeerSaw& saw) { send_without_reading(fd, 0, saw); },
       Lingered::time_up, milliseconds(1500), milliseconds(6000), false},
      {"resets once it has the answer", quick,
       [](int fd, PeerSaw& saw) {
         send_without_reading(fd, 100000, saw);
         // A reset before the answer went would fail its write instead.
         read_to_end(fd, saw, kAnswer.size());
         const linger reset{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
       },
       Lingered::failed, milliseconds(0), milliseconds(1000), false},
  };
  for (const LingerCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    int peer = -1;
    tcp::socket served(io);
    ASSERT_NO_FATAL_FAILURE(connect_peer(acceptor, peer, served));

    PeerSaw saw;
    std::thread peer_thread([&] {
      c.peer(peer, saw);
      ::close(peer);
    });
    Clock::time_point started;
    auto ended = asio::co_spawn(io, answer_then_linger(served, c.bounds, started), asio::use_future);
    io.run();
    const Lingered how = ended.get();
    const auto took = Clock::now() - started;
    peer_thread.join();

    EXPECT_EQ(static_cast<int>(how), static_cast<int>(c.expected));
    EXPECT_FALSE(served.is_open());
    EXPECT_GE(took, c.not_before);
    EXPECT_LT(took, c.within);
    if (c.peer_gets_answer) {
      EXPECT_EQ(saw.send_errno, 0) << std::strerror(saw.send_errno) << " after " << saw.sent << " bytes";
      EXPECT_EQ(saw.read_errno, 0) << std::strerror(saw.read_errno);
      EXPECT_EQ(saw.read, kAnswer);
    }
  }
}

// Many clients linger at once on a loop that several threads run, each
// close's reads made on whichever thread the reactor finds them ready: no
// close touches memory of another's, which the thread sanitizer's build of
// this test (make build-tsan) would report.
TEST(LingeringClose, ConnectionsLingerAtOnceOnALoopOfFourThreads) {
  constexpr int kConnections = 16;
  constexpr int kThreads = 4;
  asio::io_context io(kThreads);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<int> peers(kConnections, -1);
  std::vector<std::unique_ptr<tcp::socket>> served;
  for (int i = 0; i < kConnections; ++i) {
    served.push_back(std::make_unique<tcp::socket>(io));
    ASSERT_NO_FATAL_FAILURE(connect_peer(acceptor, peers[i], *served.back()));
  }
  // Each peer sends a body of its own length without reading, then reads
  // the answer and ends its side.
  std::vector<PeerSaw> saw(kConnections);
  std::vector<std::thread> peer_threads;
  for (int i = 0; i < kConnections; ++i) {
    peer_threads.emplace_back([&, i] {
      send_without_reading(peers[i], (8u << 20) + static_cast<std::size_t>(i) * 4099, saw[i]);
      read_to_end(peers[i], saw[i]);
      ::close(peers[i]);
    });
  }
  std::vector<Clock::time_point> started(kConnections);
  std::vector<std::future<Lingered>> ended;
  for (int i = 0; i < kConnections; ++i)
    ended.push_back(asio::co_spawn(io, answer_then_linger(*served[i], bc::kLinger, started[i]), asio::use_future));
  std::vector<std::thread> loop_threads;
  for (int t = 0; t < kThreads; ++t) loop_threads.emplace_back([&] { io.run(); });
  for (auto& t : loop_threads) t.join();
  for (auto& t : peer_threads) t.join();
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    EXPECT_EQ(static_cast<int>(ended[i].get()), static_cast<int>(Lingered::ended));
    EXPECT_FALSE(served[i]->is_open());
    EXPECT_EQ(saw[i].send_errno, 0) << std::strerror(saw[i].send_errno);
    EXPECT_EQ(saw[i].read_errno, 0) << std::strerror(saw[i].read_errno);
    EXPECT_EQ(saw[i].read, kAnswer);
  }
}

}  // namespace
