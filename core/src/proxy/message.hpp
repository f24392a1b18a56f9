#pragma once
// HTTP/1 messages on the forwarding path.
//
// Header fields are kept in one buffer per message, with no limit per
// field (only the head as a whole is bounded), and the storage is reused
// from one message of a connection to the next. Heads are read in two
// steps: `scan_head` finds the end of a head in the bytes received so far
// and refuses what no careful peer sends (bare line feeds, folded lines, a
// head past the limit); `MessageParser`, Beast's parser with our own field
// storage, then reads the head and frames the body, held to RFC 9112's
// rules (one Host, Transfer-Encoding ending in chunked and never beside a
// Content-Length, none in HTTP/1.0).
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bramblecot/records/captured.hpp"

namespace bc::proxy::detail {

namespace http = boost::beast::http;
using boost::system::error_code;

// A request or response head may be this long, from its first byte to the
// empty line that ends it; a longer one is refused.
inline constexpr std::size_t kHeadLimit = 417792;

// ---------------------------------------------------------------------------
// Header fields

// A stretch of a field buffer.
struct Span {
  uint32_t offset = 0;
  uint32_t length = 0;
};

// A field name with its id looked up once: the lookup hashes the name, and
// the proxy asks for some names on every request.
struct FieldName {
  explicit FieldName(std::string_view n) : id(http::string_to_field(n)), name(n) {}
  http::field id;  // http::field::unknown for names Beast does not know
  std::string_view name;
};

class HeaderFields {
 public:
  struct Entry {
    http::field id;  // http::field::unknown for names Beast does not know
    Span name;
    Span value;
  };

  HeaderFields() = default;
  // A store moved from is empty and can be filled again.
  HeaderFields(HeaderFields&& other) noexcept { *this = std::move(other); }
  HeaderFields& operator=(HeaderFields&& other) noexcept {
    text_ = std::move(other.text_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    entries_ = std::move(other.entries_);
    other.entries_.clear();
    return *this;
  }

  // Forgets every field; the storage stays for the next message.
  void clear() {
    size_ = 0;
    entries_.clear();
  }
  // Gives the storage back when a message made it large, so that an idle
  // connection stays small.
  void trim(std::size_t keep);

  // Copies `s` into the buffer (for the start line's parts).
  Span store(std::string_view s);
  std::string_view view(Span s) const { return {text_.get() + s.offset, s.length}; }

  const Entry* begin() const { return entries_.data(); }
  const Entry* end() const { return entries_.data() + entries_.size(); }
  std::size_t size() const { return entries_.size(); }
  std::string_view name(const Entry& e) const { return view(e.name); }
  std::string_view value(const Entry& e) const { return view(e.value); }

  // Appends a field; the name keeps its letter case.
  void add(http::field id, std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value) { add(http::string_to_field(name), name, value); }

  // The first value of a field (names compared without regard to case).
  std::optional<std::string_view> find(http::field id) const;
  std::optional<std::string_view> find(const FieldName& name) const;
  std::optional<std::string_view> find(std::string_view name) const { return find(FieldName(name)); }
  bool contains(http::field id) const { return find(id).has_value(); }

  // Removes every value of a field.
  void erase(http::field id);
  void erase(std::string_view name);
  // Replaces every value of a field by one, placed at the end.
  void set(http::field id, std::string_view name, std::string_view value);
  void set(const FieldName& name, std::string_view value) { set(name.id, name.name, value); }
  void set(std::string_view name, std::string_view value) { set(FieldName(name), value); }

 private:
  bool matches(const Entry& e, http::field id, std::string_view name) const;
  // Makes room for `n` more bytes of text. The old buffer is handed back,
  // to be let go of only after the bytes to append are copied: they may lie
  // in it (a value copied from another field of the same message).
  std::unique_ptr<char[]> reserve_more(std::size_t n);
  // The names and values, one after the other. A plain buffer rather than
  // a string: a field is appended with one check for room and two copies,
  // and a field is added about twenty times per proxied request.
  std::unique_ptr<char[]> text_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::vector<Entry> entries_;
};

struct RequestHead {
  http::verb method = http::verb::unknown;
  Span method_text;
  Span target_text;
  unsigned version = 11;
  HeaderFields fields;

