#pragma once
// The tunnel runtime: one `cloudflared` child per running tunnel, its
// output read line by line, a wait until its public address resolves, and a
// supervisor that restarts it within a fixed policy.
//
// The manager keeps one record per launched tunnel behind "tunnels lock",
// held only for short updates (never while a process starts, a query runs
// or a task sleeps); events go out after the lock is released. Every task
// of a process (two output watchers, a supervisor, a public-address wait)
// runs on the manager's context, which one thread runs, and carries the
// generation of the process it belongs to: a record that moved on to
// another process (a restart, a relaunch) is no longer theirs to change.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bramblecot/records/config.hpp"
#include "bramblecot/records/event.hpp"
#include "bramblecot/records/status.hpp"
#include "bramblecot/records/tunnel_view.hpp"
#include "bramblecot/platform/client_groups.hpp"
#include "bramblecot/tunnels/clock.hpp"
#include "bramblecot/tunnels/cloudflared.hpp"
#include "bramblecot/util/channel.hpp"
#include "bramblecot/util/locks.hpp"
#include "bramblecot/util/time.hpp"
#include "bramblecot/util/uuid.hpp"

namespace boost::asio {
class io_context;
}

namespace bc {

namespace net {
class HttpsClient;
}

namespace tunnels {
class StopSignal;     // a process's one-shot stop
class VersionProbe;   // one run of the client's version probe, shared by its askers
class TunnelProcess;  // a process's handle, shared by its record and supervisor
class OutputDone;     // tells the supervisor when both watchers have ended

// Sends the DNS-over-HTTPS query for a host; true when the answer names it.
// Any failure counts as not found.
using DnsQuery = std::function<boost::asio::awaitable<bool>(std::string host)>;
// The query against a DNS-over-HTTPS resolver's JSON endpoint through the
// shared HTTPS client: https only, the resolver's certificate verified the
// usual way.
DnsQuery doh_dns_query(std::string endpoint, std::shared_ptr<net::HttpsClient> client);

// The outcome of one run of the version probe: the version, or none when
// the client printed none, could not be run or ran past its limit. Those
// who ask while it runs leave a call that the outcome makes, so none of
// them holds a thread while the probe runs.
class VersionProbe {
 public:
  // Sets the outcome and makes every waiting call; only the first counts.
  void finish(std::optional<std::string> version);
  // The outcome, once there is one.
  std::optional<std::optional<std::string>> outcome() const;
  // Makes `done` once the outcome is there: at once (here) when it is
  // already, else from finish(), on its thread.
  void when_done(std::function<void()> done);

 private:
  mutable std::mutex mu_;
  std::optional<std::optional<std::string>> outcome_;
  std::vector<std::function<void()>> waiting_;
};
}  // namespace tunnels

// One launched tunnel.
struct TunnelRuntime {
  // The current process's stop signal; present only while its supervisor
  // waits for the process.
  std::shared_ptr<tunnels::StopSignal> stop;
  TunnelConfig config;  // as launched; restarts use this copy
  std::string origin;
  std::optional<std::string> host_header;
  std::deque<std::string> logs;  // at most kLogLines, oldest first
  std::optional<std::string> public_url;
  std::optional<std::string> last_error;
  TunnelState state = TunnelState::starting();
  std::optional<uint32_t> pid;
  std::optional<SystemTime> started_at;
  uint32_t restarts = 0;
  bool dns_wait = false;
  bool wanted = true;
  // Which process the record belongs to: every launch and every started
  // process takes a new number.
  uint64_t generation = 0;
  // The current process, while its supervisor has not reaped it.
  std::shared_ptr<tunnels::TunnelProcess> process;

  static constexpr size_t kLogLines = 200;
  // Appends a line, dropping the oldest past kLogLines.
  void push_log(std::string line);
  bool active() const;
  TunnelStatus status(const Uuid& id) const;
};

class TunnelManager : public std::enable_shared_from_this<TunnelManager> {
 public:
  // `sidecar` is the `cloudflared` the host was started with (none from
  // the desktop and the headless host). Tasks run on `io`, which must be
  // run by one thread and outlive every task. `clock` times the restart
  // pause and the public-address wait.
  TunnelManager(std::optional<std::filesystem::path> sidecar, std::shared_ptr<BroadcastChannel<CoreEvent>> events,
                boost::asio::io_context& io, tunnels::TunnelSettings settings, tunnels::DnsQuery dns_query,
                std::shared_ptr<tunnels::Clock> clock = tunnels::steady_clock());
  ~TunnelManager();
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // ---- Records -------------------------------------------------------------
  // Replaces the user's path of `cloudflared`; none means search for it.
  void set_override(std::optional<std::filesystem::path> path);
  std::optional<std::filesystem::path> override_path();
  // The status of every record, keyed by tunnel id.
  std::unordered_map<Uuid, TunnelStatus> statuses();
  // A record that is starting or running.
  bool is_active(const Uuid& id);
  // Clears `wanted` and fires the current process's stop signal; without a
  // waiting supervisor (a restart pause) the pause's end honours `wanted`.
  // An id without a record is ignored.
  void stop(const Uuid& id);
  // Deletes the record; a supervisor still waiting sees that as a stop.
  void remove(const Uuid& id);
  // At exit: clears `wanted` everywhere, kills every client's process group
  // and reaps it (blocking until each has ended), then lets the
  // supervisors finish. The tunnels end stopped.
  void stop_all_and_kill_groups();

  // Keeps a record of every running client in `dir` (in the data folder),
  // and first ends what the clients of an earlier run on that folder left
  // behind (platform/client_groups.hpp). Called once, before any launch.
  void keep_client_records(const std::filesystem::path& dir);

