// One supervisor per client process: waits for its end or a stop, then
// decides what the tunnel becomes: stopped, failed for good, or restarted
// after a growing pause.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "bramblecot/platform/child_exit.hpp"
#include "bramblecot/tunnels/tunnel_manager.hpp"
#include "bramblecot/util/log.hpp"
#include "bramblecot/util/utf8.hpp"
#include "process.hpp"

namespace bc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr const char* kTarget = "bramblecot_core::tunnels";

// Completes when the process has ended; a watch that cannot be set up
// counts as an end whose status is then taken by the kill and reap.
asio::awaitable<void> process_ended(int exit_fd) {
  try {
    co_await platform::until_exited(exit_fd);
  } catch (const Error&) {
  }
}
}  // namespace

asio::awaitable<void> TunnelManager::supervise(std::shared_ptr<TunnelManager> self, Uuid id, uint64_t generation,
                                               std::shared_ptr<tunnels::TunnelProcess> process,
                                               std::shared_ptr<tunnels::StopSignal> stop,
                                               std::shared_ptr<tunnels::OutputDone> output) {
  // 1. The process's end or the stop signal, whichever comes first.
  // Named, not a temporary of the co_await expression (GCC 12 can destroy
  // those twice).
  auto race = process_ended(process->exit_fd()) || stop->wait();
  const auto first = co_await std::move(race);
  bool stopped = false;
  if (first.index() == 1) {
    process->kill_group();
    co_await process_ended(process->exit_fd());
    stopped = true;
  }
  const platform::ExitStatus status = process->kill_and_reap();
  const int code = status.code;  // -1 when a signal ended it
  if (code == 0) stopped = true;
  // The last lines the process wrote belong in the log before it is read.
  co_await output->wait(self->settings_.output_drain);

  // 2.-7. The decision.
  const std::optional<uint32_t> pause = self->decide_after_exit(id, generation, stopped, code);
  self->send(CoreEvent::tunnel_changed(id));
  if (!pause) co_return;

  // 8. The pause, then a new process if the tunnel is still wanted.
  co_await self->clock_->wait_for(*pause * self->settings_.backoff_unit);
  bool restart = false, ended = false;
  {
    auto g = self->tunnels_lock_.lock();
    if (TunnelRuntime* r = self->record_of(id, generation); r && r->state.type == TunnelState::Type::Starting) {
      if (r->wanted) {
        restart = true;
      } else {
        // Stopped during the pause, when no stop signal could reach here.
        r->state = TunnelState::stopped();
        r->push_log("cloudflared stopped");
        ended = true;
      }
    }
  }
  if (ended) self->send(CoreEvent::tunnel_changed(id));
  if (!restart) co_return;
  try {
    self->spawn_cloudflared(id);
  } catch (const Error& e) {
    log::warn(kTarget, "tunnel {}: reconnect failed: {}", id.str(), e.full());
  }
}

std::optional<uint32_t> TunnelManager::decide_after_exit(const Uuid& id, uint64_t generation, bool stopped,
                                                          int exit_code) {
  auto g = tunnels_lock_.lock();
  TunnelRuntime* r = record_of(id, generation);
  // Removed, or taken over by a newer launch: nothing here is ours.
  if (r == nullptr) return std::nullopt;

  // 3. The process is gone.
  r->stop.reset();
  r->pid.reset();
  r->public_url.reset();
  r->dns_wait = false;
  r->process.reset();

  // 4. An unwanted tunnel that ended counts as stopped whatever its code.
  if (!r->wanted) stopped = true;

  // 5. A fatal line among the newest ones, newest first.
  std::optional<std::string> fatal;
  const size_t searched = std::min(r->logs.size(), tunnels::kFatalSearchLines);
  for (size_t i = 0; i < searched; ++i) {
    const std::string& line = r->logs[r->logs.size() - 1 - i];
    if (tunnels::is_fatal_cloudflared_line(line)) {
      fatal = line;
      break;
    }
  }

  // 6. Stopped, refused, given up, or a restart after a pause.
  if (stopped) {
    r->state = TunnelState::stopped();
    r->push_log("cloudflared stopped");
    return std::nullopt;
  }
  if (fatal) {
    r->push_log("cloudflared cannot start with this configuration; not retrying");
    r->state = TunnelState::error(std::string(utf8::trim(*fatal)));
    return std::nullopt;
  }
  if (r->restarts >= tunnels::kMaxRestarts) {
    r->state = TunnelState::error(r->last_error ? *r->last_error : fmt::format("cloudflared exited with code {}", exit_code));
    return std::nullopt;
  }
  r->restarts += 1;
  const uint32_t pause = tunnels::restart_pause_seconds(r->restarts);
  r->state = TunnelState::starting();
  r->push_log(fmt::format("cloudflared exited with code {}; reconnecting in {}s (attempt {}/{})", exit_code, pause,
                          r->restarts, tunnels::kMaxRestarts));
  return pause;
}

}  // namespace bc
