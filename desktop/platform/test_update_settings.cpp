/*
 * Returns the given update settings with the endpoint and the public key each replaced when its
 * test environment variable is set.
 */
#include <cstdlib>

#include "updater.hpp"

namespace bc::desktop {

UpdateService::Settings test_update_settings(UpdateService::Settings settings) {
  if (const char* e = std::getenv("BRAMBLECOT_TEST_UPDATE_ENDPOINT"); e != nullptr) settings.endpoint = e;
  if (const char* k = std::getenv("BRAMBLECOT_TEST_UPDATE_PUBLIC_KEY"); k != nullptr) settings.public_key = k;
  return settings;
}

}  // namespace bc::desktop
