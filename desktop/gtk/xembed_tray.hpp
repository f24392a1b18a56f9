#pragma once
// Whether an XEmbed system tray runs on the display (the older kind of tray,
// where the indicator's fallback icon shows). Main thread only; false off X11.
namespace bc::desktop::gtk {
bool xembed_tray_present();
}
