#include "bramblecot/platform/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

#include "bramblecot/util/error.hpp"

namespace bc::platform {

namespace {
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
bool usable(const std::optional<std::string>& v) { return v && !v->empty() && (*v)[0] == '/'; }
}  // namespace

std::filesystem::path data_dir_from(const std::optional<std::string>& xdg_data_home,
                                    const std::optional<std::string>& home) {
  if (usable(xdg_data_home)) return std::filesystem::path(*xdg_data_home) / "bramblecot";
  if (usable(home)) return std::filesystem::path(*home) / ".local" / "share" / "bramblecot";
  return std::filesystem::path(".") / "bramblecot";
}

std::filesystem::path default_data_dir() { return data_dir_from(env("XDG_DATA_HOME"), env("HOME")); }

void create_data_dir(const std::filesystem::path& dir) {
  auto fail = [&](const std::error_code& ec) {
    return Error(ec.message()).context(fmt::format("cannot create data dir {}", dir.string()));
  };
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) throw fail(ec);
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return;
    throw fail(std::error_code(err, std::generic_category()));
  }
}

}  // namespace bc::platform
