#include "bramblecot/desktop/opener.hpp"

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "bramblecot/platform/child_process.hpp"
#include "bramblecot/util/error.hpp"

namespace bc::desktop {

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool tray_url_allowed(std::string_view url) {
  return starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://");
}

bool page_url_allowed(std::string_view url) {
  return tray_url_allowed(url) || starts_with_nocase(url, "mailto:") || starts_with_nocase(url, "tel:");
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
