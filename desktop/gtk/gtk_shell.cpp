// The desktop shell on GTK 3, WebKitGTK 4.1 and Ayatana AppIndicator: the
// window "main" with the page served from the program's own table on the
// "bramblecot" scheme, the page bridge, the tray icon, the single-instance
// claim and the updater.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bramblecot/desktop/autostart.hpp"
#include "bramblecot/desktop/opener.hpp"
#include "bramblecot/desktop/page_files.hpp"
#include "bramblecot/desktop/shell.hpp"
#include "bramblecot/desktop/updates.hpp"
#include "bramblecot/platform/data_dir.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/json.hpp"
#include "bramblecot/util/log.hpp"
#include "bridge_script.hpp"
#include "single_instance.hpp"
#include "update_settings.hpp"
#include "updater.hpp"
#include "window_icon.hpp"
#include "xembed_tray.hpp"

namespace bc::desktop {

namespace {

constexpr const char* kScheme = "bramblecot";
constexpr const char* kPageOrigin = "bramblecot://localhost";
constexpr const char* kStartPage = "bramblecot://localhost/index.html";

std::string json_string(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// The run's key: 32 random bytes as hexadecimal.
std::string random_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("cannot make the page key");
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The page's own address: the scheme and host of the start page.
bool is_page_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view u(uri);
  const std::string_view origin(kPageOrigin);
  return u.substr(0, origin.size()) == origin && (u.size() == origin.size() || u[origin.size()] == '/');
}

std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  bool first = true;
  while (std::getline(in, arg, '\0')) {
    if (!first) args.push_back(arg);
    first = false;
  }
  return args;
}

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

GdkWindowEdge edge_of(ResizeDirection d) {
  switch (d) {
    case ResizeDirection::East: return GDK_WINDOW_EDGE_EAST;
    case ResizeDirection::North: return GDK_WINDOW_EDGE_NORTH;
    case ResizeDirection::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeDirection::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeDirection::South: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeDirection::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeDirection::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeDirection::West: return GDK_WINDOW_EDGE_WEST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

class GtkShell final : public Shell {
 public:
  RunOutcome run(ShellHandlers handlers) override;
  void prepare() override;

  void post(std::function<void()> task) override;
  void emit(std::string_view event, std::string payload_json) override;
  void exit(int code) override { end_loop(code, false); }
  void restart() override { end_loop(0, true); }

  void show_main_window() override;
  void hide_main_window() override;
  void minimize() override;
  void toggle_maximize() override;
  void internal_toggle_maximize() override { toggle_maximize(); }
  void close_main_window() override;
  void start_dragging() override;
  void start_resize_dragging(ResizeDirection direction) override;
  bool is_maximized() override;

  void create_tray(const TrayMenu& menu, std::string_view tooltip) override;
  bool has_tray() override;
  void set_tray_menu(const TrayMenu& menu) override;
  void set_tray_tooltip(std::string_view tooltip) override;
  bool tray_has_host() override;

  void open_url(std::string_view url) override { open_with_system(std::string(url)); }
  void clipboard_write_text(std::string_view text) override;

  bool autostart_enabled() override { return single_text([] { return Autostart::for_current_user().enabled(); }); }
  void set_autostart(bool enabled) override {
    single_text([enabled] {
      Autostart::for_current_user().set(enabled);
      return true;
    });
  }

  boost::asio::awaitable<std::optional<UpdateInfo>> check_update() override;
  boost::asio::awaitable<void> download_and_install_update() override;

 private:
  // Runs `f` on the main loop and waits for its answer (from any other
  // thread; on the main loop thread it runs at once).
  template <typename F>
  auto on_main(F f) -> decltype(f());
  // Start at log-on fails with one text, without a chain.
  template <typename F>
  static auto single_text(F f) -> decltype(f()) {
    try {
      return f();
    } catch (const Error& e) {
      throw Error(e.full());
    }
  }

  void end_loop(int code, bool restart);
  // Whether exit or restart has been asked for.
  bool ending();
  void build_view();
  void build_window();
  void build_tray_menu_widget(const TrayMenu& menu);
  void answer_page(uint64_t id, bool ok, const std::string& json);
  void evaluate(std::string script);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_hand_over(gint fd, GIOCondition, gpointer self);
  static void on_tray_item(GtkMenuItem* item, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_tray_connection(AppIndicator*, gboolean connected, gpointer self);
  static gboolean on_tray_retry(gpointer self);
  static void on_tray_item_answered(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_tray_item_registered(GObject* bus, GAsyncResult* result, gpointer self);
  void watch_tray_hosts();
  void note_tray_host();
  bool watcher_on_bus();
  void follow_tray_registration();
  void register_tray_item();

  ShellHandlers handlers_;
  std::thread::id main_thread_;
  std::unique_ptr<InstanceClaim> claim_;
  bool prepared_ = false;
  bool display_ok_ = false;
  std::string key_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* tray_ = nullptr;
  std::filesystem::path tray_icon_;  // the file tray_ shows, in the runtime folder
  GtkWidget* tray_menu_ = nullptr;
  // Whether a StatusNotifierWatcher is on the session bus: -1 until the
  // bus has first answered, then 0 or 1 as it comes and goes.
  std::atomic<int> watcher_{-1};
  guint watcher_watch_ = 0;
  // Whether the icon is registered with the watcher on the bus now, and
  // the pending retry of that registration (see follow_tray_registration).
  bool tray_registered_ = false;
  guint tray_retry_ = 0;
  // Why the shell's last registration of the icon failed, logged once for
  // as long as the retries fail the same way.
  std::string tray_failure_;
  // What was last logged about the tray host; -1 before the first answer.
  int logged_host_ = -1;
  // The press that a page's drag or resize request continues.
  struct Press {
    guint button = 1;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = GDK_CURRENT_TIME;
  } press_;
  std::atomic<bool> maximized_{false};
  std::mutex end_mu_;
  std::optional<RunOutcome> ending_;
  // Set once the main loop has ended: from then on a call from another
  // thread that needs the main thread fails at once instead of waiting for
  // a loop that will never run it (the exit sequence joins those threads).
  std::mutex loop_mu_;
  bool loop_over_ = false;
  std::unique_ptr<UpdateService> updater_;
};

struct Posted {
  std::function<void()> task;
};

gboolean run_posted(gpointer data) {
  std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
  try {
    posted->task();
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "a task on the main loop failed: {}", e.what());
  }
  return G_SOURCE_REMOVE;
}

void GtkShell::post(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(task)}, nullptr);
}

template <typename F>
auto GtkShell::on_main(F f) -> decltype(f()) {
  if (std::this_thread::get_id() == main_thread_) return f();
  using R = decltype(f());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  {
    std::lock_guard lock(loop_mu_);
    if (loop_over_) throw Error("the window has closed");
    post([promise, f = std::move(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          promise->set_value();
        } else {
          promise->set_value(f());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  }
  return future.get();
}

void GtkShell::end_loop(int code, bool restart) {
  {
    std::lock_guard lock(end_mu_);
    if (ending_) return;
    ending_ = RunOutcome{code, restart, false};
  }
  // Run by the loop once it runs. `run` looks at `ending_` before it starts
  // the loop, so a request that comes before is not lost; the main context
  // may be served where no loop runs (run's last round after the loop), and
  // there is none to quit.
  post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

bool GtkShell::ending() {
  std::lock_guard lock(end_mu_);
  return ending_.has_value();
}

void GtkShell::evaluate(std::string script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
  std::string script = fmt::format("window.__bramblecot_deliver__&&window.__bramblecot_deliver__({},'event',{},{})",
                                   json_string(key_), json_string(event), json_string(payload_json));
  post([this, script = std::move(script)]() mutable { evaluate(std::move(script)); });
}

void GtkShell::answer_page(uint64_t id, bool ok, const std::string& json) {
  std::string script = fmt::format("window.__bramblecot_deliver__&&window.__bramblecot_deliver__({},'reply',{},{},{})",
                                   json_string(key_), id, ok ? "true" : "false", json_string(json));
  post([this, script = std::move(script)]() mutable { evaluate(std::move(script)); });
}

// ---- The window -------------------------------------------------------------

void GtkShell::show_main_window() {
  post([this] {
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  });
}

void GtkShell::hide_main_window() {
  post([this] {
    if (window_ != nullptr) gtk_widget_hide(window_);
  });
}

void GtkShell::minimize() {
  post([this] {
    if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
  });
}

void GtkShell::toggle_maximize() {
  post([this] {
    if (window_ == nullptr) return;
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
      gtk_window_unmaximize(GTK_WINDOW(window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(window_));
    }
  });
}

void GtkShell::close_main_window() {
  post([this] {
    if (window_ == nullptr) return;
    if (handlers_.close_requested && handlers_.close_requested()) {
      gtk_widget_destroy(window_);
      window_ = nullptr;
      view_ = nullptr;
    }
  });
}

void GtkShell::start_dragging() {
  post([this] {
    if (window_ == nullptr) return;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_.button), press_.x_root, press_.y_root,
                               press_.time);
  });
}

void GtkShell::start_resize_dragging(ResizeDirection direction) {
  post([this, direction] {
    if (window_ == nullptr) return;
    gtk_window_begin_resize_drag(GTK_WINDOW(window_), edge_of(direction), static_cast<gint>(press_.button),
                                 press_.x_root, press_.y_root, press_.time);
  });
}

bool GtkShell::is_maximized() {
  return on_main([this] { return window_ != nullptr && gtk_window_is_maximized(GTK_WINDOW(window_)); });
}

void GtkShell::clipboard_write_text(std::string_view text) {
  on_main([text = std::string(text)] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) throw Error("the clipboard is not available");
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
  });
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const bool close = shell->handlers_.close_requested ? shell->handlers_.close_requested() : true;
  if (close) {
    shell->window_ = nullptr;
    shell->view_ = nullptr;
  }
  return close ? FALSE : TRUE;
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->press_ = Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                        event->time};
  return FALSE;
}

gboolean GtkShell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkShell*>(self)->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

// Every file of the page comes from the program's table, with the policy.
void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = path != nullptr && *path != '\0' ? path : "/";
  if (key == "/") key = "/index.html";
  const bool from_page = is_page_uri(webkit_uri_scheme_request_get_uri(request));
  std::optional<std::string> body = from_page ? page_file(key) : std::nullopt;
  const bool found = body.has_value();
  if (!found) body = "not found";

  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
  const std::string content_type(found ? page_content_type(key) : "text/plain; charset=utf-8");
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A message from the page's bridge script: {"key","kind":"invoke","id","cmd","args"}.
void GtkShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->view_ == nullptr || !is_page_uri(webkit_web_view_get_uri(shell->view_))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  const std::string text = raw != nullptr ? raw : "";
  g_free(raw);

