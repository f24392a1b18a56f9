// The request inspector and replay seen from outside: a core on a temporary
// data directory with its proxy on system-picked ports, a real upstream on
// loopback, raw-socket HTTP clients, and the records and change events read
// back through the service interface.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/core_fixture.hpp"
#include "proxy/fixture.hpp"

namespace bc::testing {
namespace {

using proxy::test::connect_to;
using proxy::test::free_port;
using proxy::test::lower;
using proxy::test::Message;
using proxy::test::Reader;
using proxy::test::Socket;
using proxy::test::Upstream;

constexpr size_t kLimit = 262144;

// ---- encoders for the upstream's responses ---------------------------------

enum class Wrap { Gzip, Zlib, Raw };

std::string deflate_bytes(std::string_view in, Wrap wrap, int level = Z_BEST_COMPRESSION) {
  const int bits = wrap == Wrap::Gzip ? 16 + 15 : wrap == Wrap::Zlib ? 15 : -15;
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// Brotli (quality 11) of kBrotliText, made once with the reference encoder:
// the product only decodes brotli, so the test carries the encoded bytes.
constexpr std::string_view kBrotliText = "brotli decoded body, brotli decoded body, brotli decoded body";
const std::string kBrotli(
    "\x1b\x3c\x00\xf8\xc5\x6d\x6c\x5d\xf9\xdd\x65\x36\x82\x40\x88\x4e\x61\x55\x90\xc0\xe0\xfa\xa6\xa1\x4a\xab\x04"
    "\x5a\x1f\x20",
    30);

// The start of a PNG file (signature and IHDR chunk head): binary, not text.
const std::string kPng("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x01", 18);
constexpr std::string_view kPngBase64 = "iVBORw0KGgoAAAANSUhEUgAB";

std::string response_with(std::string_view content_type, std::optional<std::string_view> encoding,
                          std::string_view body) {
  std::string r = "HTTP/1.1 200 OK\r\ncontent-type: " + std::string(content_type) + "\r\n";
  if (encoding) r += "content-encoding: " + std::string(*encoding) + "\r\n";
  r += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

// ---- HTTP helpers -----------------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string http_request(std::string_view method, std::string_view path, std::string_view host,
                         const Headers& headers = {}, std::string_view body = {}) {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
  for (const auto& [n, v] : headers) r += n + ": " + v + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

Message exchange(uint16_t port, const std::string& request) {
  Socket s = connect_to(port);
  s.send_all(request);
  Reader r(s);
  auto m = r.read();
  if (!m) throw std::runtime_error("no response");
  return *m;
}

// The request that the echo upstream saw, parsed from its answer's body.
struct Echoed {
  std::string request_line;
  Headers headers;
  std::string body;

  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (lower(n) == lower(std::string(name))) out.push_back(v);
    }
    return out;
  }
};

Echoed parse_echo(const std::string& text) {
  Echoed e;
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) throw std::runtime_error("no request head in the echo");
  e.body = text.substr(end + 4);
  std::string_view head(text.data(), end);
  bool first = true;
  while (!head.empty()) {
    const size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    if (first) {
      e.request_line = std::string(line);
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    e.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return e;
}

size_t count_of(const std::vector<uint64_t>& ids, uint64_t id) {
  return static_cast<size_t>(std::count(ids.begin(), ids.end(), id));
}

// ---- the fixture ----------------------------------------------------------------

class InspectorE2E : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    Core& core = start();
    Settings s = core.settings();
    s.http_port = 0;
    s.https_port = 0;
    run(core, core.update_settings(s));
    const ProxyStatus status = run(core, core.proxy_status());
    ASSERT_TRUE(status.http_port);
    port_ = *status.http_port;
    upstream_ = std::make_unique<Upstream>(
        [this](const Socket& s, Reader& r, const Message& req) { serve_upstream(s, r, req); });
    domain_ = run(core, core.add_domain({"shop", std::to_string(upstream_->port())}));
    events_ = run(core, core.events());
  }

  void TearDown() override {
    events_.reset();
    upstream_.reset();
    CoreFixture::TearDown();
  }

  Core& core() { return *core_; }

