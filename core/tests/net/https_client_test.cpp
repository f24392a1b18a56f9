/*
 * Checks the HTTPS client from end to end, mostly against peers that a second thread runs on a
 * loopback port chosen by the system. A test scripts the raw answer, sends one request through the
 * fixture's send(), then compares the response, or the error's stage and exact text, and often
 * what the server recorded. The fixture turns a thrown HttpError into an empty result plus a kept
 * error, so a refused request can be checked like an answered one. Two authorities are shared by
 * the whole suite: one signs the servers' certificates, the other stands for trust in somebody
 * else. The last tests cover two plain helper functions without any connection.
 */
#include "bramblecot/net/https_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <tuple>
#include <vector>

#include "net/fixture.hpp"

namespace {

using namespace net_test;
using bc::net::HttpError;
using bc::net::HttpRequest;
using bc::net::HttpResponse;
using bc::net::HttpsClient;
using bc::net::PlainHttp;
using bc::net::RequestLimits;
using Stage = HttpError::Stage;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The authorities are made once: openssl takes a moment per key.
class HttpsClientTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The two authorities know nothing of each other,
  // so a client that trusts one must refuse a certificate signed by the other.
  static void SetUpTestSuite() {
    authority_ = new Authority();
    stranger_ = new Authority();
  }
  // The authorities own the folders that hold the certificates, so they must outlive every server
  // and client of the suite.
  static void TearDownTestSuite() {
    delete authority_;
    delete stranger_;
  }

  // Sends with a client that trusts `trusted` (the test authority when
  // nullptr); the error, when there is one, is kept for the test.
  std::optional<HttpResponse> send(HttpRequest request, RequestLimits limits = {}, const Authority* trusted = nullptr) {
    // Set before the client is made and restored only after the request has ended, so the chosen
    // authority is in force whether the variable is read at construction or while sending.
    ScopedEnv env("SSL_CERT_FILE", (trusted ? trusted : authority_)->ca());
    HttpsClient client;
    try {
      // run() drives the coroutine on this thread until it ends and rethrows its exception, which
      // is how an HttpError reaches the catch below. Any other exception passes through and fails
      // the test.
      return run(client.send(std::move(request), limits));
    } catch (const HttpError& e) {
      error_ = e;
      return std::nullopt;
    }
  }

  static Authority* authority_;
  static Authority* stranger_;
  // Holds the last failure only: a later success doesn't clear it. Read it only after a send()
  // that returned nullopt; before the first failure it is empty and must not be dereferenced. The
  // `<< error_->full()` after an ASSERT_TRUE(r) is evaluated only when the assertion fails.
  std::optional<HttpError> error_;
};

Authority* HttpsClientTest::authority_ = nullptr;
Authority* HttpsClientTest::stranger_ = nullptr;

std::string url(const char* scheme, const std::string& host, uint16_t port, const std::string& rest) {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port) + rest;
}

TEST_F(HttpsClientTest, GetOverVerifiedTlsSendsTheHeadersAndReadsTheAnswer) {
  ScriptedServer server([](const Seen&) { return answer("200 OK", "{\"ok\":true}", "content-type: application/json\r\n"); },
                        authority_);
  // The URL carries a query and a fragment on purpose: the query belongs in the request line,
  // while the fragment is for the client side alone and must not be sent.
  auto r = send({"GET", url("https", "localhost", server.port(), "/v1/me?x=1#frag"), {{"accept", "application/json"}}, {}});
  ASSERT_TRUE(r) << error_->full();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  // The server wrote the field name in lower case, so this lookup also shows that names are
  // matched without regard to case.
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->header("x-missing"), std::nullopt);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].head, StartsWith("GET /v1/me?x=1 HTTP/1.1\r\n"));
  EXPECT_THAT(seen[0].head, HasSubstr("Host: localhost:" + std::to_string(server.port()) + "\r\n"));
  EXPECT_THAT(seen[0].head, HasSubstr("accept: application/json\r\n"));
  // The first letter is left out so that both `Content-Length` and `content-Length` would be
  // caught: a GET without a body must not announce one.
  EXPECT_THAT(seen[0].head, ::testing::Not(HasSubstr("ontent-Length")));
}

