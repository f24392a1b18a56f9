#pragma once
// The updater's page calls as both shells make them over the updater
// (desktop/platform/updater.hpp): a check answers what the page sees of the
// newer version; a download and install reports its progress to the page
// as "updater-progress" events.
#include <boost/asio/awaitable.hpp>
#include <optional>

#include "bramblecot/desktop/shell.hpp"

namespace bc::desktop {

class UpdateService;

boost::asio::awaitable<std::optional<UpdateInfo>> check_for_update(UpdateService& updater);
boost::asio::awaitable<void> download_and_install_update(UpdateService& updater, Shell& shell);

}  // namespace bc::desktop
