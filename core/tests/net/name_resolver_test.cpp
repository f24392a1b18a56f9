#include "bramblecot/net/name_resolver.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <limits.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/capture_stdout.hpp"

namespace {

namespace asio = boost::asio;
using bc::net::NameResolver;
using boost::system::error_code;

struct Outcome {
  bool done = false;
  error_code ec;
  NameResolver::Endpoints found;
  std::thread::id on;
};

void ask(NameResolver& resolver, asio::io_context& io, const std::string& name, uint16_t port, Outcome& out) {
  resolver.async_resolve(name, port, asio::bind_executor(io, [&out](error_code ec, NameResolver::Endpoints found) {
                           out = Outcome{true, ec, std::move(found), std::this_thread::get_id()};
                         }));
}

// More lookups at once than the resolver has threads: each completes on the
// asker's loop, never inside the call that asked, with the port given; a
// name nobody knows ends with the system's error.
TEST(NameResolver, LookupsCompleteOnTheAskersLoop) {
  asio::io_context io;
  NameResolver resolver(2);
  std::vector<Outcome> known(20);
  for (auto& out : known) ask(resolver, io, "localhost", 8080, out);
  Outcome unknown;
  ask(resolver, io, "no-such-host.invalid", 8080, unknown);
  for (const auto& out : known) EXPECT_FALSE(out.done);
  io.run();
  for (const auto& out : known) {
    ASSERT_TRUE(out.done);
    EXPECT_FALSE(out.ec) << out.ec.message();
    EXPECT_EQ(out.on, std::this_thread::get_id());
    bool loopback = false;
    for (const auto& ep : out.found) {
      EXPECT_EQ(ep.port(), 8080);
      loopback = loopback || ep.address() == asio::ip::make_address("127.0.0.1");
    }
    EXPECT_TRUE(loopback);
  }
  ASSERT_TRUE(unknown.done);
  EXPECT_TRUE(unknown.ec);
  EXPECT_TRUE(unknown.found.empty());
}

// A stopped resolver looks nothing up: what is asked of it ends at once.
TEST(NameResolver, AStoppedResolverEndsEveryLookupAtOnce) {
  NameResolver resolver(1);
  resolver.stop();
  resolver.stop();
  asio::io_context io;
  Outcome out;
  ask(resolver, io, "localhost", 80, out);
  io.run();
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.ec, asio::error::operation_aborted);
}

// A system lookup that a test drives: names starting "stuck" wait until
// the test lets them go, as a lookup waits for a DNS server that never
// answers; every other name answers 192.0.2.1 at once. It counts the
// lookups of each name.
// It outlives the test: a stopped resolver's thread may still be inside it.
class ScriptedLookups {
 public:
  NameResolver::LookUp function() {
    return [s = state_](const std::string& name) -> std::pair<error_code, NameResolver::Endpoints> {
      std::unique_lock lock(s->mu);
      ++s->calls[name];
      s->changed.notify_all();
      if (name.starts_with("stuck")) {
        s->changed.wait(lock, [&] { return s->let_go; });
        return {asio::error::host_not_found_try_again, {}};
      }
      return {error_code(), {asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.1"), 0)}};
    };
  }
  int calls_of(const std::string& name) {
    std::lock_guard lock(state_->mu);
    return state_->calls.count(name) ? state_->calls[name] : 0;
  }
  size_t names_looked_up() {
    std::lock_guard lock(state_->mu);
    return state_->calls.size();
  }
  void wait_for_calls(size_t names) {
    std::unique_lock lock(state_->mu);
    ASSERT_TRUE(state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->calls.size() >= names; }));
  }
  void release() {
    std::lock_guard lock(state_->mu);
    state_->let_go = true;
    state_->changed.notify_all();
  }
  // Waits until no resolver holds the lookup function any more: every
  // thread that ran it has ended, with all it held.
  bool wait_until_unused() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state_.use_count() > 1) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  ~ScriptedLookups() { release(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool let_go = false;
    std::map<std::string, int> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

bool all_done(const std::vector<Outcome>& outcomes) {
  return std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.done; });
}