  std::string_view method_string() const { return fields.view(method_text); }
  std::string_view target() const { return fields.view(target_text); }
  void clear() {
    method = http::verb::unknown;
    version = 11;
    fields.clear();
    method_text = target_text = {};
  }
};

struct ResponseHead {
  unsigned status = 0;
  Span reason_text;
  unsigned version = 11;
  HeaderFields fields;

  std::string_view reason() const { return fields.view(reason_text); }
  void clear() {
    status = 0;
    version = 11;
    fields.clear();
    reason_text = {};
  }
};

// The fields as they came, for a record of the inspector, which lists them
// when the record is read.
PackedHeaders pack_header_fields(const HeaderFields& fields);
// That list at once: (name, value) pairs, one per value, values as UTF-8
// with invalid bytes replaced.
HeaderList collect_header_pairs(const HeaderFields& fields);

// Writes a head as it goes on the wire: "{method} {target} HTTP/1.1" (or
// "HTTP/1.x {status} {reason}"), the fields, the empty line. `out`'s
// storage is reused.
void write_request_head(std::string& out, std::string_view method, std::string_view target,
                        const HeaderFields& fields);
void write_response_head(std::string& out, unsigned version, unsigned status, std::string_view reason,
                         const HeaderFields& fields);

// ---------------------------------------------------------------------------
// Refusals

// Why a head or a body is refused, beyond Beast's own parse errors.
enum class MessageError {
  head_too_large = 1,        // 431
  bare_line_feed,            // a line ending in LF alone
  folded_line,               // a line that starts with white space
  multiple_host,             // more than one Host
  transfer_encoding_http10,  // Transfer-Encoding in an HTTP/1.0 request
  transfer_encoding_and_length,
  transfer_encoding_not_chunked,  // its final coding is not chunked
  unsupported_transfer_coding,    // 501: a coding other than chunked
  body_line_too_long,        // a chunk line or trailer section past the limit
  http2_preface,             // the HTTP/2 connection preface
  unsupported_version,       // 505: a version other than HTTP/1.0 and 1.1
};

const boost::system::error_category& message_category();
inline error_code make_error_code(MessageError e) { return {static_cast<int>(e), message_category()}; }

// The status with which a refused request head is answered: 431 for a head
// past the limit, 501 for a transfer coding we cannot frame, 505 for a
// version we do not speak, else 400.
unsigned refusal_status(const error_code& ec);
// The reason shown on that answer ("Bad request: {}"), in words.
std::string refusal_text(const error_code& ec);

// `s` without the spaces and tabs around it (a field's optional white
// space).
inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `element` with each element of every `id` field's comma-separated
// list, in order, each trimmed; empty elements, which lists allow, are
// passed over. Stops at the first call that answers true, and answers
// whether one did.
template <class Element>
bool any_list_element(const HeaderFields& fields, http::field id, Element&& element) {
  for (const auto& f : fields) {
    if (f.id != id) continue;
    std::string_view list = fields.value(f);
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view item = trim_ows(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (!item.empty() && element(item)) return true;
    }
  }
  return false;
}

// The transfer codings of every Transfer-Encoding field together: chunked
// once and last, and nothing else, is the only framing forwarded.
error_code transfer_coding_error(const HeaderFields& fields);

// Why a head whose version the parser refused is refused: the HTTP/2
// preface ends the connection, a well-formed start line with another
// version than 1.0 or 1.1 is answered 505, and anything else is a
// malformed start line.
error_code version_refusal(std::string_view head, bool is_request);

// Whether `ec` is a refusal of what the peer sent (as opposed to the
// transport failing, or the peer going away in the middle of a message).
bool is_refusal(const error_code& ec);

// ---------------------------------------------------------------------------
// Finding the end of a head

struct HeadScan {
  enum State { Incomplete, Complete, Refused } state = Incomplete;
  std::size_t length = 0;  // Complete: the head's bytes, empty line included
  error_code error;        // Refused
};

// Looks for the end of a head in `bytes` (all received so far), starting
// where the last call stopped (`from`, 0 at first). Refuses a line that
// ends in a bare LF, a folded line, and a head that is, or must grow,
// longer than kHeadLimit.
HeadScan scan_head(std::string_view bytes, std::size_t& from);

// The number of empty lines (CRLF) before a request line: RFC 9112 asks a
// server to pass over them. Counts only what `bytes` holds in whole.
std::size_t leading_empty_lines(std::string_view bytes);

// ---------------------------------------------------------------------------
// The parser

// Beast's HTTP/1 parser, reading the head into a RequestHead or
// ResponseHead and the body, like Beast's buffer_body, into a buffer the
// caller hands it (`body_buffer`); `need_buffer` when it is full.
template <bool isRequest>
class MessageParser final : public http::basic_parser<isRequest> {
 public:
  using Head = std::conditional_t<isRequest, RequestHead, ResponseHead>;

