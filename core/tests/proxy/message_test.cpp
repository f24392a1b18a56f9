// The forwarding path's messages on their own: the field store, the search
// for a head's end, the framing rules the parser holds messages to, and the
// capture of bodies.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bramblecot/proxy/forwarding.hpp"
#include "bramblecot/proxy/recorder.hpp"
#include "proxy/message.hpp"

namespace bc::proxy::detail {
namespace {

// Copies names and values out as strings of their own, in the store's order and with the case they
// were added in, so a comparison with the result checks both, and the copies do not depend on the
// store staying as it was.
std::vector<std::pair<std::string, std::string>> pairs(const HeaderFields& f) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : f) out.emplace_back(std::string(f.name(e)), std::string(f.value(e)));
  return out;
}

// Walks one store through its life, later steps building on what earlier ones left: lookups,
// replacing and erasing, growth, a move out and back, and clearing. A step put in between changes
// what the later checks see.
TEST(HeaderFields, FindSetEraseKeepOrderAndCase) {
  HeaderFields f;
  f.add("Host", "a.test");
  f.add("X-Custom", "1");
  f.add("x-custom", "2");
  f.add("Content-Length", "5");
  // Both forms of lookup are held to the same answer: by Beast's field constant and by name in any
  // case.
  EXPECT_EQ(f.find(http::field::host), "a.test");
  EXPECT_EQ(f.find("HOST"), "a.test");
  // With two fields of the same name, find gives the first one added, here "1" and not "2".
  EXPECT_EQ(f.find("X-CUSTOM"), "1");  // unknown names too, without regard to case
  EXPECT_EQ(f.find("x-other"), std::nullopt);

  // The name matches without regard to case, so both X-Custom: 1 and x-custom: 2 go and a single
  // X-Custom: 3 remains.
  f.set("X-Custom", "3");  // every value replaced by one at the end
  f.erase(http::field::content_length);
  f.add("Host", "b.test");
  // Erasing takes out both Host fields, the first one and the one just added. With Content-Length
  // gone too, only X-Custom: 3 is left to compare.
  f.erase("host");
  EXPECT_EQ(pairs(f), (std::vector<std::pair<std::string, std::string>>{{"X-Custom", "3"}}));

  // A value taken from the store itself survives the store growing.
  std::string big(5000, 'v');
  f.add("X-Big", big);
  // The argument points into the store that set is changing. Were the storage moved or the old
  // field dropped before the value is copied, X-Copy would end up with stale bytes; 5000 bytes a
  // round make growth likely to happen while the view is in use.
  for (int i = 0; i < 20; ++i) f.set("X-Copy", *f.find("X-Big"));
  EXPECT_EQ(f.find("x-copy"), big);

  // A store moved from is empty and takes fields again.
  HeaderFields moved = std::move(f);
  EXPECT_EQ(moved.find("x-copy"), big);
  // Reading f after the move is deliberate: the store promises to be empty then, which is more
  // than C++ asks of a moved-from object in general.
  EXPECT_EQ(f.size(), 0u);
  f.add("X-Again", "1");
  EXPECT_EQ(pairs(f), (std::vector<std::pair<std::string, std::string>>{{"X-Again", "1"}}));
  // Assigning by move into a store that already holds X-Again has to bring the other store's
  // fields over whole.
  f = std::move(moved);
  EXPECT_EQ(f.find("x-copy"), big);

  // Values of any length; clear keeps nothing but the storage.
  f.add("X-Long", std::string(200000, 'l'));
  // 200000 is more than 65535, so a length kept in 16 bits would come back wrong here.
  EXPECT_EQ(f.find("x-long")->size(), 200000u);
  f.clear();
  EXPECT_EQ(f.size(), 0u);
  EXPECT_EQ(f.find("x-long"), std::nullopt);
}

