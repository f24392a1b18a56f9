/*
 * Translates the update service's results for the caller and the shell: no update becomes nullopt,
 * and an empty date or body becomes an absent one.
 */
#include "bramblecot/desktop/updates.hpp"

#include "updater.hpp"

namespace bc::desktop {

boost::asio::awaitable<std::optional<UpdateInfo>> check_for_update(UpdateService& updater) {
  const auto update = co_await updater.check();
  if (!update) co_return std::nullopt;
  UpdateInfo info{update->version, update->current_version, std::nullopt, std::nullopt};
  if (!update->date.empty()) info.date = update->date;
  if (!update->body.empty()) info.body = update->body;
  co_return info;
}

boost::asio::awaitable<void> download_and_install_update(UpdateService& updater, Shell& shell) {
  // The callback holds the shell by reference, so it must outlive this await.
  co_await updater.download_and_install(
      [&shell](std::string payload) { shell.emit("updater-progress", std::move(payload)); });
}

}  // namespace bc::desktop
