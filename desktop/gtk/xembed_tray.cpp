// Kept apart from the shell: Xlib's header defines macros (None, Status,
// Bool) that would reach every name after it.
#include "xembed_tray.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <string>

namespace bc::desktop::gtk {

// A tray manager owns the selection _NET_SYSTEM_TRAY_S<screen number>.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

}  // namespace bc::desktop::gtk
