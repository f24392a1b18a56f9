#pragma once
// Recorded exchanges of the request inspector: `CapturedRequest`, its list
// row `CapturedSummary`, and the shared-snapshot records `NewSnapshot` and
// `SnapshotRef`, with the copies, the masking of sensitive headers and the
// shared (name-sorted) form used for uploads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bramblecot/records/json_io.hpp"
#include "bramblecot/util/json.hpp"
#include "bramblecot/util/time.hpp"

namespace bc {

using records::Ctx;

// Headers in the order they came, repeated names kept; JSON: [[name, value], ...].
using HeaderPair = std::pair<std::string, std::string>;
using HeaderList = std::vector<HeaderPair>;

// Header fields as they came, in one block: what a record keeps until
// someone reads it. Listing them takes a string or two for every field,
// most of what recording an exchange cost, and most records are pushed
// out unread.
class PackedHeaders {
 public:
  // Sizes the block for `fields` fields whose names and values hold
  // `bytes` bytes in all, so the adds that follow do not grow it.
  void reserve(std::size_t fields, std::size_t bytes) { block_.reserve(block_.size() + fields * 8 + bytes); }
  void add(std::string_view name, std::string_view value);
  static PackedHeaders of(const HeaderList& headers);

  bool empty() const { return block_.empty(); }
  // The list: names as they came, values made valid UTF-8 (utf8::lossy).
  HeaderList unpack() const;

 private:
  // Every field as its name's and its value's length (four bytes each),
  // then the name, then the value.
  std::string block_;
};

// The one list of secret headers, whose values a shared snapshot and every
// copy format hide: authorization, proxy-authorization, cookie, set-cookie,
// x-api-key, x-auth-token, x-csrf-token, and any name holding "token",
// "secret", "password" or "session" (ASCII letter case ignored). The web
// interface's copy formats mirror this list, so a shared page never shows
// more than a local copy; both run the cases of
// tests/cases/secret_headers.json.
bool is_secret_header(std::string_view name);
// A copy in which the value of every secret header is replaced by five
// bullets; names and order unchanged.
HeaderList redact_headers(const HeaderList& headers);

struct CapturedSummary;

struct CapturedRequest {
  uint64_t id = 0;
  SystemTime started_at{};
  std::optional<uint64_t> duration_ms;
  std::string scheme;
  std::string host;
  std::string method;
  std::string path;
  std::string target_host;
  uint16_t target_port = 0;
  bool target_tls = false;
  std::string forwarded_host;
  std::string client_ip;
  std::optional<std::string> country;
  HeaderList request_headers;
  std::optional<std::string> request_content_type;
  std::optional<std::string> request_body;
  uint64_t request_body_size = 0;
  bool request_body_truncated = false;
  std::optional<uint16_t> status;
  HeaderList response_headers;
  std::optional<std::string> response_content_type;
  std::optional<std::string> response_encoding;
  std::optional<std::string> response_body;
  std::optional<std::string> response_body_base64;
  uint64_t response_body_size = 0;
  bool response_body_truncated = false;
  std::optional<std::string> error;
  std::optional<uint64_t> replayed_from;
  bool upgraded = false;
  std::string endpoint;
  bool public_ = false;  // JSON member "public"
  std::optional<std::string> project;
  // The captured request body bytes, kept for replays; never in any JSON form.
  std::string request_body_bytes;

  CapturedRequest clone() const { return *this; }
  CapturedSummary summary() const;
  // The record as a JSON object value whose members are sorted by name
  // (byte order), without request_body_bytes.
  json::Value shared_form() const;

  static CapturedRequest decode(const json::Value& v, const Ctx& ctx);
  static CapturedRequest from_value(const json::Value& v) { return records::from_value<CapturedRequest>(v); }
  static CapturedRequest from_text(std::string_view t) { return records::from_text<CapturedRequest>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const CapturedRequest&, const CapturedRequest&) = default;
};

std::string captured_requests_to_json(const std::vector<CapturedRequest>& list);
std::vector<CapturedRequest> captured_requests_from_value(const json::Value& v);
std::vector<CapturedRequest> captured_requests_from_text(std::string_view text);

struct CapturedSummary {
  uint64_t id = 0;
  SystemTime started_at{};
  std::optional<uint64_t> duration_ms;
  std::string host;
  std::string method;
  std::string path;
  std::string client_ip;
  std::optional<std::string> country;
  std::optional<uint16_t> status;
  std::optional<std::string> error;
  bool upgraded = false;
  std::string endpoint;
  bool public_ = false;  // JSON member "public"
  std::optional<std::string> project;

  static CapturedSummary decode(const json::Value& v, const Ctx& ctx);
  void write(json::Writer& w) const;
  friend bool operator==(const CapturedSummary&, const CapturedSummary&) = default;
};

std::string summaries_to_json(const std::vector<CapturedSummary>& list);
std::vector<CapturedSummary> summaries_from_value(const json::Value& v);
std::vector<CapturedSummary> summaries_from_text(std::string_view text);

struct SnapshotRef {
  std::string id;
  std::string url;
  std::optional<std::string> title;
  uint64_t requests = 0;
  SystemTime created_at{};

  static SnapshotRef decode(const json::Value& v, const Ctx& ctx);
  static SnapshotRef from_value(const json::Value& v) { return records::from_value<SnapshotRef>(v); }
  static SnapshotRef from_text(std::string_view t) { return records::from_text<SnapshotRef>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const SnapshotRef&, const SnapshotRef&) = default;
};

std::string snapshot_refs_to_json(const std::vector<SnapshotRef>& list);
std::vector<SnapshotRef> snapshot_refs_from_value(const json::Value& v);
std::vector<SnapshotRef> snapshot_refs_from_text(std::string_view text);

struct NewSnapshot {
  std::vector<uint64_t> ids;
  std::optional<uint64_t> limit;
  std::optional<std::string> title;
  bool redact = true;

  static NewSnapshot decode(const json::Value& v, const Ctx& ctx);
  static NewSnapshot from_value(const json::Value& v) { return records::from_value<NewSnapshot>(v); }
  static NewSnapshot from_text(std::string_view t) { return records::from_text<NewSnapshot>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const NewSnapshot&, const NewSnapshot&) = default;
};

}  // namespace bc