  // The upstream answers a path given a canned response with it, upgrades
  // "/ws" and echoes every other request (head and body) as text/plain.
  void serve_upstream(const Socket& s, Reader& r, const Message& req) {
    const std::string path = req.start_line.substr(req.start_line.find(' ') + 1,
                                                   req.start_line.rfind(' ') - req.start_line.find(' ') - 1);
    if (path == "/ws") {
      s.send_all("HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: websocket\r\n\r\n");
      if (!r.pending.empty()) s.send_all(r.pending);
      r.pending.clear();
      for (std::string got; !(got = s.read_some()).empty();) s.send_all(got);
      throw std::runtime_error("relay ended");  // the connection is done
    }
    if (path == "/stream" && !req.header("x-bramblecot-replay")) {
      // Half a chunked answer, the rest once the test lets it go.
      s.send_all("HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ntransfer-encoding: chunked\r\n\r\n6\r\nfirst|\r\n");
      std::unique_lock lock(mu_);
      released_.wait_for(lock, std::chrono::seconds(30), [this] { return release_; });
      lock.unlock();
      s.send_all("4\r\nlast\r\n0\r\n\r\n");
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (auto it = canned_.find(path); it != canned_.end()) {
        s.send_all(it->second);
        return;
      }
    }
    proxy::test::echo_handler(s, r, req);
  }

  void release_stream() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    released_.notify_all();
  }

  void can(const std::string& path, std::string response) {
    std::lock_guard lock(mu_);
    canned_[path] = std::move(response);
  }

  Message send(const std::string& request) { return exchange(port_, request); }

  // A connection that asked the recorded route for a WebSocket ("/ws").
  Socket websocket() {
    Socket ws = connect_to(port_);
    ws.send_all(http_request("GET", "/ws", "shop.local", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}));
    return ws;
  }

  // Reads change events until `done` holds for the request_captured ids
  // seen so far (id 0 stands for a clear); other events are passed over.
  std::vector<uint64_t> captured_until(const std::function<bool(const std::vector<uint64_t>&)>& done) {
    std::vector<uint64_t> ids;
    while (!done(ids)) {
      auto next = boost::asio::co_spawn(core().io_context(), events_->next(), boost::asio::use_future);
      // Only a guard against hanging the suite; events normally follow at once.
      if (next.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        throw std::runtime_error("no change event arrived");
      }
      const std::optional<CoreEvent> event = next.get();
      if (!event) throw std::runtime_error("the event stream ended");
      if (const auto* captured = event->get<event::RequestCaptured>()) ids.push_back(captured->id);
    }
    return ids;
  }
  // Waits until `n` request_captured events named `id`.
  std::vector<uint64_t> wait_events(uint64_t id, size_t n) {
    return captured_until([&](const std::vector<uint64_t>& ids) { return count_of(ids, id) >= n; });
  }

  CapturedRequest record(uint64_t id) {
    auto r = run(core(), core().get_request(id));
    if (!r) throw std::runtime_error("no record " + std::to_string(id));
    return *r;
  }
  uint64_t newest_id() {
    const auto rows = run(core(), core().list_request_summaries());
    if (rows.empty()) throw std::runtime_error("no records");
    return rows.front().id;
  }

  // One exchange on the recorded route, waited for until its record is
  // complete: opened, response head, response body and request body.
  uint64_t recorded_exchange(const std::string& request, Message* answer = nullptr) {
    Message m = send(request);
    if (answer) *answer = m;
    const uint64_t id = newest_id();
    wait_events(id, 4);
    return id;
  }

  std::string expected_forwarded_host() const { return "localhost:" + std::to_string(upstream_->port()); }

  uint16_t port_ = 0;
  std::unique_ptr<Upstream> upstream_;
  DomainConfig domain_;
  std::unique_ptr<CoreEventStream> events_;
  std::mutex mu_;
  std::map<std::string, std::string> canned_;
  std::condition_variable released_;
  bool release_ = false;
};

// ---- one exchange ------------------------------------------------------------------

