#pragma once
// The program's icon: its 32 x 32 picture carried in the program as raw RGBA
// (4,096 bytes), the default icon of the window and the tray's picture.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>

namespace bc::desktop {

// The icon as a pixbuf over the program's own bytes (not copied).
GdkPixbuf* window_icon();

// Writes the icon as "tray-icon.png" into `dir` (made private first) for
// the tray, whose host reads pictures from files; answers the file's path.
// Temporary files of the icon that a killed run left there go first: only
// the holder of the single-instance claim on `dir` may call this. Throws
// bc::Error.
std::filesystem::path write_tray_icon(const std::filesystem::path& dir);

}  // namespace bc::desktop
