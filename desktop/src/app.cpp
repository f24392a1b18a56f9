#include "bramblecot/desktop/app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <exception>
#include <string_view>
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bramblecot/desktop/page_calls.hpp"
#include "bramblecot/desktop/page_files.hpp"
#include "bramblecot/desktop/tray.hpp"
#include "bramblecot/platform/data_dir.hpp"
#include "bramblecot/platform/file_size_signal.hpp"
#include "bramblecot/platform/hosts_file.hpp"
#include "bramblecot/platform/stop_signals.hpp"
#include "bramblecot/util/log.hpp"

namespace bc::desktop {

namespace asio = boost::asio;

// ---- Core events ------------------------------------------------------------------

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// The failures of the forwarder's subscriptions, a burst at a time: a burst
// starts with a failure and ends once a new stream hands over an event or
// stays open for the longest pause. Its first failure is logged once; a
// line that cannot be written (no memory left to format it) is tried again
// at the burst's next step. The pauses before each new subscription start
// at the first pause and double up to the longest. Nothing here throws.
class FailureBursts {
 public:
  explicit FailureBursts(const EventForwarding& pace) noexcept : pace_(pace) {}

  // A failure; answers the pause to take before subscribing again.
  std::chrono::milliseconds failed(const char* what) noexcept {
    if (!in_burst_) {
      in_burst_ = true;
      owed_ = what;
      next_pause_ = std::min(pace_.first_pause, pace_.longest_pause);
    }
    settle();
    const auto pause = next_pause_;
    next_pause_ = std::min(next_pause_ * 2, pace_.longest_pause);
    return pause;
  }

  // A new stream opened; answers whether it follows failures.
  bool opened() noexcept {
    settle();
    return in_burst_;
  }

  // The stream works: the next failure starts a burst of its own.
  void healthy() noexcept {
    in_burst_ = false;
    owed_ = nullptr;
  }

 private:
  void settle() noexcept {
    if (owed_ == nullptr) return;
    try {
      log::warn(kLogTarget, "{}", owed_);
      owed_ = nullptr;
    } catch (...) {
    }
  }

  const EventForwarding& pace_;
  bool in_burst_ = false;
  const char* owed_ = nullptr;  // the burst's warning, not yet written
  std::chrono::milliseconds next_pause_{};
};

}  // namespace

Task<void> forward_core_events(Shell& shell, std::shared_ptr<CoreApi> api,
                               std::shared_ptr<EventForwarding> forwarding) {
  // Every step that can fail (for want of memory too) is caught where it
  // is taken: nothing leaves this task but its end.
  FailureBursts bursts(*forwarding);
  std::optional<asio::steady_timer> timer;
  while (!forwarding->stopped) {
    std::chrono::milliseconds pause{};
    std::unique_ptr<CoreEventStream> stream;
    try {
      stream = co_await api->events();
    } catch (...) {
    }
    if (!stream) {
      if (forwarding->stopped) break;
      pause = bursts.failed("cannot subscribe to core events");
    } else {
      // What changed while no stream was open is not told again: the tray
      // reads the tunnels as they are now, and the page is told that what
      // it shows changed, which has it read every list and status again.
      if (bursts.opened()) {
        try {
          co_await refresh_tray(shell, *api);
        } catch (...) {
        }
        for (const CoreEvent& read_again : {CoreEvent::domains_changed(), CoreEvent::proxy_changed(),
                                            CoreEvent::request_captured(0)}) {
          try {
            shell.emit("core-event", read_again.to_json());
          } catch (...) {
          }
        }
      }
      const auto opened_at = std::chrono::steady_clock::now();
      for (;;) {
        std::optional<CoreEvent> event;
        try {
          event = co_await stream->next();
        } catch (...) {
          event.reset();
        }
        if (!event) break;
        bursts.healthy();
        try {
          // The tray shows the new state before the page hears of it.
          if (event->get<event::TunnelChanged>()) co_await refresh_tray(shell, *api);
        } catch (...) {
        }
        try {
          shell.emit("core-event", event->to_json());
        } catch (...) {
        }
      }
      stream.reset();
      if (forwarding->stopped) break;
      if (std::chrono::steady_clock::now() - opened_at >= forwarding->longest_pause) bursts.healthy();
      pause = bursts.failed("core event stream ended");
    }
    bool waited = false;
    try {
      if (!timer) timer.emplace(co_await asio::this_coro::executor);
      timer->expires_after(pause);
      co_await timer->async_wait(tok);
      waited = true;
    } catch (...) {
    }
    // Without memory even to begin the wait, this thread waits: subscribing
    // again at once would spin for as long as memory stays short. (Asio
    // sets the wait up once this task is suspended: what fails there leaves
    // the runtime's loop, logged, and ends this task.)
    if (!waited) std::this_thread::sleep_for(std::min(pause, forwarding->first_pause));
  }
}

