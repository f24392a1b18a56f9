#include "window_icon.hpp"

#include <fmt/format.h>

#include "bramblecot/util/error.hpp"
#include "bramblecot/util/fs.hpp"
#include "single_instance.hpp"

namespace bc::desktop {

// Generated at build time from icons/32x32.rgba.
extern const unsigned char kWindowIconRgba[32 * 32 * 4];

GdkPixbuf* window_icon() {
  static GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(kWindowIconRgba, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  return icon;
}

std::filesystem::path write_tray_icon(const std::filesystem::path& dir) {
  ensure_private_dir(dir);
  const auto path = dir / "tray-icon.png";
  // Only the program that holds the single-instance claim of this folder
  // gets here, so a temporary file of the icon found now was left by a
  // kill of an earlier run.
  remove_replacement_leftovers(dir, [&](std::string_view target) { return target == path.filename().string(); });
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(window_icon(), &png, &size, "png", &error, nullptr)) {
    Error e(error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    throw e.context(fmt::format("cannot write {}", path.string()));
  }
  try {
    replace_file(path, std::string_view(png, size), 0600, false);
  } catch (const Error& e) {
    g_free(png);
    throw e.context(fmt::format("cannot write {}", path.string()));
  }
  g_free(png);
  return path;
}

}  // namespace bc::desktop