TEST_F(InspectorE2E, OneExchangeGivesItsRecordAndEvents) {
  const std::string body = R"({"name":"crate"})";
  const Headers sent = {{"Host", "shop.local"},
                        {"Content-Type", "Application/JSON; charset=utf-8"},
                        {"X-Trace", "a"},
                        {"x-trace", "b"},
                        {"CF-IPCountry", "de"},
                        {"Content-Length", std::to_string(body.size())}};
  std::string request = "POST /orders?page=2 HTTP/1.1\r\n";
  for (const auto& [n, v] : sent) request += n + ": " + v + "\r\n";
  request += "\r\n" + body;

  const SystemTime before = bc::now();
  Message answer = send(request);
  ASSERT_EQ(answer.status(), 200) << answer.raw_head;

  const auto rows = run(core(), core().list_request_summaries());
  ASSERT_EQ(rows.size(), 1u);
  const uint64_t id = rows[0].id;
  EXPECT_EQ(id, 1u);
  // Opened, request body finished, response head, response body finished,
  // each announced with the record's id, and nothing else.
  const auto ids = wait_events(id, 4);
  EXPECT_EQ(ids, std::vector<uint64_t>(4, id));

  const CapturedRequest r = record(id);
  EXPECT_EQ(r.id, id);
  EXPECT_GE(r.started_at, before);
  EXPECT_LE(r.started_at, bc::now());
  EXPECT_TRUE(r.duration_ms.has_value());
  EXPECT_EQ(r.scheme, "http");
  EXPECT_EQ(r.host, "shop.local");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/orders?page=2");
  EXPECT_EQ(r.target_host, "localhost");
  EXPECT_EQ(r.target_port, upstream_->port());
  EXPECT_FALSE(r.target_tls);
  EXPECT_EQ(r.forwarded_host, expected_forwarded_host());
  EXPECT_EQ(r.client_ip, "127.0.0.1");
  EXPECT_EQ(r.country, "DE");
  EXPECT_EQ(r.request_headers, HeaderList(sent.begin(), sent.end()));  // as sent: case, order, repeats
  EXPECT_EQ(r.request_content_type, "application/json");
  EXPECT_EQ(r.request_body, body);
  EXPECT_EQ(r.request_body_size, body.size());
  EXPECT_FALSE(r.request_body_truncated);
  EXPECT_EQ(r.request_body_bytes, body);
  EXPECT_EQ(r.status, 200);
  const HeaderList response_headers = {{"content-type", "text/plain"},
                                       {"content-length", std::to_string(answer.body.size())}};
  EXPECT_EQ(r.response_headers, response_headers);
  EXPECT_EQ(r.response_content_type, "text/plain");
  EXPECT_EQ(r.response_encoding, std::nullopt);
  EXPECT_EQ(r.response_body, answer.body);  // what the client got is what was recorded
  EXPECT_EQ(r.response_body_base64, std::nullopt);
  EXPECT_EQ(r.response_body_size, answer.body.size());
  EXPECT_FALSE(r.response_body_truncated);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.replayed_from, std::nullopt);
  EXPECT_FALSE(r.upgraded);
  EXPECT_EQ(r.endpoint, "shop.local");
  EXPECT_FALSE(r.public_);
  EXPECT_EQ(r.project, std::nullopt);

  // The list, the summaries and the single record agree.
  EXPECT_EQ(rows[0], r.summary());
  const auto all = run(core(), core().list_requests());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], r);
}

// ---- captured bodies ------------------------------------------------------------

