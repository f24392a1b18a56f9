#include "bramblecot/net/name_resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/log.hpp"

namespace bc::net {

namespace asio = boost::asio;
using boost::system::error_code;

// One name in flight, queued or being looked up, and all who wait for it.
struct NameResolver::Lookup {
  explicit Lookup(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::vector<std::shared_ptr<Waiter>> waiters;  // under Shared::mu
};

struct NameResolver::Shared {
  LookUp look_up;  // empty: the system's
  std::shared_ptr<const Endpoints> loopback;  // the answer for `localhost`
  std::mutex mu;
  std::condition_variable work;     // a name queued, or the resolver stopping
  std::condition_variable settled;  // a thread went idle-less or ended a hand-over
  std::deque<std::shared_ptr<Lookup>> queued;
  std::unordered_map<std::string, std::shared_ptr<Lookup>> by_name;  // queued or being looked up
  unsigned threads = 0;   // alive, or started and not yet running
  unsigned starting = 0;  // of those, started for the queue and not yet at it
  unsigned idle = 0;      // waiting for a name
  unsigned handing = 0;   // handing an answer over: they touch the askers' loops
  bool stopping = false;
  std::atomic<bool> stopped{false};  // `stopping`, read without the lock
  // The last thread asked for could not start: a name may wait for one.
  // Written under the lock, read without it by the asks that need no
  // lookup.
  std::atomic<bool> short_of_threads{false};
};

namespace {

constexpr std::string_view kTarget = "bramblecot_core::net";

// The resolver whose thread the current one is, if any.
thread_local const void* serving = nullptr;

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

// The system's lookup of `host`, addresses with port 0. Never throws: a
// failed allocation is that lookup's error.
std::pair<error_code, std::shared_ptr<const NameResolver::Endpoints>> look_up(const std::string& host) noexcept {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  errno = 0;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  const int saved_errno = errno;
  if (rc != 0) return {lookup_error(rc, saved_errno), nullptr};
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
  try {
    auto out = std::make_shared<NameResolver::Endpoints>();
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      asio::ip::tcp::endpoint ep;
      if (a->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      ep.resize(a->ai_addrlen);
      out->push_back(ep);
    }
    if (out->empty()) return {asio::error::host_not_found, nullptr};
    return {error_code(), std::move(out)};
  } catch (const std::bad_alloc&) {
    return {asio::error::no_memory, nullptr};
  }
}

std::pair<error_code, std::shared_ptr<const NameResolver::Endpoints>> look_up_with(
    const NameResolver::LookUp& look_up, const std::string& host) noexcept {
  try {
    auto [ec, found] = look_up(host);
    if (ec) return {ec, nullptr};
    return {error_code(), std::make_shared<const NameResolver::Endpoints>(std::move(found))};
  } catch (const std::bad_alloc&) {
    return {asio::error::no_memory, nullptr};
  } catch (...) {
    return {asio::error::no_recovery, nullptr};
  }
}

// The loopback addresses in the order the system's address sorting gives
// them: an address the machine has no route to last, IPv6 before IPv4.
// Asked once: whether ::1 can be reached does not change while a resolver
// serves, and an address that cannot be reached is refused at once.
NameResolver::Endpoints loopback_in_order() {
  bool ipv6_usable = false;
  if (const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0); fd >= 0) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(9);
    // A datagram socket's connect sends nothing; it only picks a route.
    ipv6_usable = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
  }
  const asio::ip::tcp::endpoint v6(asio::ip::address_v6::loopback(), 0), v4(asio::ip::address_v4::loopback(), 0);
  return ipv6_usable ? NameResolver::Endpoints{v6, v4} : NameResolver::Endpoints{v4, v6};
}

// The C library makes its name-service state (which services answer for
// which database, read from nsswitch.conf) at the process's first lookup
// of any kind, and glibc (2.36) does not survive a failure to allocate it:
// it reads through a null pointer. `localhost` and addresses skip the
// system, so that first lookup could come at any moment, under whatever
// address-space limit is in force by then. Opening and closing the hosts
// database makes that state now; it reads nsswitch.conf, resolv.conf and
// the hosts file and asks no server, so a DNS server that does not answer
// cannot delay the start. Once per process.
void prepare_system_lookups() noexcept {
  static const bool prepared = [] {
    ::sethostent(0);
    ::endhostent();
    return true;
  }();
  (void)prepared;
}

bool is_localhost(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  if (!ascii::iends_with(name, kLocalhost)) return false;
  return name.size() == kLocalhost.size() || name[name.size() - kLocalhost.size() - 1] == '.';
}

}  // namespace

