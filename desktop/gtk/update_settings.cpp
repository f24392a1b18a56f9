/*
 * Fills the settings from two compile-time macros; only a build with BC_TEST_HOOKS contains the
 * step that replaces them.
 */
#include "update_settings.hpp"

namespace bc::desktop {

UpdateService::Settings update_settings_from_build() {
  UpdateService::Settings settings{BC_UPDATE_ENDPOINT, BC_UPDATE_PUBLIC_KEY};
#ifdef BC_TEST_HOOKS
  settings = test_update_settings(std::move(settings));
#endif
  return settings;
}

}  // namespace bc::desktop