TEST_F(HttpsClientTest, AddressesAndChunkedAndConnectionEndedBodies) {
  // An address host is verified against the certificate's IP entries; a
  // chunked body and a body that ends with the connection (closed without
  // TLS's closing message) are read whole; an interim answer is passed over.
  struct Case {
    // The host as it stands in the URL, with brackets for IPv6, while `listen` is the bare address
    // the server binds to. They differ for ::1 and for localhost.
    const char* host;
    const char* listen;
    std::string reply;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {"127.0.0.1", "127.0.0.1", "HTTP/1.1 200 OK\r\n\r\nabcde"},
      {"[::1]", "::1", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nabcde"},
      // An interim answer before the answer itself.
      {"localhost", "127.0.0.1", "HTTP/1.1 103 Early Hints\r\nlink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nabcde"},
  };
  // All the replies decode to the same five bytes, so one check serves them all. The chunked one,
  // for example, brings 3 bytes `abc` and 2 bytes `de`, then the closing chunk of size 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::unique_ptr<ScriptedServer> server;
    try {
      // The constructor binds the socket and throws when the address does not exist here. The
      // script refers to `c`, which outlives the server, as the server ends with each turn of the
      // loop.
      server = std::make_unique<ScriptedServer>([&](const Seen&) { return Reply{c.reply}; }, authority_, c.listen);
    } catch (const std::exception&) {
      continue;  // no IPv6 loopback on this machine
    }
    auto r = send({"GET", url("https", c.host, server->port(), "/"), {}, {}});
    ASSERT_TRUE(r) << error_->full();
    EXPECT_EQ(r->body, "abcde");
  }
}

TEST_F(HttpsClientTest, BodyProgressIsToldAsItArrives) {
  // Told once for the head (0 bytes), then for what each read brought; the
  // pieces add up to the body. A body of unannounced length says none.
  const std::string big(300 * 1024, 'x');
  // `length` is what the callback should be told, `body` the number of bytes that really arrive.
  // The large body of 307200 bytes can't fit in one TLS record, which holds at most 16384, so it
  // needs at least 19 of them.
  struct Case {
    std::string reply;
    std::optional<std::uint64_t> length;
    size_t body;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(big.size()) + "\r\n\r\n" + big, big.size(), big.size()},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", std::nullopt, 5},
      {"HTTP/1.1 404 Not Found\r\ncontent-length: 4\r\n\r\nnope", 4, 4},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const Seen&) { return Reply{c.reply}; }, authority_);
    std::vector<std::tuple<unsigned, std::optional<std::uint64_t>, size_t>> told;
    RequestLimits limits;
    limits.on_body = [&](unsigned status, std::optional<std::uint64_t> length, size_t bytes) {
      // Records every call instead of checking it here, so that the order and the sum can be
      // judged after the request has ended.
      told.emplace_back(status, length, bytes);
    };
    auto r = send({"GET", url("https", "localhost", server.port(), "/pkg"), {}, {}}, limits);
    ASSERT_TRUE(r) << error_->full();
    ASSERT_FALSE(told.empty());
    // The first call must come from the head alone, before any body bytes are counted.
    EXPECT_EQ(std::get<2>(told.front()), 0u);
    size_t sum = 0;
    // Status and announced length are repeated on each call, so a listener needs to keep no state
    // of its own. The 404 case shows that an error answer's body is reported like any other.
    for (const auto& [status, length, bytes] : told) {
      EXPECT_EQ(status, r->status);
      EXPECT_EQ(length, c.length);
      sum += bytes;
    }
    EXPECT_EQ(sum, c.body);
    EXPECT_EQ(r->body.size(), c.body);
  }
}

TEST_F(HttpsClientTest, PostSendsTheBodyWithItsLength) {
  ScriptedServer server([](const Seen&) { return answer("201 Created", "{}"); }, authority_);
  // The body {"a":1} is 7 bytes long, the number expected in the head below. The server reads that
  // many bytes before it records the request, so a wrong length would also show in the recorded
  // body.
  auto r = send({"POST", url("https", "localhost", server.port(), "/v1/urls"), {{"content-type", "application/json"}},
                 std::string("{\"a\":1}")});
  ASSERT_TRUE(r) << error_->full();
  EXPECT_EQ(r->status, 201u);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].head, HasSubstr("Content-Length: 7\r\n"));
  EXPECT_EQ(seen[0].body, "{\"a\":1}");

  // A POST without a body says so.
  ASSERT_TRUE(send({"POST", url("https", "localhost", server.port(), "/"), {}, {}}));
  // The server has by now recorded two requests, each on its own connection; back() is the one
  // without a body. Its explicit zero tells the peer not to wait for one.
  EXPECT_THAT(server.seen().back().head, HasSubstr("Content-Length: 0\r\n"));
}

