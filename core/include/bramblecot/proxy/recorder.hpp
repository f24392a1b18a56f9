#pragma once
// The seam between the proxy and the request inspector. The proxy calls a
// recorder only for routes whose `inspect` option is on, and only when one
// is set; otherwise no call is made and no recording data is built.
//
// Bodies are captured by the proxy while they stream (CaptureBody below):
// the first kBodyCaptureLimit bytes are kept and the rest only counted; the
// recorder gets them once, as soon as the body ended, failed or was
// dropped, so a request body is in its record while the response still
// streams.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bramblecot/inspector/inspector.hpp"
#include "bramblecot/records/captured.hpp"

namespace bc::proxy {

inline constexpr uint64_t kBodyCaptureLimit = inspector::kBodyLimit;

// What is known of an exchange when it is opened: the inspector's own
// opening record, so handing it over is a move.
using ExchangeFacts = inspector::NewCapture;

struct CapturedBody {
  std::string bytes;  // at most kBodyCaptureLimit
  bool truncated = false;
  uint64_t total = 0;  // every byte that passed
};

class ExchangeRecorder {
 public:
  virtual ~ExchangeRecorder() = default;
  // Opens a record; returns its id.
  virtual uint64_t open(ExchangeFacts&& facts) = 0;
  virtual void response_head(uint64_t id, uint16_t status, uint64_t duration_ms, PackedHeaders headers) = 0;
  // The upstream failed before a response head: the error's whole chain.
  virtual void failed(uint64_t id, std::string error, uint64_t duration_ms) = 0;
  virtual void request_body(uint64_t id, CapturedBody body) = 0;
  virtual void response_body(uint64_t id, CapturedBody body) = 0;
  // Both sides of an upgrade switched protocols.
  virtual void upgraded(uint64_t id) = 0;

  // Shorthands a recorder may make cheaper than the calls they stand for
  // (one change of the record instead of two).
  // Opens the record of a request that has no body: open, then its empty
  // request body.
  virtual uint64_t open_without_body(ExchangeFacts&& facts) {
    const uint64_t id = open(std::move(facts));
    request_body(id, CapturedBody{});
    return id;
  }
  // A response head and its whole body: response_head, then response_body.
  virtual void response_head_and_body(uint64_t id, uint16_t status, uint64_t duration_ms,
                                      PackedHeaders headers, CapturedBody body) {
    response_head(id, status, duration_ms, std::move(headers));
    response_body(id, std::move(body));
  }
};

// The capture of one body of one recorded exchange. The proxy feeds it
// every piece of the body as the piece goes on (nothing waits for it); the
// end step hands what was kept to the recorder once: at the body's end, at
// its failure, or when the capture is dropped before either. Touches no
// lock while the body streams.
class CaptureBody {
 public:
  enum class Side { Request, Response };

  CaptureBody(std::shared_ptr<ExchangeRecorder> recorder, uint64_t id, Side side)
      : recorder_(std::move(recorder)), id_(id), side_(side) {}
  CaptureBody(const CaptureBody&) = delete;
  CaptureBody& operator=(const CaptureBody&) = delete;
  ~CaptureBody() { finish(); }

  // A piece of the body passed.
  void feed(std::string_view piece) {
    body_.total += piece.size();
    const std::size_t room = kBodyCaptureLimit - std::min<std::size_t>(body_.bytes.size(), kBodyCaptureLimit);
    if (room < piece.size()) body_.truncated = true;
    body_.bytes.append(piece.data(), std::min(piece.size(), room));
  }

  // Holds the response head back until the first piece of its body has
  // passed: a body that ends with it is then recorded together with its
  // head, in one change (most bodies arrive with their head).
  void hold_head(uint16_t status, uint64_t duration_ms, PackedHeaders headers) {
    head_.emplace(Head{status, duration_ms, std::move(headers)});
  }
  // Records a head still held (the body goes on past its first piece).
  void release_head() {
    if (!head_) return;
    Head h = std::move(*head_);
    head_.reset();
    recorder_->response_head(id_, h.status, h.duration_ms, std::move(h.headers));
  }

  // The body ended (or failed): hands it to the recorder, once.
  void finish() {
    if (done_) return;
    done_ = true;
    if (head_) {
      Head h = std::move(*head_);
      head_.reset();
      recorder_->response_head_and_body(id_, h.status, h.duration_ms, std::move(h.headers), std::move(body_));
    } else if (side_ == Side::Response) {
      recorder_->response_body(id_, std::move(body_));
    } else {
      recorder_->request_body(id_, std::move(body_));
    }
  }
  bool finished() const { return done_; }

 private:
  std::shared_ptr<ExchangeRecorder> recorder_;
  uint64_t id_;
  Side side_;
  bool done_ = false;
  CapturedBody body_;
  struct Head {
    uint16_t status;
    uint64_t duration_ms;
    PackedHeaders headers;
  };
  std::optional<Head> head_;
};

}  // namespace bc::proxy
