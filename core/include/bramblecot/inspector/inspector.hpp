#pragma once
// The request inspector: the most recent exchanges that went through the
// proxy, each a CapturedRequest that is opened when the request is
// forwarded and filled in as the exchange goes on. Every new record and
// every change is announced with RequestCaptured {id} so a user interface
// can refresh that row; a clear is announced with id 0.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/records/captured.hpp"
#include "bramblecot/records/event.hpp"
#include "bramblecot/util/locks.hpp"

namespace bc::inspector {

inline constexpr size_t kCapacity = 500;              // records kept
inline constexpr size_t kBodyLimit = 262144;          // captured bytes per body
inline constexpr size_t kDecodedLimit = 1048576;      // decoded response bytes kept
inline constexpr size_t kRawBodyLimit = 16384;        // response bytes kept undecoded until read

// Where the inspector announces its changes: `event` `times` times in a
// row (a change that stands for several is announced as several). The core
// passes a function that sends them on its event channel in one go. A
// failed send is the sink's business.
using EventSink = std::function<void(CoreEvent event, int times)>;

// What a caller knows when it opens a record.
struct NewCapture {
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
  PackedHeaders request_headers;
  std::optional<uint64_t> replayed_from;
  std::string endpoint;
  bool public_ = false;
  std::optional<std::string> project;
};

class Inspector {
 public:
  explicit Inspector(EventSink events);
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  // Opens a record and returns its id (ids start at 1 and never repeat
  // while the inspector lives). Past kCapacity records the oldest goes.
  uint64_t record(NewCapture&& capture);
  // The same for a request without a body: the record opens with its
  // (empty) request body stored, and both changes are announced.
  uint64_t record_without_body(NewCapture&& capture);

  // Applies `change` to the record with that id under "inspector lock" and
  // announces it. A record no longer held is left alone, nothing is
  // announced, and false is returned.
  bool update(uint64_t id, const std::function<void(CapturedRequest&)>& change);

  // The response head arrived.
  bool record_response(uint64_t id, HeaderList response_headers, uint16_t status, uint64_t duration_ms);
  // The same with the fields as they came (the proxy's).
  bool record_received_response(uint64_t id, PackedHeaders response_headers, uint16_t status,
                                uint64_t duration_ms);
  // The exchange failed: the error's whole chain; the pipeline also gives
  // the time until the failure (replay does not).
  bool record_error(uint64_t id, std::string error, std::optional<uint64_t> duration_ms);
  // Both sides of an upgrade switched protocols.
  bool mark_upgraded(uint64_t id);
  // End of a captured body (the proxy's capture hands it over).
  bool finish_request_body(uint64_t id, std::string_view bytes, bool truncated, uint64_t size);
  bool finish_response_body(uint64_t id, std::string bytes, bool truncated, uint64_t size);
  // The response head and its whole body at once (a body that had arrived
  // with its head): one change, announced as the two it stands for.
  bool record_response_and_body(uint64_t id, PackedHeaders response_headers, uint16_t status, uint64_t duration_ms,
                                std::string bytes, bool truncated, uint64_t size);

  // Copies of every record, newest first.
  std::vector<CapturedRequest> list() const;
  std::vector<CapturedSummary> summaries() const;
  std::optional<CapturedRequest> get(uint64_t id) const;
  // Drops every record and announces id 0; ids go on from where they were.
  void clear();

 private:
  void announce(uint64_t id, int times = 1) const;
  uint64_t open(NewCapture&& capture, bool without_body);
  // The same for the inspector's own changes, without wrapping them in a
  // std::function (whose captures would be allocated for every change).
  template <class Change>
  bool change_record(uint64_t id, Change&& change, int announcements);

  EventSink events_;

  // A record, and what it keeps as it came until someone reads it: the
  // fields of the request and of the response (the content types follow
  // from them) and the response body, which is stored through them. A
  // reader sees what working these out at once would have left.
  struct RawBody {
    std::string bytes;
    bool truncated = false;
    uint64_t size = 0;
  };
  struct Stored {
    CapturedRequest record;
    PackedHeaders request_headers;
    PackedHeaders response_headers;
    std::optional<RawBody> response_body;
    // Works out what was kept as it came, into the record.
    void work_out();
    // A response head, its fields as they came.
    void received_head(uint16_t status, uint64_t duration_ms, PackedHeaders headers);
    // The response body the proxy kept.
    void received_body(RawBody body);
  };