// Runs `io` until `done` holds, for 10 s at most.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(10));
    io.restart();
  }
  return done();
}

// Whether ::1 can be reached from the calling thread's network: a datagram
// socket can connect to it (which sends nothing).
bool ipv6_loopback_reachable() {
  asio::io_context io;
  asio::ip::udp::socket probe(io);
  error_code ec;
  probe.open(asio::ip::udp::v6(), ec);
  if (!ec) probe.connect({asio::ip::address_v6::loopback(), 9}, ec);
  return !ec;
}

// `localhost`, its subdomains and addresses are answered without a lookup,
// with the asker's port: no DNS server has a say in them. Loopback is ::1
// first where it can be reached, else 127.0.0.1 first.
void check_loopback_names_and_addresses() {
  ScriptedLookups lookups;
  asio::io_context io;
  NameResolver resolver(1, lookups.function());
  const std::vector<std::string> loopback = ipv6_loopback_reachable()
                                                ? std::vector<std::string>{"::1", "127.0.0.1"}
                                                : std::vector<std::string>{"127.0.0.1", "::1"};
  struct Case {
    std::string name;
    std::vector<std::string> addresses;  // in this order
  };
  const std::vector<Case> cases = {
      {"localhost", loopback},
      {"LocalHost", loopback},
      {"localhost.", loopback},
      {"app.localhost", loopback},
      {"a.b.LOCALHOST.", loopback},
      {"127.0.0.2", {"127.0.0.2"}},
      {"::1", {"::1"}},
      {"2001:db8::7", {"2001:db8::7"}},
  };
  std::vector<Outcome> outcomes(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) ask(resolver, io, cases[i].name, 3000, outcomes[i]);
  ASSERT_TRUE(run_until(io, [&] { return all_done(outcomes); }));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& out = outcomes[i];
    EXPECT_FALSE(out.ec) << cases[i].name << ": " << out.ec.message();
    std::vector<std::string> got;
    for (const auto& ep : out.found) {
      EXPECT_EQ(ep.port(), 3000) << cases[i].name;
      got.push_back(ep.address().to_string());
    }
    EXPECT_EQ(got, cases[i].addresses) << cases[i].name;
  }
  EXPECT_EQ(lookups.names_looked_up(), 0u);

  // Names that only look like it are looked up.
  Outcome other, suffix;
  ask(resolver, io, "notlocalhost", 80, other);
  ask(resolver, io, "localhost.example", 80, suffix);
  ASSERT_TRUE(run_until(io, [&] { return other.done && suffix.done; }));
  EXPECT_EQ(lookups.calls_of("notlocalhost"), 1);
  EXPECT_EQ(lookups.calls_of("localhost.example"), 1);
}

TEST(NameResolver, LoopbackNamesAndAddressesNeedNoLookup) { check_loopback_names_and_addresses(); }

// The same where ::1 cannot be reached: in a network namespace of a thread
// of its own, whose loopback interface is down (as a new one's is).
TEST(NameResolver, LoopbackNamesWhereIpv6LoopbackCannotBeReached) {
  bool unshared = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    unshared = true;
    EXPECT_FALSE(ipv6_loopback_reachable());
    check_loopback_names_and_addresses();
  }).join();
  if (!unshared) GTEST_SKIP() << "cannot make a network namespace here";
}

