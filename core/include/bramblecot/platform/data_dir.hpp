#pragma once
// Where the program keeps its data: $XDG_DATA_HOME/bramblecot, else
// $HOME/.local/share/bramblecot, else ./bramblecot.
#include <filesystem>
#include <optional>
#include <string>

namespace bc::platform {

// Pure rule over the two variables (none = unset); empty or relative values
// do not count, as the XDG rules say.
std::filesystem::path data_dir_from(const std::optional<std::string>& xdg_data_home,
                                    const std::optional<std::string>& home);

// The rule above applied to the process environment.
std::filesystem::path default_data_dir();

// Creates `dir` with every missing parent; the directory itself is made
// 0700 because it holds secrets. An existing directory is left as it is.
// Throws bc::Error("cannot create data dir {dir}") around the system error.
void create_data_dir(const std::filesystem::path& dir);

}  // namespace bc::platform