void NameResolver::finish(Waiter& waiter, error_code ec, std::shared_ptr<const Endpoints> found) noexcept {
  if (waiter.answered.exchange(true, std::memory_order_acq_rel)) return;
  waiter.ec = ec;
  waiter.found = std::move(found);
  waiter.wakeup.wake();
}

std::pair<error_code, NameResolver::Endpoints> NameResolver::answer_of(const Waiter& waiter) noexcept {
  if (waiter.ec) return {waiter.ec, {}};
  if (!waiter.found) return {asio::error::host_not_found, {}};
  try {
    Endpoints out(*waiter.found);
    for (auto& ep : out) ep.port(waiter.port);
    return {error_code(), std::move(out)};
  } catch (const std::bad_alloc&) {
    return {asio::error::no_memory, {}};
  }
}

void NameResolver::serve(const std::shared_ptr<Shared>& shared, bool for_good) {
  serving = shared.get();
  Shared& s = *shared;
  std::unique_lock lock(s.mu);
  if (!for_good) --s.starting;
  for (;;) {
    ++s.idle;
    const auto ready = [&] { return s.stopping || !s.queued.empty(); };
    if (for_good) {
      s.work.wait(lock, ready);
    } else {
      s.work.wait_for(lock, kIdleLimit, ready);
    }
    --s.idle;
    if (s.stopping || s.queued.empty()) break;
    const std::shared_ptr<Lookup> lookup = std::move(s.queued.front());
    s.queued.pop_front();
    lock.unlock();
    auto [ec, found] = s.look_up ? look_up_with(s.look_up, lookup->name) : look_up(lookup->name);
    lock.lock();
    // Stopped meanwhile: its askers have had their answer from stop(),
    // which took them out of the lookup; what goes with it here is ours.
    if (s.stopping) break;
    // From here a new asker of the name starts a new lookup.
    if (auto it = s.by_name.find(lookup->name); it != s.by_name.end() && it->second == lookup) s.by_name.erase(it);
    std::vector<std::shared_ptr<Waiter>> waiters;
    waiters.swap(lookup->waiters);
    ++s.handing;
    lock.unlock();
    for (const auto& w : waiters) finish(*w, ec, found);
    waiters.clear();
    found.reset();
    lock.lock();
    --s.handing;
    if (s.stopping) s.settled.notify_all();
  }
  --s.threads;
  s.settled.notify_all();
}

NameResolver::NameResolver(unsigned threads, LookUp look_up) : shared_(std::make_shared<Shared>()) {
  if (!look_up) prepare_system_lookups();
  shared_->look_up = std::move(look_up);
  shared_->loopback = std::make_shared<const Endpoints>(loopback_in_order());
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    {
      std::lock_guard lock(shared_->mu);
      ++shared_->threads;
    }
    try {
      std::thread([shared = shared_] { serve(shared, true); }).detach();
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(shared_->mu);
        --shared_->threads;
      }
      stop();
      throw Error(e.code().message()).context("cannot start the name resolver");
    }
  }
}

NameResolver::~NameResolver() { stop(); }

void NameResolver::stop() {
  Shared& s = *shared_;
  std::unordered_map<std::string, std::shared_ptr<Lookup>> waiting;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    s.stopped = true;
    // Every lookup's askers are this call's from here: no thread touches
    // them once it sees the resolver stopping.
    waiting.swap(s.by_name);
    s.queued.clear();
  }
  s.work.notify_all();
  // The askers' state (the timer of each wait, its executor, a strand's
  // hold on its loop) goes here, on this thread, while their loops still
  // exist: a thread that comes back from the system later ends a lookup
  // that holds nothing of theirs.
  for (auto& [name, lookup] : waiting) {
    std::vector<std::shared_ptr<Waiter>> askers;
    {
      std::lock_guard lock(s.mu);
      askers.swap(lookup->waiters);
    }
    for (const auto& w : askers) finish(*w, asio::error::operation_aborted, nullptr);
  }
  waiting.clear();
  // The threads that wait for a name end now; those inside the system's
  // lookup are not waited for. Answers being handed over are: they touch
  // the askers' loops, which go once this returns.
  if (serving == shared_.get()) return;
  std::unique_lock lock(s.mu);
  s.settled.wait(lock, [&] { return s.idle == 0 && s.handing == 0; });
}

