/*
 * Stores a message's header fields, writes heads, finds where a received head ends and turns what
 * is wrong with one into a status and a text. Field names and values lie in one text buffer and
 * entries refer to them by offset, so entries survive growth of the buffer while views taken from
 * it do not. Received bytes pass through scan_head before a parser fills the fields, and
 * transfer_coding_error then judges the codings they name. Errors from each step share one error
 * category, by which is_refusal, refusal_status and refusal_text recognise them.
 */
#include "message.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc::proxy::detail {

namespace {
// Copies the bytes of `s` to `to`, which has room for them.
void copy_in(char* to, std::string_view s) {
  // An empty view may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!s.empty()) std::memcpy(to, s.data(), s.size());
}
}  // namespace

// ---------------------------------------------------------------------------
// Header fields

void HeaderFields::trim(std::size_t keep) {
  // Call this once the fields are no longer needed: entries that outlive the text would hold
  // offsets into a released buffer. Text and entries are each measured against `keep`, so one can
  // go while the other stays.
  if (capacity_ > keep) {
    text_.reset();
    size_ = 0;
    capacity_ = 0;
  }
  // Swapping with a new vector releases the memory for certain; clear() keeps the capacity and
  // shrink_to_fit is only a request.
  if (entries_.capacity() * sizeof(Entry) > keep) std::vector<Entry>().swap(entries_);
}

std::unique_ptr<char[]> HeaderFields::reserve_more(std::size_t n) {
  // size_ never exceeds capacity_, so the subtraction cannot wrap.
  if (capacity_ - size_ >= n) return nullptr;
  // Doubling keeps repeated appends cheap, and the sum covers one that doubling would not. With
  // 250 of 256 bytes used and 20 more wanted, the choice is between 270, 512 and 256, giving 512.
  const std::size_t capacity = std::max({size_ + n, 2 * capacity_, std::size_t{256}});
  // One byte more than the room, as a string keeps for its terminator:
  // Beast's case-insensitive compare reads one byte past the end of the
  // views it is given when their last letters differ in case.
  auto grown = std::make_unique_for_overwrite<char[]>(capacity + 1);
  grown[capacity] = '\0';
  if (size_ != 0) std::memcpy(grown.get(), text_.get(), size_);
  capacity_ = capacity;
  return std::exchange(text_, std::move(grown));
}

Span HeaderFields::store(std::string_view s) {
  // The result is named although it is not read: a discarded one would be destroyed at the end of
  // this statement, before copy_in reads `s`.
  const auto old = reserve_more(s.size());
  const Span span{static_cast<uint32_t>(size_), static_cast<uint32_t>(s.size())};
  copy_in(text_.get() + size_, s);
  size_ += s.size();
  return span;
}

void HeaderFields::add(http::field id, std::string_view name, std::string_view value) {
  // One reservation covers both parts, so the buffer cannot move between the two copies and `old`
  // stays alive for both. With size_ at 10, a 4-byte name goes to 10, a 6-byte value to 14, and
  // size_ becomes 20.
  const auto old = reserve_more(name.size() + value.size());
  const std::size_t name_at = size_;
  const std::size_t value_at = name_at + name.size();
  copy_in(text_.get() + name_at, name);
  copy_in(text_.get() + value_at, value);
  size_ = value_at + value.size();
  entries_.push_back(Entry{id,
                           {static_cast<uint32_t>(name_at), static_cast<uint32_t>(name.size())},
                           {static_cast<uint32_t>(value_at), static_cast<uint32_t>(value.size())}});
}

// A known id settles the match and `name` is ignored. Names Beast does not know all share the id
// unknown, so those are told apart by their text.
bool HeaderFields::matches(const Entry& e, http::field id, std::string_view name) const {
  if (id != http::field::unknown) return e.id == id;
  return e.id == http::field::unknown && ascii::iequals(view(e.name), name);
}

