#pragma once
// The stand-in tunnel client (tests/fakes/fake_cloudflared.cpp) as the
// tests use it: a folder where each run records itself, a "cloudflared"
// that points at the built program, and the environment that chooses its
// behaviour. Behaviour travels through this process's environment, which
// the clients inherit.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bramblecot/util/json.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace bc::test {

// One run of the fake client, as it recorded itself.
struct FakeRun {
  int pid = 0;
  int pgid = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int edge_port = 0;
};

class FakeCloudflared {
 public:
  FakeCloudflared() {
    std::filesystem::create_directories(bin_dir());
    std::filesystem::create_directories(runs_dir());
    std::filesystem::create_symlink(BC_FAKE_CLOUDFLARED, program());
    set("FAKE_CLOUDFLARED_DIR", runs_dir().string());
    unset("FAKE_CLOUDFLARED_MODE");
    unset("FAKE_CLOUDFLARED_EDGE_PORT");
  }
  ~FakeCloudflared() {
    // Nothing a test started may outlive it.
    for (const auto& run : runs()) {
      if (!process_gone(run.pid)) ::kill(run.pid, SIGKILL);
    }
    unset("FAKE_CLOUDFLARED_DIR");
    unset("FAKE_CLOUDFLARED_MODE");
    unset("FAKE_CLOUDFLARED_EDGE_PORT");
  }
  FakeCloudflared(const FakeCloudflared&) = delete;
  FakeCloudflared& operator=(const FakeCloudflared&) = delete;

  std::filesystem::path bin_dir() const { return dir_.path() / "bin"; }
  std::filesystem::path runs_dir() const { return dir_.path() / "runs"; }
  // "cloudflared" in bin_dir(), a link to the built fake.
  std::filesystem::path program() const { return bin_dir() / "cloudflared"; }

  // The behaviour of quick tunnels ("ok", "crash", "fail-3", ...).
  void quick_mode(const std::string& mode) { set("FAKE_CLOUDFLARED_MODE", mode); }
  // Each client serves the loopback edge on a port of its own.
  void serve_edge() { set("FAKE_CLOUDFLARED_EDGE_PORT", "0"); }

  // Every recorded run, oldest first (by process id is not enough: ids
  // wrap; by the record's modification time).
  std::vector<FakeRun> runs() const {
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(runs_dir(), ec)) {
      if (e.path().extension() == ".json") files.emplace_back(e.last_write_time(), e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<FakeRun> out;
    for (const auto& [time, path] : files) {
      const json::Value v = json::parse(read_file(path));
      FakeRun run;
      run.pid = static_cast<int>(v.find("pid")->number().u);
      run.pgid = static_cast<int>(v.find("pgid")->number().u);
      for (const auto& a : v.find("args")->items()) run.args.push_back(a.as_string());
      for (const auto& [k, val] : v.find("env")->members()) run.env[k] = val.as_string();
      if (const json::Value* p = v.find("edge_port"); p && p->is_number()) run.edge_port = static_cast<int>(p->number().u);
      out.push_back(std::move(run));
    }
    return out;
  }

  // How many version probes ran.
  size_t version_probes() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(runs_dir(), ec)) n += e.path().extension() == ".probe";
    return n;
  }

  // Waits until at least `n` runs have recorded themselves; all runs.
  std::vector<FakeRun> wait_for_runs(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    wait_until([&] { return runs().size() >= n; }, timeout);
    return runs();
  }

 private:
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  static void unset(const char* name) { ::unsetenv(name); }

  TempDir dir_{"bc-fake-cloudflared"};
};

}  // namespace bc::test
