#pragma once
// The tray icon's content, kept in step with the tunnels that have a public
// URL: a pure model (the live list, the menu and the tooltip it gives) and
// the handlers for the user's choices.
#include <string>
#include <utility>
#include <vector>

#include "bramblecot/desktop/shell.hpp"
#include "bramblecot/service/core_api.hpp"

namespace bc::desktop {

// (tunnel name, public URL) for every tunnel that has a public URL, in the
// tunnel list's order, whatever its state.
using LiveUrls = std::vector<std::pair<std::string, std::string>>;

LiveUrls live_public_urls(const std::vector<TunnelView>& tunnels);
// "Open Bramblecot", a separator, one "url:{url}" item per live URL
// labelled "{name}  {url without leading https://}" and a separator after
// them when there are any, then "Quit".
TrayMenu build_tray_menu(const LiveUrls& live);
// "Bramblecot", "Bramblecot, 1 public URL live", "Bramblecot, {n} public URLs live".
std::string tray_tooltip(size_t live_count);

// Reads the tunnel list and replaces the tray's menu and tooltip. Never
// fails: a list that cannot be read or a missing tray changes nothing; a
// failed menu change still lets the tooltip be set.
Task<void> refresh_tray(Shell& shell, CoreApi& api);

// A chosen menu item: "show" shows the window, "quit" exits with code 0,
// "url:{url}" opens the URL (http and https only), anything else nothing.
void handle_tray_menu_event(Shell& shell, std::string_view id);
// A left click released on the icon shows the window; nothing else does.
void handle_tray_icon_event(Shell& shell, const TrayIconEvent& event);

}  // namespace bc::desktop
