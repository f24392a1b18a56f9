#include "update_settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>

#include "bramblecot/net/https_client.hpp"
#include "bramblecot/util/error.hpp"

namespace bc::desktop {

namespace {

// The updater follows a few redirects (release files are often served from
// another host), always to https addresses.
constexpr int kMaxRedirects = 5;

}  // namespace

UpdateService::Settings update_settings_from_build() {
  UpdateService::Settings settings{BC_UPDATE_ENDPOINT, BC_UPDATE_PUBLIC_KEY};
#ifdef BC_TEST_HOOKS
  // The test program only: the tests' own update server and signing key.
  if (const char* e = std::getenv("BRAMBLECOT_TEST_UPDATE_ENDPOINT"); e != nullptr) settings.endpoint = e;
  if (const char* k = std::getenv("BRAMBLECOT_TEST_UPDATE_PUBLIC_KEY"); k != nullptr) settings.public_key = k;
#endif
  return settings;
}

UpdateService::Fetch https_fetch() {
  auto client = std::make_shared<net::HttpsClient>();
  return [client](const std::string& address, const UpdateService::Progress& progress) {
    std::string url = address;
    for (int redirects = 0;; ++redirects) {
      net::HttpRequest request;
      request.url = url;
      net::RequestLimits limits;
      limits.plain_http = net::PlainHttp::Refused;
      limits.timeout = std::chrono::minutes(10);
      limits.max_body = 512u * 1024 * 1024;
      bool started = false;
      limits.on_body = [&](unsigned status, std::optional<std::uint64_t> length, std::size_t bytes) {
        if (status < 200 || status >= 300) return;  // a redirect's or an error's own body
        if (!started) {
          started = true;
          if (progress.started) progress.started(length);
        }
        if (bytes > 0 && progress.chunk) progress.chunk(bytes);
      };
      boost::asio::io_context io;
      auto answer = boost::asio::co_spawn(io, client->send(request, limits), boost::asio::use_future);
      io.run();
      net::HttpResponse response = answer.get();
      if (response.status >= 300 && response.status < 400 && redirects < kMaxRedirects) {
        const auto location = response.header("location");
        if (location && location->rfind("https://", 0) == 0) {
          url = *location;
          continue;
        }
      }
      if (response.status < 200 || response.status >= 300) throw Error(net::status_text(response.status));
      return std::move(response.body);
    }
  };
}

}  // namespace bc::desktop
