#pragma once
// The desktop shell: what the desktop program needs of the window system,
// behind one interface. The program's own logic (start-up, commands, event
// forwarding, the tray's content, the exit sequence) is written against this
// interface only and is tested with the headless shell
// (headless_shell.hpp). The real shell (GTK 3, WebKitGTK 4.1, Ayatana
// AppIndicator) lives in desktop/gtk/ and provides `make_platform_shell`.
//
// THIS INTERFACE IS SHARED BY BOTH SHELLS. Keep it stable: add members only
// together with their implementation in both shells, and never change the
// meaning of an existing one.
//
// Threads. `run` is called once, on the main thread, and returns when the
// program is to end. Every handler in ShellHandlers except `page_call`
// runs on the main loop thread. Every other member may be called from any
// thread: an implementation hands work to its main loop as it needs to.
// Members that answer a value (is_maximized, has_tray, autostart_enabled)
// may wait for the main loop, so the program never calls them on the main
// loop thread itself; it calls them from its own worker threads.
//
// Signals. The program itself turns SIGINT, SIGTERM and SIGHUP into
// `exit(0)` (platform/stop_signals.hpp); a shell installs no handler for them.
//
// Errors. Members that can fail throw bc::Error with a message in the
// product's style (lower case, no final period); callers drop or pass on the
// text as the program's rules say.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::desktop {

// ---- Identity --------------------------------------------------------------

inline constexpr std::string_view kProductName = "Bramblecot";
inline constexpr std::string_view kAppVersion = "0.1.1";
// Reverse-domain name of maker and product; the single-instance claim and
// the page's `shell:app.identifier` use it.
inline constexpr std::string_view kIdentifier = "com.corvix.bramblecot";
// The log target of the desktop program's own events.
inline constexpr std::string_view kLogTarget = "bramblecot_desktop_lib";

// ---- The main window ---------------------------------------------------------

// The one window, created by the shell when it runs. Sizes are logical
// pixels. The page is "/index.html" from the page file table
// (page_files.hpp), served on the shell's own scheme.
struct WindowSettings {
  std::string_view label = "main";
  std::string_view title = "Bramblecot";
  int width = 1180;
  int height = 760;
  int min_width = 960;
  int min_height = 600;
  bool decorations = false;  // the page draws its own title bar and edges
  bool transparent = true;
  bool shadow = true;
  bool dark_theme = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool zoom_hotkeys = false;
};
inline constexpr WindowSettings kMainWindow{};

// The tray icon's id; the program finds its tray by this id only.
inline constexpr std::string_view kTrayId = "main";

// ---- Tray --------------------------------------------------------------------

struct TrayMenuItem {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;    // empty for a separator
  std::string text;  // empty for a separator
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};
// Top to bottom. Every item is enabled and has no accelerator.
using TrayMenu = std::vector<TrayMenuItem>;

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

// What happened on the tray icon. The AppIndicator tray has no left click:
// the GTK shell reports its middle click ("secondary activate") as a left
// click with the button released.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// ---- Window operations the page may ask for --------------------------------

enum class ResizeDirection { East, North, NorthEast, NorthWest, South, SouthEast, SouthWest, West };

// ---- Updater ------------------------------------------------------------------

// An update the release manifest offers (newer than the running version).
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
};

// ---- Running the shell --------------------------------------------------------

// The answer to one call from the page: `ok` with the answer's JSON text, or
// not ok with the error as a JSON string (the page receives that string).
// Delivered exactly once, from any thread.
using PageReply = std::function<void(bool ok, std::string json)>;

struct ShellHandlers {
  // At the shell's ready event, after the main window exists. Throwing ends
  // the program: the shell reports the error and `run` returns exit code 1.
  std::function<void()> setup;
  // A call from the page (window "main", the program's own page): the
  // command name and its argument object as JSON text. Called on any
  // thread; it returns at once and answers through `reply` later. Every
  // call from the page goes here, the "shell:" facilities included: the
  // program checks them against its allow-list and calls back into the
  // shell's members.
  std::function<void(std::string cmd, std::string args_json, PageReply reply)> page_call;
  // Another start of the program handed over to this one.
  std::function<void(std::vector<std::string> args, std::string cwd)> second_instance;
  // The user (or the page through `close_main_window`) asked to close the
  // main window. True lets it close; the program hides it and answers false.
  std::function<bool()> close_requested;
  // A tray menu item was chosen (its id).
  std::function<void(std::string id)> tray_menu;
  // Something happened on the tray icon.
  std::function<void(TrayIconEvent event)> tray_icon;
  // The final exit event: the loop has ended because of `exit` or
  // `restart`. Runs exactly once, before `run` returns.
  std::function<void()> exiting;
};

