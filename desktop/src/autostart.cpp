/*
 * Turns starting at log-in on and off by way of a desktop entry in the user's autostart folder,
 * and tells whether it is on. The folder comes from the environment and the program path from the
 * running process, and together they fix the one file that enabled() reads and set() writes or
 * removes. No state is kept in memory, so the file alone decides, including edits that other
 * programs make to it.
 */
#include "bramblecot/desktop/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/fs.hpp"

namespace bc::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntryName = "bramblecot.desktop";

// An unset variable gives none, while a variable set to "" gives an empty string; absolute() turns
// both away.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool absolute(const std::optional<std::string>& v) { return v && !v->empty() && (*v)[0] == '/'; }

// Characters that make an Exec argument need quotes.
bool reserved(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~': case '|':
    case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
      return true;
    default:
      return false;
  }
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// XDG_CONFIG_HOME wins, but an empty or relative value counts as unset. With "conf" and a home of
// "/home/u" the result is /home/u/.config/autostart.
std::optional<fs::path> autostart_dir_from(const std::optional<std::string>& xdg_config_home,
                                           const std::optional<std::string>& home) {
  if (absolute(xdg_config_home)) return fs::path(*xdg_config_home) / "autostart";
  if (absolute(home)) return fs::path(*home) / ".config" / "autostart";
  return std::nullopt;
}

// Example: /opt/$x has a reserved character, so the first pass gives "/opt/\$x" with its quotes,
// and the second doubles the backslash to "/opt/\\$x".
std::string escape_exec_argument(std::string_view arg) {
  // The Exec rules first: quotes around an argument with reserved
  // characters, and inside them a backslash before '"', '`', '$' and '\';
  // a literal '%' is written "%%" everywhere.
  bool quote = arg.empty();
  // The whole argument is scanned first, because the opening quote has to be written before the
  // character that calls for it.
  for (char c : arg) quote = quote || reserved(c);
  std::string exec;
  if (quote) exec += '"';
  for (char c : arg) {
    if (c == '%') {
      exec += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    exec += c;
  }
  if (quote) exec += '"';
  // Then the desktop-file string rules, which every value passes through
  // before the Exec rules apply: backslash and the control characters.
  std::string out;
  // One literal backslash ends as four: the Exec pass makes it two and this pass doubles each of
  // them.
  for (char c : exec) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostart_entry_text(const fs::path& executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Bramblecot\n"
      "Comment=Start Bramblecot when you log in\n"
      "Exec={}\n"
      "Terminal=false\n"
      "StartupNotify=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_exec_argument(executable.string()));
}

// entry_ is built from the member dir_, since the parameter has been moved from by then; this
// needs dir_ to be declared before entry_ in the class.
Autostart::Autostart(fs::path dir, fs::path executable)
    : dir_(std::move(dir)), executable_(std::move(executable)), entry_(dir_ / kEntryName) {}

Autostart Autostart::for_current_user() {
  auto dir = autostart_dir_from(env("XDG_CONFIG_HOME"), env("HOME"));
  if (!dir) throw Error("cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(fmt::format("cannot find the running program: {}", ec.message()));
  return Autostart(std::move(*dir), std::move(exe));
}

// A missing or unreadable file means off. A file that exists means on unless its main group says
// otherwise; the Exec line is not compared with this program.
bool Autostart::enabled() const {
  std::optional<std::string> text;
  try {
    text = read_text_file_if_exists(entry_);
  } catch (const Error&) {
    return false;
  }
  if (!text) return false;
  // Only the main group counts; a later group may repeat its keys.
  bool in_main = false;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    // A last line without a newline ends at the end of the text; start then passes the size and
    // the loop stops.
    if (end == std::string::npos) end = text->size();
    std::string line = trim(std::string_view(*text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    // Both sides of '=' were trimmed, so "Hidden = true" counts too. The match is case-sensitive.
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

void Autostart::set(bool enable) const {
  if (!enable) {
    // ENOENT means the entry is already gone, so turning off twice succeeds.
    if (::unlink(entry_.c_str()) != 0 && errno != ENOENT)
      throw Error(fmt::format("cannot remove {}: {}", code_span(entry_.string()), os_error(errno).full()));
    return;
  }
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) throw Error(fmt::format("cannot write {}: {}", code_span(entry_.string()), ec.message()));
  // A reader (the session at log-on) sees the old entry or the new one,
  // never a part of it.
  try {
    // The whole text is written again, so a "Hidden=true" line added by someone else disappears
    // and Exec gets the current program path.
    replace_file(entry_, autostart_entry_text(executable_), 0644);
  } catch (const Error& e) {
    throw Error(fmt::format("cannot write {}: {}", code_span(entry_.string()), e.full()));
  }
}

}  // namespace bc::desktop