TEST_F(InspectorE2E, RequestBodiesAreCutAtTheLimit) {
  struct Case {
    size_t size;
    bool truncated;
  };
  const Case cases[] = {{kLimit, false}, {kLimit + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string body(c.size, 'a');
    Message answer;
    const uint64_t id = recorded_exchange(
        http_request("PUT", "/upload", "shop.local", {{"Content-Length", std::to_string(c.size)}}, body), &answer);
    // The upstream got the whole body, whatever the capture kept.
    ASSERT_EQ(answer.status(), 200);
    EXPECT_EQ(parse_echo(answer.body).body.size(), c.size);

    const CapturedRequest r = record(id);
    EXPECT_EQ(r.request_body_size, c.size);
    EXPECT_EQ(r.request_body_truncated, c.truncated);
    EXPECT_EQ(r.request_body, std::string(kLimit, 'a'));
    EXPECT_EQ(r.request_body_bytes.size(), kLimit);
    // The echo carries the body too, so the response is past the limit.
    EXPECT_EQ(r.response_body_size, answer.body.size());
    EXPECT_TRUE(r.response_body_truncated);
  }
}

TEST_F(InspectorE2E, ResponseBodiesAreDecodedAndImagesKeptAsBase64) {
  const std::string text = "decoded body: " + std::string(200, 'z') + " end";
  struct Case {
    std::string name;
    std::string content_type;
    std::optional<std::string> encoding;
    std::string bytes;
    std::optional<std::string> want_encoding;
    std::string want_body;
    std::optional<std::string> want_base64;
  };
  const std::string png_note = "<image, " + std::to_string(kPng.size()) + " bytes>";
  const std::vector<Case> cases = {
      {"gzip", "text/plain", "gzip", deflate_bytes(text, Wrap::Gzip), "gzip", text, std::nullopt},
      {"gzip-capitals", "text/plain", "GZIP", deflate_bytes(text, Wrap::Gzip), "gzip", text, std::nullopt},
      {"x-gzip", "text/plain", "x-gzip", deflate_bytes(text, Wrap::Gzip), "x-gzip", text, std::nullopt},
      {"deflate-zlib", "text/plain", "deflate", deflate_bytes(text, Wrap::Zlib), "deflate", text, std::nullopt},
      {"deflate-raw", "text/plain", "deflate", deflate_bytes(text, Wrap::Raw), "deflate", text, std::nullopt},
      {"brotli", "text/html", "br", kBrotli, "br", std::string(kBrotliText), std::nullopt},
      {"zstd-not-decoded", "text/plain", "zstd", std::string("\x28\xb5\x2f\xfd\x00", 5), std::nullopt,
       "<binary, 5 bytes>", std::nullopt},
      {"png", "image/png", std::nullopt, kPng, std::nullopt, png_note, std::string(kPngBase64)},
      {"png-mixed-case-type", "Image/PNG; charset=binary", std::nullopt, kPng, std::nullopt, png_note,
       std::string(kPngBase64)},
      {"gzipped-png", "image/png", "gzip", deflate_bytes(kPng, Wrap::Gzip), "gzip", png_note,
       std::string(kPngBase64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/r/" + c.name;
    can(path, response_with(c.content_type, c.encoding, c.bytes));
    Message answer;
    const uint64_t id = recorded_exchange(http_request("GET", path, "shop.local"), &answer);
    ASSERT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.body, c.bytes);  // the client gets the bytes as sent, still encoded

    const CapturedRequest r = record(id);
    EXPECT_EQ(r.response_encoding, c.want_encoding);
    EXPECT_EQ(r.response_body, c.want_body);
    EXPECT_EQ(r.response_body_base64, c.want_base64);
    EXPECT_EQ(r.response_body_size, c.bytes.size());  // the size on the wire
    EXPECT_FALSE(r.response_body_truncated);
  }
}

TEST_F(InspectorE2E, LargeResponsesKeepTheirStartAndTheDecodedLimit) {
  std::string text;
  while (text.size() < 300000) text += "line " + std::to_string(text.size()) + " of a long page\n";
  const std::string binary = kPng + std::string(300000, '\0');
  struct Case {
    std::string name;
    std::string content_type;
    std::optional<std::string> encoding;
    std::string bytes;
    std::optional<std::string> want_encoding;
    bool want_truncated;
    std::function<void(const std::string&)> check_body;
  };
  const std::vector<Case> cases = {
      // Stored blocks: the captured 262,144 bytes decode to almost as many.
      {"gzip-cut-in-mid-stream", "text/plain", "gzip", deflate_bytes(text, Wrap::Gzip, Z_NO_COMPRESSION), "gzip",
       true,
       [&](const std::string& body) {
         EXPECT_GT(body.size(), kLimit - 1024);
         EXPECT_LT(body.size(), text.size());
         EXPECT_EQ(body, text.substr(0, body.size()));
       }},
      {"decoded-cut-at-1-MiB", "text/plain", "gzip", deflate_bytes(std::string(2 << 20, 'a'), Wrap::Gzip), "gzip",
       false, [](const std::string& body) { EXPECT_EQ(body, std::string(1 << 20, 'a')); }},
      {"image-cut", "image/png", std::nullopt, binary, std::nullopt, true,
       [](const std::string& body) { EXPECT_EQ(body, "<binary, 262144 bytes>"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/large/" + c.name;
    can(path, response_with(c.content_type, c.encoding, c.bytes));
    Message answer;
    const uint64_t id = recorded_exchange(http_request("GET", path, "shop.local"), &answer);
    ASSERT_EQ(answer.body.size(), c.bytes.size());
    const CapturedRequest r = record(id);
    EXPECT_EQ(r.response_encoding, c.want_encoding);
    EXPECT_EQ(r.response_body_truncated, c.want_truncated);
    EXPECT_EQ(r.response_body_size, c.bytes.size());
    EXPECT_EQ(r.response_body_base64, std::nullopt);
    ASSERT_TRUE(r.response_body);
    c.check_body(*r.response_body);
  }
}

// ---- the store ----------------------------------------------------------------

TEST_F(InspectorE2E, The501stExchangeDropsTheFirst) {
  // One kept-alive connection: each answer arrives after its record was
  // opened, so the count holds once the last answer is read.
  Socket s = connect_to(port_);
  Reader reader(s);
  for (int i = 1; i <= 501; ++i) {
    s.send_all(http_request("GET", "/n/" + std::to_string(i), "shop.local"));
    auto m = reader.read();
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(m->status(), 200) << i;
  }
  const auto rows = run(core(), core().list_request_summaries());
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows.front().id, 501u);
  EXPECT_EQ(rows.front().path, "/n/501");
  EXPECT_EQ(rows.back().id, 2u);  // newest first; the first is gone
  EXPECT_EQ(run(core(), core().get_request(1)), std::nullopt);
  EXPECT_EQ(record(2).path, "/n/2");
}

TEST_F(InspectorE2E, ClearSendsIdZeroAndIdsGoOn) {
  const uint64_t first = recorded_exchange(http_request("GET", "/before", "shop.local"));
  run(core(), core().clear_requests());
  const auto ids = captured_until([](const auto& seen) { return count_of(seen, 0) == 1; });
  EXPECT_EQ(ids, std::vector<uint64_t>{0});
  EXPECT_TRUE(run(core(), core().list_requests()).empty());
  EXPECT_EQ(run(core(), core().get_request(first)), std::nullopt);

  const uint64_t next = recorded_exchange(http_request("GET", "/after", "shop.local"));
  EXPECT_EQ(next, first + 1);
  EXPECT_EQ(record(next).path, "/after");
}

// ---- replay -----------------------------------------------------------------------

TEST_F(InspectorE2E, ReplayResendsTheRecordedRequestToItsTarget) {
  const uint64_t id = recorded_exchange(http_request("POST", "/submit?q=1", "shop.local",
                                                     {{"Content-Type", "text/plain"},
                                                      {"Content-Length", "7"},
                                                      {"X-Forwarded-Host", "spoofed.example"},
                                                      {"X-Custom", "one"},
                                                      {"X-Custom", "two"}},
                                                     "payload"));
  const CapturedRequest original = record(id);

  const uint64_t replay = run(core(), core().replay_request(id));
  EXPECT_EQ(replay, id + 1);
  // Opened, request body stored, response head, response body.
  EXPECT_EQ(wait_events(replay, 4), std::vector<uint64_t>(4, replay));

  const CapturedRequest r = record(replay);
  EXPECT_EQ(r.replayed_from, id);
  EXPECT_EQ(r.client_ip, "replay");
  EXPECT_EQ(r.country, std::nullopt);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/submit?q=1");
  EXPECT_EQ(r.host, original.host);
  EXPECT_EQ(r.forwarded_host, original.forwarded_host);
  EXPECT_EQ(r.request_headers, original.request_headers);
  EXPECT_EQ(r.request_body, "payload");
  EXPECT_EQ(r.request_body_size, 7u);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.duration_ms.has_value());
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.endpoint, "shop.local");

  ASSERT_TRUE(r.response_body);
  const Echoed seen = parse_echo(*r.response_body);
  EXPECT_EQ(seen.request_line, "POST /submit?q=1 HTTP/1.1");
  EXPECT_EQ(seen.all("x-bramblecot-replay"), std::vector<std::string>{std::to_string(id)});
  EXPECT_EQ(seen.all("host"), std::vector<std::string>{original.forwarded_host});
  EXPECT_EQ(seen.all("x-forwarded-host"), std::vector<std::string>{"shop.local"});
  EXPECT_EQ(seen.all("x-forwarded-proto"), std::vector<std::string>{"http"});
  EXPECT_EQ(seen.all("x-custom"), (std::vector<std::string>{"one", "two"}));
  // The recorded Content-Length is not copied; the one sent follows from the body.
  EXPECT_EQ(seen.all("content-length"), std::vector<std::string>{"7"});
  EXPECT_EQ(seen.body, "payload");

  // A replay of the replay names the replay it repeats.
  const uint64_t again = run(core(), core().replay_request(replay));
  const CapturedRequest r2 = record(again);
  EXPECT_EQ(r2.replayed_from, replay);
  ASSERT_TRUE(r2.response_body);
  EXPECT_EQ(parse_echo(*r2.response_body).all("x-bramblecot-replay"),
            std::vector<std::string>{std::to_string(replay)});
}

TEST_F(InspectorE2E, ReplayCountsALargeResponseAndKeepsItsStart) {
  const std::string big(300000, 'r');
  can("/large", response_with("text/plain", std::nullopt, big));
  const uint64_t id = recorded_exchange(http_request("GET", "/large", "shop.local"));
  const CapturedRequest r = record(run(core(), core().replay_request(id)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.response_body_size, 300000u);
  EXPECT_TRUE(r.response_body_truncated);
  EXPECT_EQ(r.response_body, std::string(kLimit, 'r'));
}

TEST_F(InspectorE2E, ReplayOfABodilessRequestSendsNoLength) {
  const uint64_t id = recorded_exchange(http_request("GET", "/plain", "shop.local", {{"Accept", "*/*"}}));
  const CapturedRequest r = record(run(core(), core().replay_request(id)));
  ASSERT_TRUE(r.response_body);
  const Echoed seen = parse_echo(*r.response_body);
  EXPECT_EQ(seen.request_line, "GET /plain HTTP/1.1");
  EXPECT_TRUE(seen.all("content-length").empty());
  EXPECT_TRUE(seen.all("transfer-encoding").empty());
  EXPECT_EQ(seen.all("accept"), std::vector<std::string>{"*/*"});
  EXPECT_EQ(r.request_body, std::nullopt);
  EXPECT_EQ(r.request_body_size, 0u);
}

TEST_F(InspectorE2E, ReplayRefusesWhatItCannotResend) {
  // A record whose request body was cut.
  const std::string big(kLimit + 1, 'b');
  const uint64_t truncated = recorded_exchange(
      http_request("POST", "/big", "shop.local", {{"Content-Length", std::to_string(big.size())}}, big));

  // A record whose connection switched protocols; the echoed bytes show the
  // relay runs, and the relay marks the record before it copies anything.
  Socket ws = websocket();
  Reader wr(ws);
  auto switched = wr.read(true);
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->status(), 101);
  ws.send_all("ping");
  std::string echoed = wr.pending;
  while (echoed.size() < 4) {
    const std::string more = ws.read_some();
    ASSERT_FALSE(more.empty());
    echoed += more;
  }
  EXPECT_EQ(echoed, "ping");
  const uint64_t upgraded = newest_id();
  ASSERT_TRUE(record(upgraded).upgraded);

  struct Case {
    std::string name;
    uint64_t id;
    std::string error;
  };
  const Case cases[] = {
      {"truncated", truncated, "request body was larger than 262144 bytes and was not fully captured"},
      {"upgraded", upgraded, "WebSocket upgrades cannot be replayed"},
      {"unknown", 4242, "request 4242 not found"},
  };
  const size_t held = run(core(), core().list_request_summaries()).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run(core(), core().replay_request(c.id));
      ADD_FAILURE() << "the replay went ahead";
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.error);
    }
    // A refused replay opens no record.
    EXPECT_EQ(run(core(), core().list_request_summaries()).size(), held);
  }
}