void NameResolver::queue(const std::shared_ptr<Waiter>& waiter, std::string host) noexcept {
  Shared& s = *shared_;
  bool looked_up = false;  // joined a name's lookup or queued one
  bool new_name = false;
  try {
    if (s.stopped.load(std::memory_order_relaxed)) {
      finish(*waiter, asio::error::operation_aborted, nullptr);
      return;
    }
    // An address is itself, and `localhost` and its subdomains are
    // loopback (RFC 6761), which no DNS server has a say in.
    error_code not_address;
    const auto address = asio::ip::make_address(host, not_address);
    if (!not_address) {
      finish(*waiter, error_code(), std::make_shared<const Endpoints>(1, asio::ip::tcp::endpoint(address, 0)));
    } else if (is_localhost(host)) {
      finish(*waiter, error_code(), s.loopback);
    } else {
      // One lookup per name, whatever its case.
      std::string name = ascii::to_lower(host);
      std::lock_guard lock(s.mu);
      if (s.stopping) {
        finish(*waiter, asio::error::operation_aborted, nullptr);
        return;
      }
      if (auto it = s.by_name.find(name); it != s.by_name.end()) {
        it->second->waiters.push_back(waiter);
      } else {
        auto lookup = std::make_shared<Lookup>(name);
        lookup->waiters.push_back(waiter);
        s.queued.push_back(lookup);
        try {
          s.by_name.emplace(std::move(name), std::move(lookup));
        } catch (...) {
          s.queued.pop_back();
          throw;
        }
        new_name = true;
      }
      looked_up = true;
    }
  } catch (...) {
    finish(*waiter, asio::error::no_memory, nullptr);
  }
  // Whatever was asked, a name that waits because no thread could start
  // for it gets one now if one can: the queue is looked at again at every
  // ask, while threads are short (which an ask that needs no lookup learns
  // without the lock).
  if (looked_up || s.short_of_threads.load(std::memory_order_relaxed)) add_threads();
  if (new_name) s.work.notify_one();
}

void NameResolver::add_threads() noexcept {
  Shared& s = *shared_;
  unsigned wanted = 0;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    // Every thread is inside a lookup, which may hang for as long as the
    // system waits for a DNS server: a queued name that no waiting or
    // starting thread will take gets a thread of its own rather than wait
    // for theirs.
    const std::size_t ready = s.idle + s.starting;
    if (s.queued.size() <= ready || s.threads >= kMostThreads) return;
    wanted = static_cast<unsigned>(std::min<std::size_t>(s.queued.size() - ready, kMostThreads - s.threads));
    s.threads += wanted;
    s.starting += wanted;
  }
  unsigned started = 0;
  std::error_code failure;
  for (; started < wanted; ++started) {
    try {
      std::thread([shared = shared_] { serve(shared, false); }).detach();
    } catch (const std::system_error& e) {
      failure = e.code();  // the process limit, or no memory for its stack
      break;
    } catch (...) {
      failure = std::make_error_code(std::errc::not_enough_memory);
      break;
    }
  }
  bool tell = false;
  {
    std::lock_guard lock(s.mu);
    s.threads -= wanted - started;
    s.starting -= wanted - started;
    // Told once while threads cannot start, not at every ask that finds
    // them short; again once one could start and another cannot.
    const bool short_now = started < wanted;
    tell = short_now && (started > 0 || !s.short_of_threads.load(std::memory_order_relaxed));
    s.short_of_threads.store(short_now, std::memory_order_relaxed);
  }
  if (!tell) return;
  try {
    log::warn(kTarget, "cannot start another name lookup thread: {}; names wait for a thread to come free",
              failure.message());
  } catch (...) {
    // No memory for the line: the lookups go on without it.
  }
}

}  // namespace bc::net
