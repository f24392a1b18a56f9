/*
 * A shell without a real window: it keeps window and tray state in plain fields, records the calls
 * made to it and runs posted tasks in a loop. run() calls the setup handler, works through the
 * queue on its own thread and returns once exit() or restart() has set the outcome. One mutex
 * guards the queue, the state and the call record; handlers, tasks and listeners are called
 * without it, so they can use the shell themselves. Log-in start and updates go to the real
 * implementations.
 */
#include "bramblecot/desktop/headless_shell.hpp"

#include <cstdio>
#include <exception>

#include "bramblecot/desktop/autostart.hpp"
#include "bramblecot/desktop/updates.hpp"
#include "bramblecot/util/error.hpp"

namespace bc::desktop {

namespace {

// Gives the text that start_resize_dragging records. A value outside the enumerators gives "", so
// the caller can always build a string from it.
const char* direction_name(ResizeDirection d) {
  switch (d) {
    case ResizeDirection::East: return "East";
    case ResizeDirection::North: return "North";
    case ResizeDirection::NorthEast: return "NorthEast";
    case ResizeDirection::NorthWest: return "NorthWest";
    case ResizeDirection::South: return "South";
    case ResizeDirection::SouthEast: return "SouthEast";
    case ResizeDirection::SouthWest: return "SouthWest";
    case ResizeDirection::West: return "West";
  }
  return "";
}

}  // namespace

RunOutcome HeadlessShell::run(ShellHandlers handlers) {
  {
    std::lock_guard lk(mu_);
    handlers_ = std::move(handlers);
    running_ = true;
  }
  try {
    // Setup runs before the first task, though other threads may already post. If it throws, run()
    // returns code 1 without entering the loop or calling the exiting handler.
    if (handlers_.setup) handlers_.setup();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Bramblecot: %s\n", e.what());
    std::lock_guard lk(mu_);
    running_ = false;
    return RunOutcome{1, false, false};
  }
  RunOutcome outcome;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return ending_ || !tasks_.empty(); });
      // The end is checked before the queue, so tasks still waiting when exit() or restart() is
      // called are dropped, not finished.
      if (ending_) {
        outcome = *ending_;
        break;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The lock is released by now, so a task may post another one or end the loop.
    task();
  }
  // The exiting handler runs on the loop's thread while running() still answers true.
  if (handlers_.exiting) handlers_.exiting();
  std::lock_guard lk(mu_);
  running_ = false;
  tasks_.clear();
  return outcome;
}

