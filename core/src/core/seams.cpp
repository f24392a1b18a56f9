// The operations whose substance belongs to parts of the program that are
// not in this build yet: running tunnels and the maker's online service (the
// account, persistent URLs, snapshots). Each
// fails clearly, or does the part that needs nothing more than the core, so
// the rest of the program can already call it.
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
constexpr const char* kNoService = "the online service is not available in this build";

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

void Core::remove_tunnel_and_url(const Uuid& id) {
  const auto tunnel = find_tunnel(config_snapshot(), id);
  if (!tunnel) throw Error("tunnel not found");
  // A tunnel bound to a persistent URL releases that address first; without
  // the service that cannot happen, and the removal stops here.
  if (tunnel->url_id) throw Error(kNoService).context(fmt::format("cannot release persistent URL {}", *tunnel->url_id));
  tunnel_manager_->stop(id);
  tunnel_manager_->remove(id);
  change_and_save([&](AppConfig& c) { std::erase_if(c.tunnels, [&](const TunnelConfig& t) { return t.id == id; }); });
  send_event(CoreEvent::tunnel_changed(id));
}

Task<CloudflaredInfo> Core::cloudflared_info() { co_return CloudflaredInfo{}; }

void Core::spawn_url_sync() {
  // The pass re-points persistent URLs at the online service; without the
  // service there is nothing to re-point and no task is started.
}

// ---- Account, persistent URLs, snapshots ----------------------------------------

Task<AccountState> Core::account() {
  Credentials creds;
  {
    auto g = account_lock_.read();
    creds = credentials_;
  }
  AccountState state;
  state.api_base = api_base();
  if (!creds.api_key) co_return state;
  state.signed_in = true;
  state.email = creds.email;
  state.base_domain = creds.base_domain;
  state.error = Error(kNoService).context("cannot refresh the account").full();
  co_return state;
}

Task<AccountState> Core::account_signup(std::string) { throw Error(kNoService); co_return AccountState{}; }
Task<AccountState> Core::account_login(std::string) { throw Error(kNoService); co_return AccountState{}; }

Task<void> Core::account_logout() {
  auto g = account_lock_.write();
  credentials_.api_key.reset();
  credentials_.email.reset();
  credentials_.base_domain.reset();
  try {
    write_credentials_file(credentials_, account_path_);
  } catch (const std::exception& e) {
    throw with_context(fmt::format("cannot write {}", account_path_.string()), e);
  }
  co_return;
}

Task<void> Core::account_set_api_base(std::optional<std::string> base) {
  if (base) {
    std::string_view v = utf8::trim(*base);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    base = v.empty() ? std::nullopt : std::optional<std::string>(v);
  }
  auto g = account_lock_.write();
  credentials_.api_base = std::move(base);
  try {
    write_credentials_file(credentials_, account_path_);
  } catch (const std::exception& e) {
    throw with_context(fmt::format("cannot write {}", account_path_.string()), e);
  }
  co_return;
}

Task<std::vector<PersistentUrl>> Core::list_persistent_urls() {
  throw Error(kNoService);
  co_return std::vector<PersistentUrl>{};
}

Task<TunnelConfig> Core::create_persistent_url(NewPersistentUrl request) {
  if (utf8::trim(request.name).empty()) throw Error("name is required");
  if (request.port == 0) throw Error("port must be between 1 and 65535");
  throw Error(kNoService);
  co_return TunnelConfig{};
}

Task<void> Core::release_persistent_url(Uuid tunnel_id) {
  remove_tunnel_and_url(tunnel_id);
  co_return;
}

Task<uint64_t> Core::sync_persistent_urls() { throw Error(kNoService); co_return 0; }
Task<SnapshotRef> Core::create_snapshot(NewSnapshot) { throw Error(kNoService); co_return SnapshotRef{}; }
Task<std::vector<SnapshotRef>> Core::list_snapshots() {
  throw Error(kNoService);
  co_return std::vector<SnapshotRef>{};
}
Task<void> Core::delete_snapshot(std::string) { throw Error(kNoService); co_return; }

}  // namespace bc
