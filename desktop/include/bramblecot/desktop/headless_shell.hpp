#pragma once
// A shell without a window: a main loop that runs posted tasks, a window
// and a tray kept as plain state, and a record of every call, so the
// program's logic can be tested (and driven through the test bridge)
// without a display. The opener and the clipboard are recorded, never
// performed; the updater's calls are recorded, and made only where an
// updater is given; start at log-on is real (autostart.hpp), on the folder
// the environment names.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bramblecot/desktop/shell.hpp"

namespace bc::desktop {

class UpdateService;

class HeadlessShell final : public Shell {
 public:
  // One call to the shell: its name ("open_url", "set_tray_menu", ...) and
  // its argument as text ("" when it has none).
  struct Call {
    std::string name;
    std::string arg;
    friend bool operator==(const Call&, const Call&) = default;
  };
  using EmitListener = std::function<void(const std::string& event, const std::string& payload)>;

  HeadlessShell() = default;

  RunOutcome run(ShellHandlers handlers) override;
  void prepare() override {}
  void post(std::function<void()> task) override;
  void emit(std::string_view event, std::string payload_json) override;
  void exit(int code) override;
  void restart() override;

  void show_main_window() override;
  void hide_main_window() override;
  void minimize() override;
  void toggle_maximize() override;
  void internal_toggle_maximize() override;
  void close_main_window() override;
  void start_dragging() override;
  void start_resize_dragging(ResizeDirection direction) override;
  bool is_maximized() override;

  void create_tray(const TrayMenu& menu, std::string_view tooltip) override;
  bool has_tray() override;
  void set_tray_menu(const TrayMenu& menu) override;
  void set_tray_tooltip(std::string_view tooltip) override;
  bool tray_has_host() override;

  void open_url(std::string_view url) override;
  void clipboard_write_text(std::string_view text) override;

  bool autostart_enabled() override;
  void set_autostart(bool enabled) override;

  boost::asio::awaitable<std::optional<UpdateInfo>> check_update() override;
  boost::asio::awaitable<void> download_and_install_update() override;

  // ---- For tests and the test bridge ---------------------------------
  // Called for every page event, on the emitting thread.
  void add_emit_listener(EmitListener listener);
  std::vector<Call> calls() const;
  bool window_visible() const;
  bool window_minimized() const;
  bool window_focused() const;
  std::optional<TrayMenu> tray_menu() const;
  std::optional<std::string> tray_tooltip() const;
  // Makes the next tray changes fail (a tray that went away).
  void fail_tray_changes(bool fail);
  // Whether a tray host shows the icon (true until told otherwise).
  void set_tray_host(bool present);
  // Makes the updater's calls with `updater` after recording them, instead
  // of answering that there is no update (the test bridge, against the
  // tests' own update server). Set before the shell runs.
  void use_updater(std::shared_ptr<UpdateService> updater);
  // The handlers given to run (valid while it runs): tests act as the user
  // on the tray and the window.
  const ShellHandlers& handlers() const { return handlers_; }
  bool running() const;

 private:
  void record(std::string name, std::string arg = {});
  void end_loop(int code, bool restart);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
  std::optional<RunOutcome> ending_;
  ShellHandlers handlers_;
  std::vector<Call> calls_;
  std::vector<EmitListener> emit_listeners_;
  bool visible_ = true;
  bool minimized_ = false;
  bool maximized_ = false;
  bool focused_ = true;
  std::optional<TrayMenu> tray_menu_;
  std::optional<std::string> tray_tooltip_;
  bool tray_fails_ = false;
  bool tray_host_ = true;
  std::shared_ptr<UpdateService> updater_;
};

}  // namespace bc::desktop