TEST_F(InspectorE2E, TargetThatIsDownRecordsTheErrorAndReplayStillAnswers) {
  const uint16_t dead = free_port();
  run(core(), core().add_domain({"down", std::to_string(dead)}));
  const std::string error = "cannot connect to localhost:" + std::to_string(dead) + ": Connection refused";

  const Message answer = send(http_request("GET", "/gone", "down.local"));
  EXPECT_EQ(answer.status(), 502);
  const uint64_t id = newest_id();
  // Opened, failed, request body finished.
  wait_events(id, 3);
  const CapturedRequest r = record(id);
  EXPECT_EQ(r.error, error);
  EXPECT_EQ(r.status, std::nullopt);
  EXPECT_TRUE(r.duration_ms.has_value());
  EXPECT_EQ(r.response_body, std::nullopt);
  EXPECT_TRUE(r.response_headers.empty());

  const uint64_t replay = run(core(), core().replay_request(id));
  EXPECT_EQ(replay, id + 1);
  const CapturedRequest rr = record(replay);
  EXPECT_EQ(rr.replayed_from, id);
  EXPECT_EQ(rr.error, error);  // the same text as the proxy's
  EXPECT_EQ(rr.status, std::nullopt);
  EXPECT_EQ(rr.duration_ms, std::nullopt);
}

