// The desktop program's links to the core's local API and to a core that
// runs in another process.
#include <fmt/format.h>

#include "bramblecot/desktop/app.hpp"

namespace bc::desktop {

std::optional<DaemonConnection> probe_daemon(const std::filesystem::path&, Runtime&) {
  // This build has no client of a core in another process: every start
  // runs its own core.
  return std::nullopt;
}

Task<std::unique_ptr<ServerHandle>> open_local_api(std::shared_ptr<Core>, std::string) {
  throw Error("the local API is not available in this build");
  co_return nullptr;
}

void stop_tunnels_at_exit(Core&) {
  // This build runs no tunnel client, so no tunnel process can be left.
}

}  // namespace bc::desktop