// ---- The application ---------------------------------------------------------------

App::App(Shell& shell, AppState& state, Runtime& runtime)
    : shell_(shell),
      state_(state),
      runtime_(runtime),
      env_{state, shell, runtime},
      forwarding_(std::make_shared<EventForwarding>()) {}

App::~App() = default;

ShellHandlers App::handlers() {
  ShellHandlers h;
  h.setup = [this] { setup(); };
  h.page_call = [this](std::string cmd, std::string args, PageReply reply) {
    handle_page_call(env_, cmd, args, std::move(reply));
  };
  // A second start passes nothing on: it only brings the window forward.
  h.second_instance = [this](std::vector<std::string>, std::string) { shell_.show_main_window(); };
  h.close_requested = [this] { return keep_running_on_close(); };
  h.tray_menu = [this](std::string id) { handle_tray_menu_event(shell_, id); };
  h.tray_icon = [this](TrayIconEvent e) { handle_tray_icon_event(shell_, e); };
  h.exiting = [this] { exit_sequence(); };
  return h;
}

void App::setup() {
  runtime_.spawn(forward_core_events(shell_, state_.backend, forwarding_), "core-event forwarder");
  if (state_.core) runtime_.spawn(start_embedded_core(state_.core), "embedded core start");
  shell_.create_tray(build_tray_menu({}), tray_tooltip(0));
}

bool App::keep_running_on_close() {
  try {
    shell_.hide_main_window();
  } catch (const std::exception&) {
  }
  // A hidden window comes back through the tray icon. Where nothing on the
  // desktop shows that icon (a desktop without a tray host), hiding would
  // leave the program running out of reach: closing the window ends it.
  if (!shell_.tray_has_host()) {
    log::info(kLogTarget, "the window was closed and no tray host shows the tray icon: exiting");
    shell_.exit(0);
  }
  return false;
}

Task<void> App::start_embedded_core(std::shared_ptr<Core> core) {
  // Listeners, routes, background work and autostart tunnels; nothing here
  // can stop the start.
  co_await core->start_services();

  // The local API, published in daemon.json. Without it the program still
  // works through the in-process core.
  try {
    {
      auto g = state_.server_lock.lock();
      if (state_.exiting) co_return;
    }
    auto handle = co_await open_local_api(core, "app");
    auto g = state_.server_lock.lock();
    // The exit sequence ran while the API opened: its daemon.json must not
    // outlive the program.
    if (state_.exiting) {
      handle->release();
      co_return;
    }
    state_.server = std::move(handle);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "local API not started: {}", e.what());
  }

  co_await refresh_tray(shell_, *core);

  // Only the local API's shutdown route asks the core to shut down.
  co_await core->wait_for_shutdown();
  shell_.exit(0);
}

void App::exit_sequence() {
  forwarding_->stopped = true;
  {
    auto g = state_.server_lock.lock();
    state_.exiting = true;
    if (state_.server) {
      state_.server->release();
      state_.server.reset();
    }
  }
  if (state_.core) stop_tunnels_at_exit(*state_.core);
}

// ---- Start-up ---------------------------------------------------------------------