// Tasks run one at a time in the order posted, on the thread inside run(); a task posted before
// run() waits for it.
void HeadlessShell::post(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void HeadlessShell::emit(std::string_view event, std::string payload_json) {
  std::vector<EmitListener> listeners;
  {
    std::lock_guard lk(mu_);
    // Listeners are called from a copy, on the emitting thread. One added during an emit first
    // hears the next event.
    listeners = emit_listeners_;
  }
  const std::string name(event);
  for (const auto& l : listeners) l(name, payload_json);
}

void HeadlessShell::end_loop(int code, bool restart) {
  {
    std::lock_guard lk(mu_);
    // The first request decides; a later one changes nothing.
    if (!ending_) ending_ = RunOutcome{code, restart, false};
  }
  cv_.notify_all();
}

void HeadlessShell::exit(int code) {
  record("exit", std::to_string(code));
  end_loop(code, false);
}

void HeadlessShell::restart() {
  record("restart");
  end_loop(0, true);
}

// Takes the mutex itself, so methods must call it before they lock; calling it under their own
// lock would lock the mutex twice.
void HeadlessShell::record(std::string name, std::string arg) {
  std::lock_guard lk(mu_);
  calls_.push_back({std::move(name), std::move(arg)});
}

void HeadlessShell::show_main_window() {
  record("show_main_window");
  std::lock_guard lk(mu_);
  visible_ = true;
  minimized_ = false;
  focused_ = true;
}

// The minimized flag is left as it was; show_main_window() is what clears it.
void HeadlessShell::hide_main_window() {
  record("hide_main_window");
  std::lock_guard lk(mu_);
  visible_ = false;
  focused_ = false;
}

void HeadlessShell::minimize() {
  record("minimize");
  std::lock_guard lk(mu_);
  minimized_ = true;
  focused_ = false;
}

void HeadlessShell::toggle_maximize() {
  record("toggle_maximize");
  std::lock_guard lk(mu_);
  maximized_ = !maximized_;
}

// Has the same effect as toggle_maximize(); only the recorded name differs, so calls() can tell
// the two routes apart.
void HeadlessShell::internal_toggle_maximize() {
  record("internal_toggle_maximize");
  std::lock_guard lk(mu_);
  maximized_ = !maximized_;
}

void HeadlessShell::close_main_window() {
  record("close_main_window");
  // The request takes the path a click on the window's close button takes.
  post([this] {
    // Without a handler the answer is yes. A handler that returns false leaves the window visible.
    // All this happens in the loop, so the window has not changed yet when close_main_window()
    // returns.
    const bool close = handlers_.close_requested ? handlers_.close_requested() : true;
    if (close) {
      std::lock_guard lk(mu_);
      visible_ = false;
    }
  });
}

void HeadlessShell::start_dragging() { record("start_dragging"); }

void HeadlessShell::start_resize_dragging(ResizeDirection direction) {
  record("start_resize_dragging", direction_name(direction));
}

bool HeadlessShell::is_maximized() {
  std::lock_guard lk(mu_);
  return maximized_;
}

// A second call throws and keeps the first menu and tooltip, but it is already in the call record
// by then.
void HeadlessShell::create_tray(const TrayMenu& menu, std::string_view tooltip) {
  record("create_tray", std::string(tooltip));
  std::lock_guard lk(mu_);
  if (tray_menu_) throw Error("the tray icon already exists");
  tray_menu_ = menu;
  tray_tooltip_ = std::string(tooltip);
}

bool HeadlessShell::has_tray() {
  std::lock_guard lk(mu_);
  return tray_menu_.has_value();
}

void HeadlessShell::set_tray_menu(const TrayMenu& menu) {
  record("set_tray_menu");
  std::lock_guard lk(mu_);
  // On failure the old menu stays in place, while the attempt is still recorded.
  if (tray_fails_ || !tray_menu_) throw Error("the tray icon is gone");
  tray_menu_ = menu;
}

bool HeadlessShell::tray_has_host() {
  std::lock_guard lk(mu_);
  return tray_host_;
}

void HeadlessShell::set_tray_host(bool present) {
  std::lock_guard lk(mu_);
  tray_host_ = present;
}

void HeadlessShell::set_tray_tooltip(std::string_view tooltip) {
  record("set_tray_tooltip", std::string(tooltip));
  std::lock_guard lk(mu_);
  if (tray_fails_ || !tray_menu_) throw Error("the tray icon is gone");
  tray_tooltip_ = std::string(tooltip);
}

void HeadlessShell::open_url(std::string_view url) { record("open_url", std::string(url)); }

void HeadlessShell::clipboard_write_text(std::string_view text) { record("clipboard_write_text", std::string(text)); }

// Reads the user's real autostart entry, and set_autostart() changes it; neither call is recorded.
bool HeadlessShell::autostart_enabled() { return Autostart::for_current_user().enabled(); }

void HeadlessShell::set_autostart(bool enabled) { Autostart::for_current_user().set(enabled); }

boost::asio::awaitable<std::optional<UpdateInfo>> HeadlessShell::check_update() {
  record("check_update");
  // Without an updater the answer is none, the same as for no update.
  if (updater_) co_return co_await check_for_update(*updater_);
  co_return std::nullopt;
}

boost::asio::awaitable<void> HeadlessShell::download_and_install_update() {
  record("download_and_install_update");
  if (!updater_) throw Error("no update is on offer");
  // The qualified name picks the free function; the bare name would find this method and not the
  // function.
  co_await bc::desktop::download_and_install_update(*updater_, *this);
}

void HeadlessShell::use_updater(std::shared_ptr<UpdateService> updater) { updater_ = std::move(updater); }

void HeadlessShell::add_emit_listener(EmitListener listener) {
  std::lock_guard lk(mu_);
  emit_listeners_.push_back(std::move(listener));
}

// Returns a copy, so a caller can go through it while other threads go on recording.
std::vector<HeadlessShell::Call> HeadlessShell::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

bool HeadlessShell::window_visible() const {
  std::lock_guard lk(mu_);
  return visible_;
}

bool HeadlessShell::window_minimized() const {
  std::lock_guard lk(mu_);
  return minimized_;
}

bool HeadlessShell::window_focused() const {
  std::lock_guard lk(mu_);
  return focused_;
}

std::optional<TrayMenu> HeadlessShell::tray_menu() const {
  std::lock_guard lk(mu_);
  return tray_menu_;
}

std::optional<std::string> HeadlessShell::tray_tooltip() const {
  std::lock_guard lk(mu_);
  return tray_tooltip_;
}

// Makes later menu and tooltip changes throw as if the icon were gone; has_tray() and
// create_tray() do not look at this flag.
void HeadlessShell::fail_tray_changes(bool fail) {
  std::lock_guard lk(mu_);
  tray_fails_ = fail;
}

bool HeadlessShell::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace bc::desktop
