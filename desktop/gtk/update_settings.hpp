#pragma once
// The updater of this build: its settings (build settings; the test program
// also takes them from the environment) and its fetches over the shared HTTPS
// client, which verifies the server against the system's trusted roots.
#include "updater.hpp"

namespace bc::desktop {

UpdateService::Settings update_settings_from_build();
UpdateService::Fetch https_fetch();

}  // namespace bc::desktop
