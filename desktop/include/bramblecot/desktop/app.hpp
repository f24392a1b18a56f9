#pragma once
// The desktop program: start-up, the set-up step that starts the background
// tasks and the tray, the embedded start of an in-process core, core-event
// forwarding, the window and tray handlers, and the exit sequence. Written
// against the Shell interface; the GTK shell and the headless shell run it
// alike.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bramblecot/desktop/app_state.hpp"
#include "bramblecot/desktop/commands.hpp"
#include "bramblecot/desktop/runtime.hpp"
#include "bramblecot/desktop/shell.hpp"

namespace bc::platform {
class StopSignalThread;
}

namespace bc::desktop {

// A running core in another process, found through daemon.json.
struct DaemonConnection {
  std::shared_ptr<CoreApi> client;
  DaemonInfo info;
};

// Finds a running core for `data_dir` (daemon.json, a ping within 800 ms);
// none when there is none. A stale daemon.json is removed.
std::optional<DaemonConnection> probe_daemon(const std::filesystem::path& data_dir, Runtime& runtime);

// Opens the local API of the in-process core on 127.0.0.1 and publishes it
// in daemon.json with `host`. Throws bc::Error with its chain.
Task<std::unique_ptr<ServerHandle>> open_local_api(std::shared_ptr<Core> core, std::string host);

// What the core-event forwarder is told from outside: how it paces its
// subscriptions after a failure, and when the program exits.
struct EventForwarding {
  // The pause before subscribing again after a failure; it doubles with
  // each failure of the same burst, up to the longest.
  std::chrono::milliseconds first_pause{250};
  std::chrono::milliseconds longest_pause{4000};
  // Set by the exit sequence: the forwarder subscribes no more and ends at
  // its next step.
  std::atomic<bool> stopped{false};
};

// Sends every core event to the pages as "core-event" (refreshing the tray
// first for tunnel_changed), for the program's life. A subscription that
// fails or a stream that ends (the core's, or a daemon that went away) is
// followed by a new subscription after a pause; each burst of failures is
// logged once, and once a new stream opens the tray is read again. Nothing
// that fails on the way ends the task. It ends once `forwarding` is stopped.
Task<void> forward_core_events(Shell& shell, std::shared_ptr<CoreApi> api,
                               std::shared_ptr<EventForwarding> forwarding);

// Stops every tunnel of the in-process core and ends each one's process
// group through the handle that started it.
void stop_tunnels_at_exit(Core& core);

class App {
 public:
  App(Shell& shell, AppState& state, Runtime& runtime);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The handlers the shell runs with, wired to this application.
  ShellHandlers handlers();

  // The set-up step, at the shell's ready event: the event forwarder, the
  // embedded start (mode "app"), then the tray icon. Throws when the tray
  // cannot be made.
  void setup();
  // The final exit: the event forwarder stopped, the local API released
  // (daemon.json removed; an embedded start still under way publishes none
  // after this), then in mode "app" every tunnel stopped and its process
  // group ended. Nothing of a daemon is touched in daemon-client mode.
  void exit_sequence();
  // A close request of the main window: hide it and keep running, or, when
  // no tray host shows the tray icon, exit through the exit sequence.
  bool keep_running_on_close();
  // The embedded start of the in-process core: its services, the local API,
  // the tray, then the wait for the core's shutdown request, which exits
  // with code 0.
  Task<void> start_embedded_core(std::shared_ptr<Core> core);

  CommandEnv& env() { return env_; }
  Shell& shell() { return shell_; }
  AppState& state() { return state_; }
  Runtime& runtime() { return runtime_; }

 private:
  Shell& shell_;
  AppState& state_;
  Runtime& runtime_;
  CommandEnv env_;
  std::shared_ptr<EventForwarding> forwarding_;
};

// What start-up takes from its caller.
struct DesktopHooks {
  // Builds the shell once the backend is chosen.
  std::function<std::unique_ptr<Shell>()> make_shell;
  // Runs right after the set-up step (the test bridge starts here).
  std::function<void(App&)> after_setup;
};

// Takes SIGINT, SIGTERM and SIGHUP on a thread of their own for the rest of
// the process (platform::StopSignalThread); main calls it first, before
// anything starts a thread. Each one asks run_desktop to end with code 0:
// before the shell runs, start-up stops at its next step (nothing it did
// needs undoing); after, through the shell's exit and the exit sequence.
// When the thread cannot be made, logs a warning and the signals keep
// their default handling: a block this program inherited across execv (a
// restart) is lifted, and a stop signal pending then ends it.
void take_stop_signals();

// take_stop_signals with the thread made by `make`, given the callback:
// tests make the making fail.
void take_stop_signals_with(
    const std::function<std::unique_ptr<platform::StopSignalThread>(std::function<void(int)>)>& make);

// The whole start-up in its order (colour, log filter, logger, data
// directory, daemon probe, backend, state, shell), then the shell's loop.
// Answers how the run ended; a core that cannot start is reported on
// standard error and answers exit code 1.
RunOutcome run_desktop(DesktopHooks hooks);

// Ends the thread that take_stop_signals made, before a restart: from here
// on a stop signal waits, pending, for the next program's thread (the
// signals stay blocked in every thread left, and across execv), where the
// ended thread could no longer pass it on. Answers whether a stop was asked
// for meanwhile, which the restart's pending exit had kept from ending the
// shell: the program then ends instead of starting again.
bool end_stop_signals();

// Starts the same executable again, in place of this process, with no
// descriptor but the standard ones; end_stop_signals must have run. Returns
// only when that fails.
void restart_program();

}  // namespace bc::desktop