  uint64_t id = 0;
  std::string cmd;
  std::string args;
  try {
    const json::Value msg = json::parse(text);
    const json::Value* key = msg.find("key");
    const json::Value* kind = msg.find("kind");
    if (key == nullptr || !key->is_string() || !same_key(key->as_string(), shell->key_)) return;
    if (kind == nullptr || !kind->is_string() || kind->as_string() != "invoke") return;
    id = json::get_u64(*msg.find("id"));
    cmd = json::get_string(*msg.find("cmd"));
    args = json::get_string(*msg.find("args"));
  } catch (const std::exception&) {
    return;  // not from our bridge script
  }
  if (!shell->handlers_.page_call) {
    shell->answer_page(id, false, json_string("the program is not ready"));
    return;
  }
  shell->handlers_.page_call(std::move(cmd), std::move(args),
                             [shell, id](bool ok, std::string json) { shell->answer_page(id, ok, json); });
}

// Only the page's own address is shown; a link to an address of another
// origin is handed to the system when its scheme is one the page may open.
gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  const bool link = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                    webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (link && uri != nullptr && page_url_allowed(uri)) {
    try {
      shell->open_url(uri);
    } catch (const Error& e) {
      log::warn(kLogTarget, "cannot open {}: {}", uri, e.full());
    }
  } else if (uri != nullptr) {
    log::debug(kLogTarget, "refused to show {}", uri);
  }
  return TRUE;
}

