// Replays against real upstreams on loopback (plain and TLS), with records
// made the way the pipeline makes them.
#include "bramblecot/proxy/replay.hpp"

#include <openssl/ssl.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <map>

#include "bramblecot/certs/local_ca.hpp"
#include "bramblecot/certs/tls.hpp"
#include "bramblecot/inspector/inspector.hpp"
#include "bramblecot/util/error.hpp"
#include "fixture.hpp"

namespace bc::proxy::test {
namespace {

namespace fs = std::filesystem;
using inspector::Inspector;
using inspector::NewCapture;

// Packs the text in a single deflate call, to serve as the body of a gzip-encoded answer.
std::string gzip(std::string_view text) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own wrapper.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the upper limit for compressing everything in one call, so the output never
  // needs to grow. The 32 bytes are extra room.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  // zlib's input pointer is not const by default, but deflate does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer from its upper limit down to the bytes actually produced; the caller uses this
  // size as the content length.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The request an echo upstream received: its answer's body is the raw head
// followed by the body.
Message echoed_request(const std::string& echo_body) {
  // Position of the line break that ends the last header line, the first half of the blank-line
  // marker.
  const auto end = echo_body.find("\r\n\r\n");
  if (end == std::string::npos) throw std::runtime_error("no head in the echo");
  Message m;
  m.raw_head = echo_body.substr(0, end + 4);
  m.body = echo_body.substr(end + 4);
  size_t pos = 0;
  bool first = true;
  // The last header line ends exactly at `end`, so it is still handled, and the step past it stops
  // the loop. For "GET / HTTP/1.1", "A: b" and the blank line, `end` is 20: the lines start at 0
  // and 16, and the next position, 22, ends the loop.
  while (pos < end) {
    size_t eol = echo_body.find("\r\n", pos);
    const std::string line = echo_body.substr(pos, eol - pos);
    pos = eol + 2;
    if (first) {
      m.start_line = line;
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Order, spelling and repeats are kept, so tests can check repeated headers and their order.
    m.headers.emplace_back(line.substr(0, colon), value);
  }
  return m;
}

// Holds an inspector with records and the proxy state that replays use. Tests put a record in with
// capture(), send it again with replay() and look at the new record with get(). Member order
// matters: state is built on io, and the inspector's callback uses mu and announced, so each is
// declared after what it needs and destroyed before it.
class Replay : public testing::Test {
 protected:
  boost::asio::io_context io;  // runs the replays on this test's thread
  std::shared_ptr<ProxyState> state = std::make_shared<ProxyState>(io, ProxyOptions{});
  std::mutex mu;
  std::map<uint64_t, int> announced;  // RequestCaptured count per id
  std::shared_ptr<Inspector> insp = std::make_shared<Inspector>([this](CoreEvent e, int times) {
    if (auto* rc = e.get<event::RequestCaptured>()) {
      std::lock_guard lock(mu);
      // One call can stand for several announcements, so the count grows by `times`, not by one.
      announced[rc->id] += times;
    }
  });

  // Runs one replay to its end and returns the id of the new record. An exception thrown by the
  // replay is rethrown by get(), which the refusal test relies on.
  uint64_t replay(uint64_t id) {
    auto done = boost::asio::co_spawn(io, replay_request(state, insp, id), boost::asio::use_future);
    // A run that ended for lack of work leaves the context stopped. Without the restart, a second
    // replay in the same test would not run and get() would wait forever.
    io.restart();
    io.run();
    return done.get();
  }

  // A record as the pipeline leaves it once the request body ended.
  uint64_t capture(NewCapture c, const std::string& body = "", bool truncated = false) {
    const uint64_t id = insp->record(std::move(c));
    // A truncated body reports one byte more than was kept, so the recorded size is larger than
    // the stored text, as it is for a body that was cut.
    insp->finish_request_body(id, body, truncated, truncated ? body.size() + 1 : body.size());
    return id;
  }

  // Returns a copy and throws when the record is missing, so a test stops there instead of reading
  // an empty result.
  CapturedRequest get(uint64_t id) {
    auto r = insp->get(id);
    if (!r) throw std::runtime_error("no record " + std::to_string(id));
    return *r;
  }
};

// The plain starting point for the tests, which change single fields afterwards. The host the
// client asked for and the address of the target differ on purpose, so a mix-up of the two shows.
NewCapture to_target(uint16_t port, std::string method = "GET", std::string path = "/") {
  NewCapture c;
  c.scheme = "http";
  c.host = "app.test";
  c.method = std::move(method);
  c.path = std::move(path);
  c.target_host = "127.0.0.1";
  c.target_port = port;
  c.forwarded_host = "127.0.0.1:" + std::to_string(port);
  c.client_ip = "127.0.0.1";
  c.endpoint = "app.test";
  return c;
}

TEST_F(Replay, SendsTheRecordedRequestWithReplayHeadersAndRecordsANewLinkedExchange) {
  Upstream up;
  NewCapture c = to_target(up.port(), "POST", "/api/items?x=1&y=%20");
  // Seen by the browser over HTTPS, forwarded to a plain HTTP target.
  c.scheme = "https";
  // Differs from both the host and the target address, so the Host check below can tell which
  // field was used.
  c.forwarded_host = "front.test";
  c.country = "DE";
  c.public_ = true;
  c.project = "shop";
  // Some of these the replay must write anew (Host, Content-Length, the X-Forwarded pair, the
  // replay header), some belong to one connection only (Transfer-Encoding, Keep-Alive, TE), and
  // two cannot be sent as valid headers. Both Accept lines and the cookie must come through.
  const HeaderList recorded_headers = {
      {"Host", "app.test"},
      {"Content-Length", "999"},
      {"X-Forwarded-Host", "evil.test"},
      {"x-forwarded-proto", "gopher"},
      {"Accept", "a"},
      {"accept", "b"},
      {"Transfer-Encoding", "chunked"},
      {"Keep-Alive", "timeout=5"},
      {"TE", "trailers"},
      {"X-Bramblecot-Replay", "99"},
      {"Bad Name", "x"},
      {"x-bad-value", "a\r\nb"},
      {"Cookie", "session=1"},
  };
  c.request_headers = PackedHeaders::of(recorded_headers);
  const uint64_t old_id = capture(c, "hello=1");

  const uint64_t new_id = replay(old_id);
  // Asserted because everything below reads the new record; with the old id it would check the
  // original instead.
  ASSERT_NE(new_id, old_id);

  const CapturedRequest r = get(new_id);
  // The streamed text is evaluated only when the assertion fails, so the error is dereferenced
  // only when there is one.
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.duration_ms);
  EXPECT_EQ(r.client_ip, "replay");
  // The original came from "DE"; a replay does not take over the country of the first client.
  EXPECT_EQ(r.country, std::nullopt);
  EXPECT_EQ(r.replayed_from, old_id);
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.host, "app.test");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/items?x=1&y=%20");
  EXPECT_EQ(r.target_host, "127.0.0.1");
  EXPECT_EQ(r.target_port, up.port());
  EXPECT_EQ(r.forwarded_host, "front.test");
  // The new record holds the headers as first recorded, not as sent, so replaying it again starts
  // from the same input.
  EXPECT_EQ(r.request_headers, recorded_headers);
  EXPECT_EQ(r.endpoint, "app.test");
  EXPECT_TRUE(r.public_);
  EXPECT_EQ(r.project, "shop");
  EXPECT_EQ(r.request_body, "hello=1");
  EXPECT_EQ(r.request_body_size, 7u);
  EXPECT_EQ(r.request_body_bytes, "hello=1");
  EXPECT_EQ(r.response_content_type, "text/plain");
  ASSERT_TRUE(r.response_body);