  // ---- Launch --------------------------------------------------------------
  // The executable, from the override, the sidecar, our own folder or PATH.
  std::filesystem::path find_cloudflared();
  // A fresh record for a launch (state starting, `started_at` now, `wanted`),
  // replacing any earlier one of the tunnel. Returns its generation.
  uint64_t insert_record(const TunnelConfig& tunnel, const tunnels::TunnelOrigin& origin);
  // A launch that found no client to run: the tunnel's record shows the
  // search's error until a launch starts it, and `TunnelChanged` is sent;
  // its `started_at` stays that of the last launch of a client. A record
  // that another launch made active meanwhile is left alone.
  void record_failed_launch(const TunnelConfig& tunnel, const tunnels::TunnelOrigin& origin, const std::string& message);
  // Starts a client for the tunnel's record with its output watchers and
  // its supervisor. Throws "tunnel not found", the search's error, or
  // "spawn cloudflared" over "failed to start {}: {}"; a failure leaves the
  // record in error.
  void spawn_cloudflared(const Uuid& id);
  // The client's version is read once per distinct executable (its path,
  // device, inode, size and modification time): an unchanged client is not
  // run again, a changed one is, and every caller that asks while a probe
  // of it runs shares that probe's outcome.
  struct VersionLookup {
    CloudflaredInfo info;  // the path a launch would use (none: no client); the version once known
    // The probe whose outcome is the version: none when there is no client.
    std::shared_ptr<tunnels::VersionProbe> probe;
    // Whether this caller must run the probe (run_version_probe): it is the
    // first to ask for this executable. The others only await the outcome.
    bool run = false;
  };
  // Finds the client and its probe. Blocking (reads the file system), but
  // never runs the client: call it off the asynchronous workers.
  VersionLookup look_up_version();
  // Runs the probe of a lookup that must run it, and settles its outcome
  // for every caller awaiting it; never throws. Blocking (runs the client,
  // within the short-program limit): call it off the asynchronous workers.
  void run_version_probe(const VersionLookup& lookup);

  // ---- Output ----------------------------------------------------------------
  // Applies one output line of the process of `generation`: kept in the log,
  // noted as the last error, taken as the public address, or taken as a
  // registered connection (which starts the public-address wait or marks
  // the tunnel running). Sends tunnel_log, then tunnel_changed on a change.
  void handle_cloudflared_line(const Uuid& id, uint64_t generation, const std::string& line,
                               const std::optional<std::string>& known_url);

  // Called before every tunnel_changed this manager sends, on the sending
  // thread and outside "tunnels lock": the core rebuilds its route table
  // there, so a subscriber that hears of the change finds the routes
  // already following it. Set before any launch.
  void set_on_tunnel_changed(std::function<void()> hook);

  const tunnels::TunnelSettings& settings() const { return settings_; }
  const std::optional<std::filesystem::path>& sidecar() const { return sidecar_; }
  boost::asio::io_context& io() { return io_; }

 private:
  // The record of `id` while it belongs to `generation`, else null; the
  // caller holds "tunnels lock".
  TunnelRuntime* record_of(const Uuid& id, uint64_t generation);
  void send(CoreEvent event);

  // The tasks of a process; each holds the manager.
  static boost::asio::awaitable<void> watch_output(std::shared_ptr<TunnelManager> self, Uuid id, uint64_t generation,
                                                   int fd, std::optional<std::string> known_url,
                                                   std::shared_ptr<tunnels::OutputDone> done);
  static boost::asio::awaitable<void> wait_for_dns(std::shared_ptr<TunnelManager> self, Uuid id, uint64_t generation,
                                                   std::string host);
  static boost::asio::awaitable<void> supervise(std::shared_ptr<TunnelManager> self, Uuid id, uint64_t generation,
                                                std::shared_ptr<tunnels::TunnelProcess> process,
                                                std::shared_ptr<tunnels::StopSignal> stop,
                                                std::shared_ptr<tunnels::OutputDone> output);
  // The supervisor's decision once its process ended, under the lock: the
  // restart pause in seconds when a restart follows.
  std::optional<uint32_t> decide_after_exit(const Uuid& id, uint64_t generation, bool stopped, int exit_code);

  std::optional<std::filesystem::path> sidecar_;
  std::shared_ptr<BroadcastChannel<CoreEvent>> events_;
  boost::asio::io_context& io_;
  tunnels::TunnelSettings settings_;
  tunnels::DnsQuery dns_query_;
  std::shared_ptr<tunnels::Clock> clock_;
  tunnels::QuickUrlPattern quick_url_pattern_;
  NamedRwLock override_lock_{"override lock"};
  std::optional<std::filesystem::path> override_;
  NamedMutex tunnels_lock_{"tunnels lock"};
  std::unordered_map<Uuid, TunnelRuntime> tunnels_;
  uint64_t next_generation_ = 0;  // under "tunnels lock"
  std::shared_ptr<platform::ClientGroups> client_groups_;  // set before any launch
  std::mutex on_tunnel_changed_mu_;
  std::function<void()> on_tunnel_changed_;

  // The version probes, by path: the executable's identity when it was
  // probed and the probe, finished or still running.
  struct ExecutableIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    bool operator==(const ExecutableIdentity&) const = default;
  };
  struct KnownProbe {
    ExecutableIdentity identity;
    std::shared_ptr<tunnels::VersionProbe> probe;
  };
  static std::optional<ExecutableIdentity> identity_of(const std::filesystem::path& path);
  std::mutex probes_mu_;
  std::unordered_map<std::string, KnownProbe> probes_;
};

}  // namespace bc