struct RunOutcome {
  int exit_code = 0;
  // `restart` was asked for: the caller starts the program again once the
  // shell is gone (its single-instance claim released).
  bool restart = false;
  // Another instance holds the single-instance claim: this start handed its
  // arguments over and ended before any window and before `setup`.
  bool handed_over = false;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Claims the single instance (or hands over and returns at once with
  // `handed_over`), creates the main window, runs `setup`, then the main
  // loop until `exit` or `restart`, then `exiting`. Main thread only; once.
  // Before it returns, the shell releases its single-instance claim (lock
  // and socket), so a restart never hands over to the ending process.
  // After it returns, no member may wait for the main loop.
  virtual RunOutcome run(ShellHandlers handlers) = 0;

  // Called at most once, on the main thread, before the in-process core
  // starts and before `run`: the shell starts here what takes long and needs
  // nothing of the program, so that it runs while the core starts (the GTK
  // shell opens the display and starts the web view's processes on the
  // page). Nothing shows before `run`, which still makes the single-instance
  // claim first. Never throws: what fails here is reported by `run`.
  virtual void prepare() = 0;

  // Runs `task` on the main loop thread, in posting order.
  virtual void post(std::function<void()> task) = 0;
  // Sends a page event to every page: `payload_json` is the event's JSON
  // text (the page's listeners receive it parsed). Failures are dropped.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Ends the main loop with this exit code; `exiting` runs first.
  virtual void exit(int code) = 0;
  // Ends the main loop as `exit(0)` does, then the program starts again.
  virtual void restart() = 0;

  // -- The main window. Each step of show_main_window (show, un-minimise,
  // focus) is attempted even when an earlier one failed; nothing throws.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  // The double click on a drag region: exactly one toggle.
  virtual void internal_toggle_maximize() = 0;
  // A close request, as if the user closed the window (`close_requested`).
  virtual void close_main_window() = 0;
  virtual void start_dragging() = 0;
  virtual void start_resize_dragging(ResizeDirection direction) = 0;
  virtual bool is_maximized() = 0;

  // -- The tray icon with the id kTrayId. create_tray makes it (once; with
  // the window icon, menu on the right button only) and throws when it
  // cannot; set_tray_menu and set_tray_tooltip throw when the change fails.
  virtual void create_tray(const TrayMenu& menu, std::string_view tooltip) = 0;
  virtual bool has_tray() = 0;
  virtual void set_tray_menu(const TrayMenu& menu) = 0;
  virtual void set_tray_tooltip(std::string_view tooltip) = 0;
  // Whether something on the desktop shows the tray icon now: a tray host
  // (a StatusNotifierWatcher on the session bus, or an XEmbed system tray).
  // Without one the user cannot reach a hidden window through the tray.
  // May be asked on the main loop thread too (the close handler asks it).
  virtual bool tray_has_host() = 0;

  // -- Opener and clipboard. The program checks the scheme before it calls
  // open_url; the shell starts the system's handler from an argument list
  // (opener.hpp). Both throw on failure.
  virtual void open_url(std::string_view url) = 0;
  virtual void clipboard_write_text(std::string_view text) = 0;

  // -- Start at log-on for the current user (autostart.hpp does the work).
  // Throw with a single text on failure.
  virtual bool autostart_enabled() = 0;
  virtual void set_autostart(bool enabled) = 0;

  // -- The updater. check_update answers the newer version on offer, or none;
  // download_and_install_update verifies the package before it writes
  // anything and emits "updater-progress" events ({"event":"Started",
  // "content_length":n|null}, {"event":"Progress","chunk_length":n},
  // {"event":"Finished"}). Both throw on failure. Both are coroutines on
  // the caller's executor that hold no thread while the network is slow or
  // silent: the program's commands share those threads.
  virtual boost::asio::awaitable<std::optional<UpdateInfo>> check_update() = 0;
  virtual boost::asio::awaitable<void> download_and_install_update() = 0;
};

// The shell of this build: the GTK shell (desktop/gtk/) when it is built,
// else a shell without a window (the headless shell).
std::unique_ptr<Shell> make_platform_shell();

}  // namespace bc::desktop
