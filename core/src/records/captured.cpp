/*
 * Converts captured exchanges, their summaries and snapshot records to and from JSON, packs header
 * lists into a single byte block, and masks the values of secret headers. As with the account
 * records, one table per type drives both decode and write. Packed headers keep their bytes as
 * they were added; values are made valid UTF-8 only when unpacked. Masking is a step of its own on
 * a header list: write and shared_form output header values as the record holds them.
 */
#include "bramblecot/records/captured.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bramblecot/records/member_table.hpp"
#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc {

using namespace records::detail;

// Each field: two four-byte lengths, then the name and the value.
void PackedHeaders::add(std::string_view name, std::string_view value) {
  // The lengths are narrowed to 32 bits, so a name or value must stay below 4 GiB. They are stored
  // in the machine's own byte order, which unpack reads back the same way, so the block is not a
  // portable format. Adding "Host" with "a.io" appends 16 bytes: 8 of lengths, then 4 and 4 of
  // text.
  const uint32_t sizes[2] = {static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value.size())};
  block_.append(reinterpret_cast<const char*>(sizes), sizeof sizes).append(name).append(value);
}

PackedHeaders PackedHeaders::of(const HeaderList& headers) {
  // Counts text only; the eight length bytes of each field are not in this sum, and reserve gets
  // the number of fields beside it.
  std::size_t bytes = 0;
  for (const auto& [name, value] : headers) bytes += name.size() + value.size();
  PackedHeaders out;
  out.reserve(headers.size(), bytes);
  for (const auto& [name, value] : headers) out.add(name, value);
  return out;
}

// Walks the block twice: once over the lengths to count the fields, so that the list is allocated
// in one go, then again to copy them out. Both walks rely on block_ holding nothing but whole
// fields as add writes them. An empty block gives an empty list.
HeaderList PackedHeaders::unpack() const {
  std::size_t fields = 0;
  for (std::size_t at = 0; at < block_.size(); ++fields) {
    uint32_t sizes[2];
    // Copied out and not read through a pointer, since a field can start at any offset: after one
    // with a 3-byte name and a 2-byte value the next begins at 13, which is not aligned for
    // uint32_t.
    std::memcpy(sizes, block_.data() + at, sizeof sizes);
    at += sizeof sizes + sizes[0] + sizes[1];
  }
  HeaderList out;
  out.reserve(fields);
  for (std::size_t at = 0; at < block_.size();) {
    uint32_t sizes[2];
    std::memcpy(sizes, block_.data() + at, sizeof sizes);
    const char* name = block_.data() + at + sizeof sizes;
    // The value starts right where the name ends, as no separator is stored. Only the value goes
    // through the lossy UTF-8 conversion; the name is copied byte for byte.
    out.emplace_back(std::string(name, sizes[0]), utf8::lossy(std::string_view(name + sizes[0], sizes[1])));
    at += sizeof sizes + sizes[0] + sizes[1];
  }
  return out;
}

