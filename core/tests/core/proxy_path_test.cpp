// The core and the proxy together: a domain added through the service
// interface is served by the proxy listeners, over real sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/core_fixture.hpp"

namespace bc::testing {
namespace {

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves sin_port at 0, so bind() picks a free port; getsockname() then
    // writes that choice back into the same struct, in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// Collects bytes until read() returns 0 (the peer closed) or -1 (an error), so it returns only
// once the other side ends the connection.
std::string read_until_close(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Sends one GET to the loopback port, with the host only in the Host header, so no name lookup is
// needed. A refused connection gives an empty string.
std::string http_get(uint16_t port, const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  // Without "Connection: close" the server could keep the connection open, and read_until_close()
  // would go on waiting.
  const std::string req = "GET /hello HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  std::string out = read_until_close(fd);
  ::close(fd);
  return out;
}

class ProxyPathTest : public CoreFixture {};

TEST_F(ProxyPathTest, AddedDomainIsServedAndRecorded) {
  Core& core = start();
  // Listens before the thread exists, so a connection arriving ahead of accept() waits in the
  // backlog.
  Listener upstream;
  std::thread server([&] {
    const int c = ::accept(upstream.fd, nullptr, nullptr);
    // Reading one byte at a time stops exactly at the blank line that ends the request head, or
    // when the connection closes.
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
    const std::string body = "from upstream";
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
    (void)::write(c, resp.data(), resp.size());
    ::close(c);
  });

  Settings s = core.settings();
  // Port 0 leaves the choice to the system; the port actually bound is read back from
  // proxy_status().
  s.http_port = 0;
  s.https_port = 0;
  run(core, core.update_settings(s));
  const ProxyStatus st = run(core, core.proxy_status());
  ASSERT_TRUE(st.http_port);
  // The bare name "shop" is served as "shop.local", the host requested below.
  run(core, core.add_domain({"shop", std::to_string(upstream.port)}));

  const std::string answer = http_get(*st.http_port, "shop.local");
  server.join();
  EXPECT_NE(answer.find("200"), std::string::npos) << answer;
  EXPECT_NE(answer.find("from upstream"), std::string::npos) << answer;
  // The exchange reached the inspector through the core's recorder.
  const auto summaries = run(core, core.list_request_summaries());
  ASSERT_FALSE(summaries.empty());
  const auto record = run(core, core.get_request(summaries[0].id));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->endpoint, "shop.local");

  // A host without a route gets the proxy's own answer, not the upstream.
  EXPECT_EQ(http_get(*st.http_port, "other.local").find("from upstream"), std::string::npos);
}

TEST_F(ProxyPathTest, ReplayOfUnknownRequest) {
  Core& core = start();
  try {
    // No request has gone through the proxy in this test, so id 7 is unknown; run() passes the
    // operation's exception on to the catch.
    run(core, core.replay_request(7));
    FAIL() << "replay succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "request 7 not found");
  }
}

}  // namespace
}  // namespace bc::testing
