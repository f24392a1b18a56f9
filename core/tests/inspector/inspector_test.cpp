#include "bramblecot/inspector/inspector.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace bc;
using namespace bc::inspector;

namespace {

// ---- fixtures ---------------------------------------------------------------

// zlib's deflate with the given window bits: 15 for the zlib wrapper, -15
// for raw deflate, 31 for gzip.
std::string compress(std::string_view in, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
std::string gzip(std::string_view in) { return compress(in, 31); }
std::string zlib_deflate(std::string_view in) { return compress(in, 15); }
std::string raw_deflate(std::string_view in) { return compress(in, -15); }

// "brotli line 0\n" .. "brotli line 39\n" compressed with the reference
// encoder (quality 11); kept as bytes so the tests need no encoder.
const std::string kBrotliBody(
    "\x1b\x4d\x02\xf8\x1d\x09\x36\x0e\x75\xb3\x26\x12\x5e\x2b\x88\xc9\xd1\x71\x83\xb1\xef\x5b\x94\x95\x69\x6c\x6f"
    "\x68\xe1\x39\x37\x78\x8c\x23\x1c\xd9\xe7\x00\x0f\x9c\xf3\xd9\x67\xfc\xa0\x2a\xab\xba\x69\x77\xba\xbd\xfe\x25"
    "\x0c\x12\x82\x11\x34\x06\x8b\xeb\x0f\x01\x84\x60\x04\x8d\xc1\xe2\xfa\xc3\x00\x21\x18\x41\x63\xb0\xb8\xf7\x00",
    81);
// Brotli with the data in uncompressed meta-blocks of at most 64 KiB each
// (window bits 16, then per block ISLAST 0, four length nibbles, MLEN - 1,
// ISUNCOMPRESSED 1, padding to the byte, the bytes; a last empty block
// ends the stream), so the tests can build streams of any length without
// an encoder.
std::string brotli_stored(std::string_view in) {
  std::string out;
  uint64_t acc = 0;
  int nbits = 0;
  auto put = [&](uint32_t value, int bits) {
    acc |= static_cast<uint64_t>(value) << nbits;
    nbits += bits;
    for (; nbits >= 8; nbits -= 8, acc >>= 8) out += static_cast<char>(acc & 0xFF);
  };
  auto align = [&] {
    if (nbits > 0) put(0, 8 - nbits);
  };
  put(0, 1);  // window bits 16
  for (size_t at = 0; at < in.size(); at += 65536) {
    const size_t n = std::min<size_t>(65536, in.size() - at);
    put(0, 1);                             // not the last block
    put(0, 2);                             // four nibbles of length
    put(static_cast<uint32_t>(n - 1), 16);
    put(1, 1);                             // uncompressed
    align();
    out.append(in.substr(at, n));
  }
  put(1, 1);  // last block
  put(1, 1);  // and empty
  align();
  return out;
}

std::string brotli_plain() {
  std::string s;
  for (int i = 0; i < 40; ++i) s += "brotli line " + std::to_string(i) + "\n";
  return s;
}

struct Events {
  std::vector<uint64_t> ids;
  EventSink sink() {
    return [this](CoreEvent e, int times) {
      ids.insert(ids.end(), static_cast<size_t>(times), std::get<event::RequestCaptured>(e.v).id);
    };
  }
};

NewCapture capture(std::string path, HeaderList headers = {}) {
  NewCapture c;
  c.scheme = "http";
  c.host = "app.test";
  c.method = "POST";
  c.path = std::move(path);
  c.target_host = "localhost";
  c.target_port = 3000;
  c.forwarded_host = "localhost:3000";
  c.client_ip = "127.0.0.1";
  c.country = "DE";
  c.request_headers = PackedHeaders::of(headers);
  c.endpoint = "app.test";
  c.project = "shop";
  return c;
}

// ---- Inspector store ---------------------------------------------------------------

TEST(Inspector, RecordsAreNewestFirstWithEvents) {
  Events ev;
  Inspector ins(ev.sink());
  uint64_t a = ins.record(capture("/a", {{"Content-Type", " Application/JSON ; charset=utf-8"}}));
  uint64_t b = ins.record(capture("/b"));
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(ev.ids, (std::vector<uint64_t>{1, 2}));

  auto list = ins.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "/b");
  EXPECT_EQ(list[1].path, "/a");
  const CapturedRequest& r = list[1];
  EXPECT_EQ(r.request_content_type, "application/json");
  EXPECT_EQ(r.country, "DE");
  EXPECT_EQ(r.project, "shop");
  EXPECT_FALSE(r.status);
  EXPECT_FALSE(r.duration_ms);
  EXPECT_FALSE(r.request_body);
  EXPECT_EQ(r.request_body_size, 0u);
  EXPECT_TRUE(r.response_headers.empty());
  EXPECT_FALSE(r.upgraded);
  EXPECT_FALSE(list[0].request_content_type);

  auto sums = ins.summaries();
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0].id, 2u);
  EXPECT_EQ(sums[1].id, 1u);

  ASSERT_TRUE(ins.record_response(a, {{"content-type", "text/plain"}}, 201, 12));
  ASSERT_TRUE(ins.finish_request_body(a, "hello", false, 5));
  ASSERT_TRUE(ins.mark_upgraded(b));
  ASSERT_TRUE(ins.record_error(b, "connection refused", 3));
  EXPECT_EQ(ev.ids, (std::vector<uint64_t>{1, 2, 1, 1, 2, 2}));

  auto got = ins.get(a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->duration_ms, 12u);
  EXPECT_EQ(got->response_content_type, "text/plain");
  EXPECT_EQ(got->request_body, "hello");
  EXPECT_EQ(got->request_body_bytes, "hello");
  auto gb = ins.get(b);
  EXPECT_TRUE(gb->upgraded);
  EXPECT_EQ(gb->error, "connection refused");
  EXPECT_EQ(gb->duration_ms, 3u);
  EXPECT_FALSE(ins.get(99));
}