TEST_F(HttpsClientTest, RedirectsAndErrorStatusesAreHandedBack) {
  ScriptedServer server(
      [](const Seen& s) {
        // Comparing with 0 ties the match to the start of the request line, so the path can't be
        // found by chance in a later field.
        if (s.head.find("GET /moved") == 0) return answer("302 Found", "", "location: https://elsewhere.example/\r\n");
        return answer("500 Internal Server Error", "oops");
      },
      authority_);
  auto r = send({"GET", url("https", "localhost", server.port(), "/moved"), {}, {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302u);
  EXPECT_EQ(r->header("location"), "https://elsewhere.example/");
  // Must be counted before the next send, which adds a second request to the same server.
  EXPECT_EQ(server.seen().size(), 1u);  // not followed
  r = send({"GET", url("https", "localhost", server.port(), "/"), {}, {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500u);
  EXPECT_EQ(r->body, "oops");
}

TEST_F(HttpsClientTest, HeadReadsNoBody) {
  // Announces 1000 bytes but sends none and closes. A client that took the length at its word
  // would fail here with a truncated body instead of returning an empty one.
  ScriptedServer server([](const Seen&) { return Reply{"HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n"}; }, authority_);
  auto r = send({"HEAD", url("https", "localhost", server.port(), "/"), {}, {}});
  ASSERT_TRUE(r) << error_->full();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "");
}

// Each server breaks one rule only. The first has a fitting name but a signer the client doesn't
// trust; the second has a signer the client trusts but a name that doesn't fit. That way each
// error text can be tied to its own check.
TEST_F(HttpsClientTest, CertificatesThatDoNotVerifyAreRefusedBeforeAnythingIsSent) {
  Authority other_names("other.example");
  ScriptedServer untrusted([](const Seen&) { return answer("200 OK", "x"); }, authority_);
  ScriptedServer wrong_name([](const Seen&) { return answer("200 OK", "x"); }, &other_names);

  EXPECT_FALSE(send({"GET", url("https", "localhost", untrusted.port(), "/"), {}, {}}, {}, stranger_));
  EXPECT_EQ(error_->stage(), Stage::Send);
  EXPECT_EQ(error_->full(), "TLS handshake with `localhost:" + std::to_string(untrusted.port()) + "`" +
                                " failed: certificate verify failed: unable to get local issuer certificate");

  // Trusts the authority that signed this very certificate, so the chain verifies and only the
  // comparison of names can fail.
  EXPECT_FALSE(send({"GET", url("https", "localhost", wrong_name.port(), "/"), {}, {}}, {}, &other_names));
  EXPECT_EQ(error_->stage(), Stage::Send);
  EXPECT_EQ(error_->full(), "TLS handshake with `localhost:" + std::to_string(wrong_name.port()) + "`" +
                                " failed: the certificate is not valid for `localhost`");
  // A server records a request only after its side of the handshake has succeeded, so an empty
  // list means that no request got through.
  EXPECT_TRUE(untrusted.seen().empty());
  EXPECT_TRUE(wrong_name.seen().empty());
}

// Peers that take the connection and then fail the handshake: one that ends
// its side at once and one that never answers (a plain server waiting for a
// request head, which the client's greeting never completes). The first
// ends the request at once, the second at the time limit.
TEST_F(HttpsClientTest, PeersThatNeverFinishTheHandshakeEndTheRequest) {
  // Both peers get the same limit, so the error text alone tells which way the request ended:
  // `stream truncated` for the closed side, `timed out` for the silent one.
  const RequestLimits limits{.timeout = std::chrono::milliseconds(300)};
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Only the sending side is shut down, which the client sees as the end of the stream. The peer
    // then reads on until the client closes: closing a socket with unread bytes would reset the
    // connection, and the client could see a different error.
    std::thread peer([&] {
      tcp::socket s(io);
      acceptor.accept(s);
      s.shutdown(tcp::socket::shutdown_send);
      boost::system::error_code ec;
      char byte;
      while (!ec) s.read_some(asio::buffer(&byte, 1), ec);
    });
    const auto port = std::to_string(acceptor.local_endpoint().port());
    EXPECT_FALSE(send({"GET", "https://127.0.0.1:" + port + "/", {}, {}}, limits));
    // The thread uses `io`, `acceptor` and the stack of this block, so it must be joined before
    // they go out of scope.
    peer.join();
    EXPECT_EQ(error_->stage(), Stage::Send);
    EXPECT_EQ(error_->full(), "TLS handshake with `127.0.0.1:" + port + "` failed: stream truncated");
  }
  // No authority is passed, so this server speaks plain TCP and takes the client's TLS greeting
  // for the start of a request head.
  ScriptedServer silent([](const Seen&) { return answer("200 OK", "x"); });
  const auto port = std::to_string(silent.port());
  EXPECT_FALSE(send({"GET", "https://127.0.0.1:" + port + "/", {}, {}}, limits));
  EXPECT_EQ(error_->stage(), Stage::Send);
  EXPECT_EQ(error_->full(), "TLS handshake with `127.0.0.1:" + port + "` failed: timed out after 300 ms");
  EXPECT_TRUE(silent.seen().empty());
}

TEST_F(HttpsClientTest, PlainHttpOnlyWhereTheCallerAllowsIt) {
  ScriptedServer server([](const Seen&) { return answer("200 OK", "plain"); });
  const auto loopback = url("http", "127.0.0.1", server.port(), "/");
  // The mixed case shows that the host is compared without regard to case when plain http is
  // limited to loopback.
  const auto localhost = url("http", "LocalHost", server.port(), "/");

  // With default limits even loopback is refused: plain http has to be asked for by each request.
  EXPECT_FALSE(send({"GET", loopback, {}, {}}));
  EXPECT_EQ(error_->stage(), Stage::Request);
  EXPECT_EQ(error_->full(), "plain http is not allowed for `127.0.0.1`: use https");

  for (const auto& u : {loopback, localhost}) {
    auto r = send({"GET", u, {}, {}}, {.plain_http = PlainHttp::LoopbackOnly});
    ASSERT_TRUE(r) << error_->full();
    EXPECT_EQ(r->body, "plain");
  }
  EXPECT_FALSE(send({"GET", "http://example.com/v1/me", {}, {}}, {.plain_http = PlainHttp::LoopbackOnly}));
  EXPECT_EQ(error_->stage(), Stage::Request);
  EXPECT_EQ(error_->full(), "plain http is only for 127.0.0.1, ::1 and localhost, not `example.com`: use https");
  // Only the two allowed requests were recorded; the refused loopback one never reached the
  // server.
  EXPECT_EQ(server.seen().size(), 2u);
}

TEST_F(HttpsClientTest, UnusableRequestsFailBeforeAnyConnection) {
  struct Case {
    HttpRequest request;
    const char* error;
  };
  // Ports must lie in 1 to 65535, so both 99999 and 0 are refused. The line break in the last
  // value would otherwise end the field and start a second one, `x-injected`, chosen by whoever
  // supplied the value.
  const Case cases[] = {
      {{"GET", "", {}, {}}, "relative URL without a base"},
      {{"GET", "api.example.com/v1", {}, {}}, "relative URL without a base"},
      {{"GET", "https://exa mple.com/", {}, {}}, "invalid URL"},
      {{"GET", "ftp://example.com/", {}, {}}, "URL scheme `ftp` is not supported"},
      {{"GET", "https:///v1", {}, {}}, "empty host"},
      {{"GET", "https://user:pw@example.com/", {}, {}}, "user information in a URL is not supported"},
      {{"GET", "https://example.com:99999/", {}, {}}, "invalid port number"},
      {{"GET", "https://example.com:0/", {}, {}}, "invalid port number"},
      {{"GE T", "https://example.com/", {}, {}}, "invalid request method"},
      {{"GET", "https://example.com/", {{"bad name", "v"}}, {}}, "invalid header name"},
      {{"GET", "https://example.com/", {{"authorization", "Bearer k\r\nx-injected: 1"}}, {}},
       "invalid value for header `authorization`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.url);
    EXPECT_FALSE(send(c.request));
    // Failures to resolve or connect are reported as Stage::Send, so Stage::Request shows that the
    // request itself was refused.
    EXPECT_EQ(error_->stage(), Stage::Request);
    EXPECT_EQ(error_->full(), c.error);
  }
}

TEST_F(HttpsClientTest, TransportFailuresNameTheirStage) {
  // A port with nothing behind it.
  uint16_t closed_port;
  {
    // Borrows a port from the system and gives it back: the server's destructor closes the
    // listening socket, so a later connect to that number is refused.
    ScriptedServer gone([](const Seen&) { return Reply{}; });
    closed_port = gone.port();
  }
  EXPECT_FALSE(send({"GET", url("https", "127.0.0.1", closed_port, "/"), {}, {}}));
  EXPECT_EQ(error_->stage(), Stage::Send);
  EXPECT_EQ(error_->full(), "cannot connect to `127.0.0.1:" + std::to_string(closed_port) + "`: Connection refused");

  // The `.invalid` top-level domain is reserved and never resolves. The reason after the colon
  // comes from the system's resolver and varies, so only the beginning is compared.
  EXPECT_FALSE(send({"GET", "https://no-such-host.invalid/", {}, {}}));
  EXPECT_EQ(error_->stage(), Stage::Send);
  EXPECT_THAT(error_->full(), StartsWith("cannot resolve `no-such-host.invalid`: "));

  struct Case {
    Reply reply;
    Stage stage;
    std::string error;
  };
  // The stage changes once the head has been read whole: the same cut connection is Stage::Send
  // before that and Stage::Body after it. The size cases go past the limits set below in different
  // ways: an announced body of 2000 bytes, an unannounced one that simply keeps coming, and a
  // single field of 3000 bytes in the head.
  const Case cases[] = {
      {Reply{""}, Stage::Send, "cannot read the answer: stream truncated"},
      {Reply{"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc"}, Stage::Body,
       "cannot read the answer body: stream truncated"},
      {Reply{"not http at all\r\n\r\n"}, Stage::Send, "cannot read the answer: bad version"},
      {answer("200 OK", std::string(2000, 'x')), Stage::Body, "the answer's body is larger than 1000 bytes"},
      {Reply{"HTTP/1.1 200 OK\r\n\r\n" + std::string(2000, 'x')}, Stage::Body,
       "the answer's body is larger than 1000 bytes"},
      {answer("200 OK", "", "x-big: " + std::string(3000, 'y') + "\r\n"), Stage::Send,
       "the answer's head is larger than 2000 bytes"},
      {Reply{"", true}, Stage::Send, "cannot read the answer: timed out after 300 ms"},
      {Reply{"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", true}, Stage::Body,
       "cannot read the answer body: timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // For the replies that hold the connection open, the server's thread is freed only when the
    // client closes its socket after the timeout. The destructor waits for that thread.
    ScriptedServer server([&](const Seen&) { return c.reply; }, authority_);
    const RequestLimits limits{.timeout = std::chrono::milliseconds(300), .max_head = 2000, .max_body = 1000};
    EXPECT_FALSE(send({"GET", url("https", "localhost", server.port(), "/"), {}, {}}, limits));
    EXPECT_EQ(error_->stage(), c.stage);
    EXPECT_EQ(error_->full(), c.error);
  }
}

// With an idle limit and no limit in all, an answer may take as long as it
// keeps coming; a wait on the peer at any stage that brings nothing for the
// idle limit ends the request. The pieces of the slow answer come well
// within the idle limit and together take several times as long.
TEST_F(HttpsClientTest, IdleLimitEndsOnlyAnswersThatStopComing) {
  const RequestLimits limits{.timeout = std::nullopt, .idle_timeout = std::chrono::milliseconds(400)};
  // 12 pieces of 10 bytes make up the announced 120. Sent 100 ms apart they take about 1200 ms,
  // three times the idle limit of 400 ms, though no single gap comes near it.
  const std::vector<std::string> pieces(12, std::string(10, 'x'));
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 120\r\n\r\n";
  {
    ScriptedServer server([&](const Seen&) { return Reply{head, false, pieces, std::chrono::milliseconds(100)}; },
                          authority_);
    auto r = send({"GET", url("https", "localhost", server.port(), "/"), {}, {}}, limits);
    ASSERT_TRUE(r) << error_->full();
    EXPECT_EQ(r->body, std::string(120, 'x'));
  }
  struct Case {
    Reply reply;
    Stage stage;
    std::string error;
  };
  // Silence before the head, silence after part of the body, and silence after a late piece. In
  // the last case `xxx` comes 100 ms after the head and the wait for the remaining 117 bytes must
  // still end.
  const Case cases[] = {
      {Reply{"", true}, Stage::Send, "cannot read the answer: timed out: nothing arrived for 400 ms"},
      {Reply{head + "xxx", true}, Stage::Body, "cannot read the answer body: timed out: nothing arrived for 400 ms"},
      {Reply{head, true, {"xxx"}, std::chrono::milliseconds(100)}, Stage::Body,
       "cannot read the answer body: timed out: nothing arrived for 400 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedServer server([&](const Seen&) { return c.reply; }, authority_);
    EXPECT_FALSE(send({"GET", url("https", "localhost", server.port(), "/"), {}, {}}, limits));
    EXPECT_EQ(error_->stage(), c.stage);
    EXPECT_EQ(error_->full(), c.error);
  }
  // A peer silent in the handshake.
  ScriptedServer silent([](const Seen&) { return answer("200 OK", "x"); });
  EXPECT_FALSE(send({"GET", url("https", "127.0.0.1", silent.port(), "/"), {}, {}}, limits));
  EXPECT_EQ(error_->full(), "TLS handshake with `127.0.0.1:" + std::to_string(silent.port()) + "`" +
                                " failed: timed out: nothing arrived for 400 ms");
}

// Without a limit, a wait that is aborted from outside (a cancel at
// shutdown) did not time out and does not say so. The cancel is posted from the
// first piece of the body, so it comes while the client waits for the rest.
TEST_F(HttpsClientTest, AWaitCancelledFromOutsideWithoutALimitIsNoTimeout) {
  ScriptedServer server([](const Seen&) { return Reply{"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", true}; },
                        authority_);
  // This test doesn't go through the fixture's send(), so it sets the trusted authority itself and
  // keeps it for the whole request.
  ScopedEnv env("SSL_CERT_FILE", authority_->ca());
  HttpsClient client;
  asio::io_context io;
  asio::cancellation_signal cancel;
  RequestLimits limits{.timeout = std::nullopt};
  limits.on_body = [&](unsigned, std::optional<std::uint64_t>, std::size_t) {
    // Posted rather than emitted on the spot: the callback runs inside the client's own coroutine,
    // and the handler gets its turn only once that coroutine has given up control to wait.
    // Terminal is the kind of cancel that a spawned coroutine lets through by default.
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  };
  // A caller that takes cancels as its waits' errors, not as exceptions of
  // its own: the abort then reaches the client's error handling.
  // (The send is a named local: GCC 12 can destroy temporaries of a
  // co_await expression twice.)
  auto request = [](asio::awaitable<HttpResponse> send) -> asio::awaitable<HttpResponse> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await std::move(send);
  };
  auto send = client.send({"GET", url("https", "localhost", server.port(), "/"), {}, {}}, limits);
  // Ties the signal to the spawned coroutine, so an emit reaches whatever it is waiting for.
  // Nothing runs before io.run(). From here on the local `send` and `answer` hide the fixture's
  // method and the helper of the same names.
  auto answer =
      asio::co_spawn(io, request(std::move(send)), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Returns when the request has ended and the posted handlers have run, so the future is ready
  // and get() below doesn't block.
  io.run();
  try {
    answer.get();
    ADD_FAILURE() << "the request was not cancelled";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.stage(), Stage::Body);
    // The system's own text for an aborted operation, with no mention of a timeout.
    EXPECT_EQ(e.full(), "cannot read the answer body: Operation canceled");
  }
}

TEST(StatusText, CodeAndStandardPhrase) {
  // 299 and 599 lie in valid classes but have no standard phrase, so they must give the fallback
  // text rather than an empty phrase or that of a neighbour.
  const std::pair<unsigned, const char*> cases[] = {
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {100, "100 Continue"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(bc::net::status_text(code), text);
}

TEST(LoopbackHost, OnlyTheThreeLoopbackNames) {
  // The IPv6 address is accepted with and without its brackets, as it may come from a URL or stand
  // alone.
  for (const char* yes : {"127.0.0.1", "::1", "[::1]", "localhost", "LOCALHOST"}) EXPECT_TRUE(bc::net::is_loopback_host(yes)) << yes;
  for (const char* no : {"127.0.0.2", "localhost.example.com", "example.com", "0.0.0.0", ""})
    EXPECT_FALSE(bc::net::is_loopback_host(no)) << no;
}

}  // namespace
