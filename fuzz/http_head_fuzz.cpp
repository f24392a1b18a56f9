// fuzz-links: bc_records
// fuzz-sources: core/src/proxy/message.cpp
// Feeds arbitrary bytes to the proxy's message reading as a peer's bytes
// arrive: the search for a head's end, then the parser with its framing
// rules, for a request and for a response, and then a body read piece by
// piece. Whatever is accepted must be consistent: a head ends where the
// search said, within the limit, with no line break inside a field, a
// refused framing never yields a body, and a body never overruns the
// buffer it is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "proxy/message.hpp"

using namespace bc::proxy::detail;

namespace {

void check(bool ok) {
  if (!ok) abort();
}

template <bool isRequest>
void read_message(std::string_view bytes) {
  // The first byte picks how the bytes arrive (in pieces of 1 to 256).
  const std::size_t step = bytes.empty() ? 1 : static_cast<unsigned char>(bytes[0]) + 1;
  if (!bytes.empty()) bytes.remove_prefix(1);
  std::size_t from = 0;
  HeadScan scan;
  for (std::size_t have = 0; have < bytes.size() && scan.state == HeadScan::Incomplete;) {
    have = std::min(bytes.size(), have + step);
    scan = scan_head(bytes.substr(0, have), from);
    check(from <= have);
  }
  if (scan.state != HeadScan::Complete) return;
  check(scan.length <= kHeadLimit && scan.length >= 4);
  check(bytes.substr(scan.length - 4, 4) == "\r\n\r\n");

  typename MessageParser<isRequest>::Head head;
  MessageParser<isRequest> parser(head);
  error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), scan.length), ec);
  if (ec) return;
  check(parser.is_header_done() && used == scan.length);
  for (const auto& f : head.fields) {
    const std::string_view value = head.fields.value(f);
    check(value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos);
    check(!head.fields.name(f).empty());
  }
  if constexpr (isRequest) check(!head.method_string().empty() && !head.target().empty());
  if (head.fields.contains(http::field::transfer_encoding)) {
    check(!head.fields.contains(http::field::content_length));
    check(parser.chunked() || parser.is_done());
  }

  // The body, into a small buffer guarded at its end.
  char out[17];
  std::string_view rest = bytes.substr(scan.length);
  for (int rounds = 0; !parser.is_done() && rounds < 10000; ++rounds) {
    out[16] = '\x5a';
    parser.body_buffer(out, 16);
    const std::size_t n = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    check(out[16] == '\x5a' && parser.body_room() <= 16);
    rest.remove_prefix(n);
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::need_more || (n == 0 && !ec)) {
      error_code eof;
      parser.put_eof(eof);
      break;
    }
    if (ec) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read_message<true>(bytes);
  read_message<false>(bytes);
  return 0;
}
