// Upgrades relayed both ways, large bodies streamed both ways at once, the
// recorder seam, and the HTTPS listener.
#include <cstdio>
#include <filesystem>
#include <future>

#include "bramblecot/certs/local_ca.hpp"
#include "fixture.hpp"

namespace bc::proxy::test {
namespace {

namespace fs = std::filesystem;

class FakeRecorder : public ExchangeRecorder {
 public:
  uint64_t open(ExchangeFacts&& facts) override {
    std::lock_guard lock(mu);
    calls.push_back("open");
    opened = std::move(facts);
    return 7;
  }
  void response_head(uint64_t id, uint16_t status, uint64_t, PackedHeaders) override {
    add(fmt("head", id, status));
  }
  void failed(uint64_t id, std::string error, uint64_t) override {
    std::lock_guard lock(mu);
    calls.push_back("failed " + std::to_string(id));
    failure = std::move(error);
  }
  void request_body(uint64_t id, CapturedBody body) override {
    std::lock_guard lock(mu);
    calls.push_back("request_body " + std::to_string(id));
    request = std::move(body);
  }
  void response_body(uint64_t id, CapturedBody body) override {
    std::lock_guard lock(mu);
    calls.push_back("response_body " + std::to_string(id));
    response = std::move(body);
  }
  void upgraded(uint64_t id) override { add("upgraded " + std::to_string(id)); }

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  ExchangeFacts opened;
  std::string failure;
  CapturedBody request, response;

 private:
  static std::string fmt(const char* what, uint64_t id, uint16_t status) {
    return std::string(what) + " " + std::to_string(id) + " " + std::to_string(status);
  }
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
};

// A target that switches protocols, sends bytes right behind its 101 head,
// then answers everything it read once the client has finished sending.
void upgrade_handler(const Socket& s, Reader& r, const Message& req) {
  if (!req.header("upgrade")) return echo_handler(s, r, req);
  s.send_all("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\ntarget-early|");
  std::string got = r.pending;
  r.pending.clear();
  for (;;) {
    auto more = s.read_some();
    if (more.empty()) break;
    got += more;
  }
  s.send_all("got:" + got + "|seen-connection:" + req.header("connection").value_or("-"));
  s.shutdown_write();
  throw std::runtime_error("done");  // ends this connection
}

void check_upgrade(uint16_t port) {
  Socket c = connect_to(port);
  c.send_all("GET /ws HTTP/1.1\r\nHost: app.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nclient-early|");
  Reader r(c);
  auto head = r.read(/*no_body=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status(), 101);
  EXPECT_EQ(head->header("upgrade"), "websocket");
  EXPECT_EQ(head->header("connection"), "Upgrade");
  c.send_all("more");
  c.shutdown_write();  // half-close: the target still answers
  const std::string rest = r.pending + c.read_all();
  EXPECT_EQ(rest, "target-early|got:client-early|more|seen-connection:Upgrade");
}

TEST(Upgrade, RelaysBothWaysWithHalfClose) {
  Upstream upstream(upgrade_handler);
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  Route route = local_route(upstream.port());
  proxy.set_routes(table_with("app.test", route));
  check_upgrade(port);

  // A recording route marks the exchange upgraded.
  auto recorder = std::make_shared<FakeRecorder>();
  proxy.state().set_recorder(recorder);
  check_upgrade(port);
  // The record is complete when the relay starts: request (no body), head,
  // upgraded, and nothing after, however long the relay ran.
  EXPECT_EQ(recorder->snapshot(), (std::vector<std::string>{"open", "request_body 7", "head 7 101", "upgraded 7"}));
}

TEST(Upgrade, A101WithoutUpgradeRequestIsPassedOnWithoutRelay) {
  Upstream upstream([](const Socket& s, Reader&, const Message&) {
    s.send_all("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nx-a: 1\r\n\r\n");
  });
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));
  Socket c = connect_to(port);
  c.send_all("GET / HTTP/1.1\r\nHost: app.test\r\n\r\n");
  Reader r(c);
  auto head = r.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status(), 101);
  // Passed on with its headers as they came, `upgrade` too, and nothing of
  // the proxy's own framing; then the connection ends, without a relay.
  EXPECT_EQ(head->header("x-a"), "1");
  EXPECT_EQ(head->header("upgrade"), "x");
  EXPECT_FALSE(head->header("connection"));
  EXPECT_EQ(r.pending + c.read_all(), "");
}

// 50 MB up and 50 MB down at the same time: the target echoes the upload
// as it reads it, which only works when the proxy streams both directions
// concurrently with bounded buffers.
TEST(Streaming, LargeBodiesBothWaysAtOnce) {
  constexpr size_t kSize = 50u * 1024 * 1024;
  Upstream upstream(
      [](const Socket& s, Reader& r, const Message& req) {
        const size_t n = std::stoul(*req.header("content-length"));
        s.send_all("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(n) + "\r\n\r\n");
        size_t done = 0;
        if (!r.pending.empty()) {
          s.send_all(r.pending);
          done += r.pending.size();
          r.pending.clear();
        }
        while (done < n) {
          auto chunk = s.read_some();
          if (chunk.empty()) throw std::runtime_error("upload ended early");
          s.send_all(chunk);
          done += chunk.size();
        }
      },
      "127.0.0.1", /*head_only=*/true);
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));