// Names whose lookups hang hold back no other name: each is looked up once
// however many wait for it, and a name that finds every thread held gets
// one of its own. Let go, every asker of a hung name has its answer.
TEST(NameResolver, AHungLookupHoldsBackNoOtherName) {
  ScriptedLookups lookups;
  asio::io_context io;
  NameResolver resolver(2, lookups.function());
  constexpr int kStuckNames = 6;
  constexpr int kAskers = 50;
  std::vector<Outcome> stuck(kStuckNames * kAskers);
  for (int i = 0; i < kStuckNames * kAskers; ++i)
    ask(resolver, io, "stuck" + std::to_string(i % kStuckNames) + ".test", 80, stuck[i]);
  lookups.wait_for_calls(kStuckNames);

  Outcome quick;
  ask(resolver, io, "Quick.Test", 443, quick);
  ASSERT_TRUE(run_until(io, [&] { return quick.done; })) << "a name waited behind hung lookups";
  EXPECT_FALSE(quick.ec);
  ASSERT_EQ(quick.found.size(), 1u);
  EXPECT_EQ(quick.found[0].port(), 443);
  for (int i = 0; i < kStuckNames; ++i) EXPECT_EQ(lookups.calls_of("stuck" + std::to_string(i) + ".test"), 1);
  for (const auto& out : stuck) EXPECT_FALSE(out.done);

  lookups.release();
  ASSERT_TRUE(run_until(io, [&] { return all_done(stuck); }));
  for (const auto& out : stuck) EXPECT_EQ(out.ec, asio::error::host_not_found_try_again);
}

// The threads have a bound: a name past it waits for the next thread to
// come free, and is looked up then.
TEST(NameResolver, PastTheMostThreadsANameWaitsForAFreeOne) {
  ScriptedLookups lookups;
  asio::io_context io;
  NameResolver resolver(1, lookups.function());
  std::vector<Outcome> stuck(NameResolver::kMostThreads);
  for (unsigned i = 0; i < NameResolver::kMostThreads; ++i)
    ask(resolver, io, "stuck" + std::to_string(i) + ".test", 80, stuck[i]);
  lookups.wait_for_calls(NameResolver::kMostThreads);
  Outcome last;
  ask(resolver, io, "last.test", 80, last);
  io.run_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(last.done);
  EXPECT_EQ(lookups.calls_of("last.test"), 0);
  lookups.release();
  ASSERT_TRUE(run_until(io, [&] { return last.done; }));
  EXPECT_FALSE(last.ec);
}

