#pragma once
// The updater's settings in this build: the release endpoint and key of the
// build settings; the test program also takes them from the environment.
#include "updater.hpp"

namespace bc::desktop {

UpdateService::Settings update_settings_from_build();

}  // namespace bc::desktop