namespace {

// A stop that a signal asks for, kept until the shell can take it: before
// the shell exists start-up asks `requested` at its steps; from `attach` on,
// the shell's exit(0) ends its loop (at once when its loop runs, or before
// it begins).
class StopRequest {
 public:
  void request() {
    std::lock_guard lock(mu_);
    requested_ = true;
    if (shell_ != nullptr) shell_->exit(0);
  }
  void attach(Shell& shell) {
    std::lock_guard lock(mu_);
    shell_ = &shell;
    if (requested_) shell.exit(0);
  }
  bool requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  std::mutex mu_;
  bool requested_ = false;
  Shell* shell_ = nullptr;
};

StopRequest& stop_request() {
  static StopRequest request;
  return request;
}

// How long a start that finds the folder claimed waits for the holder to
// publish its local API: the holder may have only just taken the claim.
constexpr auto kJoinPatience = std::chrono::seconds(5);

// Joins the core that holds `data_dir` once its daemon.json names it and it
// answers. The holder is whoever holds the lock now, as the lock tells (the
// id in the lock file may still be the previous holder's); each new holder
// gets the full patience. Takes the claim itself (leaving `claim` set and
// answering none) when the holder ends meanwhile. Throws bc::Error, naming
// the holder, when it does not become reachable in time.
std::optional<DaemonConnection> join_running_core(const std::filesystem::path& data_dir, Runtime& runtime,
                                                  std::unique_ptr<platform::DataDirLock>& claim) {
  std::optional<std::uint32_t> holder;
  auto deadline = std::chrono::steady_clock::now() + kJoinPatience;
  for (;;) {
    if ((claim = platform::DataDirLock::try_take(data_dir))) return std::nullopt;
    if (const auto now = platform::DataDirLock::holder(data_dir); now && now != holder) {
      holder = now;
      deadline = std::chrono::steady_clock::now() + kJoinPatience;
    }
    // Until the holder writes its own daemon.json, one left by an earlier
    // run is not probed: the probe would remove the file just as the
    // holder writes it.
    std::optional<DaemonInfo> published;
    try {
      published = read_daemon_file(data_dir / "daemon.json");
    } catch (const std::exception&) {
    }
    if (published && (!holder || published->pid == *holder)) {
      if (auto daemon = probe_daemon(data_dir, runtime)) return daemon;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error(fmt::format("{}, but its local API does not answer", platform::already_running_text(holder, data_dir)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The fixed description of the application the shell is built from. Its
// first use makes the page table's index; it is built once, on a thread
// with a large stack, before the shell exists.
struct AppConfiguration {
  size_t page_files = 0;
};

bool build_app_configuration(AppConfiguration& out, std::string& error) {
  struct Job {
    AppConfiguration* out;
    std::string* error;
    bool ok = false;
  } job{&out, &error};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      j->out->page_files = page_file_paths().size();
      j->ok = true;
    } catch (const std::exception& e) {
      *j->error = e.what();
    }
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "fatal: cannot start the configuration thread: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  return job.ok;
}

// The thread take_stop_signals makes, until end_stop_signals ends it.
std::unique_ptr<platform::StopSignalThread>& stop_signal_thread() {
  static std::unique_ptr<platform::StopSignalThread> thread;
  return thread;
}

}  // namespace

void take_stop_signals() {
  take_stop_signals_with(
      [](std::function<void(int)> on_signal) { return std::make_unique<platform::StopSignalThread>(on_signal); });
}

void take_stop_signals_with(
    const std::function<std::unique_ptr<platform::StopSignalThread>(std::function<void(int)>)>& make) {
  try {
    stop_signal_thread() = make([](int) { stop_request().request(); });
  } catch (const std::exception& e) {
    // The signals keep their default handling, also after a restart, whose
    // program left them blocked for the thread this one cannot make: held
    // there, a stop would never end the program.
    platform::unblock_stop_signals();
    log::init();
    log::warn(kLogTarget, "signals will not end the program cleanly: {}", e.what());
  }
}

bool end_stop_signals() {
  // ~StopSignalThread passes on every stop signal sent until it returns,
  // one during its teardown included, and joins the thread; the block stays
  // in every thread left, so a stop signal from here on is neither taken
  // nor lost.
  stop_signal_thread().reset();
  return stop_request().requested();
}

RunOutcome run_desktop(DesktopHooks hooks) {
  // 1.-3. Colour, the level filter and the logger.
  log::init();

  // A stop during start-up ends it at its next step: nothing published yet
  // needs undoing.
  StopRequest& stop = stop_request();
  const RunOutcome stopped{0, false, false};

  // 4. The data directory, and the claim of its one core, taken before
  // anything in it is read. It is held until the process ends (a restart
  // closes it before the new program starts).
  const auto data_dir = platform::default_data_dir();
  static std::unique_ptr<platform::DataDirLock> claim;
  static Runtime runtime;
  std::optional<DaemonConnection> daemon;
  std::filesystem::path hosts_path;
  try {
    // A hosts file named wrongly ends the start before the data folder is
    // made.
    hosts_path = platform::hosts_file_path();
    platform::create_data_dir(data_dir);
    claim = platform::DataDirLock::try_take(data_dir);
    // 5. The daemon probe, on the runtime that serves the program from now
    // on. A core that holds the folder is joined; without one, a daemon.json
    // left behind is stale and the probe removes it.
    daemon = claim ? probe_daemon(data_dir, runtime) : join_running_core(data_dir, runtime, claim);
    if (daemon) claim.reset();  // a client holds nothing of the folder
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Bramblecot failed to start: %s\n", e.what());
    std::fflush(stderr);
    return RunOutcome{1, false, false};
  }
  if (stop.requested()) return stopped;

  // 6.-7. The backend, once for the whole run, and the state around it.
  // The shell starts its slow work (the web view's processes) first, so it
  // runs while the core starts.
  static std::unique_ptr<Shell> shell = hooks.make_shell();
  stop.attach(*shell);
  static AppState state;
  if (daemon) {
    log::info(kLogTarget, "connecting to the daemon started by `{}` (pid {})", daemon->info.host, daemon->info.pid);
    state.mode = daemon->info.host;
    state.backend = daemon->client;
  } else {
    shell->prepare();
    if (stop.requested()) return stopped;
    try {
      CoreOptions options;
      options.hosts_path = hosts_path;
      options.data_dir_claimed = true;  // without a daemon to join, the claim is held here
      auto core = Core::start(data_dir, std::nullopt, std::move(options));
      state.mode = "app";
      state.backend = core;
      state.core = std::move(core);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Bramblecot failed to start: %s\n", e.what());
      std::fflush(stderr);
      return RunOutcome{1, false, false};
    }
  }

  // 8. The application configuration, then the shell and its loop. A stop
  // from here on ends the shell's loop, or keeps it from starting, and the
  // exit sequence runs.
  RunOutcome outcome = stopped;
  if (!stop.requested()) {
    AppConfiguration config;
    std::string config_error;
    if (!build_app_configuration(config, config_error)) {
      std::fprintf(stderr, "cannot build the application configuration: %s\n", config_error.c_str());
      std::fflush(stderr);
      return RunOutcome{101, false, false};
    }
    static App app(*shell, state, runtime);
    ShellHandlers handlers = app.handlers();
    if (hooks.after_setup) {
      handlers.setup = [after = hooks.after_setup] {
        app.setup();
        after(app);
      };
    }
    outcome = shell->run(std::move(handlers));
  }
  // The exit sequence has run (or the run never began, with nothing to
  // undo). No thread of the program's runtime or of the core may run on
  // while the process ends: the program's own first (its tasks may be
  // waiting for the core), then the core's.
  runtime.stop();
  if (state.core) state.core->stop();
  return outcome;
}

void restart_program() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  // After an update replaced the executable, the link names the old file
  // with " (deleted)" after it; the new program has the plain name.
  constexpr std::string_view kReplaced = " (deleted)";
  if (std::string_view(exe, static_cast<size_t>(n)).ends_with(kReplaced)) {
    exe[static_cast<size_t>(n) - kReplaced.size()] = '\0';
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Listeners and files of this run must not live on in the next one.
  ::close_range(3, ~0U, 0);
  // The thread that took the stop signals has ended (end_stop_signals) and
  // they stay blocked across execv: one that comes meanwhile waits, pending,
  // for the new program's signal thread.
  // The next program starts with SIGXFSZ as this one did.
  platform::restore_file_size_signal();
  char* argv[] = {exe, nullptr};
  ::execv(exe, argv);
}

}  // namespace bc::desktop
