// The headless host: starts a core on the user's data directory, brings its
// services up, opens the local API (published in daemon.json) and runs until
// the core is asked to shut down or the process receives SIGINT, SIGTERM or
// SIGHUP; then it releases the API (daemon.json deleted) and exits 0.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "bramblecot/api/local_api.hpp"
#include "bramblecot/core/core.hpp"
#include "bramblecot/platform/data_dir.hpp"
#include "bramblecot/platform/descriptors.hpp"
#include "bramblecot/platform/hosts_file.hpp"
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

// SIGINT, SIGTERM and SIGHUP, plus SIGUSR1, which the host sends itself
// when the core's own shutdown request arrives. Blocked in every thread (the core's
// threads inherit the mask) and taken only by the main thread's sigwait.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

int main() {
  bc::platform::raise_descriptor_limit();
  bc::log::init();

  // A peer or a log reader that went away must not end the host; the
  // failed write reports the error instead.
  signal(SIGPIPE, SIG_IGN);
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // One core per data folder, claimed before anything in it is read: a
  // second host would be a second writer of config.json, and would take
  // over daemon.json from the host that serves.
  const auto data_dir = bc::platform::default_data_dir();
  std::unique_ptr<bc::platform::DataDirLock> claim;
  try {
    bc::platform::create_data_dir(data_dir);
    claim = bc::platform::DataDirLock::try_take(data_dir);
    if (!claim) throw bc::Error(bc::platform::already_running_text(bc::platform::DataDirLock::holder(data_dir, std::chrono::milliseconds(500)), data_dir));
  } catch (const bc::Error& e) {
    std::fprintf(stderr, "Bramblecot failed to start: %s\n", e.full().c_str());
    return 1;
  }

  // The start runs on a thread of its own so that this one can take the
  // stop signals from the first moment: a start-up that cannot finish (a
  // file that never answers, a hung probe) must not make the host deaf to
  // its stop signals.
  enum : int { kStarting, kStarted, kFailed };
  std::atomic<int> outcome{kStarting};
  std::shared_ptr<bc::Core> core;
  std::thread starter([&] {
    try {
      bc::CoreOptions options;
      options.hosts_path = bc::platform::hosts_file_path();
      options.worker_threads = cpus_allowed();
      core = bc::Core::start(data_dir, std::nullopt, std::move(options));
      // Listeners, routes and background work; failures inside are logged
      // or recorded in the status and never stop the host.
      boost::asio::co_spawn(core->io_context(), core->start_services(), boost::asio::use_future).get();
      outcome = kStarted;
    } catch (const bc::Error& e) {
      std::fprintf(stderr, "Bramblecot failed to start: %s\n", e.full().c_str());
      outcome = kFailed;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Bramblecot failed to start: %s\n", e.what());
      outcome = kFailed;
    }
    kill(getpid(), SIGUSR1);
  });

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  if (outcome == kStarting) {
    // Stopped before the start finished: nothing has been published that
    // an exit would have to undo, and the start may never return.
    std::fflush(stdout);
    std::_Exit(0);
  }
  starter.join();
  if (outcome == kFailed) return 1;

  bc::api::LocalApiHandle api;
  if (sig == SIGUSR1) {
    // Started, and not yet asked to stop. The local API, so that other
    // programs can drive this core; without it the proxy still serves.
    try {
      api = boost::asio::co_spawn(core->io_context(), bc::api::start_local_api(core, "daemon"),
                                  boost::asio::use_future)
                .get();
    } catch (const std::exception& e) {
      const auto* err = dynamic_cast<const bc::Error*>(&e);
      bc::log::warn("bramblecotd", "local API not started: {}", err ? err->full() : std::string(e.what()));
    }
    // A shutdown requested through the core wakes the main thread's sigwait.
    boost::asio::co_spawn(core->io_context(), core->wait_for_shutdown(),
                          [](std::exception_ptr) { kill(getpid(), SIGUSR1); });
    while (sigwait(&signals, &sig) != 0) {
    }
  }

  // No new API connection from here on, and daemon.json goes.
  api.release();

  // Every tunnel client goes with the host (stopped, its process group
  // killed and reaped), then the core's threads are joined and the tasks
  // they left waiting destroyed: a re-pointing pass or a call to the online
  // service still under way must not run on while the process's static
  // objects are destroyed after main returns.
  core->stop();

  // The handle and this are the last references: the core goes here, its
  // listeners and runtime with it.
  api = bc::api::LocalApiHandle();
  core.reset();
  return 0;
}
