#include "bramblecot/inspector/inspector.hpp"

#include <utility>

#include "bramblecot/util/time.hpp"

namespace bc::inspector {

Inspector::Inspector(EventSink events) : events_(std::move(events)) {}

void Inspector::announce(uint64_t id, int times) const {
  if (events_) events_(CoreEvent::request_captured(id), times);
}

uint64_t Inspector::record(NewCapture&& c) { return open(std::move(c), false); }

uint64_t Inspector::record_without_body(NewCapture&& c) { return open(std::move(c), true); }

uint64_t Inspector::open(NewCapture&& c, bool without_body) {
  auto record = std::make_unique<CapturedRequest>();
  CapturedRequest& r = *record;
  r.started_at = now();
  r.scheme = std::move(c.scheme);
  r.host = std::move(c.host);
  r.method = std::move(c.method);
  r.path = std::move(c.path);
  r.target_host = std::move(c.target_host);
  r.target_port = c.target_port;
  r.target_tls = c.target_tls;
  r.forwarded_host = std::move(c.forwarded_host);
  r.client_ip = std::move(c.client_ip);
  r.country = std::move(c.country);
  r.request_content_type = content_type_of(c.request_headers);
  r.request_headers = std::move(c.request_headers);
  r.replayed_from = c.replayed_from;
  r.endpoint = std::move(c.endpoint);
  r.public_ = c.public_;
  r.project = std::move(c.project);
  // Stored before anyone can see the record: the same record that opening
  // and then storing the empty body would leave.
  if (without_body) store_request_body(r, {}, false, 0);

  // The record pushed out is destroyed after the lock is released.
  std::unique_ptr<CapturedRequest> dropped;
  uint64_t id;
  {
    auto guard = lock_.lock();
    // Given under the lock, so the ring holds the ids in order.
    id = next_id_++;
    r.id = id;
    if (count_ == kCapacity) {
      dropped = std::move(held(0).record);
      first_ = (first_ + 1) % kCapacity;
      --count_;
    }
    held(count_) = Held{id, std::move(record)};
    ++count_;
  }
  dropped.reset();
  announce(id, without_body ? 2 : 1);
  return id;
}

template <class Change>
bool Inspector::change_record(uint64_t id, Change&& change, int announcements) {
  {
    auto guard = lock_.lock();
    // Updates almost always concern recent exchanges: search from the newest.
    size_t i = count_;
    while (i > 0 && held(i - 1).id != id) --i;
    if (i == 0) return false;
    change(*held(i - 1).record);
  }
  announce(id, announcements);
  return true;
}

bool Inspector::update(uint64_t id, const std::function<void(CapturedRequest&)>& change) {
  return change_record(id, change, 1);
}

bool Inspector::record_response(uint64_t id, HeaderList response_headers, uint16_t status, uint64_t duration_ms) {
  auto content_type = content_type_of(response_headers);
  return change_record(id, [&](CapturedRequest& r) {
    r.status = status;
    r.duration_ms = duration_ms;
    r.response_content_type = std::move(content_type);
    r.response_headers = std::move(response_headers);
  }, 1);
}

bool Inspector::record_error(uint64_t id, std::string error, std::optional<uint64_t> duration_ms) {
  return change_record(id, [&](CapturedRequest& r) {
    r.error = std::move(error);
    if (duration_ms) r.duration_ms = duration_ms;
  }, 1);
}

bool Inspector::mark_upgraded(uint64_t id) {
  return change_record(id, [](CapturedRequest& r) { r.upgraded = true; }, 1);
}

bool Inspector::finish_request_body(uint64_t id, std::string_view bytes, bool truncated, uint64_t size) {
  return change_record(id, [&](CapturedRequest& r) { store_request_body(r, bytes, truncated, size); }, 1);
}

bool Inspector::finish_response_body(uint64_t id, std::string_view bytes, bool truncated, uint64_t size) {
  // Decoding runs under the lock; its output is bounded by kDecodedLimit.
  return change_record(id, [&](CapturedRequest& r) { store_response_body(r, bytes, truncated, size); }, 1);
}

bool Inspector::record_response_and_body(uint64_t id, HeaderList response_headers, uint16_t status,
                                         uint64_t duration_ms, std::string_view bytes, bool truncated, uint64_t size) {
  // The body is decoded before the lock is taken: both proxy threads
  // record through this one lock, and decoding is most of the work of this
  // change.
  auto content_type = content_type_of(response_headers);
  ResponseBody body = response_body_of(response_headers, content_type, bytes, truncated, size);
  return change_record(
      id,
      [&](CapturedRequest& r) {
        r.status = status;
        r.duration_ms = duration_ms;
        r.response_content_type = std::move(content_type);
        r.response_headers = std::move(response_headers);
        store_response_body(r, std::move(body));
      },
      2);
}

std::vector<CapturedRequest> Inspector::list() const {
  auto guard = lock_.lock();
  std::vector<CapturedRequest> out;
  out.reserve(count_);
  for (size_t i = count_; i > 0; --i) out.push_back(held(i - 1).record->clone());
  return out;
}

std::vector<CapturedSummary> Inspector::summaries() const {
  auto guard = lock_.lock();
  std::vector<CapturedSummary> out;
  out.reserve(count_);
  for (size_t i = count_; i > 0; --i) out.push_back(held(i - 1).record->summary());
  return out;
}

std::optional<CapturedRequest> Inspector::get(uint64_t id) const {
  auto guard = lock_.lock();
  for (size_t i = 0; i < count_; ++i) {
    if (held(i).id == id) return held(i).record->clone();
  }
  return std::nullopt;
}

void Inspector::clear() {
  {
    auto guard = lock_.lock();
    for (auto& h : ring_) h = Held{};
    first_ = 0;
    count_ = 0;
  }
  announce(0);
}

}  // namespace bc::inspector