// The web view on the page, without its window: loading the page starts
// the web process, which then starts up beside whatever the main thread
// does next (the core's start) until the main loop serves it.
void GtkShell::build_view() {
  // Dark theme before the first widget.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  gtk_window_set_default_icon(window_icon());

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (platform::default_data_dir() / "webview").c_str(), "base-cache-directory",
      (platform::default_data_dir() / "webview" / "cache").c_str(), nullptr);
  WebKitWebContext* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, kScheme, &GtkShell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bramblecot", G_CALLBACK(&GtkShell::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "bramblecot");
  const gchar* allow[] = {"bramblecot://localhost/*", nullptr};
  const std::string script = gtk::bridge_user_script(json_string(key_));
  WebKitUserScript* bridge = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
#ifdef BC_TEST_HOOKS
  // The test program: a script of the test's own, run after the page's, drives
  // the page from inside (it reports through the console).
  if (const char* path = std::getenv("BRAMBLECOT_TEST_PAGE_SCRIPT"); path != nullptr && *path != '\0') {
    std::ifstream in(path);
    const std::string test_script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WebKitUserScript* extra = webkit_user_script_new(test_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, extra);
    webkit_user_script_unref(extra);
  }
#endif

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
#ifdef BC_TEST_HOOKS
  if (std::getenv("BRAMBLECOT_TEST_PAGE_SCRIPT") != nullptr) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