// An asker that gives up ends at once; the lookup goes on for the others
// who wait for the name.
TEST(NameResolver, AnAskerWhoGivesUpLeavesTheOthersTheirAnswer) {
  ScriptedLookups lookups;
  asio::io_context io;
  NameResolver resolver(1, lookups.function());
  asio::cancellation_signal give_up;
  Outcome gone, staying;
  resolver.async_resolve("stuck.test", 80,
                         asio::bind_cancellation_slot(
                             give_up.slot(), asio::bind_executor(io, [&gone](error_code ec, NameResolver::Endpoints f) {
                               gone = Outcome{true, ec, std::move(f), std::this_thread::get_id()};
                             })));
  ask(resolver, io, "stuck.test", 80, staying);
  lookups.wait_for_calls(1);
  asio::post(io, [&] { give_up.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(run_until(io, [&] { return gone.done; }));
  EXPECT_EQ(gone.ec, asio::error::operation_aborted);
  EXPECT_FALSE(staying.done);
  lookups.release();
  ASSERT_TRUE(run_until(io, [&] { return staying.done; }));
  EXPECT_EQ(staying.ec, asio::error::host_not_found_try_again);
  EXPECT_EQ(lookups.calls_of("stuck.test"), 1);
}

// A stop waits for no lookup: those waiting end with operation_aborted at
// once, and a thread whose lookup ends later hands nothing over.
TEST(NameResolver, AStopWaitsForNoLookup) {
  ScriptedLookups lookups;
  asio::io_context io;
  std::vector<Outcome> waiting(8);
  {
    NameResolver resolver(2, lookups.function());
    for (size_t i = 0; i < waiting.size(); ++i)
      ask(resolver, io, "stuck" + std::to_string(i % 3) + ".test", 80, waiting[i]);
    lookups.wait_for_calls(3);
    resolver.stop();
  }
  ASSERT_TRUE(run_until(io, [&] { return all_done(waiting); }));
  for (const auto& out : waiting) EXPECT_EQ(out.ec, asio::error::operation_aborted);
  lookups.release();
}

// A stop lets go of all it held of its askers on the stopping thread: the
// loop of an asker whose lookup hangs runs out of work once it has taken
// the stop's answer, and may then be destroyed; the lookup that comes back
// later touches nothing of that loop. The asker's executor is a strand
// (whose state lives in the loop) that counts as the loop's work while any
// copy of it exists: after the loop is gone, a copy destroyed by the thread
// that comes back reads freed memory, which the sanitizers report.
TEST(NameResolver, AStopLetsGoOfItsAskersBeforeTheirLoopsGo) {
  ScriptedLookups lookups;
  auto io = std::make_unique<asio::io_context>();
  Outcome out;
  {
    NameResolver resolver(1, lookups.function());
    {
      auto strand = asio::make_strand(asio::require(io->get_executor(), asio::execution::outstanding_work.tracked));
      resolver.async_resolve("stuck.test", 80,
                             asio::bind_executor(strand, [&out](error_code ec, NameResolver::Endpoints found) {
                               out = Outcome{true, ec, std::move(found), std::this_thread::get_id()};
                             }));
    }
    lookups.wait_for_calls(1);
    resolver.stop();
    // Ends as soon as no copy of the asker's executor is left.
    io->run_for(std::chrono::seconds(5));
    ASSERT_TRUE(out.done);
    EXPECT_EQ(out.ec, asio::error::operation_aborted);
    EXPECT_TRUE(io->stopped()) << "the stopped resolver still holds its asker's executor";
  }
  io.reset();
  lookups.release();
  EXPECT_TRUE(lookups.wait_until_unused()) << "the resolver's thread did not end";
}

// ---- Threads that cannot start ----------------------------------------------

// Set in the environment of the child that the process-limit test runs its
// work in.
constexpr const char* kLimitedChild = "BC_TEST_NPROC_CHILD";
const char* const kCannotStart = "cannot start another name lookup thread: ";

// Sets the soft limit of the caller's user's processes and threads; the
// hard limit stays.
void limit_threads(rlim_t soft) {
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &now), 0);
  now.rlim_cur = soft == RLIM_INFINITY ? now.rlim_max : soft;
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &now), 0) << std::strerror(errno);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Runs `fn` with standard output captured, and writes what it wrote to the
// real one too, so that a failure inside shows with the rest.
template <typename F>
std::string logged_by(F fn) {
  const std::string out = bc::test::capture_stdout(fn);
  std::cout << out << std::flush;
  return out;
}

