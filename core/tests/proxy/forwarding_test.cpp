// Requests through a running proxy to an upstream that echoes what it got:
// which headers the target sees, and what the client gets back.
#include <chrono>
#include <thread>

#include <boost/beast/http/field.hpp>

#include "fixture.hpp"

namespace bc::proxy::test {
namespace {

// The request head the echo upstream received, from the body it answered.
Message seen_by_target(const Message& response) {
  EXPECT_EQ(response.status(), 200) << response.body;
  Message seen;
  auto end = response.body.find("\r\n\r\n");
  std::istringstream lines(response.body.substr(0, end));
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  seen.start_line = line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    seen.headers.emplace_back(line.substr(0, colon), value);
  }
  seen.body = response.body.substr(end + 4);
  return seen;
}

HeaderRule rule(std::string name, std::string value, HeaderMode mode) {
  HeaderRule r;
  r.name = std::move(name);
  r.value = std::move(value);
  r.mode = mode;
  return r;
}

struct ForwardCase {
  std::string name;
  std::string host_header;         // the client's host line value
  std::string extra_headers;       // raw lines, each ending in CRLF
  std::function<void(Route&)> configure;
  // Expected headers at the target; "{T}" stands for the target text.
  std::vector<std::pair<std::string, std::vector<std::string>>> expect;
  std::vector<std::string> absent;
};

TEST(Forwarding, HeadersTheTargetSees) {
  Upstream upstream;
  const std::string T = "localhost:" + std::to_string(upstream.port());
  const std::vector<ForwardCase> cases = {
      {"host is the target without preserve_host", "app.test", "", nullptr,
       {{"host", {T}}, {"x-forwarded-host", {"app.test"}}, {"x-forwarded-proto", {"http"}}, {"x-forwarded-for", {"127.0.0.1"}}},
       {}},
      {"preserve_host sends the client's name without port", "App.Test:8080", "",
       [](Route& r) { r.options.preserve_host = true; },
       {{"host", {"app.test"}}, {"x-forwarded-host", {"app.test"}}},
       {}},
      {"trailing dot still routes", "app.test.", "", nullptr, {{"x-forwarded-host", {"app.test"}}}, {}},
      {"client's x-forwarded-for comes first", "app.test", "X-Forwarded-For: 10.0.0.5\r\n", nullptr,
       {{"x-forwarded-for", {"10.0.0.5, 127.0.0.1"}}}, {}},
      {"client's forwarding headers are replaced", "app.test",
       "x-forwarded-host: evil.example\r\nx-forwarded-proto: gopher\r\n", nullptr,
       {{"x-forwarded-host", {"app.test"}}, {"x-forwarded-proto", {"http"}}}, {}},
      {"hop-by-hop headers are dropped", "app.test",
       "Connection: keep-alive, x-foo\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\nProxy-Authorization: Basic eA==\r\n"
       "Proxy-Connection: keep-alive\r\nTrailer: x\r\nUpgrade-Insecure-Requests: 1\r\nProxy-Authenticate: Basic\r\n",
       nullptr, {{"upgrade-insecure-requests", {"1"}}},
       {"connection", "keep-alive", "te", "proxy-authorization", "proxy-connection", "trailer", "proxy-authenticate"}},
      {"header names keep their case", "app.test", "X-Custom-Case: v\r\n", nullptr, {{"X-Custom-Case", {"v"}}}, {}},
      {"authorization passes without basic auth", "app.test", "Authorization: Bearer t\r\n", nullptr,
       {{"authorization", {"Bearer t"}}}, {}},
      {"rule set overrides the proxy's value", "app.test", "",
       [](Route& r) { r.options.headers = {rule("x-forwarded-proto", "https", HeaderMode::Set)}; },
       {{"x-forwarded-proto", {"https"}}}, {}},
      {"rule append adds after the client's values", "app.test", "x-multi: a\r\nx-multi: b\r\n",
       [](Route& r) { r.options.headers = {rule("x-multi", "c", HeaderMode::Append)}; },
       {{"x-multi", {"a", "b", "c"}}}, {}},
      {"rule remove deletes every value", "app.test", "x-remove-me: 1\r\nX-Remove-Me: 2\r\n",
       [](Route& r) { r.options.headers = {rule("X-REMOVE-ME", "", HeaderMode::Remove)}; }, {}, {"x-remove-me"}},
      {"placeholders are replaced everywhere", "app.test", "",
       [](Route& r) {
         r.options.headers = {
             rule("x-both", "{{original_host}}|{{target_host}}|{{original_host}}|{{target_host}}", HeaderMode::Set)};
       },
       {{"x-both", {"app.test|{T}|app.test|{T}"}}}, {}},
      {"rules see what earlier rules did", "app.test", "",
       [](Route& r) {
         r.options.headers = {rule("x-a", "1", HeaderMode::Set), rule("x-a", "2", HeaderMode::Append),
                              rule("host", "{{original_host}}", HeaderMode::Set)};
       },
       {{"x-a", {"1", "2"}}, {"host", {"app.test"}}}, {}},
      {"invalid rules are skipped", "app.test", "",
       [](Route& r) {
         r.options.headers = {rule("bad name", "x", HeaderMode::Set), rule("x-line", "a\nb", HeaderMode::Set)};
       },
       {}, {"bad name", "x-line"}},
      {"rules naming the framing or the connection are passed over", "app.test", "",
       [](Route& r) {
         r.options.headers = {rule("Transfer-Encoding", "chunked", HeaderMode::Set),
                              rule("content-length", "99", HeaderMode::Append),
                              rule("Connection", "close", HeaderMode::Set), rule("Upgrade", "h2c", HeaderMode::Set),
                              rule("keep-alive", "timeout=1", HeaderMode::Set), rule("x-kept", "1", HeaderMode::Set)};
       },
       {{"x-kept", {"1"}}}, {"transfer-encoding", "content-length", "connection", "upgrade", "keep-alive"}},
      {"public host stands for the client's host", "app.test", "",
       [](Route& r) {
         r.public_host = "pub.example.com";
         r.public_ = true;
       },
       {{"x-forwarded-host", {"pub.example.com"}}, {"x-forwarded-proto", {"https"}}}, {}},
      {"basic auth removes the credentials", "app.test", "Authorization: Basic dTpw\r\n",
       [](Route& r) { r.options.basic_auth = {"u:p"}; }, {}, {"authorization"}},
  };

  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Route route = local_route(upstream.port());
    if (c.configure) c.configure(route);
    proxy.set_routes(table_with("app.test", route));
    const Message res =
        roundtrip(port, "GET /path?q=1 HTTP/1.1\r\nHost: " + c.host_header + "\r\n" + c.extra_headers + "\r\n");
    const Message seen = seen_by_target(res);
    EXPECT_EQ(seen.start_line, "GET /path?q=1 HTTP/1.1");
    for (const auto& [name, values] : c.expect) {
      std::vector<std::string> want;
      for (auto v : values) want.push_back(replace_all(v, "{T}", T));
      EXPECT_EQ(seen.all(name), want) << name;
      if (name == "X-Custom-Case") {
        EXPECT_TRUE(std::any_of(seen.headers.begin(), seen.headers.end(),
                                [](const auto& h) { return h.first == "X-Custom-Case"; }));
      }
    }
    for (const auto& name : c.absent) EXPECT_FALSE(seen.header(name)) << name;
  }
}

