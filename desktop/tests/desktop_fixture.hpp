#pragma once
// Shared by the desktop tests: a runtime, a headless shell and an
// application state around a backend, and a blocking call helper that
// goes through the page-call path the bridges use.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "bramblecot/desktop/app_state.hpp"
#include "bramblecot/desktop/commands.hpp"
#include "bramblecot/desktop/headless_shell.hpp"
#include "bramblecot/desktop/page_calls.hpp"
#include "bramblecot/desktop/runtime.hpp"

namespace bc::desktop::test {

struct PageAnswer {
  bool ok = false;
  std::string json;  // the answer, or the error as a JSON string
};

struct DesktopFixture {
  explicit DesktopFixture(std::shared_ptr<CoreApi> backend, std::string mode = "app") {
    state.mode = std::move(mode);
    state.backend = std::move(backend);
  }
  ~DesktopFixture() { runtime.stop(); }

  // One call from the page, waited for; none when it never answers
  // within `wait`.
  std::optional<PageAnswer> call(const std::string& cmd, const std::string& args = "{}",
                                 std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    auto promise = std::make_shared<std::promise<PageAnswer>>();
    auto future = promise->get_future();
    handle_page_call(env, cmd, args, [promise](bool ok, std::string json) {
      promise->set_value(PageAnswer{ok, std::move(json)});
    });
    if (future.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  Runtime runtime{2};
  HeadlessShell shell;
  AppState state;
  CommandEnv env{state, shell, runtime};
};

// The error text inside a JSON string answer.
inline std::string error_text(const PageAnswer& a) { return json::parse(a.json).as_string(); }

}  // namespace bc::desktop::test