  explicit MessageParser(Head& head) : head_(head) {
    head_.clear();
    // The head's length is checked by scan_head before the parser sees it.
    this->header_limit(std::numeric_limits<std::uint32_t>::max());
    this->body_limit(boost::none);
  }

  Head& head() { return head_; }
  void body_buffer(char* data, std::size_t size) {
    out_ = data;
    room_ = size;
  }
  std::size_t body_room() const { return room_; }
  // Where the next body byte goes. Bytes read there directly and then put
  // are taken where they lie.
  char* body_cursor() const { return out_; }

 private:
  void on_request_impl(http::verb method, boost::beast::string_view method_str, boost::beast::string_view target,
                       int version, error_code& ec) override {
    if constexpr (isRequest) {
      head_.method = method;
      head_.method_text = head_.fields.store(method_str);
      head_.target_text = head_.fields.store(target);
      head_.version = static_cast<unsigned>(version);
    }
    ec = {};
  }

  void on_response_impl(int code, boost::beast::string_view reason, int version, error_code& ec) override {
    if constexpr (!isRequest) {
      head_.status = static_cast<unsigned>(code);
      head_.reason_text = head_.fields.store(reason);
      head_.version = static_cast<unsigned>(version);
    }
    ec = {};
  }

  void on_field_impl(http::field id, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override {
    ec = {};
    // Trailer fields after a chunked body are neither kept nor judged.
    if (header_done_) return;
    if (id == http::field::host) ++hosts_;
    if (id == http::field::content_length) has_length_ = true;
    if (id == http::field::transfer_encoding) has_coding_ = true;
    head_.fields.add(id, name, value);
  }

  void on_header_impl(error_code& ec) override {
    header_done_ = true;
    ec = framing_error();
  }

  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code& ec) override { ec = {}; }

  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return take(body, ec); }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code& ec) override { ec = {}; }

  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }

  void on_finish_impl(error_code& ec) override { ec = {}; }

  std::size_t take(boost::beast::string_view body, error_code& ec) {
    if (!out_) {
      ec = http::error::need_buffer;
      return 0;
    }
    const std::size_t n = body.size() < room_ ? body.size() : room_;
    if (body.data() != out_) std::memcpy(out_, body.data(), n);
    out_ += n;
    room_ -= n;
    ec = n == body.size() ? error_code{} : error_code(http::error::need_buffer);
    return n;
  }

  // RFC 9112 sections 3.2 and 6: what decides where a message ends must
  // be unambiguous, or the message is refused.
  error_code framing_error() const {
    if constexpr (isRequest) {
      if (hosts_ > 1) return make_error_code(MessageError::multiple_host);
      if (has_coding_ && head_.version < 11) return make_error_code(MessageError::transfer_encoding_http10);
    }
    if (!has_coding_) return {};
    if (has_length_) return make_error_code(MessageError::transfer_encoding_and_length);
    return transfer_coding_error(head_.fields);
  }

  Head& head_;
  char* out_ = nullptr;
  std::size_t room_ = 0;
  bool header_done_ = false;
  bool has_length_ = false;
  bool has_coding_ = false;
  unsigned hosts_ = 0;
};

}  // namespace bc::proxy::detail
