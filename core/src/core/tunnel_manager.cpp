/*
 * Keeps a table of tunnel statuses by tunnel id and an optional path override, each behind its own
 * lock. Readers get copies, so what they hold may be out of date once the lock is released. The
 * methods here start and end no process; they only read and change what is recorded.
 */
#include "bramblecot/core/tunnel_manager.hpp"

namespace bc {

TunnelManager::TunnelManager(std::optional<std::filesystem::path> preset,
                             std::shared_ptr<BroadcastChannel<CoreEvent>> events, std::string quick_url_pattern)
    : preset_(std::move(preset)), events_(std::move(events)), quick_url_pattern_(std::move(quick_url_pattern)) {}

void TunnelManager::set_override(std::optional<std::filesystem::path> path) {
  auto g = override_lock_.write();
  override_ = std::move(path);
}

std::optional<std::filesystem::path> TunnelManager::override_path() {
  auto g = override_lock_.read();
  return override_;
}

std::unordered_map<Uuid, TunnelStatus> TunnelManager::statuses() {
  auto g = tunnels_lock_.lock();
  return table_;
}

bool TunnelManager::is_active(const Uuid& id) {
  auto g = tunnels_lock_.lock();
  const auto it = table_.find(id);
  if (it == table_.end()) return false;
  const auto t = it->second.state.type;
  return t == TunnelState::Type::Starting || t == TunnelState::Type::Running;
}

// An unknown id is ignored. A known one keeps its entry, now marked stopped, and so still shows in
// statuses() until remove() erases it.
void TunnelManager::stop(const Uuid& id) {
  auto g = tunnels_lock_.lock();
  const auto it = table_.find(id);
  if (it == table_.end()) return;
  it->second.state = TunnelState::stopped();
}

void TunnelManager::remove(const Uuid& id) {
  auto g = tunnels_lock_.lock();
  table_.erase(id);
}

void TunnelManager::set_status(TunnelStatus status) {
  auto g = tunnels_lock_.lock();
  // Copied out first, since the status that holds the id is moved from in the call that uses it as
  // key.
  const Uuid id = status.id;
  table_.insert_or_assign(id, std::move(status));
}

}  // namespace bc