// An empty value still writes its colon and space, and both writers finish with the blank line
// that ends a head.
TEST(HeaderFields, HeadsOnTheWire) {
  HeaderFields f;
  f.add("Host", "a.test");
  f.add("X-A", "");
  std::string out;
  write_request_head(out, "PATCH", "/p?q", f);
  EXPECT_EQ(out, "PATCH /p?q HTTP/1.1\r\nHost: a.test\r\nX-A: \r\n\r\n");
  // The same string is passed again without being cleared: the writer replaces what it held, so
  // the request head does not show up before the response head. Version 10 is written as HTTP/1.0.
  write_response_head(out, 10, 299, "Custom", f);
  EXPECT_EQ(out, "HTTP/1.0 299 Custom\r\nHost: a.test\r\nX-A: \r\n\r\n");
}

// A value may hold tabs, visible ASCII, spaces and bytes above 0x7F; any
// other control byte or DEL refuses it, wherever it stands (the check reads
// eight bytes at a time, then the rest one by one).
TEST(HeaderValues, ControlBytesRefusedAtEveryPlace) {
  // The counter is an int because an eight-bit type could not reach 256 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    const bool allowed = b == '\t' || (b >= 0x20 && b != 0x7F);
    // 21 bytes make two groups of eight and a rest of five, so places 0 to 15 go through the wide
    // check and 16 to 20 through the single-byte one.
    for (std::size_t at = 0; at < 21; ++at) {
      std::string value(21, 'v');
      value[at] = static_cast<char>(b);
      EXPECT_EQ(is_valid_header_value(value), allowed) << "byte " << b << " at " << at;
    }
  }
  EXPECT_TRUE(is_valid_header_value(""));
  // The first eight bytes fill one group with values at the edges of what is allowed, such as 0x7E
  // just below DEL and 0x20 just above the control bytes. A wide check that let one byte affect
  // its neighbour could refuse them. The pair C2 9F is a control character in UTF-8, yet passes,
  // as bytes are judged singly.
  EXPECT_TRUE(is_valid_header_value("\x80\xff\x7e\x20\x21\x09\xc2\x9f ok"));
}

// The name a request is routed by: from the host header when it is
// visible text, else from the target's authority; lower case, without the
// port, the user part or trailing dots; an IPv6 address keeps its brackets.
TEST(HostKey, FromTheHostHeaderElseTheAuthority) {
  struct Case {
    std::optional<std::string_view> host;
    std::optional<std::string_view> authority;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"App.Test:8080", std::nullopt, "app.test"},
      {" app.test.. ", "other.test", "app.test"},
      {"[::1]:8443", std::nullopt, "[::1]"},
      {"[::1", std::nullopt, "[::1]"},
      {"a\x01" "b.test", "User@Shop.Test.:81", "shop.test"},
      {std::nullopt, "shop.test", "shop.test"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"a-long-name-beyond-the-short-string-size.test:1", std::nullopt,
       "a-long-name-beyond-the-short-string-size.test"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_key_of(c.host, c.authority), c.key) << c.host.value_or("-") << " / " << c.authority.value_or("-");
  }
}