  Socket c = connect_to(port);
  c.send_all("POST /big HTTP/1.1\r\nHost: app.test\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
  std::thread sender([&] {
    std::string block(65536, '\0');
    for (size_t sent = 0; sent < kSize; sent += block.size()) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((sent + i) * 31 % 251);
      c.send_all(block);
    }
  });
  Reader r(c);
  auto head = r.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status(), 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(kSize));
  size_t got = 0;
  bool same = true;
  std::string data = r.pending;
  for (;;) {
    for (char ch : data) {
      if (static_cast<unsigned char>(ch) != (got * 31 % 251)) same = false;
      ++got;
    }
    if (got >= kSize) break;
    data = c.read_some();
    if (data.empty()) break;
  }
  sender.join();
  EXPECT_EQ(got, kSize);
  EXPECT_TRUE(same);
}

TEST(Recording, OnlyRoutesThatInspectAreRecorded) {
  Upstream upstream;
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  auto recorder = std::make_shared<FakeRecorder>();
  proxy.state().set_recorder(recorder);
  Route quiet = local_route(upstream.port());
  quiet.options.inspect = false;
  RouteTable t;
  t.insert("quiet.test", false, quiet);
  t.insert("app.test", false, local_route(upstream.port()));
  Route dead = local_route(free_port());
  t.insert("dead.test", false, dead);
  proxy.set_routes(t);

  EXPECT_EQ(roundtrip(port, "POST / HTTP/1.1\r\nHost: quiet.test\r\nContent-Length: 2\r\n\r\nhi").status(), 200);
  EXPECT_TRUE(recorder->snapshot().empty());

  EXPECT_EQ(roundtrip(port, "POST /p?q HTTP/1.1\r\nHost: app.test\r\nContent-Length: 2\r\ncf-ipcountry: de\r\n"
                            "x-forwarded-for: 203.0.113.7\r\n\r\nhi")
                .status(),
            200);
  // Each body is recorded as it ends: the request body before the target
  // can answer, the response body before the client has its last byte.
  EXPECT_EQ(recorder->snapshot(),
            (std::vector<std::string>{"open", "request_body 7", "head 7 200", "response_body 7"}));
  EXPECT_EQ(recorder->opened.method, "POST");
  EXPECT_EQ(recorder->opened.path, "/p?q");
  EXPECT_EQ(recorder->opened.host, "app.test");
  EXPECT_EQ(recorder->opened.country, "DE");
  EXPECT_EQ(recorder->opened.client_ip, "203.0.113.7");
  EXPECT_EQ(recorder->opened.forwarded_host, "localhost:" + std::to_string(upstream.port()));
  EXPECT_EQ(recorder->request.bytes, "hi");
  EXPECT_EQ(recorder->request.total, 2u);
  EXPECT_FALSE(recorder->request.truncated);

  EXPECT_EQ(roundtrip(port, "GET / HTTP/1.1\r\nHost: dead.test\r\n\r\n").status(), 502);
  const auto calls = recorder->snapshot();
  // open, the (empty) request body's end at once, then the failure
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 4, calls.end()),
            (std::vector<std::string>{"open", "request_body 7", "failed 7"}));
  EXPECT_EQ(recorder->failure.rfind("cannot connect to localhost:", 0), 0u) << recorder->failure;
}

