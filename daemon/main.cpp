// The headless host: starts a core on the user's data directory, brings its
// services up and runs until the core is asked to shut down or the process
// receives SIGINT or SIGTERM.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "bramblecot/core/core.hpp"
#include "bramblecot/platform/data_dir.hpp"
#include "bramblecot/platform/hosts_file.hpp"
#include "bramblecot/proxy/proxy.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/log.hpp"

namespace {

// The asynchronous runtime gets one thread per CPU this process may run on,
// so `taskset` decides how much of the machine the host uses.
unsigned cpus_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// SIGINT and SIGTERM, plus SIGUSR1, which the host sends itself when the
// core's own shutdown request arrives. Blocked in every thread (the core's
// threads inherit the mask) and taken only by the main thread's sigwait.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

// The core's listeners and background work, in this order: the proxy (only
// when enabled), the routes, the persistent-URL pass, the project-file
// watcher, the route refresher and the tunnels marked for automatic start.
// Nothing here stops the host: failures are in the proxy status or logged.
void start_services(const std::shared_ptr<bc::Core>& core) {
  const bc::Settings settings = core->settings();
  if (settings.proxy_enabled) bc::proxy::start_proxy(*core->proxy_state(), settings.http_port, settings.https_port);
  core->rebuild_routes();
  core->spawn_url_sync();
  core->spawn_project_watcher();
  std::thread(bc::rebuild_on_notify, std::weak_ptr<bc::Core>(core), core->subscribe()).detach();
  for (const auto& tunnel : core->config_snapshot().tunnels) {
    if (!tunnel.autostart) continue;
    try {
      core->launch_tunnel(tunnel.id);
    } catch (const bc::Error& e) {
      bc::log::warn("bramblecot_core", "autostart of tunnel {} failed: {}", tunnel.name, e.full());
    } catch (const std::exception& e) {
      bc::log::warn("bramblecot_core", "autostart of tunnel {} failed: {}", tunnel.name, e.what());
    }
  }
}

}  // namespace

int main() {
  bc::log::init();

  // A peer or a log reader that went away must not end the host; the
  // failed write reports the error instead.
  signal(SIGPIPE, SIG_IGN);
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::shared_ptr<bc::Core> core;
  try {
    bc::CoreOptions options;
    options.hosts_path = bc::platform::hosts_file_path();
    options.worker_threads = cpus_allowed();
    core = bc::Core::start(bc::platform::default_data_dir(), std::nullopt, std::move(options));
  } catch (const bc::Error& e) {
    std::fprintf(stderr, "Bramblecot failed to start: %s\n", e.full().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Bramblecot failed to start: %s\n", e.what());
    return 1;
  }

  // Listeners, routes and background work; failures inside are logged or
  // recorded in the status and never stop the host.
  start_services(core);

  // A shutdown requested through the core wakes the main thread's sigwait.
  std::thread shutdown_waiter([core] {
    core->wait_for_shutdown();
    kill(getpid(), SIGUSR1);
  });

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }

  // Wake the waiter when the request came from a signal, then let the last
  // reference to the core tear down its runtime, listeners and tunnels.
  if (!core->shutdown_requested()) {
    boost::asio::co_spawn(core->io_context(), core->shutdown(), boost::asio::use_future).get();
  }
  shutdown_waiter.join();
  core.reset();
  return 0;
}