#endif
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkShell::on_button_press), this);
  webkit_web_view_load_uri(view_, kStartPage);
}

void GtkShell::build_window() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, std::string(kMainWindow.title).c_str());
  gtk_window_set_default_size(window, kMainWindow.width, kMainWindow.height);
  GdkGeometry hints{};
  hints.min_width = kMainWindow.min_width;
  hints.min_height = kMainWindow.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window, kMainWindow.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(window, kMainWindow.resizable ? TRUE : FALSE);
  gtk_window_set_role(window, std::string(kMainWindow.label).c_str());
  // Where the page draws nothing the desktop shows through, when a
  // compositor can blend the window.
  GdkScreen* screen = gtk_widget_get_screen(window_);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  if (kMainWindow.transparent && rgba != nullptr && gdk_screen_is_composited(screen)) {
    gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else {
    // Without a compositor nothing shows through: what the page leaves
    // transparent gets the dark ground of the program's icon, not black.
    const GdkRGBA ground{15 / 255.0, 17 / 255.0, 21 / 255.0, 1};
    webkit_web_view_set_background_color(view_, &ground);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkShell::on_window_state), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  if (kMainWindow.focus) gtk_window_present(window);
}

// ---- The tray ------------------------------------------------------------------

void GtkShell::on_tray_item(GtkMenuItem* item, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "bramblecot-id"));
  if (id != nullptr && shell->handlers_.tray_menu) shell->handlers_.tray_menu(id);
}

void GtkShell::build_tray_menu_widget(const TrayMenu& menu) {
  GtkWidget* widget = gtk_menu_new();
  GtkWidget* show_item = nullptr;
  for (const auto& entry : menu) {
    GtkWidget* item = nullptr;
    if (entry.kind == TrayMenuItem::Kind::Separator) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(entry.text.c_str());
      g_object_set_data_full(G_OBJECT(item), "bramblecot-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(&GtkShell::on_tray_item), this);
      if (entry.id == "show") show_item = item;
    }
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
  }
  // The middle-click target belongs to the old menu, which goes now.
  app_indicator_set_secondary_activate_target(tray_, nullptr);
  app_indicator_set_menu(tray_, GTK_MENU(widget));
  // The indicator has no left click; its middle click does what a left
  // click on the icon does: open the window.
  if (show_item != nullptr) app_indicator_set_secondary_activate_target(tray_, show_item);
  tray_menu_ = widget;
}

void GtkShell::create_tray(const TrayMenu& menu, std::string_view tooltip) {
  on_main([&] {
    if (tray_ != nullptr) throw Error("the tray icon exists already");
    const std::filesystem::path icon = write_tray_icon(default_runtime_dir());
    tray_icon_ = icon;
    tray_ = app_indicator_new(std::string(kTrayId).c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (tray_ == nullptr) throw Error("cannot create the tray icon");
    g_signal_connect(tray_, "connection-changed", G_CALLBACK(&GtkShell::on_tray_connection), this);
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(tray_, std::string(tooltip).c_str());
    build_tray_menu_widget(menu);
    follow_tray_registration();
  });
}

bool GtkShell::has_tray() {
  return on_main([this] { return tray_ != nullptr; });
}

void GtkShell::set_tray_menu(const TrayMenu& menu) {
  on_main([&] {
    if (tray_ == nullptr) throw Error("there is no tray icon");
    build_tray_menu_widget(menu);
  });
}

void GtkShell::set_tray_tooltip(std::string_view tooltip) {
  on_main([&] {
    if (tray_ == nullptr) throw Error("there is no tray icon");
    // The indicator's title is what its host shows over the icon.
    app_indicator_set_title(tray_, std::string(tooltip).c_str());
  });
}

// ---- The tray host ------------------------------------------------------------
// The indicator registers its icon with the StatusNotifierWatcher of the
// session bus; without one it falls back to an XEmbed icon, which shows only
// where an XEmbed system tray runs. A stock GNOME session has neither.

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

void GtkShell::watch_tray_hosts() {
  watcher_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                    &GtkShell::on_watcher_appeared, &GtkShell::on_watcher_vanished, this, nullptr);
}