// The forwarding checks each field by the id Beast gave it, from a table
// made of the names: a name Beast did not know would never be dropped.
TEST(Forwarding, EveryConnectionHeaderHasABeastId) {
  for (const auto& h : kConnectionHeaders) {
    EXPECT_NE(boost::beast::http::string_to_field(h.name), boost::beast::http::field::unknown) << h.name;
  }
}

TEST(Forwarding, BodyAndContentLengthAreForwarded) {
  Upstream upstream;
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));
  const Message seen = seen_by_target(
      roundtrip(port, "POST /submit HTTP/1.1\r\nHost: app.test\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(seen.header("content-length"), "5");
  EXPECT_EQ(seen.body, "hello");

  // Rules that name the framing change nothing of it: the body goes as
  // the client framed it, with its length alone.
  Route framed = local_route(upstream.port());
  framed.options.headers = {rule("Transfer-Encoding", "chunked", HeaderMode::Set),
                            rule("Content-Length", "99", HeaderMode::Set)};
  proxy.set_routes(table_with("app.test", framed));
  const Message ruled = seen_by_target(
      roundtrip(port, "POST /submit HTTP/1.1\r\nHost: app.test\r\nContent-Length: 4\r\n\r\nabcd"));
  EXPECT_EQ(ruled.all("content-length"), std::vector<std::string>{"4"});
  EXPECT_FALSE(ruled.header("transfer-encoding"));
  EXPECT_EQ(ruled.body, "abcd");
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));

  // A chunked upload reaches the target chunked.
  Socket s = connect_to(port);
  s.send_all("POST /c HTTP/1.1\r\nHost: app.test\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  Reader r(s);
  const Message chunked = seen_by_target(*r.read());
  EXPECT_EQ(chunked.header("transfer-encoding"), "chunked");
  EXPECT_EQ(chunked.body, "abcde");
}

