#include "bramblecot/desktop/opener.hpp"

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "bramblecot/platform/child_process.hpp"
#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/error.hpp"

namespace bc::desktop {

bool tray_url_allowed(std::string_view url) {
  return ascii::istarts_with(url, "http://") || ascii::istarts_with(url, "https://");
}

bool page_url_allowed(std::string_view url) {
  return tray_url_allowed(url) || ascii::istarts_with(url, "mailto:") || ascii::istarts_with(url, "tel:");
}

void open_with_system(const std::string& url, const std::string& opener) {
  platform::SpawnOptions options;
  options.program = opener;
  options.args = {url};
  options.out = platform::Stdio::Null;
  options.err = platform::Stdio::Null;
  std::shared_ptr<platform::ChildProcess> child;
  try {
    child = std::make_shared<platform::ChildProcess>(platform::ChildProcess::spawn(options));
  } catch (const Error& e) {
    throw e.context(fmt::format("cannot start {}", opener));
  }
  // The handler usually passes the address on and ends at once; it is
  // reaped through the handle that started it.
  std::thread([child] { child->wait(); }).detach();
}

}  // namespace bc::desktop