// Pass a known id: unknown would match the first field with any name Beast does not know. The view
// returned lasts until the buffer next grows or is reused.
std::optional<std::string_view> HeaderFields::find(http::field id) const {
  for (const Entry& e : entries_) {
    if (e.id == id) return view(e.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> HeaderFields::find(const FieldName& name) const {
  for (const Entry& e : entries_) {
    if (matches(e, name.id, name.name)) return view(e.value);
  }
  return std::nullopt;
}

// Only entries go; their text stays in the buffer until clear(), so views of an erased value still
// read correctly. As in find, the id must be a known one, or every field with an unknown name is
// removed.
void HeaderFields::erase(http::field id) {
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void HeaderFields::erase(std::string_view name) {
  const http::field id = http::string_to_field(name);
  std::erase_if(entries_, [&](const Entry& e) { return matches(e, id, name); });
}

void HeaderFields::set(http::field id, std::string_view name, std::string_view value) {
  // The id is known: the name is not looked up again.
  std::erase_if(entries_, [&](const Entry& e) { return matches(e, id, name); });
  // Adding after erasing is fine even when `value` is a view of the field just erased, because
  // erasing leaves the text in place.
  add(id, name, value);
}

PackedHeaders pack_header_fields(const HeaderFields& fields) {
  // A first pass adds up the text lengths so that the room can be reserved before any field is
  // added.
  std::size_t bytes = 0;
  for (const auto& f : fields) bytes += fields.name(f).size() + fields.value(f).size();
  PackedHeaders out;
  out.reserve(fields.size(), bytes);
  for (const auto& f : fields) out.add(fields.name(f), fields.value(f));
  return out;
}

HeaderList collect_header_pairs(const HeaderFields& fields) { return pack_header_fields(fields).unpack(); }

// ---------------------------------------------------------------------------
// Heads on the wire

namespace {

// The head's length is known before it is written: one resize, then plain
// copies, instead of four appends (each checking for room) per field.
void append_fields(std::string& out, const HeaderFields& fields) {
  // Starts at 2 for the empty line; each field adds 4 for the colon, the space and its CRLF. A
  // single "Host: a.test" gives 2 + 4 + 6 + 4 = 16. The writes below have no bounds check, so this
  // sum must change with them.
  std::size_t length = 2;
  for (const auto& f : fields) length += f.name.length + f.value.length + 4;
  const std::size_t at = out.size();
  out.resize(at + length);
  // Taken after the resize, which may move the string's storage.
  char* p = out.data() + at;
  for (const auto& f : fields) {
    copy_in(p, fields.name(f));
    p += f.name.length;
    *p++ = ':';
    *p++ = ' ';
    copy_in(p, fields.value(f));
    p += f.value.length;
    *p++ = '\r';
    *p++ = '\n';
  }
  *p++ = '\r';
  *p = '\n';
}

}  // namespace

// `method` and `target` must not be views into `out`, which is emptied before they are read.
void write_request_head(std::string& out, std::string_view method, std::string_view target,
                        const HeaderFields& fields) {
  out.clear();
  out.append(method.data(), method.size());
  out += ' ';
  out.append(target.data(), target.size());
  out.append(" HTTP/1.1\r\n");
  append_fields(out, fields);
}

void write_response_head(std::string& out, unsigned version, unsigned status, std::string_view reason,
                         const HeaderFields& fields) {
  out.clear();
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char code[4];
  // The remainders keep each character a digit: 404 gives 4, then 40 % 10 = 0, then 4. The space
  // after the code is written even when the reason is empty.
  code[0] = static_cast<char>('0' + status / 100 % 10);
  code[1] = static_cast<char>('0' + status / 10 % 10);
  code[2] = static_cast<char>('0' + status % 10);
  code[3] = ' ';
  out.append(code, 4);
  out.append(reason.data(), reason.size());
  out.append("\r\n", 2);
  append_fields(out, fields);
}

// ---------------------------------------------------------------------------
// Refusals

namespace {

class MessageCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bramblecot.http"; }
  std::string message(int ev) const override {
    switch (static_cast<MessageError>(ev)) {
      case MessageError::head_too_large: return "request head too large";
      case MessageError::bare_line_feed: return "line ending without a carriage return";
      case MessageError::folded_line: return "folded header line";
      case MessageError::multiple_host: return "more than one host header";
      case MessageError::transfer_encoding_http10: return "transfer-encoding in an HTTP/1.0 message";
      case MessageError::transfer_encoding_and_length: return "both transfer-encoding and content-length";
      case MessageError::transfer_encoding_not_chunked: return "transfer-encoding does not end with chunked";
      case MessageError::unsupported_transfer_coding: return "unsupported transfer coding";
      case MessageError::body_line_too_long: return "chunk line or trailer section too long";
      case MessageError::http2_preface: return "HTTP/2 connection preface";
      case MessageError::unsupported_version: return "unsupported HTTP version";
    }
    // Reached for a number that is no enumerator. The switch has no default, so compilers can warn
    // when a new enumerator lacks a text.
    return "invalid message";
  }
};

}  // namespace

const boost::system::error_category& message_category() {
  // Categories without an id of their own compare by address, so every error code must refer to
  // this one object for the comparisons below to hold.
  static const MessageCategory category;
  return category;
}

unsigned refusal_status(const error_code& ec) {
  if (ec.category() == message_category()) {
    switch (static_cast<MessageError>(ec.value())) {
      case MessageError::head_too_large: return 431;
      case MessageError::unsupported_transfer_coding: return 501;
      case MessageError::unsupported_version: return 505;
      default: return 400;
    }
  }
  return 400;
}

std::string refusal_text(const error_code& ec) {
  if (ec.category() == message_category()) return ec.message();
  // Beast's own parse errors, in the words of the rest of the page.
  using E = http::error;
  if (ec == E::bad_method) return "invalid method";
  if (ec == E::bad_target) return "invalid request target";
  if (ec == E::bad_version) return "malformed start line";
  if (ec == E::bad_field) return "invalid header name";
  if (ec == E::bad_value) return "invalid header value";
  if (ec == E::bad_line_ending) return "invalid line ending";
  if (ec == E::bad_content_length) return "invalid content-length";
  if (ec == E::multiple_content_length) return "conflicting content-length values";
  if (ec == E::bad_transfer_encoding) return "invalid transfer-encoding";
  if (ec == E::header_limit) return "request head too large";
  return ec.message();
}

// Call this only after the parser has refused the version: it checks the form alone, and would
// report even HTTP/1.1 as unsupported.
error_code version_refusal(std::string_view head, bool is_request) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  // Tested first, since the preface also splits into three parts with a well-formed version and
  // would otherwise come out as unsupported_version.
  if (is_request && line == "PRI * HTTP/2.0") return make_error_code(MessageError::http2_preface);
  std::string_view version;
  if (is_request) {
    // method SP target SP version, each part without spaces
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
      return http::error::bad_version;
    }
    // For "GET / HTTP/1.2" the spaces are at 3 and 5, so the version starts at 6.
    version = line.substr(second + 1);
  } else {
    version = line.substr(0, line.find(' '));
  }
  // The size test comes first so that the indexes up to 7 exist. "HTTP/2" has only 6 characters
  // and counts as malformed.
  const bool well_formed = version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' &&
                           version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9';
  if (well_formed) return make_error_code(MessageError::unsupported_version);
  return http::error::bad_version;
}

bool is_refusal(const error_code& ec) {
  if (ec.category() == message_category()) return true;
  static const boost::system::error_category& beast = make_error_code(http::error::bad_method).category();
  // The first two mean the peer stopped sending; the last two are the parser asking for more input
  // or more room.
  return ec.category() == beast && ec != http::error::partial_message && ec != http::error::end_of_stream &&
         ec != http::error::need_more && ec != http::error::need_buffer;
}

// ---------------------------------------------------------------------------
// Transfer codings

error_code transfer_coding_error(const HeaderFields& fields) {
  // Every coding of every Transfer-Encoding field, in order: chunked must
  // be the last and come only once; any other coding is one this proxy
  // does not apply or remove, so the message cannot be forwarded as sent.
  bool chunked_last = false;
  bool other = false;
  unsigned chunked = 0;
  any_list_element(fields, http::field::transfer_encoding, [&](std::string_view coding) {
    if (ascii::iequals(coding, "chunked")) {
      ++chunked;
      chunked_last = true;
    } else {
      other = true;
      chunked_last = false;
    }
    // Answering false keeps the walk going, so a later coding can still undo chunked_last.
    return false;
  });
  // Checked before `other`, so "gzip" alone is not_chunked while "gzip, chunked" is unsupported.
  // "chunked, chunked" fails on the count, and a field with no codings fails on chunked_last.
  if (!chunked_last || chunked != 1) return make_error_code(MessageError::transfer_encoding_not_chunked);
  if (other) return make_error_code(MessageError::unsupported_transfer_coding);
  return {};
}

// ---------------------------------------------------------------------------
// Finding the end of a head

HeadScan scan_head(std::string_view bytes, std::size_t& from) {
  HeadScan out;
  const char* const data = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = from;
  for (;;) {
    // The guard also keeps n - i from wrapping and memchr from being given a null pointer.
    const void* hit = i < n ? std::memchr(data + i, '\n', n - i) : nullptr;
    if (!hit) {
      from = n;
      break;
    }
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (lf == 0 || data[lf - 1] != '\r') {
      out.state = HeadScan::Refused;
      out.error = make_error_code(MessageError::bare_line_feed);
      return out;
    }
    // What follows the line decides: the empty line ends the head, white
    // space would fold it into the line before.
    if (lf + 1 >= n) {
      // Resumes at the line feed itself, not after it, so that the next call finds it again and
      // can judge the byte that follows.
      from = lf;
      break;
    }
    const char next = data[lf + 1];
    if (next == '\r') {
      if (lf + 2 >= n) {
        from = lf;
        break;
      }
      if (data[lf + 2] == '\n') {
        // For "GET / HTTP/1.1" and two CRLFs, lf is 15 and the length 18. `from` is left as it
        // was, so reset it before scanning another head.
        out.length = lf + 3;
        // The head is measured, not `n`, which may include body bytes received along with it.
        // Exactly kHeadLimit is still accepted.
        if (out.length > kHeadLimit) {
          out.state = HeadScan::Refused;
          out.error = make_error_code(MessageError::head_too_large);
          return out;
        }
        out.state = HeadScan::Complete;
        return out;
      }
      out.state = HeadScan::Refused;
      out.error = http::error::bad_line_ending;
      return out;
    }
    if (next == ' ' || next == '\t') {
      out.state = HeadScan::Refused;
      out.error = make_error_code(MessageError::folded_line);
      return out;
    }
    i = lf + 1;
  }
  // No end was found in n bytes, so the head needs at least one more and would pass the limit.
  if (n >= kHeadLimit) {
    out.state = HeadScan::Refused;
    out.error = make_error_code(MessageError::head_too_large);
  }
  return out;
}

// The result counts lines, so twice as many bytes are to be skipped: CRLF CRLF "GET" gives 2, or 4
// bytes. Skip them before scan_head, which would take two leading CRLFs for a complete head.
std::size_t leading_empty_lines(std::string_view bytes) {
  std::size_t n = 0;
  while (bytes.size() >= 2 * (n + 1) && bytes[2 * n] == '\r' && bytes[2 * n + 1] == '\n') ++n;
  return n;
}

}  // namespace bc::proxy::detail