TEST(Forwarding, WildcardRoutesAndUnknownHosts) {
  Upstream upstream;
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  proxy.set_routes(table_with("app.test", local_route(upstream.port()), /*wildcard=*/true));
  EXPECT_EQ(roundtrip(port, "GET / HTTP/1.1\r\nHost: a.b.app.test\r\n\r\n").status(), 200);
  EXPECT_EQ(roundtrip(port, "GET / HTTP/1.1\r\nHost: app.test\r\n\r\n").status(), 200);
  EXPECT_EQ(roundtrip(port, "GET / HTTP/1.1\r\nHost: notapp.test\r\n\r\n").status(), 404);
  // An absolute-form request is routed by the host header when there is one,
  // else by its authority's bare host.
  EXPECT_EQ(roundtrip(port, "GET http://u:p@app.test:9999/x HTTP/1.1\r\nHost: app.test\r\n\r\n").status(), 200);
  const Message by_authority = roundtrip(port, "GET http://u:p@APP.test:9999/x?y HTTP/1.0\r\n\r\n");
  EXPECT_EQ(by_authority.status(), 200);
  EXPECT_EQ(seen_by_target(by_authority).start_line, "GET /x?y HTTP/1.1");
}

// R5: only the path and query of a request target ever reach the target;
// a target that is neither a path nor an absolute URL is refused.
TEST(Forwarding, RequestTargetCannotChangeTheHost) {
  Upstream upstream;
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));

  const Message refused = roundtrip(port, "GET @evil.example/ HTTP/1.1\r\nHost: app.test\r\n\r\n");
  EXPECT_EQ(refused.status(), 400);
  EXPECT_NE(refused.body.find("<title>Bad request: invalid request target</title>"), std::string::npos);
  EXPECT_EQ(upstream.connections(), 0);

  const Message absolute = roundtrip(port, "GET http://app.test@evil.example/p HTTP/1.1\r\nHost: app.test\r\n\r\n");
  const Message seen = seen_by_target(absolute);
  EXPECT_EQ(seen.start_line, "GET /p HTTP/1.1");
  EXPECT_EQ(seen.header("host"), "localhost:" + std::to_string(upstream.port()));
}

struct LocationCase {
  std::string sent;      // "{T}" = the target's port
  std::string expected;  // "{P}" = the proxy's port; empty: unchanged
  bool redirected = false;
  bool is_public = false;
};

TEST(Forwarding, LocationRewrite) {
  std::string location;
  std::mutex mu;
  Upstream upstream([&](const Socket& s, Reader&, const Message&) {
    std::lock_guard lock(mu);
    s.send_all("HTTP/1.1 302 Found\r\nlocation: " + location + "\r\ncontent-length: 0\r\n\r\n");
  });
  const std::string T = std::to_string(upstream.port());
  const std::vector<LocationCase> cases = {
      {"http://localhost:{T}/login", "http://app.test:{P}/login"},
      {"http://localhost:{T}/login", "http://app.test/login", true},
      {"http://127.0.0.1:{T}?x=1", "http://app.test:{P}?x=1"},
      {"http://[::1]:{T}#top", "http://app.test:{P}#top"},
      {"http://localhost:{T}", "http://app.test:{P}"},
      {"http://localhost:{T}1/", ""},
      {"http://localhost:{T}abc", ""},
      {"https://localhost:{T}/", ""},
      {"/login", ""},
      {"http://other.example:{T}/", ""},
      {"http://localhost:{T}/a?b", "https://pub.example.com/a?b", false, true},
  };
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  for (const auto& c : cases) {
    const std::string sent = replace_all(c.sent, "{T}", T);
    SCOPED_TRACE(sent);
    {
      std::lock_guard lock(mu);
      location = sent;
    }
    Route route = local_route(upstream.port());
    if (c.is_public) {
      route.public_ = true;
      route.public_host = "pub.example.com";
    }
    proxy.set_routes(table_with("app.test", route));
    set_redirected_ports(proxy.state(), c.redirected);
    const Message res = roundtrip(port, "GET / HTTP/1.1\r\nHost: app.test\r\n\r\n");
    EXPECT_EQ(res.status(), 302);
    const std::string want = c.expected.empty() ? sent : replace_all(c.expected, "{P}", std::to_string(port));
    EXPECT_EQ(res.header("location"), want);
  }
}

