// Drives configuration changes on a core for the fault tests.
//   config_churn churn ROOT   changes the configuration of a core on ROOT/data
//                             without end, one line on standard output per
//                             saved change ("saved N")
//   config_churn once ROOT    makes one change (a domain "first")
//   config_churn check ROOT   starts a core on ROOT/data, which reads
//                             config.json; prints "domains N" (exit 1 with the
//                             error when the start fails)
//   config_churn full ROOT    fills ROOT's file system, then tries one change:
//                             prints "error: ..." when it failed, then
//                             "domains N" as held in memory
// ROOT also holds the hosts file and the certificate store stand-ins, so
// nothing outside it is touched.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bramblecot/core/core.hpp"
#include "bramblecot/util/error.hpp"

namespace fs = std::filesystem;

namespace {

template <typename T>
T run(bc::Core& core, bc::Task<T> task) {
  return boost::asio::co_spawn(core.io_context(), std::move(task), boost::asio::use_future).get();
}

std::shared_ptr<bc::Core> start(const fs::path& root) {
  bc::CoreOptions o;
  o.hosts_path = root / "hosts";
  o.trust_store = bc::certs::TrustStore{(root / "no-certutil").string(), root / "nssdb"};
  o.start_mdns = []() -> std::unique_ptr<bc::MdnsResponder> { throw bc::Error("no mDNS here"); };
  o.worker_threads = 1;
  return bc::Core::start(root / "data", std::nullopt, std::move(o));
}

// Writes until the file system is full.
void fill(const fs::path& root) {
  const int fd = ::open((root / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  static char block[4096];
  while (fd >= 0 && ::write(fd, block, sizeof block) > 0) {
  }
  // Smaller writes take what is left of a last block.
  while (fd >= 0 && ::write(fd, block, 1) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: config_churn churn|check|full ROOT\n");
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path root = argv[2];
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    auto core = start(root);
    if (mode == "check") {
      std::printf("domains %zu\n", core->domain_views().size());
      return 0;
    }
    if (mode == "once") {
      run(*core, core->add_domain({"first", "3000"}));
      std::printf("saved\n");
      return 0;
    }
    if (mode == "full") {
      fill(root);
      try {
        run(*core, core->add_domain({"after-full", "3000"}));
        std::printf("saved\n");
      } catch (const bc::Error& e) {
        std::printf("error: %s\n", e.full().c_str());
      }
      std::printf("domains %zu\n", core->domain_views().size());
      return 0;
    }
    if (mode != "churn") return 2;
    // Adds, changes and removes entries and settings in turn, so that a
    // kill lands in every kind of save.
    for (unsigned long n = 1;; ++n) {
      const std::string host = "churn" + std::to_string(n % 50);
      switch (n % 3) {
        case 0: {
          for (const auto& d : core->domain_views()) {
            if (d.host == host + ".local") run(*core, core->remove_domain(d.id));
          }
          break;
        }
        case 1:
          try {
            run(*core, core->add_domain({host, std::to_string(3000 + n % 1000)}));
          } catch (const bc::Error&) {
            // Already there from an earlier round.
          }
          break;
        default: {
          bc::Settings s = core->settings();
          s.onboarded = !s.onboarded;
          s.cloudflared_path = "/opt/cloudflared-" + std::to_string(n);
          run(*core, core->update_settings(s));
        }
      }
      std::printf("saved %lu\n", n);
    }
  } catch (const bc::Error& e) {
    std::fprintf(stderr, "%s\n", e.full().c_str());
    return 1;
  }
}