TEST(ScanHead, FindsTheEndOrRefuses) {
  struct Case {
    const char* name;
    std::string bytes;
    HeadScan::State state;
    std::size_t length;  // Complete
    std::string error;   // Refused
  };
  // The request line takes 16 bytes, "X: " 3 and the two line endings 4, which is the 23 taken
  // off, so the head is exactly as long as the limit. With 22 taken off, as in a case below, it is
  // one byte too long.
  const std::string limit_head = "GET / HTTP/1.1\r\nX: " + std::string(kHeadLimit - 23, 'p') + "\r\n\r\n";
  ASSERT_EQ(limit_head.size(), kHeadLimit);
  // Lengths count the blank line but not what follows: 16 for the request line, 9 for "Host: a"
  // and 2 for the blank line make 27, and "body" stays out. In the last case no end has come, yet
  // the answer is Refused and not Incomplete, so a reader does not wait for more of a head that is
  // already too long.
  const Case cases[] = {
      {"whole head", "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", HeadScan::Complete, 27, ""},
      {"no fields", "GET / HTTP/1.1\r\n\r\n", HeadScan::Complete, 18, ""},
      {"not yet", "GET / HTTP/1.1\r\nHost: a\r\n", HeadScan::Incomplete, 0, ""},
      {"CR of the end only", "GET / HTTP/1.1\r\nHost: a\r\n\r", HeadScan::Incomplete, 0, ""},
      {"bare LF", "GET / HTTP/1.1\nHost: a\r\n\r\n", HeadScan::Refused, 0, "line ending without a carriage return"},
      {"bare LF at the end", "GET / HTTP/1.1\r\n\n", HeadScan::Refused, 0, "line ending without a carriage return"},
      {"folded with a space", "GET / HTTP/1.1\r\nA: 1\r\n 2\r\n\r\n", HeadScan::Refused, 0, "folded header line"},
      {"folded with a tab", "GET / HTTP/1.1\r\n\tA: 1\r\n\r\n", HeadScan::Refused, 0, "folded header line"},
      {"CR alone opening a line", "GET / HTTP/1.1\r\n\rA: 1\r\n\r\n", HeadScan::Refused, 0, "bad line ending"},
      {"at the limit", limit_head, HeadScan::Complete, kHeadLimit, ""},
      {"one past the limit", "GET / HTTP/1.1\r\nX: " + std::string(kHeadLimit - 22, 'p') + "\r\n\r\n",
       HeadScan::Refused, 0, "request head too large"},
      {"no end within the limit", "GET / HTTP/1.1\r\nX: " + std::string(kHeadLimit, 'p'), HeadScan::Refused, 0,
       "request head too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t from = 0;
    const HeadScan scan = scan_head(c.bytes, from);
    EXPECT_EQ(scan.state, c.state);
    if (c.state == HeadScan::Complete) {
      EXPECT_EQ(scan.length, c.length);
    }
    if (c.state == HeadScan::Refused) {
      EXPECT_EQ(scan.error.message(), c.error);
    }
  }
}

// Bytes arriving one at a time end the head at the same place as all at
// once, and the search never goes back over what it passed.
TEST(ScanHead, ResumesWhereItStopped) {
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nX-Y: z\r\n\r\n";
  // Kept across the calls: scan_head moves it forward, and the next call starts its search there.
  std::size_t from = 0;
  for (std::size_t n = 1; n <= head.size(); ++n) {
    const std::size_t before = from;
    // The view begins at the head's first byte each time, since the resume point is an offset from
    // there and not into the newly arrived bytes.
    const HeadScan scan = scan_head(std::string_view(head).substr(0, n), from);
    EXPECT_GE(from, before);
    if (n < head.size()) {
      EXPECT_EQ(scan.state, HeadScan::Incomplete) << n;
    } else {
      EXPECT_EQ(scan.state, HeadScan::Complete);
      // The length is that of the entire head, although the last call looked only at its end.
      EXPECT_EQ(scan.length, head.size());
    }
  }
  // The result counts lines, not bytes: four bytes give 2. A CR whose LF has not arrived is not
  // counted, so "\r\n\r" gives 1.
  EXPECT_EQ(leading_empty_lines("\r\n\r\nGET"), 2u);
  EXPECT_EQ(leading_empty_lines("\r\n\r"), 1u);
  EXPECT_EQ(leading_empty_lines("GET"), 0u);
}

TEST(TransferCodings, OnlyChunkedOnceAndLastIsForwarded) {
  struct Case {
    std::vector<std::string> values;
    std::string error;  // empty: accepted
  };
  // Several fields are read as one list, with empty elements skipped and case ignored. Chunked
  // twice is refused although it stands last, and so is a list with no coding in it. The error for
  // an unsupported coding appears where chunked does end the list but something else precedes it,
  // as in "gzip, chunked".
  const Case cases[] = {
      {{"chunked"}, ""},
      {{"Chunked"}, ""},
      {{" chunked , "}, ""},
      {{"", "chunked"}, ""},
      {{"xchunked"}, "transfer-encoding does not end with chunked"},
      {{"chunked, identity"}, "transfer-encoding does not end with chunked"},
      {{"chunked", "chunked"}, "transfer-encoding does not end with chunked"},
      {{"chunked,chunked"}, "transfer-encoding does not end with chunked"},
      {{""}, "transfer-encoding does not end with chunked"},
      {{"chunked;x=1"}, "transfer-encoding does not end with chunked"},
      {{"gzip, chunked"}, "unsupported transfer coding"},
      {{"gzip", "chunked"}, "unsupported transfer coding"},
  };
  for (const Case& c : cases) {
    HeaderFields f;
    for (const auto& v : c.values) f.add("Transfer-Encoding", v);
    const error_code ec = transfer_coding_error(f);
    EXPECT_EQ(ec ? ec.message() : "", c.error) << ::testing::PrintToString(c.values);
  }
  // The kind of error decides the answer the client gets, so the two transfer-coding errors above
  // must stay apart: this one means 501.
  EXPECT_EQ(refusal_status(make_error_code(MessageError::unsupported_transfer_coding)), 501u);
  EXPECT_EQ(refusal_status(make_error_code(MessageError::head_too_large)), 431u);
  EXPECT_EQ(refusal_status(make_error_code(MessageError::unsupported_version)), 505u);
  EXPECT_EQ(refusal_status(make_error_code(MessageError::multiple_host)), 400u);
}

// Heads read by the parser: framing decided where it is unambiguous,
// refused where it is not; fields kept whatever their length.
TEST(MessageParser, FramingRules) {
  struct Case {
    const char* name;
    std::string head;
    std::string error;  // empty: accepted
  };
  // Repeating the same Content-Length is accepted, but a second Host is refused even with an equal
  // value. Where a head has both an unknown coding and a length, the conflict between the two is
  // the error reported, not the coding.
  const Case cases[] = {
      {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", ""},
      {"equal lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", ""},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", "more than one host header"},
      {"coding in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       "transfer-encoding in an HTTP/1.0 message"},
      {"unknown coding and length", "POST / HTTP/1.1\r\nTransfer-Encoding: x\r\nContent-Length: 1\r\n\r\n",
       "both transfer-encoding and content-length"},
      {"coding not chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "transfer-encoding does not end with chunked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead head;
    // The parser fills the head it is given, which therefore has to outlive it. The template
    // argument is true for requests and false for responses.
    MessageParser<true> parser(head);
    error_code ec;
    parser.put(boost::asio::buffer(c.head), ec);
    EXPECT_EQ(ec ? ec.message() : "", c.error);
  }

  RequestHead head;
  MessageParser<true> parser(head);
  const std::string value(100000, 'v');
  const std::string text = "GET /t HTTP/1.1\r\nHost: a\r\nX-Long: " + value + "\r\n\r\n";
  error_code ec;
  // The whole text is taken in one call, with the long value kept uncut.
  EXPECT_EQ(parser.put(boost::asio::buffer(text), ec), text.size());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(head.method_string(), "GET");
  EXPECT_EQ(head.target(), "/t");
  EXPECT_EQ(head.fields.find("x-long"), value);
}

// Response heads: ambiguous framing from a target is refused the same way,
// and a body runs into the buffer the caller hands over.
TEST(MessageParser, ResponsesAndTheirBodies) {
  {
    ResponseHead head;
    MessageParser<false> parser(head);
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n";
    error_code ec;
    parser.put(boost::asio::buffer(text), ec);
    EXPECT_TRUE(ec);
  }
  ResponseHead head;
  MessageParser<false> parser(head);
  const std::string text = "HTTP/1.1 201 Made\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n";
  error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(text), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(head.status, 201u);
  EXPECT_EQ(head.reason(), "Made");
  // Smaller than the five bytes of the body, so the body cannot fit in one round and the buffer
  // has to be handed over again.
  char buf[4];
  std::string body;
  while (!parser.is_done()) {
    // Offers the full buffer again each round; the bytes of the round before have been copied to
    // body by then.
    parser.body_buffer(buf, sizeof buf);
    used += parser.put(boost::asio::buffer(text.data() + used, text.size() - used), ec);
    // This error says that the buffer's room ran out, not that the message is bad. It is cleared
    // so that the loop goes on with a fresh buffer.
    if (ec == http::error::need_buffer) ec = {};
    ASSERT_FALSE(ec) << ec.message();
    // What was written is the buffer's size less the room left: with 1 byte of room left, 4 - 1 =
    // 3 bytes are appended.
    body.append(buf, sizeof buf - parser.body_room());
  }
  EXPECT_EQ(body, "abcde");
  // The trailer and the final blank line are consumed too, so the next message on a connection
  // would start right at this offset.
  EXPECT_EQ(used, text.size());
  EXPECT_EQ(head.fields.find("t"), std::nullopt);  // trailers are not kept
}

// ---- body capture -----------------------------------------------------------

class Bodies final : public ExchangeRecorder {
 public:
  uint64_t open(ExchangeFacts&&) override { return 1; }
  void response_head(uint64_t, uint16_t, uint64_t, PackedHeaders) override {}
  void failed(uint64_t, std::string, uint64_t) override {}
  // The two body callbacks write to one list, so its size shows a report made twice or on the
  // wrong side.
  void request_body(uint64_t id, CapturedBody body) override { ends.push_back({id, false, std::move(body)}); }
  void response_body(uint64_t id, CapturedBody body) override { ends.push_back({id, true, std::move(body)}); }
  void upgraded(uint64_t) override {}
  struct End {
    uint64_t id;
    bool response;
    CapturedBody body;
  };
  std::vector<End> ends;
};

TEST(CaptureBody, KeepsTheLimitCountsTheRestEndsOnce) {
  struct Case {
    size_t size;
    size_t chunk;
    bool truncated;
  };
  // The limit is 262144 bytes, and a body of exactly that size is not truncated. 262145 in pieces
  // of 100000 crosses it inside the third piece: 62144 of its 62145 bytes are kept. In pieces of 1
  // the extra byte comes when the capture is already full, and in pieces of 65536 the first four
  // fill it exactly and the other twelve are only counted.
  const Case cases[] = {
      {0, 1, false},          {262144, 100000, false}, {262144, 262144, false},  {262145, 100000, true},
      {262145, 262145, true}, {262145, 1, true},       {1000000, 65536, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in pieces of " + std::to_string(c.chunk));
    std::string body(c.size, 'x');
    // A running alphabet instead of one letter: neither 65536 nor 100000 is a multiple of 26, so a
    // piece lost or stored twice shifts the letters and the comparison fails.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    auto recorder = std::make_shared<Bodies>();
    {
      // The inner scope destroys the capture before the checks, so two calls of finish and the
      // destructor together must give a single report. An empty body is never fed and still has to
      // be reported, with a total of 0.
      CaptureBody capture(recorder, 9, CaptureBody::Side::Response);
      for (size_t at = 0; at < body.size(); at += c.chunk) capture.feed(std::string_view(body).substr(at, c.chunk));
      capture.finish();
      capture.finish();
    }
    ASSERT_EQ(recorder->ends.size(), 1u);
    const auto& end = recorder->ends[0];
    EXPECT_EQ(end.id, 9u);
    EXPECT_TRUE(end.response);
    EXPECT_EQ(end.body.truncated, c.truncated);
    EXPECT_EQ(end.body.total, c.size);
    EXPECT_EQ(end.body.bytes, body.substr(0, 262144));
  }
}

TEST(CaptureBody, DroppedBeforeItsEndStillReports) {
  auto recorder = std::make_shared<Bodies>();
  {
    // No finish here: leaving the scope is what sends the report, with the 7 bytes seen so far.
    CaptureBody capture(recorder, 3, CaptureBody::Side::Request);
    capture.feed("partial");
  }
  ASSERT_EQ(recorder->ends.size(), 1u);
  EXPECT_FALSE(recorder->ends[0].response);
  EXPECT_EQ(recorder->ends[0].body.bytes, "partial");
  EXPECT_EQ(recorder->ends[0].body.total, 7u);
}

}  // namespace
}  // namespace bc::proxy::detail
