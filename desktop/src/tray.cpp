/*
 * Turns the tunnel list into a tray menu and tooltip, and turns tray input into shell actions. A
 * refresh reads the tunnels once and derives both menu and tooltip from the same list of public
 * URLs, so the two agree. The ids put into the menu here are the strings the menu event handler
 * compares later, so a changed id must change on both sides.
 */
#include "bramblecot/desktop/tray.hpp"

#include <fmt/format.h>

#include <exception>

#include "bramblecot/desktop/opener.hpp"

namespace bc::desktop {

LiveUrls live_public_urls(const std::vector<TunnelView>& tunnels) {
  LiveUrls live;
  for (const auto& t : tunnels) {
    if (t.status.public_url) live.emplace_back(t.config.name, *t.status.public_url);
  }
  return live;
}

TrayMenu build_tray_menu(const LiveUrls& live) {
  using Kind = TrayMenuItem::Kind;
  TrayMenu menu;
  menu.push_back({Kind::Item, "show", "Open Bramblecot"});
  if (!live.empty()) {
    menu.push_back({Kind::Separator, {}, {}});
    for (const auto& [name, url] : live) {
      // The view only shortens the label; the id below keeps the whole URL, since that is what a
      // click opens.
      std::string_view shown = url;
      while (shown.substr(0, 8) == "https://") shown.remove_prefix(8);
      menu.push_back({Kind::Item, "url:" + url, fmt::format("{}  {}", name, shown)});
    }
  }
  menu.push_back({Kind::Separator, {}, {}});
  menu.push_back({Kind::Item, "quit", "Quit"});
  return menu;
}

std::string tray_tooltip(size_t live_count) {
  if (live_count == 0) return "Bramblecot";
  if (live_count == 1) return "Bramblecot, 1 public URL live";
  return fmt::format("Bramblecot, {} public URLs live", live_count);
}

Task<void> refresh_tray(Shell& shell, CoreApi& api) {
  std::vector<TunnelView> tunnels;
  try {
    tunnels = co_await api.list_tunnels();
  } catch (const std::exception&) {
    // When the list cannot be read, the tray keeps its last menu and tooltip instead of showing
    // that nothing is live.
    co_return;
  }
  const LiveUrls live = live_public_urls(tunnels);
  const TrayMenu menu = build_tray_menu(live);
  try {
    if (!shell.has_tray()) co_return;
  } catch (const std::exception&) {
    co_return;
  }
  try {
    shell.set_tray_menu(menu);
  } catch (const std::exception&) {
  }
  // Has its own try block so that a menu that could not be set does not keep the tooltip from
  // being updated.
  try {
    shell.set_tray_tooltip(tray_tooltip(live.size()));
  } catch (const std::exception&) {
  }
}

void handle_tray_menu_event(Shell& shell, std::string_view id) {
  if (id == "show") {
    shell.show_main_window();
  } else if (id == "quit") {
    shell.exit(0);
  } else if (id.substr(0, 4) == "url:") {
    const std::string url(id.substr(4));
    // Only web addresses leave the program from the tray.
    if (!tray_url_allowed(url)) return;
    try {
      shell.open_url(url);
    } catch (const std::exception&) {
    }
  }
}

void handle_tray_icon_event(Shell& shell, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left &&
      event.state == ButtonState::Up)
    shell.show_main_window();
}

}  // namespace bc::desktop