void GtkShell::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->watcher_ = 1;
  shell->note_tray_host();
  shell->follow_tray_registration();
}

void GtkShell::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->watcher_ = 0;
  shell->tray_registered_ = false;
  shell->note_tray_host();
  shell->follow_tray_registration();
}

// The indicator registers its icon with every watcher that appears. But it
// learns of a watcher through a watch on the watcher's name and gets its bus
// connection through a second request, and the two answer in either order:
// when the watcher is already on the bus as the icon is made, under load
// the watch can answer first, the indicator then cannot make its link to
// the watcher ("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION
// (connection)' failed") and its icon never registers, until that watcher
// goes and another comes. So while a watcher is on the bus and the icon is
// not registered, the shell checks every second: an indicator with no link
// to the watcher gets its icon registered by the shell, on the same
// connection, once the icon answers there.
constexpr const char* kTrayItemInterface = "org.kde.StatusNotifierItem";

// Where the indicator puts its icon: its id with every character other than
// a letter or a digit made "_".
std::string tray_item_path() {
  std::string id(kTrayId);
  for (char& c : id)
    if (!g_ascii_isalnum(c)) c = '_';
  return "/org/ayatana/NotificationItem/" + id;
}

void GtkShell::on_tray_connection(AppIndicator*, gboolean connected, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->tray_registered_ = connected != FALSE;
  shell->follow_tray_registration();
}

void GtkShell::follow_tray_registration() {
  const bool wanted = tray_ != nullptr && watcher_ == 1 && !tray_registered_;
  if (wanted && tray_retry_ == 0) tray_retry_ = g_timeout_add_seconds(1, &GtkShell::on_tray_retry, this);
  if (!wanted && tray_retry_ != 0) {
    g_source_remove(tray_retry_);
    tray_retry_ = 0;
  }
}

gboolean GtkShell::on_tray_retry(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->tray_retry_ = 0;
  shell->register_tray_item();
  return G_SOURCE_REMOVE;
}

void GtkShell::register_tray_item() {
  if (tray_ == nullptr || watcher_ != 1 || tray_registered_) return;
  gboolean linked = FALSE;
  g_object_get(tray_, "connected", &linked, nullptr);
  GDBusConnection* bus = linked ? nullptr : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    // Linked: the indicator's own registration is under way.
    follow_tray_registration();
    return;
  }
  // The icon is on the bus once the indicator has its connection.
  const std::string path = tray_item_path();
  g_dbus_connection_call(bus, g_dbus_connection_get_unique_name(bus), path.c_str(), "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", kTrayItemInterface, "Id"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &GtkShell::on_tray_item_answered, this);
  g_object_unref(bus);
}

void GtkShell::on_tray_item_answered(GObject* bus, GAsyncResult* result, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (reply == nullptr || shell->tray_registered_ || shell->watcher_ != 1) {
    if (reply != nullptr) g_variant_unref(reply);
    shell->follow_tray_registration();
    return;
  }
  g_variant_unref(reply);
  const std::string path = tray_item_path();
  g_dbus_connection_call(G_DBUS_CONNECTION(bus), kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", path.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &GtkShell::on_tray_item_registered, self);
}

void GtkShell::on_tray_item_registered(GObject* bus, GAsyncResult* result, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    shell->tray_registered_ = true;
    shell->tray_failure_.clear();
    log::info(kLogTarget, "the tray icon was registered with the tray host again: the indicator had missed it");
  } else {
    if (shell->tray_failure_ != error->message) {
      shell->tray_failure_ = error->message;
      log::warn(kLogTarget, "the tray icon could not be registered with the tray host: {}", error->message);
    }
    g_error_free(error);
  }
  shell->follow_tray_registration();
}

// Says once at start when nothing shows the icon, and afterwards whenever
// that changes, since it decides what closing the window does.
void GtkShell::note_tray_host() {
  const int host = tray_has_host() ? 1 : 0;
  if (host == logged_host_ || (logged_host_ == -1 && host == 1)) {
    logged_host_ = host;
    return;
  }
  logged_host_ = host;
  if (host == 1) {
    log::info(kLogTarget, "a tray host shows the tray icon: closing the window hides it");
  } else {
    log::info(kLogTarget, "no tray host shows the tray icon: closing the window ends the program");
  }
}