  // The records live in parts, one for each thread that records (a thread
  // takes the part of its own number): both proxy threads record every
  // exchange they serve, and with one lock and one queue for both, their
  // meeting there cost a recorded exchange more than its own work. The
  // records held are the kCapacity newest by id, wherever they lie; a part
  // lets go of records older than that when it next opens one, and readers
  // leave out any it still has.
  struct Held {
    uint64_t id = 0;
    std::unique_ptr<Stored> record;
  };
  struct alignas(64) Part {
    mutable NamedMutex lock{"inspector lock"};
    // Oldest first, in a ring; ids rise from oldest to newest.
    std::vector<Held> ring = std::vector<Held>(kCapacity);
    size_t first = 0;
    size_t count = 0;
    Held& held(size_t i) { return ring[(first + i) % kCapacity]; }
    const Held& held(size_t i) const { return ring[(first + i) % kCapacity]; }
    // The record with that id, if this part has it.
    Stored* find(uint64_t id) const;
    // Takes the oldest record out; count > 0.
    std::unique_ptr<Stored> pop_oldest() {
      auto r = std::move(held(0).record);
      held(0).id = 0;
      first = (first + 1) % kCapacity;
      --count;
      return r;
    }
  };
  static constexpr size_t kParts = 8;
  // How often (in records opened) every part lets go of what is no longer
  // held: a part whose thread stopped recording would otherwise keep its
  // records, and memory would no longer be that of kCapacity records.
  static constexpr uint64_t kSweepEvery = 64;
  Part& own_part() const;
  // Ids up to this are no longer held (records pushed out, or cleared).
  uint64_t gone_up_to() const;
  // Calls `take(held)` for every record held, each part under its lock,
  // taken one after another.
  template <class Take>
  void each_held(Take&& take) const;
  // Calls `use(stored)` on the record with that id under its part's lock,
  // looking first in this thread's part (most often the opener's); false
  // when it is not held.
  template <class Use>
  bool with_record(uint64_t id, Use&& use) const;

  mutable std::vector<Part> parts_ = std::vector<Part>(kParts);
  std::atomic<uint64_t> next_id_{1};
  std::atomic<uint64_t> cleared_up_to_{0};
};

// ---- Record changes (pure; also used by replay) ---------------------------

// request_body (display text), its size and truncated flag, and the raw
// bytes kept for replay.
void store_request_body(CapturedRequest& record, std::string_view bytes, bool truncated, uint64_t size);

// Undoes the response's content encoding (br, gzip, x-gzip, deflate; at
// most kDecodedLimit bytes of output), then stores the body as base64 for
// a whole image, else as display text.
void store_response_body(CapturedRequest& record, std::string_view bytes, bool truncated, uint64_t size);

// The same in two steps: the stored form of a response body, worked out
// from the response's headers and content type alone (so without holding
// the record), then stored into the record.
struct ResponseBody {
  uint64_t size = 0;
  bool truncated = false;
  std::optional<std::string> encoding;
  std::optional<std::string> text;
  std::optional<std::string> base64;
};
ResponseBody response_body_of(const HeaderList& headers, const std::optional<std::string>& content_type,
                              std::string_view bytes, bool truncated, uint64_t size);
void store_response_body(CapturedRequest& record, ResponseBody body);

// ---- Shared text functions ---------------------------------------------

// The text to show for body bytes: nullopt for none; the text itself when
// it is valid UTF-8 without control characters other than tab, line feed,
// form feed and carriage return; else "<binary, N bytes>".
std::optional<std::string> body_text(std::string_view bytes);

// The media type: the first content-type value up to ";", trimmed, ASCII
// lower-cased; nullopt without the header.
std::optional<std::string> content_type_of(const HeaderList& headers);

// The first value whose name equals `name` without regard to ASCII case.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// The result of undoing a content encoding: the decoded bytes (at most
// kDecodedLimit), or nullopt when the decoder failed before giving any
// output or the encoding is not one we decode.
std::optional<std::string> decode_content(std::string_view encoding, std::string_view bytes);

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

}  // namespace bc::inspector
