// The client's output, line by line, and the wait until a public address
// resolves.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "bramblecot/domains/routes.hpp"
#include "bramblecot/tunnels/tunnel_manager.hpp"
#include "bramblecot/util/utf8.hpp"
#include "process.hpp"
#include "bramblecot/util/spawn.hpp"

namespace bc {

namespace asio = boost::asio;

namespace {
constexpr size_t kReadBuffer = 8192;
}  // namespace

asio::awaitable<void> TunnelManager::watch_output(std::shared_ptr<TunnelManager> self, Uuid id, uint64_t generation,
                                                  int fd, std::optional<std::string> known_url,
                                                  std::shared_ptr<tunnels::OutputDone> done) {
  asio::posix::stream_descriptor stream(self->io_, fd);
  std::string pending;
  char buffer[kReadBuffer];
  // After a line that is not UTF-8 no more lines are taken from this
  // stream, but it is still read to its end: a client writing to a closed
  // pipe would be killed by SIGPIPE.
  bool taking = true;
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!utf8::valid(line)) {
      taking = false;
      return;
    }
    const std::string_view trimmed = utf8::trim_end(line);
    if (!trimmed.empty()) self->handle_cloudflared_line(id, generation, std::string(trimmed), known_url);
  };
  for (;;) {
    boost::system::error_code ec;
    const size_t n = co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    if (!taking) continue;
    pending.append(buffer, n);
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos && taking; nl = pending.find('\n', start)) {
      take_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (!taking) pending.clear();
  }
  // The end of the stream ends a last line without "\n".
  if (taking && !pending.empty()) take_line(pending);
  done->watcher_ended();
}

void TunnelManager::handle_cloudflared_line(const Uuid& id, uint64_t generation, const std::string& line,
                                            const std::optional<std::string>& known_url) {
  // 1. The tests on the line, before the lock.
  const std::optional<std::string> candidate = quick_url_pattern_.find(line);
  const bool registration = tunnels::is_registration_line(line);
  const bool error_line = tunnels::is_error_line(line);

  bool changed = false;
  std::optional<std::string> wait_host;
  {
    // 2.-4. The record's update.
    auto g = tunnels_lock_.lock();
    if (TunnelRuntime* r = record_of(id, generation)) {
      r->push_log(line);
      if (error_line) r->last_error = line;
      if (candidate && r->public_url != candidate) {
        r->public_url = candidate;
        changed = true;
      }
      if (registration && r->state.type == TunnelState::Type::Starting && !r->dns_wait) {
        if (!r->public_url) r->public_url = known_url;
        const std::optional<std::string> host = r->public_url ? public_url_host(*r->public_url) : std::nullopt;
        if (host) {
          r->dns_wait = true;
          r->push_log("connected; waiting for the address to be published");
          wait_host = host;
        } else {
          r->state = TunnelState::running();
          r->restarts = 0;
          changed = true;
        }
      }
    }
  }
  // 5. The events, the line first: the public-address wait started below
  // runs on the manager's thread and may report the running state at once,
  // and a change must never reach a subscriber before the line that caused it.
  send(CoreEvent::tunnel_log(id, line));
  if (changed) send(CoreEvent::tunnel_changed(id));
  if (wait_host) spawn(io_, wait_for_dns(shared_from_this(), id, generation, *wait_host), "public-address wait");
}

asio::awaitable<void> TunnelManager::wait_for_dns(std::shared_ptr<TunnelManager> self, Uuid id, uint64_t generation,
                                                  std::string host) {
  tunnels::Clock& clock = *self->clock_;
  const auto deadline = clock.now() + self->settings_.dns_deadline;
  bool found = false;
  for (;;) {
    try {
      found = false;
      if (self->dns_query_) {
        auto query = self->dns_query_(host);
        found = co_await std::move(query);
      }
    } catch (const std::exception&) {
      found = false;  // a failed query is one more "not yet"
    }
    if (found) break;
    {
      // The tunnel stopped, failed, was removed or moved on to another
      // process meanwhile: this wait is over, quietly.
      auto g = self->tunnels_lock_.lock();
      TunnelRuntime* r = self->record_of(id, generation);
      if (r == nullptr || !r->active()) {
        if (r) r->dns_wait = false;
        co_return;
      }
    }
    if (clock.now() >= deadline) break;
    co_await clock.wait_for(self->settings_.dns_interval);
  }
  bool changed = false;
  {
    auto g = self->tunnels_lock_.lock();
    if (TunnelRuntime* r = self->record_of(id, generation)) {
      r->dns_wait = false;
      if (r->state.type == TunnelState::Type::Starting && r->wanted) {
        if (!found) {
          const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(self->settings_.dns_deadline).count();
          r->push_log(fmt::format("{} has not appeared in DNS after {}s; showing the address anyway", host, seconds));
        }
        r->state = TunnelState::running();
        r->restarts = 0;
        changed = true;
      }
    }
  }
  if (changed) self->send(CoreEvent::tunnel_changed(id));
}

}  // namespace bc