// ---- records read while their exchange goes on --------------------------------------

// The request side of a record is complete as soon as the request body has
// passed, not when the response ends: a long answer (a download after a
// POST, an event stream) shows its request meanwhile, and a replay made
// then sends that body.
TEST_F(InspectorE2E, RequestBodyIsInItsRecordWhileTheResponseStillStreams) {
  const std::string body = "payload";
  Socket client = connect_to(port_);
  client.send_all(http_request("POST", "/stream", "shop.local",
                               {{"Content-Length", std::to_string(body.size())}, {"Connection", "close"}}, body));
  Reader reader(client);
  auto head = reader.read(/*no_body=*/true);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status(), 200);
  while (reader.pending.find("first|") == std::string::npos) {
    const std::string more = client.read_some();
    ASSERT_FALSE(more.empty());
    reader.pending += more;
  }

  const uint64_t id = newest_id();
  const CapturedRequest during = record(id);
  EXPECT_EQ(during.request_body, body);
  EXPECT_EQ(during.request_body_size, body.size());
  EXPECT_EQ(during.request_body_bytes, body);
  EXPECT_EQ(during.status, 200);
  EXPECT_EQ(during.response_body, std::nullopt);  // still streaming

  const uint64_t replay = run(core(), core().replay_request(id));
  const Echoed resent = parse_echo(*record(replay).response_body);
  EXPECT_EQ(resent.body, body);
  EXPECT_EQ(resent.all("content-length"), std::vector<std::string>{std::to_string(body.size())});

  release_stream();
  const std::string rest = reader.pending + client.read_all();
  EXPECT_NE(rest.find("last"), std::string::npos);
  // Opened, request body, response head, response body (the replay's own
  // events come between).
  EXPECT_EQ(count_of(wait_events(id, 4), id), 4u);
  EXPECT_EQ(record(id).response_body, "first|last");
}

