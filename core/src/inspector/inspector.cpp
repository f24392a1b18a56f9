#include "bramblecot/inspector/inspector.hpp"

#include <algorithm>
#include <utility>

#include "bramblecot/util/time.hpp"

namespace bc::inspector {

Inspector::Inspector(EventSink events) : events_(std::move(events)) {}

void Inspector::announce(uint64_t id, int times) const {
  if (events_) events_(CoreEvent::request_captured(id), times);
}

uint64_t Inspector::record(NewCapture&& c) { return open(std::move(c), false); }

uint64_t Inspector::record_without_body(NewCapture&& c) { return open(std::move(c), true); }

Inspector::Part& Inspector::own_part() const {
  static std::atomic<size_t> threads{0};
  thread_local const size_t number = threads.fetch_add(1, std::memory_order_relaxed);
  return parts_[number % kParts];
}

uint64_t Inspector::gone_up_to() const {
  // Ids are given in order, so the newest given bounds what is held; one
  // given but not yet stored only makes the bound a little early.
  const uint64_t newest = next_id_.load(std::memory_order_relaxed) - 1;
  const uint64_t pushed_out = newest > kCapacity ? newest - kCapacity : 0;
  return std::max(pushed_out, cleared_up_to_.load(std::memory_order_relaxed));
}

Inspector::Stored* Inspector::Part::find(uint64_t id) const {
  // Changes almost always concern recent exchanges: search from the newest.
  for (size_t i = count; i > 0; --i) {
    if (held(i - 1).id == id) return held(i - 1).record.get();
  }
  return nullptr;
}

void Inspector::Stored::work_out() {
  if (!request_headers.empty()) {
    record.request_headers = request_headers.unpack();
    record.request_content_type = content_type_of(record.request_headers);
    request_headers = {};
  }
  if (!response_headers.empty()) {
    record.response_headers = response_headers.unpack();
    record.response_content_type = content_type_of(record.response_headers);
    response_headers = {};
  }
  if (response_body) {
    store_response_body(record, response_body->bytes, response_body->truncated, response_body->size);
    response_body.reset();
  }
}

template <class Take>
void Inspector::each_held(Take&& take) const {
  const uint64_t gone = gone_up_to();
  for (const Part& part : parts_) {
    auto guard = part.lock.lock();
    for (size_t i = 0; i < part.count; ++i) {
      if (part.held(i).id > gone) take(part.held(i));
    }
  }
}

template <class Use>
bool Inspector::with_record(uint64_t id, Use&& use) const {
  if (id <= gone_up_to()) return false;
  const Part& own = own_part();
  auto use_in = [&](const Part& part) {
    auto guard = part.lock.lock();
    Stored* r = part.find(id);
    if (r) use(*r);
    return r != nullptr;
  };
  if (use_in(own)) return true;
  for (const Part& part : parts_) {
    if (&part != &own && use_in(part)) return true;
  }
  return false;
}

uint64_t Inspector::open(NewCapture&& c, bool without_body) {
  auto stored = std::make_unique<Stored>();
  CapturedRequest& r = stored->record;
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
  // The fields and their content type are worked out when the record is
  // read (without fields it has none).
  stored->request_headers = std::move(c.request_headers);
  r.replayed_from = c.replayed_from;
  r.endpoint = std::move(c.endpoint);
  r.public_ = c.public_;
  r.project = std::move(c.project);
  // Stored before anyone can see the record: the same record that opening
  // and then storing the empty body would leave.
  if (without_body) store_request_body(r, {}, false, 0);

  const uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  r.id = id;
  // What this part lets go of (most often one record, or none) is destroyed
  // after its lock is released.
  std::unique_ptr<Stored> dropped;
  std::vector<std::unique_ptr<Stored>> more_dropped;
  const uint64_t gone = id > kCapacity ? id - kCapacity : 0;
  Part& own = own_part();
  {
    auto guard = own.lock.lock();
    // (A part shared by two threads may hold its ids slightly out of
    // order, so it is also bounded by its room.)
    while (own.count > 0 && (own.held(0).id <= gone || own.count == kCapacity)) {
      if (dropped) more_dropped.push_back(std::move(dropped));
      dropped = own.pop_oldest();
    }
    own.held(own.count) = Held{id, std::move(stored)};
    ++own.count;
  }
  if (id % kSweepEvery == 0) {
    for (Part& part : parts_) {
      if (&part == &own) continue;
      auto guard = part.lock.lock();
      while (part.count > 0 && part.held(0).id <= gone) more_dropped.push_back(part.pop_oldest());
    }
  }
  dropped.reset();
  more_dropped.clear();
  announce(id, without_body ? 2 : 1);
  return id;
}

template <class Change>
bool Inspector::change_record(uint64_t id, Change&& change, int announcements) {
  if (!with_record(id, change)) return false;
  announce(id, announcements);
  return true;
}

bool Inspector::update(uint64_t id, const std::function<void(CapturedRequest&)>& change) {
  return change_record(id, [&](Stored& s) {
    s.work_out();
    change(s.record);
  }, 1);
}

bool Inspector::record_response(uint64_t id, HeaderList response_headers, uint16_t status, uint64_t duration_ms) {
  auto content_type = content_type_of(response_headers);
  return change_record(id, [&](Stored& s) {
    // A body kept as it came is stored through the fields it came with.
    if (s.response_body) s.work_out();
    CapturedRequest& r = s.record;
    r.status = status;
    r.duration_ms = duration_ms;
    r.response_content_type = std::move(content_type);
    r.response_headers = std::move(response_headers);
    s.response_headers = {};
  }, 1);
}

void Inspector::Stored::received_head(uint16_t status, uint64_t duration_ms, PackedHeaders headers) {
  // A body kept as it came is stored through the fields it came with.
  if (response_body) work_out();
  record.status = status;
  record.duration_ms = duration_ms;
  record.response_content_type.reset();
  record.response_headers.clear();
  response_headers = std::move(headers);
}

bool Inspector::record_received_response(uint64_t id, PackedHeaders response_headers, uint16_t status,
                                         uint64_t duration_ms) {
  return change_record(id, [&](Stored& s) { s.received_head(status, duration_ms, std::move(response_headers)); }, 1);
}

bool Inspector::record_error(uint64_t id, std::string error, std::optional<uint64_t> duration_ms) {
  return change_record(id, [&](Stored& s) {
    s.record.error = std::move(error);
    if (duration_ms) s.record.duration_ms = duration_ms;
  }, 1);
}

bool Inspector::mark_upgraded(uint64_t id) {
  return change_record(id, [](Stored& s) { s.record.upgraded = true; }, 1);
}

bool Inspector::finish_request_body(uint64_t id, std::string_view bytes, bool truncated, uint64_t size) {
  return change_record(id, [&](Stored& s) { store_request_body(s.record, bytes, truncated, size); }, 1);
}

void Inspector::Stored::received_body(RawBody body) {
  response_body = std::move(body);
  // A small body is kept as it came, and decoded for the first reader of
  // the record rather than on the proxy's thread. A large one is stored at
  // once: kept raw, a binary body would hold its bytes where its record
  // shows a line.
  if (response_body->bytes.size() > kRawBodyLimit) work_out();
}

bool Inspector::finish_response_body(uint64_t id, std::string bytes, bool truncated, uint64_t size) {
  RawBody body{std::move(bytes), truncated, size};
  return change_record(id, [&](Stored& s) { s.received_body(std::move(body)); }, 1);
}

bool Inspector::record_response_and_body(uint64_t id, PackedHeaders response_headers, uint16_t status,
                                         uint64_t duration_ms, std::string bytes, bool truncated, uint64_t size) {
  RawBody body{std::move(bytes), truncated, size};
  return change_record(
      id,
      [&](Stored& s) {
        s.received_head(status, duration_ms, std::move(response_headers));
        s.received_body(std::move(body));
      },
      2);
}

namespace {
// `items` (each with an id) newest first: the order is worked out on the
// ids, so each item moves once.
template <class T>
std::vector<T> newest_first(std::vector<T> items) {
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return items[a].id > items[b].id; });
  std::vector<T> out;
  out.reserve(items.size());
  for (size_t i : order) out.push_back(std::move(items[i]));
  return out;
}
}  // namespace

