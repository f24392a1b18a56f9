// The operations whose substance belongs to a part of the program that is
// not in this build yet: running tunnels. Each fails clearly, or does the
// part that needs nothing more than the core, so the rest of the program
// can already call it.
#include <algorithm>
#include <fmt/format.h>

#include "bramblecot/core/core.hpp"
#include "bramblecot/inspector/inspector.hpp"
#include "bramblecot/util/log.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc {

namespace {
constexpr const char* kTarget = "bramblecot_core";
constexpr const char* kNoTunnelClient = "running tunnels is not available in this build";

std::optional<TunnelConfig> find_tunnel(const AppConfig& config, const Uuid& id) {
  for (const auto& t : config.tunnels) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}
}  // namespace

// ---- Tunnels --------------------------------------------------------------------

void Core::launch_tunnel(const Uuid& id) {
  const auto tunnel = find_tunnel(config_snapshot(), id);
  if (!tunnel) throw Error("tunnel not found");
  if (tunnel_manager_->is_active(id)) throw Error(fmt::format("tunnel `{}` is already running", tunnel->name));
  if (options_.launch_tunnel_client) return options_.launch_tunnel_client(*tunnel_manager_, *tunnel);
  throw Error(kNoTunnelClient).context(fmt::format("cannot start tunnel `{}`", tunnel->name));
}

Task<CloudflaredInfo> Core::cloudflared_info() { co_return CloudflaredInfo{}; }

}  // namespace bc