// A response whose body goes on past its first piece has its head recorded
// while the body still streams; one that came whole is recorded head and
// body together, in that order. A request without a body is complete at once.
TEST(Recording, StreamingResponsesHaveTheirHeadRecordedWhileTheBodyFlows) {
  std::promise<void> go_on;
  std::shared_future<void> gate = go_on.get_future().share();
  Upstream upstream([gate](const Socket& s, Reader&, const Message& req) {
    if (req.start_line.starts_with("GET /stream")) {
      s.send_all("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nfirst\r\n");
      gate.wait();
      s.send_all("4\r\nlast\r\n0\r\n\r\n");
    } else {
      s.send_all("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nwhole");
    }
  });
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  auto recorder = std::make_shared<FakeRecorder>();
  proxy.state().set_recorder(recorder);
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));

  Socket s = connect_to(port);
  s.send_all("GET /stream HTTP/1.1\r\nHost: app.test\r\n\r\n");
  std::string got;
  while (got.find("first") == std::string::npos) {
    auto more = s.read_some();
    ASSERT_FALSE(more.empty());
    got += more;
  }
  EXPECT_EQ(recorder->snapshot(), (std::vector<std::string>{"open", "request_body 7", "head 7 200"}));
  go_on.set_value();
  while (got.find("0\r\n\r\n") == std::string::npos) {
    auto more = s.read_some();
    ASSERT_FALSE(more.empty());
    got += more;
  }
  EXPECT_EQ(recorder->snapshot(),
            (std::vector<std::string>{"open", "request_body 7", "head 7 200", "response_body 7"}));
  EXPECT_EQ(recorder->response.bytes, "firstlast");

  EXPECT_EQ(roundtrip(port, "GET /whole HTTP/1.1\r\nHost: app.test\r\n\r\n").body, "whole");
  const auto calls = recorder->snapshot();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 4, calls.end()),
            (std::vector<std::string>{"open", "request_body 7", "head 7 200", "response_body 7"}));
  EXPECT_EQ(recorder->response.bytes, "whole");
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bc-proxy-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(Https, ServesThroughTheLocalAuthority) {
  TempDir dir;
  auto ca = certs::LocalCa::load_or_create(dir.path() / "ca");
  Upstream upstream(upgrade_handler);
  ProxyHarness proxy(ca);
  start_proxy(proxy.state(), 0, 0);
  const uint16_t https = *read_proxy_status(proxy.state()).https_port;
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));

  const std::string port = std::to_string(https);
  const std::string out =
      run("curl -s --http1.1 --cacert " + ca->cert_path().string() + " --resolve app.test:" + port +
          ":127.0.0.1 https://app.test:" + port + "/tls 2>&1");
  EXPECT_NE(out.find("GET /tls HTTP/1.1"), std::string::npos) << out;
  EXPECT_NE(out.find("x-forwarded-proto: https"), std::string::npos) << out;

  // Plain HTTP on the TLS port gets no HTTP answer.
  Socket c = connect_to(https);
  c.send_all("GET / HTTP/1.1\r\nHost: app.test\r\n\r\n");
  EXPECT_EQ(c.read_all().find("HTTP/1.1"), std::string::npos);

  // The HTTP/2 preface inside TLS is refused as on the plain port.
  const std::string h2 = run("curl -s -o /dev/null -w '%{http_version}' --http2-prior-knowledge --cacert " +
                             ca->cert_path().string() + " --resolve app.test:" + port + ":127.0.0.1 https://app.test:" +
                             port + "/ 2>&1");
  EXPECT_NE(h2, "2");
}

}  // namespace
}  // namespace bc::proxy::test