TEST(Inspector, The501stRecordDropsTheFirst) {
  Events ev;
  Inspector ins(ev.sink());
  for (int i = 0; i < 501; ++i) ins.record(capture("/" + std::to_string(i)));
  auto list = ins.list();
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().id, 501u);
  EXPECT_EQ(list.back().id, 2u);
  EXPECT_FALSE(ins.get(1));
  ev.ids.clear();
  EXPECT_FALSE(ins.record_response(1, {}, 200, 1));  // dropped: ignored, no event
  EXPECT_TRUE(ev.ids.empty());
  EXPECT_TRUE(ins.record_response(2, {}, 200, 1));
  EXPECT_EQ(ev.ids, (std::vector<uint64_t>{2}));
  // An update lands on its own record, wherever it lies in the queue.
  for (uint64_t id : {2u, 250u, 501u}) {
    EXPECT_TRUE(ins.record_response(id, {}, static_cast<uint16_t>(id), 1));
    EXPECT_EQ(ins.get(id)->status, id);
    EXPECT_EQ(ins.get(id)->path, "/" + std::to_string(id - 1));
  }
  EXPECT_FALSE(ins.get(251)->status);
}

// Records are kept in a ring: after it has gone round more than once, and
// after a clear in the middle of a round, the newest 500 are still listed
// newest first and each update finds its own record.
TEST(Inspector, KeepsTheNewestAfterManyRounds) {
  Inspector ins(nullptr);
  for (int i = 1; i <= 1234; ++i) ins.record(capture("/" + std::to_string(i)));
  auto list = ins.list();
  ASSERT_EQ(list.size(), 500u);
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].id, 1234u - i);
  EXPECT_FALSE(ins.record_response(734, {}, 200, 1));
  EXPECT_TRUE(ins.record_response(735, {}, 201, 1));
  EXPECT_EQ(ins.get(735)->status, 201);
  ins.clear();
  for (int i = 0; i < 3; ++i) ins.record(capture("/after"));
  list = ins.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.front().id, 1237u);
  EXPECT_EQ(list.back().id, 1235u);
  EXPECT_EQ(ins.summaries().size(), 3u);
}

