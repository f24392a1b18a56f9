#pragma once
// Start at log-on for the current user: an XDG autostart entry
// ("bramblecot.desktop" in $XDG_CONFIG_HOME/autostart, else
// $HOME/.config/autostart) that starts the program's own executable without
// arguments. Both shells keep their start-at-log-on facility here.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bc::desktop {

// The folder of the user's autostart entries from the two variables (none
// = unset); empty or relative values do not count. None when neither gives
// an absolute folder.
std::optional<std::filesystem::path> autostart_dir_from(const std::optional<std::string>& xdg_config_home,
                                                        const std::optional<std::string>& home);

// One argument of an Exec line, quoted when it holds a reserved character
// and with "%" doubled, then escaped as a desktop-file string value: the
// entry runs exactly this argument whatever it holds.
std::string escape_exec_argument(std::string_view arg);

// The text of the entry that starts `executable`.
std::string autostart_entry_text(const std::filesystem::path& executable);

class Autostart {
 public:
  // `dir`: where the entry lives; `executable`: the absolute path the entry
  // starts.
  Autostart(std::filesystem::path dir, std::filesystem::path executable);
  // From the environment and the running executable (/proc/self/exe).
  // Throws bc::Error when no folder can be worked out.
  static Autostart for_current_user();

  // The entry exists and is in effect (not hidden, not disabled).
  bool enabled() const;
  // true: writes the entry (replacing a hidden or outdated one) through a
  // temporary file and a rename; false: removes it (none is no error).
  // Throws bc::Error with one text ("cannot write {path}: {reason}").
  void set(bool enabled) const;

  const std::filesystem::path& entry_path() const { return entry_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path executable_;
  std::filesystem::path entry_;
};

}  // namespace bc::desktop
