// The shell of a build without the GTK shell: the program runs without a
// window or a tray on screen.
#include "bramblecot/desktop/headless_shell.hpp"
#include "bramblecot/desktop/shell.hpp"

namespace bc::desktop {

std::unique_ptr<Shell> make_platform_shell() { return std::make_unique<HeadlessShell>(); }

}  // namespace bc::desktop
