/*
 * Forwards the proxy's report of each exchange to an inspector, keeping no state but a shared
 * pointer to it. The two open calls return the id the inspector gives, and the later calls pass
 * that id back to say which exchange they mean.
 */
#include "inspector_recorder.hpp"

namespace bc {

namespace {

class InspectorRecorder final : public proxy::ExchangeRecorder {
 public:
  explicit InspectorRecorder(std::shared_ptr<inspector::Inspector> inspector) : inspector_(std::move(inspector)) {}

  uint64_t open(proxy::ExchangeFacts&& f) override { return inspector_->record(std::move(f)); }
  void response_head(uint64_t id, uint16_t status, uint64_t duration_ms, PackedHeaders headers) override {
    // The inspector takes the headers before the status, the reverse of this method's order.
    inspector_->record_received_response(id, std::move(headers), status, duration_ms);
  }
  void failed(uint64_t id, std::string error, uint64_t duration_ms) override {
    inspector_->record_error(id, std::move(error), duration_ms);
  }
  void request_body(uint64_t id, proxy::CapturedBody body) override {
    // The bytes are not moved here; `body` dies on return, so a view of them must not outlive the
    // call.
    inspector_->finish_request_body(id, body.bytes, body.truncated, body.total);
  }
  void response_body(uint64_t id, proxy::CapturedBody body) override {
    // Moving `bytes` leaves `truncated` and `total` intact, so argument evaluation order does not
    // matter.
    inspector_->finish_response_body(id, std::move(body.bytes), body.truncated, body.total);
  }
  void upgraded(uint64_t id) override { inspector_->mark_upgraded(id); }
  uint64_t open_without_body(proxy::ExchangeFacts&& f) override { return inspector_->record_without_body(std::move(f)); }
  void response_head_and_body(uint64_t id, uint16_t status, uint64_t duration_ms, PackedHeaders headers,
                              proxy::CapturedBody body) override {
    inspector_->record_response_and_body(id, std::move(headers), status, duration_ms, std::move(body.bytes),
                                         body.truncated, body.total);
  }

 private:
  std::shared_ptr<inspector::Inspector> inspector_;
};

}  // namespace

// `inspector` must not be null: nothing checks it, and every method dereferences it.
std::shared_ptr<proxy::ExchangeRecorder> make_inspector_recorder(std::shared_ptr<inspector::Inspector> inspector) {
  return std::make_shared<InspectorRecorder>(std::move(inspector));
}

}  // namespace bc
