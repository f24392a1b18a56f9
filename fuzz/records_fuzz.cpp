// fuzz-links: bc_records
// Feeds arbitrary text to the readers of what other processes hand the
// core: change events (the event stream a client reads) and daemon.json.
// What a reader accepts must be written back in a form it reads again as
// the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bramblecot/records/account.hpp"
#include "bramblecot/records/event.hpp"
#include "bramblecot/util/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

template <class Record>
void round_trip(std::string_view text) {
  Record r;
  try {
    r = Record::from_text(text);
  } catch (const bc::json::JsonError&) {
    return;
  }
  const std::string written = r.to_json();
  check(Record::from_text(written).to_json() == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<bc::CoreEvent>(text);
  round_trip<bc::DaemonInfo>(text);
  return 0;
}
