// The headless host: starts a core on the user's data directory, brings its
// services up, opens the local API (published in daemon.json) and runs until
// the core is asked to shut down or the process receives SIGINT, SIGTERM or
// SIGHUP; then it releases the API (daemon.json deleted) and exits 0. Its
// only arguments are --help and --version.
#include <sched.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "bramblecot/api/local_api.hpp"
#include "bramblecot/core/core.hpp"
#include "bramblecot/platform/data_dir.hpp"
#include "bramblecot/platform/descriptors.hpp"
#include "bramblecot/platform/file_size_signal.hpp"
#include "bramblecot/platform/memory.hpp"
#include "bramblecot/platform/hosts_file.hpp"
#include "bramblecot/platform/stop_signals.hpp"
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

// What --help prints, and a refused argument before it on standard error.
void print_usage(std::FILE* to) {
  const std::string data_dir = bc::platform::default_data_dir().string();
  std::fprintf(to,
               "Usage: bramblecotd [--help | --version]\n"
               "\n"
               "Bramblecot's headless host: local names for development servers, a reverse\n"
               "proxy with a local certificate authority, and tunnels, driven through a local\n"
               "HTTP API whose port and token it publishes in daemon.json in its data folder.\n"
               "It runs in the foreground, logs to standard output, and stops on SIGINT,\n"
               "SIGTERM or SIGHUP (unless ignored, as under nohup) or through its API.\n"
               "\n"
               "Data folder: %s\n"
               "  ($XDG_DATA_HOME/bramblecot, else $HOME/.local/share/bramblecot)\n"
               "\n"
               "Environment:\n"
               "  XDG_DATA_HOME, HOME            where the data folder and ~/.pki/nssdb are\n"
               "  BRAMBLECOT_LOG                 log filter, such as info or bramblecot_core::proxy=debug\n"
               "  NO_COLOR                       non-empty: log lines without colour\n"
               "  BRAMBLECOT_HOSTS_FILE          an absolute path to manage instead of /etc/hosts\n"
               "  BRAMBLECOT_API                 the online service's base address\n"
               "  SSL_CERT_FILE, SSL_CERT_DIR    the trusted roots for HTTPS requests\n"
               "  PATH                           where certutil and cloudflared are found\n"
               "  BRAMBLECOT_QUICK_TUNNEL_DOMAIN the quick-tunnel service's domain\n"
               "  BRAMBLECOT_DOH_URL             the DNS-over-HTTPS resolver asked for tunnel names\n",
               data_dir.c_str());
}

// The command line, read before anything is touched: a mistyped option must
// not start a host on the user's data folder. Answers the exit status when
// the program ends here.
std::optional<int> handle_arguments(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view first = argv[1];
  if (argc == 2 && first == "--help") {
    print_usage(stdout);
    return 0;
  }
  if (argc == 2 && first == "--version") {
    std::printf("bramblecotd %s\n", bc::kVersion);
    return 0;
  }
  const bool known = first == "--help" || first == "--version";
  std::fprintf(stderr, "bramblecotd: %s '%s'\n\n", known ? "unexpected argument" : "unknown argument",
               known ? argv[2] : argv[1]);
  print_usage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A limit on file sizes must fail the write that meets it, which the
  // write undoes, not end the host half-way through a file.
  bc::platform::ignore_file_size_signal();
  if (const auto status = handle_arguments(argc, argv)) {
    std::fflush(stdout);
    return *status;
  }
  bc::platform::raise_descriptor_limit();
  bc::platform::return_large_blocks_to_system();
  bc::platform::exit_when_out_of_memory();
  bc::log::init();

  // A peer or a log reader that went away must not end the host; the
  // failed write reports the error instead.
  signal(SIGPIPE, SIG_IGN);

  // The main thread's own loop: it takes the stop signals from the first
  // moment, the end of the start and the core's shutdown request, and
  // decides what comes next. All of `stop` and `start_ended` is its.
  boost::asio::io_context main_loop{1};
  auto main_work = boost::asio::make_work_guard(main_loop);
  bool stop = false;
  bool start_ended = false;
  std::unique_ptr<bc::platform::StopSignals> signals;
  try {
    signals = std::make_unique<bc::platform::StopSignals>(main_loop.get_executor(), [&stop](int) { stop = true; });
  } catch (const bc::Error& e) {
    bc::log::warn("bramblecotd", "signals will not end the host cleanly: {}", e.full());
  }

  // One core per data folder, claimed before anything in it is read: a
  // second host would be a second writer of config.json, and would take
  // over daemon.json from the host that serves.
  const auto data_dir = bc::platform::default_data_dir();
  std::unique_ptr<bc::platform::DataDirLock> claim;
  std::filesystem::path hosts_path;
  try {
    // A hosts file named wrongly ends the start before the data folder is
    // made.
    hosts_path = bc::platform::hosts_file_path();
    bc::platform::create_data_dir(data_dir);
    // The holder named is the one the lock names: one that ended as it was
    // looked for has left the claim free, which is taken again.
    for (int attempt = 1; !(claim = bc::platform::DataDirLock::try_take(data_dir)); ++attempt) {
      const auto holder = bc::platform::DataDirLock::holder(data_dir);
      if (holder || attempt == 3) throw bc::Error(bc::platform::already_running_text(holder, data_dir));
    }
  } catch (const bc::Error& e) {
    std::fprintf(stderr, "Bramblecot failed to start: %s\n", e.full().c_str());
    return 1;
  }

  // The start runs on a thread of its own so that this one can take the
  // stop signals at any time: a start-up that cannot finish (a
  // file that never answers, a hung probe) must not make the host deaf to
  // its stop signals.
  enum : int { kStarting, kStarted, kFailed };
  std::atomic<int> outcome{kStarting};
  std::shared_ptr<bc::Core> core;
  auto start = [&] {
    try {
      bc::CoreOptions options;
      options.hosts_path = hosts_path;
      options.worker_threads = cpus_allowed();
      options.data_dir_claimed = true;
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
    boost::asio::post(main_loop, [&start_ended] { start_ended = true; });
  };
  std::thread starter;
  try {
    starter = std::thread(start);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Bramblecot failed to start: cannot start a thread: %s\n", e.code().message().c_str());
    return 1;
  }

  // The first of a stop signal and the end of the start.
  while (!stop && !start_ended) main_loop.run_one();
  if (outcome == kStarting) {
    // Stopped before the start finished: nothing has been published that
    // an exit would have to undo, and the start may never return.
    std::fflush(stdout);
    std::_Exit(0);
  }
  starter.join();
  if (outcome == kFailed) return 1;

  bc::api::LocalApiHandle api;
  if (!stop) {
    // Started, and not yet asked to stop. The local API, so that other
    // programs can drive this core; without it the proxy still serves.
    try {
      api = boost::asio::co_spawn(core->io_context(), bc::api::start_local_api(core, "daemon"),
                                  boost::asio::use_future)
                .get();
    } catch (const std::exception& e) {
      bc::log::warn("bramblecotd", "local API not started: {}", e.what());
    }
    // A shutdown requested through the core stops the host like a signal.
    boost::asio::co_spawn(core->io_context(), core->wait_for_shutdown(), [&main_loop, &stop](std::exception_ptr) {
      boost::asio::post(main_loop, [&stop] { stop = true; });
    });
    while (!stop) main_loop.run_one();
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
