#pragma once
// One temporary data directory and a core started from it, with every
// platform facility pointed at a stand-in: a fake mDNS responder, a hosts
// file in the temporary directory and a trust store whose program does not
// exist.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bramblecot/core/core.hpp"
#include "domains/fake_mdns.hpp"

namespace bc {

struct CoreTestAccess {
  static void change_and_save(Core& core, const std::function<void(AppConfig&)>& change) {
    core.change_and_save(change);
  }
  static std::shared_ptr<EventChannel> events(Core& core) { return core.events_; }
  static std::shared_ptr<TunnelManager> tunnels(Core& core) { return core.tunnel_manager_; }
  static size_t shutdown_waiters(Core& core) {
    std::lock_guard lk(core.shutdown_mu_);
    return core.shutdown_waiters_.size();
  }
  static Task<void> next_shutdown_signal(Core& core) { return core.next_shutdown_signal(); }
};

namespace testing {

namespace fs = std::filesystem;

inline fs::path make_temp_dir() {
  char tmpl[] = "/tmp/bc-core-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs fn with standard output (where log lines go) sent to a temporary
// file and returns what was written.
template <typename F>
std::string capture_log(F fn) {
  char path[] = "/tmp/bc-log-XXXXXX";
  const int fd = ::mkstemp(path);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  fn();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  std::string out = read_file(path);
  ::unlink(path);
  return out;
}

// Whether the log holds a whole line of the core's target with this level
// (right-aligned, e.g. " WARN") and message.
inline bool has_line(const std::string& log, const std::string& level, const std::string& message) {
  return log.find(level + " bramblecot_core: " + message + "\n") != std::string::npos;
}

// Runs one operation on the core's runtime and waits for its outcome; an
// operation's error is rethrown here.
template <typename T>
T run(Core& core, Task<T> task) {
  return boost::asio::co_spawn(core.io_context(), std::move(task), boost::asio::use_future).get();
}

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir();
    data_dir_ = root_ / "data";
  }
  void TearDown() override {
    core_.reset();
    fs::remove_all(root_);
  }

  CoreOptions options() {
    CoreOptions o;
    o.hosts_path = root_ / "hosts";
    o.trust_store = certs::TrustStore{(root_ / "no-certutil").string(), root_ / "nssdb"};
    o.start_mdns = [log = mdns_log_] { return std::make_unique<FakeMdnsResponder>(log); };
    o.worker_threads = 2;
    // The tunnel runtime's built-in settings whatever the environment says;
    // nothing beside the test program counts as a tunnel client, and every
    // public address resolves at the first query.
    o.tunnel_settings = tunnels::TunnelSettings{};
    o.tunnel_settings->own_dir = root_ / "own-dir";
    o.tunnel_dns_query = [](std::string) -> boost::asio::awaitable<bool> { co_return true; };
    return o;
  }

  Core& start() {
    core_ = Core::start(data_dir_, std::nullopt, options());
    return *core_;
  }

  fs::path config_path() const { return data_dir_ / "config.json"; }

  fs::path root_;
  fs::path data_dir_;
  std::shared_ptr<FakeMdnsLog> mdns_log_ = std::make_shared<FakeMdnsLog>();
  std::shared_ptr<Core> core_;
};

}  // namespace testing
}  // namespace bc
