#pragma once
// The seam between the proxy and the request inspector. The proxy calls a
// recorder only for routes whose `inspect` option is on, and only when one
// is set; otherwise no call is made and no recording data is built.
//
// Bodies are captured by the proxy while they stream: the first
// kBodyCaptureLimit bytes are kept and the rest only counted; the recorder
// gets them once, when the body ended or was dropped.
#include <cstdint>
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
  virtual uint64_t open(ExchangeFacts facts) = 0;
  virtual void response_head(uint64_t id, uint16_t status, uint64_t duration_ms, HeaderList headers) = 0;
  // The upstream failed before a response head: the error's whole chain.
  virtual void failed(uint64_t id, std::string error, uint64_t duration_ms) = 0;
  virtual void request_body(uint64_t id, CapturedBody body) = 0;
  virtual void response_body(uint64_t id, CapturedBody body) = 0;
  // Both sides of an upgrade switched protocols.
  virtual void upgraded(uint64_t id) = 0;
};

}  // namespace bc::proxy
