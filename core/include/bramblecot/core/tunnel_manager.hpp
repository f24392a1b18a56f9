#pragma once
// The tunnel runtime as the core sees it: the `cloudflared` path override
// and the run-time table of tunnels, keyed by tunnel id. Running the tunnel
// client itself is not part of this build yet: nothing ever enters the
// table, and the core's launch of a tunnel fails with a clear message.
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "bramblecot/records/event.hpp"
#include "bramblecot/records/tunnel_view.hpp"
#include "bramblecot/util/channel.hpp"
#include "bramblecot/util/locks.hpp"
#include "bramblecot/util/uuid.hpp"

namespace bc {

class TunnelManager {
 public:
  // `preset` is the `cloudflared` path the host was started with (none from
  // the desktop start-up); `quick_url_pattern` picks a quick tunnel's
  // public address out of the client's output.
  TunnelManager(std::optional<std::filesystem::path> preset, std::shared_ptr<BroadcastChannel<CoreEvent>> events,
                std::string quick_url_pattern);

  // Replaces the user's path of `cloudflared`; none means search for it.
  void set_override(std::optional<std::filesystem::path> path);
  std::optional<std::filesystem::path> override_path();

  // The status of every run-time entry, keyed by tunnel id.
  std::unordered_map<Uuid, TunnelStatus> statuses();
  // An entry that is starting or running.
  bool is_active(const Uuid& id);
  // Stops the tunnel's client; an id without an entry is ignored.
  void stop(const Uuid& id);
  // Forgets the tunnel's run-time entry.
  void remove(const Uuid& id);
  // Records a client's status under its id (what a launch and the client's
  // supervision report), replacing the previous entry.
  void set_status(TunnelStatus status);

  const std::string& quick_url_pattern() const { return quick_url_pattern_; }
  const std::optional<std::filesystem::path>& preset() const { return preset_; }

 private:
  std::optional<std::filesystem::path> preset_;
  std::shared_ptr<BroadcastChannel<CoreEvent>> events_;
  std::string quick_url_pattern_;
  NamedRwLock override_lock_{"override lock"};
  std::optional<std::filesystem::path> override_;
  NamedMutex tunnels_lock_{"tunnels lock"};
  std::unordered_map<Uuid, TunnelStatus> table_;
};

}  // namespace bc