  const Message sent = echoed_request(*r.response_body);
  EXPECT_EQ(sent.start_line, "POST /api/items?x=1&y=%20 HTTP/1.1");
  EXPECT_EQ(sent.all("host"), std::vector<std::string>{"front.test"});
  // Counted from the stored body, "hello=1", and not taken from the recorded 999.
  EXPECT_EQ(sent.all("content-length"), std::vector<std::string>{"7"});
  // Both forwarding headers are made from the record's own host and scheme. The values the client
  // sent are replaced, and the proto is https although the target is reached over plain HTTP.
  EXPECT_EQ(sent.all("x-forwarded-host"), std::vector<std::string>{"app.test"});
  EXPECT_EQ(sent.all("x-forwarded-proto"), std::vector<std::string>{"https"});
  // Exactly one value, the id of the replayed record: the recorded 99 must not stay beside it.
  EXPECT_EQ(sent.all("x-bramblecot-replay"), std::vector<std::string>{std::to_string(old_id)});
  EXPECT_EQ(sent.all("accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sent.all("cookie"), std::vector<std::string>{"session=1"});
  for (const char* gone : {"transfer-encoding", "keep-alive", "te", "bad name", "x-bad-value"}) {
    EXPECT_FALSE(sent.header(gone)) << gone;
  }
  EXPECT_EQ(sent.body, "hello=1");

  // Opened, request body, response head, response body.
  std::lock_guard lock(mu);
  EXPECT_EQ(announced[new_id], 4);
}

TEST_F(Replay, RequestsWithoutABodyCarryNoLengthUnlessTheOriginalHadOne) {
  Upstream up;
  struct Case {
    const char* method;
    HeaderList headers;
    std::optional<std::string> length;
  };
  // Without a body, a recorded length decides whether one is sent, but its value does not count:
  // DELETE was recorded with 12 and goes out with 0, as no body was stored. The methods with no
  // recorded length send none.
  const Case cases[] = {
      {"GET", {}, std::nullopt},
      {"GET", {{"content-length", "0"}}, "0"},
      {"DELETE", {{"Content-Length", "12"}}, "0"},
      {"PURGE", {}, std::nullopt},
  };
  for (const auto& k : cases) {
    NewCapture c = to_target(up.port(), k.method, "/thing");
    c.request_headers = PackedHeaders::of(k.headers);
    const uint64_t id = replay(capture(c));
    const CapturedRequest r = get(id);
    // Names the error, if there is one, because the echoed body is dereferenced below.
    ASSERT_TRUE(r.response_body) << k.method << " " << r.error.value_or("");
    const Message sent = echoed_request(*r.response_body);
    EXPECT_EQ(sent.start_line, std::string(k.method) + " /thing HTTP/1.1");
    EXPECT_EQ(sent.header("content-length"), k.length) << k.method;
    EXPECT_FALSE(sent.header("transfer-encoding"));
  }
}

TEST_F(Replay, RefusalsRecordNothingAndSendNothing) {
  Upstream up;
  struct Case {
    const char* name;
    // Run inside the loop, so each case makes its record just before it is replayed.
    std::function<uint64_t()> setup;  // the id to replay
    std::optional<std::string> error;  // nullopt: the library's own text
  };
  const Case cases[] = {
      {"cleared",
       [&] {
         for (int i = 0; i < 7; ++i) capture(to_target(up.port()));
         insp->clear();
         return uint64_t{7};
       },
       "request 7 not found"},
      {"truncated body",
       [&] { return capture(to_target(up.port(), "POST"), std::string(inspector::kBodyLimit, 'x'), true); },
       "request body was larger than 262144 bytes and was not fully captured"},
      {"upgraded",
       [&] {
         // The record is otherwise one that could be replayed; only the upgrade mark makes the
         // difference.
         const uint64_t id = capture(to_target(up.port()));
         insp->mark_upgraded(id);
         return id;
       },
       "WebSocket upgrades cannot be replayed"},
      {"method not a token", [&] { return capture(to_target(up.port(), "GE T")); }, "invalid HTTP method"},
      {"empty method", [&] { return capture(to_target(up.port(), "")); }, "invalid HTTP method"},
      // The path must stay a path: as text after the authority it would
      // name another host.
      {"path naming another host", [&] { return capture(to_target(up.port(), "GET", "@evil.example/")); },
       std::nullopt},
      {"line break in the path", [&] { return capture(to_target(up.port(), "GET", "/a\r\nx-injected: 1")); },
       std::nullopt},
      {"target host not a host", [&] {
         NewCapture c = to_target(up.port());
         c.target_host = "bad host";
         return capture(c);
       },
       std::nullopt},
  };
  for (const auto& k : cases) {
    const uint64_t id = k.setup();
    // Counted after the setup, so the record the case itself made is included and any further one
    // shows as a difference.
    const size_t held = insp->list().size();
    try {
      replay(id);
      // Reached only when the replay did not throw. An exception of another type is not caught
      // here and fails the test as well.
      ADD_FAILURE() << k.name << ": replayed";
    } catch (const Error& e) {
      if (k.error) {
        EXPECT_EQ(e.full(), *k.error) << k.name;
      } else {
        // The wording comes from a library, so the test asks only that there is some text.
        EXPECT_FALSE(e.full().empty()) << k.name;
      }
    }
    EXPECT_EQ(insp->list().size(), held) << k.name;
  }
  // The upstream is listening all the while, so a replay that got as far as connecting would be
  // counted here.
  EXPECT_EQ(up.connections(), 0);
}

// Once the replay has opened its record, a failure to connect is not thrown: replay() returns the
// new id and the error is kept in that record.
TEST_F(Replay, TargetDownKeepsTheErrorInTheNewRecord) {
  const uint16_t port = free_port();
  const uint64_t old_id = capture(to_target(port, "PUT", "/x"), "body");
  const uint64_t new_id = replay(old_id);
  const CapturedRequest r = get(new_id);
  EXPECT_EQ(r.replayed_from, old_id);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_FALSE(r.status);
  // No answer ever began, so there is neither a status nor a duration.
  EXPECT_FALSE(r.duration_ms);
  EXPECT_TRUE(r.response_headers.empty());
  EXPECT_EQ(r.request_body, "body");
  std::lock_guard lock(mu);
  EXPECT_EQ(announced[new_id], 3);  // opened, request body, error
}

TEST_F(Replay, TargetThatClosesWithoutAnsweringIsAForwardingError) {
  // Closes after the request was read, so connecting succeeds and the failure comes while waiting
  // for the answer.
  Upstream up([](const Socket& s, Reader&, const Message&) { ::shutdown(s.fd(), SHUT_RDWR); });
  const uint64_t id = replay(capture(to_target(up.port())));
  const CapturedRequest r = get(id);
  ASSERT_TRUE(r.error);
  // Searching backwards from position 0 tests for a prefix. The reason after it is left open, and
  // the prefix sets this case apart from "cannot connect to".
  EXPECT_EQ(r.error->rfind("cannot forward the request to 127.0.0.1:" + std::to_string(up.port()) + ": ", 0), 0u)
      << *r.error;
  EXPECT_FALSE(r.status);
  EXPECT_FALSE(r.duration_ms);
}

TEST_F(Replay, BodyThatBreaksOffKeepsStatusAndHeaders) {
  Upstream up([](const Socket& s, Reader&, const Message&) {
    // Announces 100 bytes but sends 10, so the connection ends in the middle of the body.
    s.send_all("HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 100\r\n\r\nonly ten..");
    ::shutdown(s.fd(), SHUT_RDWR);
  });
  const uint64_t id = replay(capture(to_target(up.port())));
  const CapturedRequest r = get(id);
  EXPECT_EQ(r.status, 200);
  // The answer's head did arrive, so status, headers and duration are set even though the record
  // also carries an error.
  EXPECT_TRUE(r.duration_ms);
  EXPECT_EQ(r.response_content_type, "text/plain");
  EXPECT_EQ(r.error, "body: partial message");
  // The ten bytes that came are not stored as if they were the body.
  EXPECT_FALSE(r.response_body);
}

TEST_F(Replay, ResponseBodiesAreStoredAsForLiveTraffic) {
  const std::string text = "<h1>hello, replay</h1>\n" + std::string(2000, 'z');
  const std::string packed = gzip(text);
  // Larger than the 262144 bytes kept of a body, so the stored text is cut while the size still
  // says 300000.
  const std::string big(300000, 'a');
  struct Case {
    const char* name;
    std::string response;  // everything the target sends
    std::optional<std::string> body;
    std::optional<std::string> encoding;
    // Bytes of the body as transferred, without chunk framing but before decoding: the gzip case
    // expects the packed size although the stored text is unpacked, and the chunked case expects 5
    // + 6 = 11.
    uint64_t size;
    bool truncated;
  };
  // Each way a body can end appears here: by length, by the last chunk, by the closing connection,
  // and by a status that has no body. In the last case the interim 100 must not be taken for the
  // answer.
  const Case cases[] = {
      {"gzip decoded",
       "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nContent-Encoding: gzip\r\ncontent-length: " +
           std::to_string(packed.size()) + "\r\n\r\n" + packed,
       text, "gzip", packed.size(), false},
      {"chunked",
       "HTTP/1.1 201 Created\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "hello world", std::nullopt, 11, false},
      {"300,000 bytes",
       "HTTP/1.1 200 OK\r\ncontent-length: 300000\r\n\r\n" + big, std::string(inspector::kBodyLimit, 'a'),
       std::nullopt, 300000, true},
      {"until the connection closes", "HTTP/1.0 200 OK\r\n\r\nto the end", "to the end", std::nullopt, 10, false},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", std::nullopt,
       std::nullopt, 0, false},
  };
  for (const auto& k : cases) {
    Upstream up([&](const Socket& s, Reader&, const Message&) {
      // Sending and then closing suits every case: the HTTP/1.0 answer has no length, so the close
      // is what ends its body.
      s.send_all(k.response);
      ::shutdown(s.fd(), SHUT_RDWR);
    });
    const CapturedRequest r = get(replay(capture(to_target(up.port()))));
    EXPECT_FALSE(r.error) << k.name << ": " << *r.error;
    EXPECT_TRUE(r.status) << k.name;
    EXPECT_EQ(r.response_body, k.body) << k.name;
    EXPECT_EQ(r.response_encoding, k.encoding) << k.name;
    EXPECT_EQ(r.response_body_size, k.size) << k.name;
    EXPECT_EQ(r.response_body_truncated, k.truncated) << k.name;
  }
}

// The length in an answer to HEAD describes a body that is not sent. A replay that waited for
// those 50 bytes would not finish properly, so the record must show an empty body and no error.
TEST_F(Replay, HeadResponseHasNoBodyToWaitFor) {
  Upstream up([](const Socket& s, Reader&, const Message&) {
    s.send_all("HTTP/1.1 200 OK\r\ncontent-length: 50\r\n\r\n");
  });
  const CapturedRequest r = get(replay(capture(to_target(up.port(), "HEAD"))));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.response_body_size, 0u);
  EXPECT_FALSE(r.response_body);
}

TEST_F(Replay, ReplayingAReplayLinksToThePreviousReplay) {
  Upstream up;
  const uint64_t first = capture(to_target(up.port()));
  const uint64_t second = replay(first);
  const uint64_t third = replay(second);
  const CapturedRequest r = get(third);
  EXPECT_EQ(get(second).replayed_from, first);
  // The link goes to the record that was replayed, one step back, and not to the first one. The
  // header sent to the target names the same id.
  EXPECT_EQ(r.replayed_from, second);
  EXPECT_EQ(r.client_ip, "replay");
  ASSERT_TRUE(r.response_body);
  EXPECT_EQ(echoed_request(*r.response_body).all("x-bramblecot-replay"),
            std::vector<std::string>{std::to_string(second)});
}

// ---- TLS targets ----------------------------------------------------------

// Answers each connection's first request over TLS with its raw head, using
// a certificate of the local authority (which the client does not trust).
class TlsEcho {
 public:
  // The thread starts last because run() uses the TLS settings and the listener at once.
  explicit TlsEcho(const fs::path& dir) {
    ca_ = certs::LocalCa::load_or_create(dir);
    tls_ = certs::tls_server_config(ca_);
    // port_ goes in as 0 and holds the bound port afterwards, which port() hands to the tests.
    listener_ = listen_on(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~TlsEcho() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    // The shutdown has to come first: it wakes the thread out of accept4, which otherwise would
    // keep this join waiting.
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  // Serves one connection at a time, until accepting fails once the listener is shut down.
  void run() {
    for (;;) {
      Socket s(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!s) return;
      SSL* ssl = SSL_new(tls_->native_handle());
      // SSL_free does not close a descriptor set this way; the Socket still owns it and closes it
      // at the end of each round.
      SSL_set_fd(ssl, s.fd());
      // A handshake that fails is skipped, and the loop goes on to the next connection.
      if (SSL_accept(ssl) == 1) {
        std::string got;
        char buf[4096];
        // Reads up to the blank line that ends the head. The loop also ends when the client closes
        // or an error occurs.
        while (got.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        // The echoed head becomes the answer's body, which is the form echoed_request() takes
        // apart.
        const std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(got.size()) + "\r\n\r\n" + got;
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        // Sends the TLS closing alert before the socket closes, so the client sees an orderly end.
        // It does not wait for the client's own alert.
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    }
  }

  std::shared_ptr<certs::LocalCa> ca_;
  std::shared_ptr<certs::TlsContext> tls_;
  uint16_t port_ = 0;
  Socket listener_;
  std::thread thread_;
};

TEST_F(Replay, TlsTargetWithAnUntrustedCertificateIsReplayedOverTls) {
  // mkdtemp replaces the X characters in place, so the template must be a string that can be
  // written to.
  std::string tmpl = (fs::temp_directory_path() / "bc-replay-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  {
    // The inner block ends the echo server, and joins its thread, before the directory with its
    // authority is removed.
    TlsEcho echo(dir / "ca");
    NewCapture c = to_target(echo.port(), "GET", "/secure");
    // The scheme stays "http": what the client used and how the target is reached are separate
    // fields, and this one decides on TLS.
    c.target_tls = true;
    const CapturedRequest r = get(replay(capture(c)));
    // The certificate comes from an authority the client does not trust, and the replay must still
    // go through.
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(r.response_body);
    EXPECT_EQ(echoed_request(*r.response_body).start_line, "GET /secure HTTP/1.1");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bc::proxy::test