std::vector<CapturedRequest> Inspector::list() const {
  // Copies are taken under the locks and worked out after them: the proxy
  // does not wait while every body held is decoded.
  std::vector<Stored> copies;
  each_held([&](const Held& h) { copies.push_back(*h.record); });
  std::vector<CapturedRequest> all;
  all.reserve(copies.size());
  for (Stored& s : copies) {
    s.work_out();
    all.push_back(std::move(s.record));
  }
  return newest_first(std::move(all));
}

std::vector<CapturedSummary> Inspector::summaries() const {
  std::vector<CapturedSummary> all;
  each_held([&](const Held& h) { all.push_back(h.record->record.summary()); });
  return newest_first(std::move(all));
}

std::optional<CapturedRequest> Inspector::get(uint64_t id) const {
  // Worked out in place, once: a record is read again and again while it
  // is shown.
  std::optional<CapturedRequest> out;
  with_record(id, [&](Stored& s) {
    s.work_out();
    out = s.record.clone();
  });
  return out;
}

void Inspector::clear() {
  std::vector<std::unique_ptr<Stored>> dropped;
  // Every id given so far is gone, also one whose record is about to be
  // stored.
  cleared_up_to_.store(next_id_.load() - 1);
  for (Part& part : parts_) {
    auto guard = part.lock.lock();
    for (size_t i = 0; i < part.count; ++i) dropped.push_back(std::move(part.held(i).record));
    part.first = 0;
    part.count = 0;
  }
  dropped.clear();
  announce(0);
}

}  // namespace bc::inspector