TEST(Forwarding, ResponseHeadersAndFraming) {
  Upstream upstream([](const Socket& s, Reader&, const Message& req) {
    if (req.start_line.starts_with("GET /chunked")) {
      s.send_all("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nKeep-Alive: timeout=5\r\nX-Kept: 1\r\n\r\n"
                 "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    } else if (req.start_line.starts_with("GET /early")) {
      s.send_all("HTTP/1.1 103 Early Hints\r\nlink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
    } else if (req.start_line.starts_with("HEAD")) {
      s.send_all("HTTP/1.1 200 OK\r\ncontent-length: 1234\r\n\r\n");
    } else if (req.start_line.starts_with("GET /nocontent")) {
      s.send_all("HTTP/1.1 204 No Content\r\nx-n: 1\r\n\r\n");
    } else {
      s.send_all("HTTP/1.1 200 OK\r\nDate: Tue, 01 Jan 2030 00:00:00 GMT\r\ncontent-length: 2\r\n\r\nhi");
    }
  });
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));

  const Message chunked = roundtrip(port, "GET /chunked HTTP/1.1\r\nHost: app.test\r\n\r\n");
  EXPECT_EQ(chunked.body, "hello world");
  EXPECT_EQ(chunked.header("transfer-encoding"), "chunked");
  EXPECT_FALSE(chunked.header("keep-alive"));
  EXPECT_EQ(chunked.header("x-kept"), "1");
  EXPECT_TRUE(chunked.header("date"));

  // An HTTP/1.0 client gets the same body delimited by the connection's end.
  const Message old = roundtrip(port, "GET /chunked HTTP/1.0\r\nHost: app.test\r\n\r\n");
  EXPECT_EQ(old.start_line.substr(0, 12), "HTTP/1.0 200");
  EXPECT_EQ(old.body, "hello world");
  EXPECT_FALSE(old.header("transfer-encoding"));

  EXPECT_EQ(roundtrip(port, "GET /early HTTP/1.1\r\nHost: app.test\r\n\r\n").body, "ok");

  const Message head = roundtrip(port, "HEAD / HTTP/1.1\r\nHost: app.test\r\n\r\n", /*head=*/true);
  EXPECT_EQ(head.header("content-length"), "1234");

  const Message none = roundtrip(port, "GET /nocontent HTTP/1.1\r\nHost: app.test\r\n\r\n");
  EXPECT_EQ(none.status(), 204);
  EXPECT_EQ(none.header("x-n"), "1");

  const Message dated = roundtrip(port, "GET / HTTP/1.1\r\nHost: app.test\r\n\r\n");
  EXPECT_EQ(dated.all("date"), std::vector<std::string>{"Tue, 01 Jan 2030 00:00:00 GMT"});
}

TEST(Forwarding, KeepAliveOnBothSides) {
  Upstream upstream;
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));
  Socket s = connect_to(port);
  Reader r(s);
  for (int i = 0; i < 3; ++i) {
    s.send_all("GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: app.test\r\n\r\n");
    auto m = r.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(seen_by_target(*m).start_line, "GET /n" + std::to_string(i) + " HTTP/1.1");
  }
  // A body that comes in pieces after its head ends where its length says:
  // what follows it in the same piece is the next request.
  s.send_all("POST /body HTTP/1.1\r\nHost: app.test\r\nContent-Length: 10\r\n\r\nhel");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.send_all("lo");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.send_all("worldGET /after HTTP/1.1\r\nHost: app.test\r\n\r\n");
  auto body = r.read();
  ASSERT_TRUE(body);
  EXPECT_EQ(seen_by_target(*body).start_line, "POST /body HTTP/1.1");
  EXPECT_EQ(seen_by_target(*body).body, "helloworld");
  auto after = r.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(seen_by_target(*after).start_line, "GET /after HTTP/1.1");
  EXPECT_EQ(upstream.connections(), 1);
  EXPECT_EQ(upstream.requests(), 5);
}