// Records opened on several threads: they are one list, newest first, and
// the 500 newest are held wherever they were opened; any thread may change
// any of them, and a clear on yet another thread clears them all.
TEST(Inspector, RecordsOfSeveralThreadsAreOneList) {
  Events ev;
  Inspector ins(ev.sink());
  auto on_thread = [](auto&& f) { std::thread(f).join(); };
  uint64_t first = 0;
  on_thread([&] { first = ins.record(capture("/first")); });  // this thread records nothing more
  for (int i = 2; i <= 500; ++i) {
    if (i % 2) on_thread([&] { ins.record(capture("/" + std::to_string(i))); });
    else ins.record(capture("/" + std::to_string(i)));
  }
  EXPECT_TRUE(ins.get(first));
  on_thread([&] { EXPECT_TRUE(ins.record_response(500, {}, 200, 1)); });  // opened on this thread
  EXPECT_TRUE(ins.record_response(499, {}, 201, 1));                       // opened on another
  EXPECT_EQ(ins.get(500)->status, 200);
  EXPECT_EQ(ins.get(499)->status, 201);
  ins.record(capture("/501"));
  // The first is no longer held, whichever part it lies in.
  EXPECT_FALSE(ins.get(first));
  ev.ids.clear();
  EXPECT_FALSE(ins.record_response(first, {}, 200, 1));
  EXPECT_TRUE(ev.ids.empty());
  auto list = ins.list();
  ASSERT_EQ(list.size(), 500u);
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].id, 501u - i);
  auto summaries = ins.summaries();
  ASSERT_EQ(summaries.size(), 500u);
  EXPECT_EQ(summaries.front().id, 501u);
  EXPECT_EQ(summaries.back().id, 2u);
  on_thread([&] { ins.clear(); });
  EXPECT_TRUE(ins.list().empty());
  EXPECT_FALSE(ins.get(501));
  EXPECT_EQ(ins.record(capture("/after")), 502u);
  EXPECT_EQ(ins.list().size(), 1u);
}

TEST(Inspector, ClearSendsZeroAndIdsGoOn) {
  Events ev;
  Inspector ins(ev.sink());
  ins.record(capture("/1"));
  ins.record(capture("/2"));
  ins.clear();
  EXPECT_TRUE(ins.list().empty());
  EXPECT_EQ(ev.ids.back(), 0u);
  EXPECT_FALSE(ins.finish_request_body(2, "x", false, 1));
  EXPECT_EQ(ins.record(capture("/3")), 3u);
  EXPECT_EQ(ev.ids, (std::vector<uint64_t>{1, 2, 0, 3}));
}