namespace {

// upgraded, endpoint and public are Absent::Default here, so a capture without them still decodes.
// The member is called public_ because public is a C++ keyword; the JSON name has no underscore.
const Table<CapturedRequest>& captured_table() {
  using C = CapturedRequest;
  static const Table<C> t = {
      member("id", &C::id, Absent::Required),
      member("started_at", &C::started_at, Absent::Required),
      member("duration_ms", &C::duration_ms, Absent::None),
      member("scheme", &C::scheme, Absent::Required),
      member("host", &C::host, Absent::Required),
      member("method", &C::method, Absent::Required),
      member("path", &C::path, Absent::Required),
      member("target_host", &C::target_host, Absent::Required),
      member("target_port", &C::target_port, Absent::Required),
      member("target_tls", &C::target_tls, Absent::Required),
      member("forwarded_host", &C::forwarded_host, Absent::Required),
      member("client_ip", &C::client_ip, Absent::Required),
      member("country", &C::country, Absent::None),
      member("request_headers", &C::request_headers, Absent::Required),
      member("request_content_type", &C::request_content_type, Absent::None),
      member("request_body", &C::request_body, Absent::None),
      member("request_body_size", &C::request_body_size, Absent::Required),
      member("request_body_truncated", &C::request_body_truncated, Absent::Required),
      member("status", &C::status, Absent::None),
      member("response_headers", &C::response_headers, Absent::Required),
      member("response_content_type", &C::response_content_type, Absent::None),
      member("response_encoding", &C::response_encoding, Absent::None),
      member("response_body", &C::response_body, Absent::None),
      member("response_body_base64", &C::response_body_base64, Absent::None),
      member("response_body_size", &C::response_body_size, Absent::Required),
      member("response_body_truncated", &C::response_body_truncated, Absent::Required),
      member("error", &C::error, Absent::None),
      member("replayed_from", &C::replayed_from, Absent::None),
      member("upgraded", &C::upgraded, Absent::Default),
      member("endpoint", &C::endpoint, Absent::Default),
      member("public", &C::public_, Absent::Default),
      member("project", &C::project, Absent::None),
  };
  return t;
}

// A subset of the captured members, but stricter on three: upgraded, endpoint and public are
// Required here and merely defaulted in a full capture.
const Table<CapturedSummary>& summary_table() {
  using S = CapturedSummary;
  static const Table<S> t = {
      member("id", &S::id, Absent::Required),
      member("started_at", &S::started_at, Absent::Required),
      member("duration_ms", &S::duration_ms, Absent::None),
      member("host", &S::host, Absent::Required),
      member("method", &S::method, Absent::Required),
      member("path", &S::path, Absent::Required),
      member("client_ip", &S::client_ip, Absent::Required),
      member("country", &S::country, Absent::None),
      member("status", &S::status, Absent::None),
      member("error", &S::error, Absent::None),
      member("upgraded", &S::upgraded, Absent::Required),
      member("endpoint", &S::endpoint, Absent::Required),
      member("public", &S::public_, Absent::Required),
      member("project", &S::project, Absent::None),
  };
  return t;
}

const Table<SnapshotRef>& snapshot_ref_table() {
  static const Table<SnapshotRef> t = {
      member("id", &SnapshotRef::id, Absent::Required),
      member("url", &SnapshotRef::url, Absent::Required),
      member("title", &SnapshotRef::title, Absent::None),
      member("requests", &SnapshotRef::requests, Absent::Required),
      member("created_at", &SnapshotRef::created_at, Absent::Required),
  };
  return t;
}

const Table<NewSnapshot>& new_snapshot_table() {
  static const Table<NewSnapshot> t = {
      member("ids", &NewSnapshot::ids, Absent::Default),
      member("limit", &NewSnapshot::limit, Absent::None),
      member("title", &NewSnapshot::title, Absent::None),
      member("redact", &NewSnapshot::redact, Absent::Default),
  };
  return t;
}

// A value built here carries no place in any text.
void forget_positions(json::Value& v) {
  // Resets this value, then descends into array items and object members, so nested values lose
  // their positions too. Without it, shared_form would return positions in a temporary text that
  // its caller never sees.
  v.start = v.end = json::Pos{};
  if (v.is_array())
    for (auto& item : v.items()) forget_positions(item);
  if (v.is_object())
    for (auto& m : v.members()) forget_positions(m.second);
}

}  // namespace

// Compares in lower case, first against whole names, then for a telling word anywhere in the name.
// "Cookie" matches as a whole, "X-Session-Id" through "session"; "X-Request-Id" matches neither
// way and is not secret.
bool is_secret_header(std::string_view name) {
  const std::string lower = ascii::to_lower(name);
  static constexpr std::string_view kExact[] = {"authorization", "proxy-authorization", "cookie", "set-cookie",
                                                "x-api-key",     "x-auth-token",        "x-csrf-token"};
  for (auto e : kExact)
    if (lower == e) return true;
  // The same words the web UI hides in every copy format, so a shared page never shows more than a local copy.
  static constexpr std::string_view kWords[] = {"token", "secret", "password", "session"};
  // A substring test errs on the side of hiding: "X-Tokens-Left" counts as secret as well.
  for (auto w : kWords)
    if (lower.find(w) != std::string_view::npos) return true;
  return false;
}

