#pragma once
// Handing an address to the system's default handler. Only a few schemes
// ever leave the program this way: the tray opens public URLs (http and
// https), the page may open http, https, mailto and tel addresses.
#include <string>
#include <string_view>

namespace bc::desktop {

// "http://..." or "https://..." (scheme in any case).
bool tray_url_allowed(std::string_view url);
// Also "mailto:..." and "tel:...".
bool page_url_allowed(std::string_view url);

// Starts the system's handler (`xdg-open`, or `opener` when given) for `url`
// from an argument list, in a process group of its own, and reaps it in the
// background. Throws bc::Error when it cannot be started.
void open_with_system(const std::string& url, const std::string& opener = "xdg-open");

}  // namespace bc::desktop