// An upgraded record is complete when the relay starts: nothing of it
// changes (and no event names it) while, or after, bytes are relayed.
TEST_F(InspectorE2E, UpgradedRecordIsCompleteWhenTheRelayStarts) {
  Socket ws = websocket();
  Reader wr(ws);
  auto switched = wr.read(true);
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->status(), 101);
  const uint64_t id = newest_id();
  const auto events = wait_events(id, 4);  // opened, request body, head, upgraded
  EXPECT_EQ(events, std::vector<uint64_t>(4, id));
  const CapturedRequest at_start = record(id);
  EXPECT_TRUE(at_start.upgraded);
  EXPECT_EQ(at_start.status, 101);

  ws.send_all("ping");
  std::string echoed = wr.pending;
  while (echoed.size() < 4) echoed += ws.read_some();
  ws.shutdown_write();
  EXPECT_EQ(echoed + ws.read_all(), "ping");
  ws.reset();

  // The next exchange's events come with none for the relayed one before
  // them, and its record is as it was.
  send(http_request("GET", "/after", "shop.local"));
  const auto later = wait_events(id + 1, 4);
  EXPECT_EQ(count_of(later, id), 0u);
  EXPECT_EQ(record(id), at_start);
}

// A target that cannot stand in a URL gets the 400 page; nothing is sent,
// recorded or announced.
TEST_F(InspectorE2E, TargetThatCannotFormAUrlIsABadRequestAndNotRecorded) {
  CoreTestAccess::change_and_save(core(), [](AppConfig& cfg) {
    DomainConfig bad;
    bad.id = Uuid::v4();
    bad.host = "spaced.local";
    bad.port = 3000;
    bad.target_host = "a b";
    cfg.domains.push_back(bad);
  });
  core().rebuild_routes();
  const Message answer = send(http_request("GET", "/x", "spaced.local"));
  EXPECT_EQ(answer.status(), 400);
  EXPECT_NE(answer.body.find("<title>Bad request: invalid target `a b:3000`</title>"), std::string::npos);
  EXPECT_TRUE(run(core(), core().list_requests()).empty());
  // The first request_captured event after it is the next exchange's.
  const uint64_t id = recorded_exchange(http_request("GET", "/next", "shop.local"));
  EXPECT_EQ(id, 1u);
}