HeaderList redact_headers(const HeaderList& headers) {
  // One fixed mask for every value, so the output does not give away how long the secret was; an
  // empty value is masked too.
  static const std::string kMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
  HeaderList out;
  out.reserve(headers.size());
  // Names, order and repeated fields are kept: two Set-Cookie fields come out as two masked ones.
  for (const auto& [name, value] : headers) out.emplace_back(name, is_secret_header(name) ? kMask : value);
  return out;
}

// ---- CapturedRequest -------------------------------------------------------

CapturedRequest CapturedRequest::decode(const json::Value& v, const Ctx& ctx) {
  return read_struct(v, ctx, "struct CapturedRequest", captured_table());
}
void CapturedRequest::write(json::Writer& w) const { write_object(w, *this, captured_table()); }

CapturedSummary CapturedRequest::summary() const {
  // Filled by position, so this order must follow CapturedSummary's own; swapping two neighbours
  // of the same type, such as method and path, would still compile and mix up their values.
  return CapturedSummary{id,     started_at, duration_ms, host,     method,  path,    client_ip,
                         country, status,    error,       upgraded, endpoint, public_, project};
}

json::Value CapturedRequest::shared_form() const {
  // Goes through the JSON text so that the result has exactly the members that write emits,
  // without a second list of them to maintain.
  json::Value v = json::parse(to_json());
  auto& members = v.members();
  // Orders the top-level members by name, so id, started_at, duration_ms becomes duration_ms, id,
  // started_at. Objects nested inside keep their order.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.first < b.first; });
  forget_positions(v);
  return v;
}

std::string captured_requests_to_json(const std::vector<CapturedRequest>& list) {
  return records::list_to_compact(list);
}
// For a list that is already parsed; the _from_text variant takes the raw JSON.
std::vector<CapturedRequest> captured_requests_from_value(const json::Value& v) {
  return records::list_from_value<CapturedRequest>(v);
}
std::vector<CapturedRequest> captured_requests_from_text(std::string_view text) {
  return records::list_from_text<CapturedRequest>(text);
}

// ---- CapturedSummary, SnapshotRef, NewSnapshot ------------------------------

CapturedSummary CapturedSummary::decode(const json::Value& v, const Ctx& ctx) {
  return read_struct(v, ctx, "struct CapturedSummary", summary_table());
}
void CapturedSummary::write(json::Writer& w) const { write_object(w, *this, summary_table()); }

std::string summaries_to_json(const std::vector<CapturedSummary>& list) { return records::list_to_compact(list); }
std::vector<CapturedSummary> summaries_from_value(const json::Value& v) {
  return records::list_from_value<CapturedSummary>(v);
}
std::vector<CapturedSummary> summaries_from_text(std::string_view text) {
  return records::list_from_text<CapturedSummary>(text);
}

// Of the five members only title may be missing.
SnapshotRef SnapshotRef::decode(const json::Value& v, const Ctx& ctx) {
  return read_struct(v, ctx, "struct SnapshotRef", snapshot_ref_table());
}
void SnapshotRef::write(json::Writer& w) const { write_object(w, *this, snapshot_ref_table()); }

std::string snapshot_refs_to_json(const std::vector<SnapshotRef>& list) { return records::list_to_compact(list); }
std::vector<SnapshotRef> snapshot_refs_from_value(const json::Value& v) {
  return records::list_from_value<SnapshotRef>(v);
}
std::vector<SnapshotRef> snapshot_refs_from_text(std::string_view text) {
  return records::list_from_text<SnapshotRef>(text);
}

// An empty object is valid input, as no member in the table is Required: ids and redact fall back
// to their defaults, and limit and title may be left out.
NewSnapshot NewSnapshot::decode(const json::Value& v, const Ctx& ctx) {
  return read_struct(v, ctx, "struct NewSnapshot", new_snapshot_table());
}
void NewSnapshot::write(json::Writer& w) const { write_object(w, *this, new_snapshot_table()); }

}  // namespace bc