// A kept-alive client follows the route table as it changes between its
// requests: to another target, to one that cannot stand in a URL (the 400
// page) and back.
TEST(Forwarding, KeptAliveClientFollowsRouteChanges) {
  Upstream first;
  Upstream second;
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  Socket s = connect_to(port);
  Reader r(s);
  auto ask = [&] {
    s.send_all("GET /x HTTP/1.1\r\nHost: app.test\r\n\r\n");
    auto m = r.read();
    if (!m) throw std::runtime_error("no response");
    return *m;
  };
  proxy.set_routes(table_with("app.test", local_route(first.port())));
  EXPECT_EQ(ask().status(), 200);
  proxy.set_routes(table_with("app.test", local_route(second.port())));
  EXPECT_EQ(ask().status(), 200);
  EXPECT_EQ(first.requests(), 1);
  EXPECT_EQ(second.requests(), 1);
  proxy.set_routes(table_with("app.test", local_route(second.port(), "a b")));
  const Message bad = ask();
  EXPECT_EQ(bad.status(), 400);
  EXPECT_NE(bad.body.find("invalid target `a b:" + std::to_string(second.port()) + "`"), std::string::npos);
  proxy.set_routes(table_with("app.test", local_route(first.port())));
  EXPECT_EQ(ask().status(), 200);
  EXPECT_EQ(first.requests(), 2);
  EXPECT_EQ(second.requests(), 1);
}

// A target that drops its keep-alive connections after each answer: the
// next request, with or without a body, still reaches it on a new
// connection, and no client sees the dropped one.
TEST(Forwarding, TargetClosingIdleConnectionsIsInvisible) {
  Upstream upstream([](const Socket& s, Reader& r, const Message& req) {
    echo_handler(s, r, req);
    ::shutdown(s.fd(), SHUT_RDWR);
  });
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));
  Socket s = connect_to(port);
  Reader reader(s);
  const std::vector<std::string> requests = {
      "GET /a HTTP/1.1\r\nHost: app.test\r\n\r\n",
      "GET /b HTTP/1.1\r\nHost: app.test\r\n\r\n",
      "POST /c HTTP/1.1\r\nHost: app.test\r\nContent-Length: 3\r\n\r\nabc",
      "GET /d HTTP/1.1\r\nHost: app.test\r\n\r\n",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.substr(0, 7));
    // Let the target's close arrive at the pooled connection first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.send_all(request);
    auto m = reader.read();
    ASSERT_TRUE(m);
    const Message seen = seen_by_target(*m);
    EXPECT_EQ(seen.start_line, request.substr(0, request.find("\r\n")));
  }
  EXPECT_EQ(upstream.requests(), 4);
  EXPECT_EQ(upstream.connections(), 4);
}

// A target that writes to an idle connection before closing it (a late
// timeout answer): what it wrote is never taken for the answer to the next
// request.
TEST(Forwarding, BytesOnAnIdleConnectionAreNotAnAnswer) {
  std::atomic<int> late{0};
  Upstream upstream([&late](const Socket& s, Reader& r, const Message& req) {
    echo_handler(s, r, req);
    // Later than the answer, so that the proxy has pooled the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.send_all("HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    ::shutdown(s.fd(), SHUT_RDWR);
    ++late;
  });
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));
  Socket s = connect_to(port);
  Reader reader(s);
  int n = 0;
  for (const char* path : {"/a", "/b", "/c"}) {
    SCOPED_TRACE(path);
    // The late answer to the previous request has arrived at the pooled
    // connection before the next request is sent.
    for (int i = 0; i < 1000 && late < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(late, n);
    s.send_all(std::string("GET ") + path + " HTTP/1.1\r\nHost: app.test\r\n\r\n");
    auto m = reader.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(seen_by_target(*m).start_line, std::string("GET ") + path + " HTTP/1.1");
    ++n;
  }
}