TEST(Inspector, ConcurrentRecordsGetDistinctIds) {
  Inspector ins(nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        uint64_t id = ins.record(capture("/"));
        ins.record_response(id, {}, 200, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto list = ins.list();
  EXPECT_EQ(list.size(), 500u);
  std::set<uint64_t> ids;
  for (const auto& r : list) ids.insert(r.id);
  EXPECT_EQ(ids.size(), 500u);
  EXPECT_LE(*ids.rbegin(), 800u);
}

// Records are worked out by whichever reader comes first while the proxy's
// threads go on writing others: every reader sees each record whole, as
// far as it has come, and never a half-decoded body or list.
TEST(Inspector, RecordsReadWhileOthersAreWrittenComeOutWhole) {
  Inspector ins(nullptr);
  constexpr int kWriters = 3, kEach = 300;
  std::atomic<int> writing{kWriters};
  std::atomic<int> faults{0};
  auto body_of = [](std::string_view path) { return "<p>" + std::string(path.substr(1)) + "</p>"; };
  const HeaderList response_fields = {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}};
  auto check = [&](const CapturedRequest& r) {
    const bool ok = r.request_headers == HeaderList{{"X-Path", r.path}} &&
                    (!r.status || (r.response_headers == response_fields &&
                                       r.response_content_type == "text/html")) &&
                    (!r.response_body || *r.response_body == body_of(r.path));
    if (!ok) ++faults;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string path = "/w" + std::to_string(t) + "-" + std::to_string(i);
        const uint64_t id = ins.record_without_body(capture(path, {{"X-Path", path}}));
        ins.record_received_response(id, PackedHeaders::of(response_fields), 200, 1);
        const std::string body = gzip(body_of(path));
        ins.finish_response_body(id, body, false, body.size());
      }
      --writing;
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (writing > 0) {
        for (const auto& r : ins.list()) check(r);
        const auto rows = ins.summaries();
        if (!rows.empty())
          if (auto r = ins.get(rows.front().id)) check(*r);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  const auto all = ins.list();
  ASSERT_EQ(all.size(), 500u);
  for (const auto& r : all) {
    check(r);
    EXPECT_EQ(r.response_body, body_of(r.path));
  }
  EXPECT_EQ(faults.load(), 0);
}

TEST(Inspector, FinishedBodiesCompleteTheRecord) {
  Events ev;
  auto ins = std::make_shared<Inspector>(ev.sink());
  uint64_t id = ins->record(capture("/upload"));
  ins->record_response(id, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, 200, 5);
  // What the proxy's capture hands over: the kept bytes, the truncated flag
  // and the size of all that passed.
  ins->finish_request_body(id, std::string(262144, 'q'), true, 262145);
  ins->finish_response_body(id, gzip("<p>hi</p>"), false, gzip("<p>hi</p>").size());
  auto r = ins->get(id);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->request_body_truncated);
  EXPECT_EQ(r->request_body_size, 262145u);
  EXPECT_EQ(r->request_body_bytes.size(), 262144u);
  EXPECT_EQ(r->request_body, std::string(262144, 'q'));
  EXPECT_EQ(r->response_body, "<p>hi</p>");
  EXPECT_EQ(r->response_encoding, "gzip");
  EXPECT_FALSE(r->response_body_truncated);
  EXPECT_EQ(ev.ids, (std::vector<uint64_t>{1, 1, 1, 1}));  // opened, head, request body, response body
}

// A record keeps the fields as they came and lists them when it is read:
// the list is the one that listing them at once gave.
TEST(Inspector, PackedFieldsListAsTheyCame) {
  PackedHeaders p;
  p.add("Host", "a.test");
  p.add("X-Empty", "");
  p.add("set-cookie", "a=1");
  p.add("Set-Cookie", "b=\xff");
  const HeaderList listed = {{"Host", "a.test"}, {"X-Empty", ""}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=\xEF\xBF\xBD"}};
  EXPECT_EQ(p.unpack(), listed);
  EXPECT_TRUE(PackedHeaders{}.unpack().empty());
  EXPECT_EQ(PackedHeaders::of(listed).unpack(), listed);

  // A change from outside sees the lists, and so does every reader after it.
  Events ev;
  Inspector ins(ev.sink());
  NewCapture c = capture("/p");
  c.request_headers = p;
  const uint64_t id = ins.record_without_body(std::move(c));
  ASSERT_TRUE(ins.record_received_response(id, PackedHeaders::of({{"Content-Type", "Text/Plain; q=1"}}), 200, 1));
  EXPECT_EQ(ins.summaries().size(), 1u);
  ASSERT_TRUE(ins.update(id, [&](CapturedRequest& r) {
    EXPECT_EQ(r.request_headers, listed);
    EXPECT_EQ(r.response_headers, (HeaderList{{"Content-Type", "Text/Plain; q=1"}}));
    r.request_headers.emplace_back("X-Added", "1");
  }));
  auto got = ins.get(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->request_headers.size(), listed.size() + 1);
  EXPECT_EQ(got->request_headers.back(), (HeaderPair{"X-Added", "1"}));
  EXPECT_EQ(got->request_content_type, std::nullopt);
  EXPECT_EQ(got->response_content_type, "text/plain");
  EXPECT_EQ(ins.list().at(0), *got);
}

// The shorthands leave the same record, and send the same events, as the
// calls they stand for: a request without a body, and a response whose
// body came with its head (plain, encoded, an image, cut short).
TEST(Inspector, ShorthandsMatchTheStepsTheyStandFor) {
  struct Case {
    const char* name;
    HeaderList headers;
    std::string body;
    bool truncated;
  };
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::vector<Case> cases = {
      {"text", {{"Content-Type", "text/plain"}}, "hello", false},
      {"gzip", {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, gzip("<p>hi</p>"), false},
      {"image", {{"Content-Type", "image/png"}}, png, false},
      {"cut", {{"Content-Type", "text/plain"}}, std::string(1000, 'x'), true},
      // Stored at once rather than kept as it came.
      {"large binary", {{"Content-Type", "application/octet-stream"}}, std::string(kRawBodyLimit + 1, '\x01'), false},
      {"large text", {{"Content-Type", "text/plain"}}, std::string(2 * kRawBodyLimit, 't'), false},
      {"none", {}, "", false},
      // Values as they came off the wire, invalid UTF-8 and all.
      {"invalid", {{"Content-Type", "Text/Pl\xffin ; x"}, {"X-Bin", "a\xc3("}, {"Content-Encoding", "gz\xe9"}},
       "hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events steps_ev, short_ev, received_ev;
    Inspector steps(steps_ev.sink()), shorthand(short_ev.sink()), received(received_ev.sink());
    const PackedHeaders packed = PackedHeaders::of(c.headers);
    const uint64_t size = c.body.size() + (c.truncated ? 5 : 0);
    // The record as it was made when the proxy listed the fields at once.
    const uint64_t a = steps.record(capture("/x", {{"Accept", "*/*"}}));
    ASSERT_TRUE(steps.finish_request_body(a, "", false, 0));
    ASSERT_TRUE(steps.record_response(a, packed.unpack(), 203, 7));
    ASSERT_TRUE(steps.finish_response_body(a, c.body, c.truncated, size));
    const uint64_t b = shorthand.record_without_body(capture("/x", {{"Accept", "*/*"}}));
    ASSERT_TRUE(shorthand.record_response_and_body(b, packed, 203, 7, c.body, c.truncated, size));
    // The head as it came, then its body.
    const uint64_t r = received.record_without_body(capture("/x", {{"Accept", "*/*"}}));
    ASSERT_TRUE(received.record_received_response(r, packed, 203, 7));
    ASSERT_TRUE(received.finish_response_body(r, c.body, c.truncated, size));
    auto ra = steps.get(a);
    auto rb = shorthand.get(b);
    auto listed = received.list();
    ASSERT_TRUE(ra && rb && listed.size() == 1);
    rb->started_at = ra->started_at;
    listed[0].started_at = ra->started_at;
    EXPECT_EQ(*ra, *rb);
    EXPECT_EQ(*ra, listed[0]);
    EXPECT_EQ(ra->response_headers, packed.unpack());
    EXPECT_EQ(ra->response_content_type, content_type_of(packed.unpack()));
    // The body is stored by the rule for a body that ends after its head.
    CapturedRequest expected = *ra;
    store_response_body(expected, c.body, c.truncated, size);
    EXPECT_EQ(*ra, expected);
    EXPECT_EQ(steps.get(a), ra);
    EXPECT_EQ(steps_ev.ids, short_ev.ids);
    EXPECT_EQ(short_ev.ids, (std::vector<uint64_t>{1, 1, 1, 1}));
  }
  // A record that is gone takes neither change nor event.
  Events ev;
  Inspector ins(ev.sink());
  ins.record_without_body(capture("/x"));
  ins.clear();
  ev.ids.clear();
  EXPECT_FALSE(ins.record_response_and_body(1, {}, 200, 1, "x", false, 1));
  EXPECT_TRUE(ev.ids.empty());
}

// ---- Stored bodies ---------------------------------------------------------------

TEST(BodyText, Table) {
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
  };
  using O = std::optional<std::string>;
  std::string cut = std::string(262143, 'a') + "\xC3";  // cut inside a two-byte character
  const Case cases[] = {
      {"", O{}},
      {"plain text", O{"plain text"}},
      {"tab\tand\r\nCRLF\fff", O{"tab\tand\r\nCRLF\fff"}},
      {"gr\xC3\xBC\xC3\x9F" "e", O{"gr\xC3\xBC\xC3\x9F" "e"}},
      {"vertical\vtab", O{"<binary, 12 bytes>"}},
      {std::string("nul\0x", 5), O{"<binary, 5 bytes>"}},
      {"del\x7F", O{"<binary, 4 bytes>"}},
      {"c1 \xC2\x85", O{"<binary, 5 bytes>"}},     // U+0085 is a control
      {"nbsp \xC2\xA0", O{"nbsp \xC2\xA0"}},       // U+00A0 is not
      {"\xFF\xFE", O{"<binary, 2 bytes>"}},
      {cut, O{"<binary, 262144 bytes>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(body_text(c.bytes), c.want) << c.bytes.substr(0, 40);
}

// Long text is checked several bytes at a time: a control character is
// found wherever it stands, and the characters next to the controls are
// not taken for them.
TEST(BodyText, ControlsAtEveryPlaceOfALongText) {
  const std::string controls[] = {std::string(1, '\0'), "\x01", "\v", "\x1F", "\x7F", "\xC2\x80", "\xC2\x9F"};
  const std::string allowed[] = {"\t", "\n", "\f", "\r", " ", "!", "~", "\xC2\xA0", "\xC3\xA9"};
  for (size_t at = 0; at <= 40; ++at) {
    for (const auto& c : controls) {
      const std::string text = std::string(at, 'a') + c + std::string(40 - at, 'b');
      EXPECT_EQ(body_text(text), "<binary, " + std::to_string(text.size()) + " bytes>") << at << " " << int(c[0]);
    }
    for (const auto& c : allowed) {
      const std::string text = std::string(at, 'a') + c + std::string(40 - at, 'b');
      EXPECT_EQ(body_text(text), text) << at << " " << int(c[0]);
    }
  }
}

TEST(StoreRequestBody, KeepsTextSizeAndRawBytes) {
  CapturedRequest r;
  store_request_body(r, std::string("\x01\x02", 2), true, 300000);
  EXPECT_EQ(r.request_body, "<binary, 2 bytes>");
  EXPECT_EQ(r.request_body_size, 300000u);
  EXPECT_TRUE(r.request_body_truncated);
  EXPECT_EQ(r.request_body_bytes, std::string("\x01\x02", 2));
  store_request_body(r, "", false, 0);
  EXPECT_FALSE(r.request_body);
  EXPECT_EQ(r.request_body_size, 0u);
}

TEST(StoreResponseBody, Decoding) {
  const std::string text = "<html>" + std::string(2000, 'z') + " caf\xC3\xA9</html>";
  const std::string gz = gzip(text);
  struct Case {
    const char* name;
    HeaderList headers;
    std::string bytes;
    bool truncated;
    std::optional<std::string> encoding;
    std::optional<std::string> body;
  };
  using O = std::optional<std::string>;
  const std::vector<Case> cases = {
      {"gzip", {{"Content-Encoding", "gzip"}}, gz, false, O{"gzip"}, O{text}},
      {"x-gzip", {{"content-encoding", "x-gzip"}}, gz, false, O{"x-gzip"}, O{text}},
      {"GZIP in capitals", {{"CONTENT-ENCODING", "GZIP"}}, gz, false, O{"gzip"}, O{text}},
      {"zlib deflate", {{"content-encoding", "deflate"}}, zlib_deflate(text), false, O{"deflate"}, O{text}},
      {"raw deflate", {{"content-encoding", "deflate"}}, raw_deflate(text), false, O{"deflate"}, O{text}},
      {"brotli", {{"content-encoding", "br"}}, kBrotliBody, false, O{"br"}, O{brotli_plain()}},
      {"brotli of stored blocks", {{"content-encoding", "Br"}}, brotli_stored(text), false, O{"br"}, O{text}},
      {"broken brotli kept as is", {{"content-encoding", "br"}}, "not brotli", false, O{}, O{"not brotli"}},
      // An empty stream followed by other bytes decoded nothing: not brotli.
      {"empty brotli then other bytes", {{"content-encoding", "br"}}, "\x06 plain text", false, O{},
       O{"<binary, 12 bytes>"}},
      {"empty gzip member then other bytes", {{"content-encoding", "gzip"}}, gzip("") + "plain text", false, O{},
       O{"<binary, " + std::to_string(gzip("").size() + 10) + " bytes>"}},
      {"identity", {{"content-encoding", "identity"}}, text, false, O{}, O{text}},
      {"no header", {}, text, false, O{}, O{text}},
      {"zstd is not decoded", {{"content-encoding", "zstd"}}, gz, false, O{},
       O{"<binary, " + std::to_string(gz.size()) + " bytes>"}},
      {"broken gzip kept as is", {{"content-encoding", "gzip"}}, "not gzip at all", false, O{},
       O{"not gzip at all"}},
      {"first encoding value counts", {{"content-encoding", "br"}, {"content-encoding", "gzip"}}, gz, false, O{},
       O{"<binary, " + std::to_string(gz.size()) + " bytes>"}},
      {"empty gzip body", {{"content-encoding", "gzip"}}, "", false, O{}, O{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedRequest r;
    r.response_headers = c.headers;
    r.response_content_type = content_type_of(c.headers);
    store_response_body(r, c.bytes, c.truncated, c.bytes.size());
    EXPECT_EQ(r.response_encoding, c.encoding);
    EXPECT_EQ(r.response_body, c.body);
    EXPECT_FALSE(r.response_body_base64);
    EXPECT_EQ(r.response_body_size, c.bytes.size());
    EXPECT_EQ(r.response_body_truncated, c.truncated);
  }
}

TEST(StoreResponseBody, CutStreamsShowTheirDecodedStart) {
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "line " + std::to_string(i) + " of a long text\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gzip", gzip(text)},
      {"deflate", zlib_deflate(text)},
      {"deflate", raw_deflate(text)},
      {"br", brotli_stored(text)},
  };
  for (const auto& [enc, encoded] : cases) {
    SCOPED_TRACE(enc + " of " + std::to_string(encoded.size()) + " bytes");
    ASSERT_GT(encoded.size(), 1000u);
    CapturedRequest r;
    r.response_headers = {{"content-encoding", enc}, {"content-type", "text/plain"}};
    r.response_content_type = "text/plain";
    const std::string cut = encoded.substr(0, encoded.size() / 2);
    store_response_body(r, cut, true, encoded.size());
    EXPECT_EQ(r.response_encoding, enc);
    ASSERT_TRUE(r.response_body);
    EXPECT_GT(r.response_body->size(), 1000u);
    EXPECT_LT(r.response_body->size(), text.size());
    EXPECT_EQ(text.substr(0, r.response_body->size()), *r.response_body);
    EXPECT_TRUE(r.response_body_truncated);
    EXPECT_EQ(r.response_body_size, encoded.size());
  }
}

TEST(StoreResponseBody, DecodedOutputIsCutAtOneMebibyte) {
  std::string big(3 * 1048576, 'a');
  for (const auto& [enc, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"gzip", gzip(big)},
           {"x-gzip", gzip(big)},
           {"deflate", zlib_deflate(big)},
           {"deflate", raw_deflate(big)},
           {"br", brotli_stored(big)}}) {
    SCOPED_TRACE(enc);
    CapturedRequest r;
    r.response_headers = {{"content-encoding", enc}};
    store_response_body(r, bytes, false, bytes.size());
    EXPECT_EQ(r.response_encoding, enc);
    ASSERT_TRUE(r.response_body);
    EXPECT_EQ(*r.response_body, std::string(1048576, 'a'));
  }
}

TEST(StoreResponseBody, Images) {
  const std::string png("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
  struct Case {
    const char* name;
    const char* content_type;
    bool truncated;
    bool base64;
  };
  const Case cases[] = {
      {"png", "image/png", false, true},
      {"capitals and charset", "Image/PNG; charset=binary", false, true},
      {"truncated image", "image/png", true, false},
      {"not an image", "application/octet-stream", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedRequest r;
    r.response_headers = {{"Content-Type", c.content_type}};
    r.response_content_type = content_type_of(r.response_headers);
    store_response_body(r, png, c.truncated, png.size());
    if (c.base64) {
      EXPECT_EQ(r.response_body_base64, "iVBORw0KGgoAAAANSUhEUg==");
      EXPECT_EQ(r.response_body, "<image, 16 bytes>");
    } else {
      EXPECT_FALSE(r.response_body_base64);
      EXPECT_EQ(r.response_body, "<binary, 16 bytes>");
    }
  }
  // A gzip-encoded image is stored as the base64 of its decoded bytes.
  CapturedRequest r;
  r.response_headers = {{"content-type", "image/png"}, {"content-encoding", "gzip"}};
  r.response_content_type = "image/png";
  std::string gz = gzip(png);
  store_response_body(r, gz, false, gz.size());
  EXPECT_EQ(r.response_body_base64, "iVBORw0KGgoAAAANSUhEUg==");
  EXPECT_EQ(r.response_body, "<image, 16 bytes>");
  EXPECT_EQ(r.response_body_size, gz.size());
}

TEST(TextFunctions, ContentTypeFindHeaderBase64) {
  EXPECT_EQ(content_type_of({{"Content-Type", "  Text/HTML ;charset=utf-8"}}), "text/html");
  EXPECT_EQ(content_type_of({{"x", "y"}}), std::nullopt);
  EXPECT_EQ(content_type_of({{"content-type", ""}}), "");
  EXPECT_EQ(find_header({{"A", "1"}, {"a", "2"}}, "a"), "1");
  EXPECT_EQ(find_header({{"A", "1"}}, "b"), std::nullopt);
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("\xFB\xFF"), "+/8=");
}

}  // namespace
