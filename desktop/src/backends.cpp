// The desktop program's links to the core's local API and to a core that
// runs in another process.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>

#include "bramblecot/api/local_api.hpp"
#include "bramblecot/client/daemon_client.hpp"
#include "bramblecot/core/core.hpp"
#include "bramblecot/desktop/app.hpp"

namespace bc::desktop {

std::optional<DaemonConnection> probe_daemon(const std::filesystem::path& data_dir, Runtime& runtime) {
  // The probe runs on the runtime that will carry the client's requests;
  // the main thread waits for it (800 ms at most for a silent daemon).
  std::shared_ptr<client::DaemonClient> found;
  try {
    found = boost::asio::co_spawn(runtime.io(), client::connect_daemon(data_dir), boost::asio::use_future).get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!found) return std::nullopt;
  DaemonConnection c{found, found->info()};
  return c;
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

void stop_tunnels_at_exit(Core& core) {
  // Every tunnel client's process group is killed and reaped before the
  // program goes on with its exit.
  core.tunnel_manager()->stop_all_and_kill_groups();
}

}  // namespace bc::desktop
