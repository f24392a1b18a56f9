// Project files in the running core: the load that replaces the
// file-declared entries, the reload that brings running tunnels, routes and
// announcements in step with it, and the watcher that reloads when the
// files change on disk.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "bramblecot/core/core.hpp"
#include "bramblecot/projects/loading.hpp"
#include "bramblecot/util/log.hpp"
#include "runtime.hpp"
#include "bramblecot/util/spawn.hpp"

namespace bc {

namespace {
constexpr const char* kTarget = "bramblecot_core";
}  // namespace

ReloadReport Core::load_projects() {
  LoadedProjects loaded = load_project_files(projects_dir(), linked_dirs());

  // One lock at a time: first the defaults, then the entries.
  {
    auto g = file_defaults_lock_.write();
    file_defaults_.swap(loaded.file_defaults);
  }
  {
    auto g = config_lock_.write();
    install_file_entries(app_config_, loaded.domains, loaded.tunnels);
  }
  return std::move(loaded.report);
}

ReloadReport Core::reload() {
  // A reload from the watcher can meet one asked for through the service
  // interface; one at a time, so the later load is always the one that
  // stays installed and the tunnels follow it.
  std::lock_guard serial(reload_mu_);

  const std::vector<TunnelConfig> previous = file_declared_tunnels(config_snapshot());
  ReloadReport report = load_projects();
  const std::vector<TunnelConfig> next = file_declared_tunnels(config_snapshot());

  const TunnelReloadPlan plan =
      plan_tunnel_reload(previous, next, [this](const Uuid& id) { return tunnel_manager_->is_active(id); });
  for (const auto& gone : plan.removed) {
    tunnel_manager_->stop(gone.id);
    tunnel_manager_->remove(gone.id);
  }
  for (const auto& changed : plan.changed) {
    tunnel_manager_->stop(changed.id);
    if (!changed.restart) continue;  // a stopped tunnel stays stopped
    // The stopped client's supervisor finishes on its own; without its
    // record the new launch is not refused as still running, and the old
    // supervisor finds nothing of its own to change.
    tunnel_manager_->remove(changed.id);
    try {
      launch_tunnel(changed.id);
    } catch (const std::exception& e) {
      log::warn(kTarget, "reload: restart of {} failed: {}", changed.previous_name, e.what());
    }
  }

  if (next.empty()) {
    rebuild_routes();
    return report;
  }
  for (const auto& fresh : plan.autostart) {
    try {
      launch_tunnel(fresh.id);
    } catch (const std::exception& e) {
      log::warn(kTarget, "reload: autostart of {} failed: {}", fresh.name, e.what());
    }
  }
  rebuild_routes();
  for (const auto& t : next) send_event(CoreEvent::tunnel_changed(t.id));
  return report;
}

Task<ReloadReport> Core::reload_projects() {
  // Reading files blocks: the reload runs on the blocking pool.
  std::function<ReloadReport()> job = [self = strong_self()] { return self->reload(); };
  ReloadReport report = co_await run_on_pool<ReloadReport>(runtime_->pool, std::move(job));
  co_return report;
}

// ---- The watcher --------------------------------------------------------------

std::vector<ProjectFileStamp> Core::project_file_stamps_now() {
  return project_file_stamps(list_project_files(projects_dir(), linked_dirs()));
}

bool Core::check_project_files(std::vector<ProjectFileStamp>& kept) {
  std::vector<ProjectFileStamp> now = project_file_stamps_now();
  if (same_stamps(kept, now)) return false;
  kept = std::move(now);
  const ReloadReport report = reload();
  log::info(kTarget, "project files changed: {} file(s), {} domain(s), {} public URL(s)", report.files,
            report.domains, report.tunnels);
  for (const auto& problem : report.errors) log::warn(kTarget, "reload: {}", problem);
  send_event(CoreEvent::projects_reloaded(report.files, report.errors));
  return true;
}

Task<void> Core::watch_project_files(std::chrono::milliseconds interval) { return watch_loop(self_ref_, interval); }

Task<void> Core::watch_loop(std::weak_ptr<Core> weak, std::chrono::milliseconds interval) {
  // Only a weak reference between passes, so the watcher never keeps alive
  // a core that everybody else has let go of; each pass holds a strong one
  // and runs on the blocking pool. Once the core is gone the watcher ends.
  auto kept = std::make_shared<std::vector<ProjectFileStamp>>();
  bool first = true;
  std::optional<asio::steady_timer> timer;
  for (;;) {
    if (!first) {
      if (!timer) timer.emplace(co_await asio::this_coro::executor);
      timer->expires_after(interval);
      co_await timer->async_wait(asio::use_awaitable);
    }
    auto self = weak.lock();
    if (!self) co_return;
    asio::io_context& pool = self->runtime_->pool;
    std::function<bool()> pass = [self = std::move(self), kept, first] {
      // The watcher starts some time after the start's load, on a loaded
      // machine long after: stamps first taken here would hide a change
      // made in between for good. It starts from those of the load instead.
      if (first) *kept = self->start_stamps_;
      return self->check_project_files(*kept);
    };
    try {
      co_await run_on_pool<bool>(pool, std::move(pass));
    } catch (const std::exception& e) {
      // One failed pass must not end the watcher for the rest of the run.
      log::warn(kTarget, "reload: {}", e.what());
    }
    first = false;
  }
}

void Core::spawn_project_watcher(std::chrono::milliseconds interval) {
  spawn(runtime_->io, watch_project_files(interval), "project-file watcher");
}

}  // namespace bc