bool GtkShell::tray_has_host() {
  if (watcher_ == 1) return true;
  return on_main([this] {
    if (watcher_ == -1 && watcher_on_bus()) return true;
    return gtk::xembed_tray_present();
  });
}

// Asks the session bus at once, for a close before the watch has answered.
bool GtkShell::watcher_on_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned != FALSE;
}

// ---- Updates ---------------------------------------------------------------------

boost::asio::awaitable<std::optional<UpdateInfo>> GtkShell::check_update() {
  return check_for_update(*updater_);
}

boost::asio::awaitable<void> GtkShell::download_and_install_update() {
  return bc::desktop::download_and_install_update(*updater_, *this);
}

// ---- Running ------------------------------------------------------------------------

gboolean GtkShell::on_hand_over(gint, GIOCondition, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  while (auto handed = shell->claim_->accept_one()) {
    if (shell->handlers_.second_instance) shell->handlers_.second_instance(handed->args, handed->cwd);
  }
  return G_SOURCE_CONTINUE;
}

void GtkShell::prepare() {
  if (prepared_) return;
  prepared_ = true;
  display_ok_ = gtk_init_check(nullptr, nullptr);
  if (!display_ok_) return;
  try {
    key_ = random_key();
    build_view();
  } catch (const std::exception&) {
    key_.clear();  // run tries again and reports the failure
  }
}

RunOutcome GtkShell::run(ShellHandlers handlers) {
  handlers_ = std::move(handlers);
  main_thread_ = std::this_thread::get_id();

  // The claim comes before any window: a later start hands over and ends.
  try {
    claim_ = claim_or_hand_over(default_runtime_dir(), std::string(kIdentifier), HandOver{own_arguments(), current_dir()});
  } catch (const Error& e) {
    std::fprintf(stderr, "Bramblecot cannot start: %s\n", e.full().c_str());
    return RunOutcome{1, false, false};
  }
  if (!claim_) return RunOutcome{0, false, true};

  if (!prepared_) display_ok_ = gtk_init_check(nullptr, nullptr);
  if (!display_ok_) {
    std::fprintf(stderr, "Bramblecot cannot start: cannot open the display\n");
    claim_->release();
    return RunOutcome{1, false, false};
  }
  try {
    if (key_.empty()) key_ = random_key();
    updater_ = std::make_unique<UpdateService>(update_settings_from_build(), std::string(kAppVersion),
                                               current_executable(), https_fetch());
    if (view_ == nullptr) build_view();
    build_window();
  } catch (const Error& e) {
    std::fprintf(stderr, "Bramblecot cannot start: %s\n", e.full().c_str());
    claim_->release();
    return RunOutcome{1, false, false};
  }
  g_unix_fd_add(claim_->listen_fd(), G_IO_IN, &GtkShell::on_hand_over, this);
  watch_tray_hosts();

  bool set_up = true;
  try {
    if (handlers_.setup) handlers_.setup();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Bramblecot failed to set up: %s\n", e.what());
    set_up = false;
  }
  if (set_up && !ending()) gtk_main();
  {
    std::lock_guard lock(loop_mu_);
    loop_over_ = true;
  }
  // What other threads handed the main thread before that still runs, so
  // none of them waits for ever.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);

  RunOutcome outcome{1, false, false};
  {
    std::lock_guard lock(end_mu_);
    if (set_up && ending_) outcome = *ending_;
  }
  if (set_up && handlers_.exiting) handlers_.exiting();
  g_bus_unwatch_name(watcher_watch_);
  if (tray_retry_ != 0) g_source_remove(tray_retry_);
  tray_retry_ = 0;
  if (tray_ != nullptr) app_indicator_set_status(tray_, APP_INDICATOR_STATUS_PASSIVE);
  // The icon file is this run's and goes with it, while the claim still
  // holds: a restart's new program writes its own once it has the claim.
  if (!tray_icon_.empty()) ::unlink(tray_icon_.c_str());
  // A restart's new program must find the claim free.
  claim_->release();
  return outcome;
}

}  // namespace

std::unique_ptr<Shell> make_platform_shell() { return std::make_unique<GtkShell>(); }

}  // namespace bc::desktop