// ---- routes that do not record ---------------------------------------------------

TEST_F(InspectorE2E, RouteWithoutInspectRecordsNothingAndSendsNoEvent) {
  DomainConfig quiet = domain_;
  quiet.access.inspect = false;
  run(core(), core().update_domain(quiet));

  const std::string body = "unrecorded";
  const Message answer =
      send(http_request("POST", "/quiet", "shop.local", {{"Content-Length", std::to_string(body.size())}}, body));
  ASSERT_EQ(answer.status(), 200);
  const Echoed seen = parse_echo(answer.body);  // forwarded as on a recorded route
  EXPECT_EQ(seen.request_line, "POST /quiet HTTP/1.1");
  EXPECT_EQ(seen.all("host"), std::vector<std::string>{expected_forwarded_host()});
  EXPECT_EQ(seen.body, body);
  EXPECT_TRUE(run(core(), core().list_requests()).empty());

  // The clear's id 0 is the first request_captured event after the exchange.
  run(core(), core().clear_requests());
  EXPECT_EQ(captured_until([](const auto& ids) { return !ids.empty(); }), std::vector<uint64_t>{0});

  // Turning recording back on records the next exchange with the next id.
  run(core(), core().update_domain(domain_));
  const uint64_t id = recorded_exchange(http_request("GET", "/loud", "shop.local"));
  EXPECT_EQ(id, 1u);
}

// ---- routes with access rules ------------------------------------------------

TEST_F(InspectorE2E, RequestsRefusedByAccessRulesAreNotRecorded) {
  DomainConfig guarded = domain_;
  guarded.access.basic_auth = {"user:pw"};
  guarded.access.secret_link = "s3cret";
  run(core(), core().update_domain(guarded));
  const std::string cookie = "bc_access=s3cret";
  const std::string good = "Basic dXNlcjpwdw==";  // user:pw

  struct Case {
    std::string name;
    std::string path;
    Headers headers;
    unsigned status;
  };
  const Case refused[] = {
      {"no secret", "/a", {}, 404},
      {"secret link", "/a?bc=s3cret", {}, 302},
      {"no credentials", "/a", {{"Cookie", cookie}}, 401},
      {"wrong credentials", "/a", {{"Cookie", cookie}, {"Authorization", "Basic dXNlcjpubw=="}}, 401},
      {"upper-case scheme", "/a", {{"Cookie", cookie}, {"Authorization", "BASIC dXNlcjpwdw=="}}, 401},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(http_request("GET", c.path, "shop.local", c.headers)).status(), c.status);
  }
  EXPECT_TRUE(run(core(), core().list_requests()).empty());

  // The first exchange let through gets id 1 and the first events: the
  // refusals took no id and announced nothing.
  Message answer = send(http_request("GET", "/in", "shop.local", {{"Cookie", cookie}, {"Authorization", good}}));
  ASSERT_EQ(answer.status(), 200);
  EXPECT_EQ(wait_events(1, 4), std::vector<uint64_t>(4, 1));
  const CapturedRequest r = record(1);
  // The record shows the request as the client sent it; the target never
  // saw the credentials.
  const HeaderList sent = {{"Host", "shop.local"}, {"Cookie", cookie}, {"Authorization", good}};
  EXPECT_EQ(r.request_headers, sent);
  const Echoed seen = parse_echo(answer.body);
  EXPECT_TRUE(seen.all("authorization").empty());
  EXPECT_EQ(seen.all("cookie"), std::vector<std::string>{cookie});
}

}  // namespace
}  // namespace bc::testing