// Several idle connections are checked at once: those a target wrote to
// or closed are dropped, a clean one is used, and every answer is the
// answer to its own request.
TEST(Forwarding, IdleConnectionsCheckedTogether) {
  std::atomic<int> late{0};
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  Upstream upstream([&](const Socket& s, Reader& r, const Message& req) {
    // Each batch is held until all three of its requests are in flight, so
    // that each needs a connection of its own.
    std::atomic<int>& batch = req.start_line.starts_with("GET /1/") ? first : second;
    ++batch;
    for (int i = 0; i < 1000 && batch < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    echo_handler(s, r, req);
    if (req.start_line.starts_with("GET /1/late")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      s.send_all("HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
      if (req.start_line.starts_with("GET /1/late-close")) ::shutdown(s.fd(), SHUT_RDWR);
      ++late;
    }
  });
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));
  // The clients stay connected until the end: a client that leaves while
  // its exchange is still finishing may cost the pool that exchange's
  // connection, which is not what this test is about.
  std::vector<Socket> held;
  held.reserve(6);  // the threads hold references into it
  auto at_once = [port, &held](std::vector<std::string> paths) {
    std::vector<std::thread> clients;
    for (const std::string& path : paths) {
      held.push_back(connect_to(port));
      clients.emplace_back([&s = held.back(), path] {
        Reader reader(s);
        s.send_all("GET " + path + " HTTP/1.1\r\nHost: app.test\r\n\r\n");
        auto m = reader.read();
        ASSERT_TRUE(m);
        EXPECT_EQ(seen_by_target(*m).start_line, "GET " + path + " HTTP/1.1");
      });
    }
    for (auto& t : clients) t.join();
  };
  at_once({"/1/late", "/1/late-close", "/1/clean"});
  // What the target wrote has reached the idle connections.
  for (int i = 0; i < 1000 && late < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(late, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  at_once({"/2/a", "/2/b", "/2/c"});
  EXPECT_EQ(upstream.connections(), 5);
}

// Status lines keep the target's reason only where the status has no
// standard one; long heads pass whole.
TEST(Forwarding, StatusLinesAndLongHeads) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += "x-field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
  Upstream upstream([many](const Socket& s, Reader&, const Message& req) {
    if (req.start_line.starts_with("GET /custom")) {
      s.send_all("HTTP/1.1 299 Fine Enough\r\ncontent-length: 2\r\n\r\nok");
    } else if (req.start_line.starts_with("GET /missing")) {
      s.send_all("HTTP/1.1 404 Gone Fishing\r\ncontent-length: 0\r\n\r\n");
    } else {
      s.send_all("HTTP/1.1 200 OK\r\n" + many + "content-length: 2\r\n\r\nok");
    }
  });
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));

  struct Case {
    std::string path;
    std::string start_line;
  };
  for (const Case& c : std::vector<Case>{{"/custom", "HTTP/1.1 299 Fine Enough"},
                                         {"/missing", "HTTP/1.1 404 Not Found"},
                                         {"/many", "HTTP/1.1 200 OK"}}) {
    SCOPED_TRACE(c.path);
    const Message m = roundtrip(port, "GET " + c.path + " HTTP/1.1\r\nHost: app.test\r\n\r\n");
    EXPECT_EQ(m.start_line, c.start_line);
  }
  const Message m = roundtrip(port, "GET /many HTTP/1.1\r\nHost: app.test\r\n" + many + "\r\n");
  for (int i = 0; i < 40; ++i) EXPECT_EQ(m.header("x-field-" + std::to_string(i)), "value " + std::to_string(i));
  EXPECT_EQ(m.body, "ok");
}

TEST(Forwarding, ExpectContinueIsAnswered) {
  Upstream upstream;
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));
  Socket s = connect_to(port);
  s.send_all("PUT /u HTTP/1.1\r\nHost: app.test\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  Reader r(s);
  auto interim = r.read(true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status(), 100);
  s.send_all("data");
  auto m = r.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(seen_by_target(*m).body, "data");
}

// R11: an IPv6 literal target is bracketed in the host the target sees.
TEST(Forwarding, Ipv6LiteralTarget) {
  Upstream upstream(echo_handler, "::1");
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  proxy.set_routes(table_with("app.test", local_route(upstream.port(), "::1")));
  const Message seen = seen_by_target(roundtrip(port, "GET / HTTP/1.1\r\nHost: app.test\r\n\r\n"));
  EXPECT_EQ(seen.header("host"), "[::1]:" + std::to_string(upstream.port()));
}

TEST(Forwarding, Http2PrefaceIsRefused) {
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  Socket s = connect_to(port);
  s.send_all(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_EQ(s.read_all(), "");
}

}  // namespace
}  // namespace bc::proxy::test
