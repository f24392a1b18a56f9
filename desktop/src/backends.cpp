// The desktop program's links to the core's local API and to a core that
// runs in another process.
#include <fmt/format.h>

#include "bramblecot/api/local_api.hpp"
#include "bramblecot/desktop/app.hpp"

namespace bc::desktop {

std::optional<DaemonConnection> probe_daemon(const std::filesystem::path&, Runtime&) {
  // This build has no client of a core in another process: every start
  // runs its own core.
  return std::nullopt;
}

namespace {

class LocalApiServer final : public ServerHandle {
 public:
  explicit LocalApiServer(api::LocalApiHandle handle) : handle_(std::move(handle)) {}
  void release() override { handle_.release(); }

 private:
  api::LocalApiHandle handle_;
};

}  // namespace

Task<std::unique_ptr<ServerHandle>> open_local_api(std::shared_ptr<Core> core, std::string host) {
  auto handle = co_await api::start_local_api(std::move(core), std::move(host));
  co_return std::make_unique<LocalApiServer>(std::move(handle));
}

void stop_tunnels_at_exit(Core&) {
  // This build runs no tunnel client, so no tunnel process can be left.
}

}  // namespace bc::desktop