// The child's part: an ordinary user (root ignores the process limit) at
// its limit, with every lookup thread inside a lookup of a dead name.
void ask_while_threads_cannot_start() {
  if (::geteuid() == 0) {
    // A user that can lower its soft limit and raise it again up to the
    // hard limit, which stays as high as it is: nobody, who runs nothing
    // else here. Dumpable again after the change of user, so that the leak
    // checker can still stop the process's threads at its end.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
      GTEST_SKIP() << "cannot become the unprivileged user 65534: " << std::strerror(errno);
    ::prctl(PR_SET_DUMPABLE, 1);
  }
  // Whatever happens below, threads can start again at the end (the
  // sanitizers' own checks at exit start one).
  struct Lift {
    ~Lift() {
      rlimit now{};
      if (::getrlimit(RLIMIT_NPROC, &now) == 0) {
        now.rlim_cur = now.rlim_max;
        ::setrlimit(RLIMIT_NPROC, &now);
      }
    }
  } lift;

  ScriptedLookups lookups;
  asio::io_context io;
  auto resolver = std::make_unique<NameResolver>(2, lookups.function());
  limit_threads(1);
  // Whether the limit binds here at all.
  try {
    std::thread([] {}).join();
    GTEST_SKIP() << "the process limit does not stop a thread from starting here";
  } catch (const std::system_error&) {
  }

  // Both threads end up inside lookups that never end (a thread that was
  // not yet waiting when its name came may have been asked for in vain);
  // then a name listed in the hosts file, asked twice, and another name,
  // find no thread, and none can start. Told once.
  std::vector<Outcome> dead(2), listed(3);
  Outcome other;
  const std::string first_burst = logged_by([&] {
    ask(*resolver, io, "stuck0.test", 80, dead[0]);
    ask(*resolver, io, "stuck1.test", 80, dead[1]);
    lookups.wait_for_calls(2);
    ask(*resolver, io, "listed.test", 80, listed[0]);
    ask(*resolver, io, "LISTED.test", 80, listed[1]);
    ask(*resolver, io, "other.test", 80, other);
  });
  EXPECT_EQ(count_of(first_burst, kCannotStart), 1u) << first_burst;
  EXPECT_EQ(count_of(first_burst, "Resource temporarily unavailable"), 1u) << first_burst;
  EXPECT_EQ(lookups.calls_of("listed.test"), 0);

  // The limit is lifted; the next ask, of a name already waiting, starts
  // what the queue needs: every asker has its answer.
  limit_threads(RLIM_INFINITY);
  const std::string lifted = logged_by([&] {
    ask(*resolver, io, "listed.test", 443, listed[2]);
    EXPECT_TRUE(run_until(io, [&] { return all_done(listed) && other.done; }))
        << "a name still waits for a thread that can start now";
  });
  for (const auto& out : listed) {
    EXPECT_FALSE(out.ec) << out.ec.message();
    EXPECT_EQ(out.found.size(), 1u);
  }
  EXPECT_FALSE(other.ec) << other.ec.message();
  EXPECT_EQ(lookups.calls_of("listed.test"), 1);
  EXPECT_EQ(count_of(lifted, kCannotStart), 0u) << lifted;

  // Limited again, a thread that cannot start is told again, once: at most
  // the two threads just started wait for a name, so four new names need
  // more.
  limit_threads(1);
  std::vector<Outcome> later(4);
  const std::string second_burst = logged_by([&] {
    for (size_t i = 0; i < later.size(); ++i) ask(*resolver, io, "stuck-later" + std::to_string(i) + ".test", 80, later[i]);
  });
  EXPECT_EQ(count_of(second_burst, kCannotStart), 1u) << second_burst;

  // Lifted again, an ask that needs no lookup at all starts the threads
  // that the names still waiting need: every name is looked up.
  limit_threads(RLIM_INFINITY);
  Outcome loopback;
  ask(*resolver, io, "localhost", 80, loopback);
  lookups.wait_for_calls(4 + later.size());
  EXPECT_TRUE(run_until(io, [&] { return loopback.done; }));
  resolver.reset();
  lookups.release();
  EXPECT_TRUE(lookups.wait_until_unused()) << "the resolver's threads did not end";
}

// At the process limit, a name whose thread cannot start waits, and the
// failure is logged once. Once the limit is lifted, an ask (here of the
// same name, which joins its lookup) starts the thread it waits for.
// Run in a child process of this program, where an unprivileged user
// lowers and lifts its own limit; this process is root, and the limit
// counts every thread of the user.
TEST(NameResolver, ANameWhoseThreadCouldNotStartGetsOneOnceOneCan) {
  if (std::getenv(kLimitedChild) != nullptr) {
    ask_while_threads_cannot_start();
    return;
  }
  char self[PATH_MAX];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0) << std::strerror(errno);
  self[len] = '\0';
  const std::string filter =
      std::string("--gtest_filter=") + ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
      ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kLimitedChild) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{self, const_cast<char*>(filter.c_str()), nullptr};

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, self, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(rc, 0) << std::strerror(rc);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed (status " << status << "):\n" << said;
  if (said.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << said;
  EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
}

}  // namespace
