#include "bramblecot/net/name_resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "bramblecot/util/error.hpp"

namespace bc::net {

namespace asio = boost::asio;
using boost::system::error_code;

struct NameResolver::Lookup {
  std::mutex mu;
  Done done;  // empty once the lookup is complete
};

struct NameResolver::Shared {
  struct Job {
    std::shared_ptr<Lookup> lookup;
    std::string host;
    uint16_t port;
  };
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stopping = false;
  std::vector<std::thread> threads;
};

namespace {

// The system's answer as Asio's resolver reports it, so that a lookup's
// error reads the same whichever resolver made it.
error_code lookup_error(int rc, int saved_errno) {
  switch (rc) {
    case 0:
      return {};
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA:
      return asio::error::host_not_found;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
    default:  // EAI_SYSTEM: the cause is in errno
      return error_code(saved_errno, boost::system::system_category());
  }
}

std::pair<error_code, NameResolver::Endpoints> look_up(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  errno = 0;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  const int saved_errno = errno;
  if (rc != 0) return {lookup_error(rc, saved_errno), {}};
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
  NameResolver::Endpoints out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint ep;
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  if (out.empty()) return {asio::error::host_not_found, {}};
  return {error_code(), std::move(out)};
}

}  // namespace

void NameResolver::serve(Shared& shared) {
  for (;;) {
    Shared::Job job;
    {
      std::unique_lock lock(shared.mu);
      shared.wake.wait(lock, [&] { return shared.stopping || !shared.jobs.empty(); });
      if (shared.stopping) return;
      job = std::move(shared.jobs.front());
      shared.jobs.pop_front();
    }
    // One whose asker gave up meanwhile is not looked up.
    {
      std::lock_guard lock(job.lookup->mu);
      if (!job.lookup->done) continue;
    }
    error_code ec;
    Endpoints found;
    try {
      std::tie(ec, found) = look_up(job.host, job.port);
    } catch (const std::bad_alloc&) {
      ec = asio::error::no_memory;
      found.clear();
    }
    try {
      end(*job.lookup, ec, std::move(found));
    } catch (...) {
      // The answer could not be handed over (no memory to queue it): the
      // asker's task goes with its handler; this thread serves on.
    }
  }
}

NameResolver::NameResolver(unsigned threads) : shared_(std::make_shared<Shared>()) {
  if (threads == 0) threads = 1;
  try {
    for (unsigned i = 0; i < threads; ++i) {
      shared_->threads.emplace_back([shared = shared_] { serve(*shared); });
    }
  } catch (const std::system_error& e) {
    stop();
    throw Error(e.code().message()).context("cannot start the name resolver");
  }
}

NameResolver::~NameResolver() { stop(); }

void NameResolver::stop() {
  std::deque<Shared::Job> dropped;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    dropped.swap(shared_->jobs);
  }
  shared_->wake.notify_all();
  // Stopped on one of its own threads (its last asker gone there), that
  // one finishes on its own.
  for (auto& t : shared_->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  for (auto& job : dropped) end(*job.lookup, asio::error::operation_aborted, {});
}

std::shared_ptr<NameResolver::Lookup> NameResolver::begin(Done done) {
  auto lookup = std::make_shared<Lookup>();
  lookup->done = std::move(done);
  return lookup;
}

void NameResolver::end(Lookup& lookup, error_code ec, Endpoints found) {
  Done done;
  {
    std::lock_guard lock(lookup.mu);
    done.swap(lookup.done);
  }
  if (done) done(ec, std::move(found));
}

void NameResolver::queue(std::shared_ptr<Lookup> lookup, std::string host, uint16_t port) {
  bool queued = false;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->stopping) {
      shared_->jobs.push_back(Shared::Job{lookup, std::move(host), port});
      queued = true;
    }
  }
  if (!queued) {
    end(*lookup, asio::error::operation_aborted, {});
    return;
  }
  shared_->wake.notify_one();
}

}  // namespace bc::net
