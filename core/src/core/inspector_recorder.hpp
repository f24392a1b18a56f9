#pragma once
// Connects the proxy's recording seam to the request inspector.
#include <memory>

#include "bramblecot/inspector/inspector.hpp"
#include "bramblecot/proxy/recorder.hpp"

namespace bc {

std::shared_ptr<proxy::ExchangeRecorder> make_inspector_recorder(std::shared_ptr<inspector::Inspector> inspector);

}  // namespace bc
