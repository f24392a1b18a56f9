// The tunnel runtime with the fake client: launch, output, the public-address
// wait, supervision and restarts, stops and the exit kill. Each test runs a
// manager on a context of its own with short pauses; the resolver is a
// function the test controls.
#include "bramblecot/tunnels/tunnel_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "support/fake_cloudflared.hpp"

namespace bc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeCloudflared;
using test::process_gone;
using test::wait_until;

// Sends standard output (where log lines go) to a file until what was
// written holds `line` (or 10 s passed), and returns what was written.
std::string capture_log_until(const std::string& line) {
  char path[] = "/tmp/bc-tunnel-log-XXXXXX";
  const int fd = ::mkstemp(path);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  wait_until([&] { return test::read_file(path).find(line) != std::string::npos; });
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  std::string out = test::read_file(path);
  ::unlink(path);
  return out;
}

// The resolver the wait asks: names resolve after `after` queries each,
// never when they start with "never".
struct Resolver {
  std::mutex mu;
  std::map<std::string, int> queries;
  int after = 0;

  int count(const std::string& host) {
    std::lock_guard lk(mu);
    return queries[host];
  }
};

// A clock that only moves when the test moves it: a pause ends when the
// clock is stepped past it and never on its own, so a test can show what
// happens (and what does not) at the exact end of a pause.
class ManualClock final : public tunnels::Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  boost::asio::awaitable<void> wait_until(TimePoint when) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                             boost::asio::steady_timer::time_point::max());
    {
      std::lock_guard lk(mu_);
      if (when <= now_) co_return;
      waits_.push_back({when, timer});
    }
    waited_.notify_all();
    // The wakeup is posted to this one-thread context, so it runs after
    // the wait below has begun.
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  // How many waits are pending.
  size_t waiting() const {
    std::lock_guard lk(mu_);
    return waits_.size();
  }
  // Moves the clock by `d`, ending every wait that falls due.
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
    end_due();
  }
  // Moves the clock to the end of the earliest pending wait, when one is
  // pending or begins within `within`.
  bool advance_to_next(std::chrono::milliseconds within) {
    std::unique_lock lk(mu_);
    if (!waited_.wait_for(lk, within, [&] { return !waits_.empty(); })) return false;
    TimePoint next = TimePoint::max();
    for (const auto& w : waits_) next = std::min(next, w.when);
    now_ = std::max(now_, next);
    end_due();
    return true;
  }

 private:
  struct Wait {
    TimePoint when;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  void end_due() {
    std::erase_if(waits_, [&](const Wait& w) {
      if (w.when > now_) return false;
      boost::asio::post(w.timer->get_executor(), [timer = w.timer] { timer->cancel(); });
      return true;
    });
  }
  mutable std::mutex mu_;
  std::condition_variable waited_;
  TimePoint now_{};
  std::vector<Wait> waits_;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    settings_.backoff_unit = 5ms;
    settings_.dns_interval = 10ms;
    settings_.dns_deadline = 1000ms;
    settings_.own_dir = tmp_.path() / "own";
  }
  ~ManagerTest() override {
    if (manager_) manager_->stop_all_and_kill_groups();
    if (clock_) clock_->advance(std::chrono::hours(24));  // no task is left in a pause
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    manager_.reset();
  }

  TunnelManager& manager() {
    if (!manager_) {
      auto resolver = resolver_;
      tunnels::DnsQuery query = [resolver](std::string host) -> boost::asio::awaitable<bool> {
        std::lock_guard lk(resolver->mu);
        const int n = ++resolver->queries[host];
        co_return !host.starts_with("never") && n > resolver->after;
      };
      manager_ = std::make_shared<TunnelManager>(fake_.program(), events_, io_, settings_, query,
                                                 clock_ ? clock_ : tunnels::steady_clock());
      thread_ = std::thread([this] { io_.run(); });
    }
    return *manager_;
  }

  // Pauses then end only when the test steps the clock; before manager().
  void use_manual_clock() { clock_ = std::make_shared<ManualClock>(); }
  // Steps the clock from one pending wait to the next until `done` holds.
  bool step_clock_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      clock_->advance_to_next(10ms);
    }
    return true;
  }
  // Returns once the manager's context has run what was queued on it, and
  // what that queued in turn (a pause's wakeup, then the task it resumes).
  void settle() {
    for (int i = 0; i < 4; ++i) {
      std::promise<void> ran;
      boost::asio::post(io_, [&] { ran.set_value(); });
      ran.get_future().wait();
    }
  }

  static TunnelConfig quick_tunnel(uint16_t port = 4000) {
    TunnelConfig t;
    t.id = Uuid::v4();
    t.name = "web";
    t.port = port;
    return t;
  }
  static TunnelConfig named_tunnel(const std::string& token, const std::string& hostname) {
    TunnelConfig t = quick_tunnel(5000);
    t.kind = TunnelKind::named(token, hostname);
    return t;
  }

  // What Core::launch_tunnel does once the core's checks passed.
  void launch(const TunnelConfig& t) {
    manager().insert_record(t, tunnels::tunnel_origin(t, std::nullopt));
    manager().spawn_cloudflared(t.id);
  }

  std::optional<TunnelStatus> status(const Uuid& id) {
    const auto all = manager().statuses();
    const auto it = all.find(id);
    if (it == all.end()) return std::nullopt;
    return it->second;
  }
  TunnelStatus wait_for(const Uuid& id, const std::function<bool(const TunnelStatus&)>& test,
                        std::chrono::milliseconds timeout = 10s) {
    std::optional<TunnelStatus> last;
    const bool ok = wait_until(
        [&] {
          last = status(id);
          return last && test(*last);
        },
        timeout);
    EXPECT_TRUE(ok) << "last status: " << (last ? last->state.tag() : "no record") << " "
                    << (last ? last->state.message : "") << "\n"
                    << (last ? fmt::format("{}", fmt::join(last->logs, "\n")) : "");
    return last.value_or(TunnelStatus{});
  }
  TunnelStatus wait_for_state(const Uuid& id, TunnelState::Type type, std::chrono::milliseconds timeout = 10s) {
    return wait_for(id, [type](const TunnelStatus& s) { return s.state.type == type; }, timeout);
  }
  static bool has_log(const TunnelStatus& s, const std::string& line) {
    return std::find(s.logs.begin(), s.logs.end(), line) != s.logs.end();
  }
  static size_t count_prefix(const TunnelStatus& s, const std::string& prefix) {
    return static_cast<size_t>(
        std::count_if(s.logs.begin(), s.logs.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  // What the core's `cloudflared_info` answers, the probe run here.
  CloudflaredInfo client_info() {
    auto found = manager().look_up_version();
    if (found.run) manager().run_version_probe(found);
    if (found.probe) found.info.version = found.probe->outcome().value_or(std::nullopt);
    return found.info;
  }

  std::vector<CoreEvent> drain(BroadcastChannel<CoreEvent>::Receiver& rx) {
    std::vector<CoreEvent> out;
    for (auto r = rx.try_recv(); r.status == RecvStatus::Value || r.status == RecvStatus::Lagged; r = rx.try_recv()) {
      if (r.value) out.push_back(*r.value);
    }
    return out;
  }

  test::TempDir tmp_{"bc-tunnels"};
  FakeCloudflared fake_;
  tunnels::TunnelSettings settings_;
  std::shared_ptr<Resolver> resolver_ = std::make_shared<Resolver>();
  std::shared_ptr<BroadcastChannel<CoreEvent>> events_ = std::make_shared<BroadcastChannel<CoreEvent>>(4096);
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<ManualClock> clock_;  // after io_: its pending timers go first
  std::shared_ptr<TunnelManager> manager_;
};

// ---- Launch and output ---------------------------------------------------------

TEST_F(ManagerTest, QuickTunnelRunsWithTheAddressItsClientPrinted) {
  auto rx = events_->subscribe();
  const TunnelConfig t = quick_tunnel(4000);
  launch(t);
  const TunnelStatus s = wait_for_state(t.id, TunnelState::Type::Running);
  const auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::string address = fmt::format("https://fake-{}.trycloudflare.com", runs[0].pid);
  EXPECT_EQ(s.public_url, address);
  EXPECT_EQ(s.pid, static_cast<uint32_t>(runs[0].pid));
  EXPECT_EQ(s.restarts, 0u);
  EXPECT_TRUE(s.started_at.has_value());
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{"tunnel", "--no-autoupdate", "--url", "http://localhost:4000", "--http-host-header",
                                      "localhost:4000"}));
  // Its own group, no token, input from /dev/null.
  EXPECT_EQ(runs[0].pgid, runs[0].pid);
  EXPECT_FALSE(runs[0].env.contains("TUNNEL_TOKEN"));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(runs[0].pid) + "/fd/0"), "/dev/null");
  // The log: our own lines and the client's, without line ends.
  EXPECT_EQ(s.logs.front(), "starting cloudflared for http://localhost:4000");
  EXPECT_TRUE(has_log(s, "connected; waiting for the address to be published"));
  EXPECT_TRUE(has_log(s, "2024-05-01T10:00:00Z INF Starting tunnel tunnelID=fake"));  // CR LF on standard output
  EXPECT_TRUE(has_log(s, "2024-05-01T10:00:00Z INF |  " + address + "  |"));
  for (const auto& line : s.logs) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  EXPECT_EQ(resolver_->count(fmt::format("fake-{}.trycloudflare.com", runs[0].pid)), 1);

  // Events: one tunnel_log per client line; tunnel_changed for the start,
  // the address and the running state, each after the lines that caused it.
  wait_until([&] { return status(t.id)->logs.size() >= 9; });
  const auto events = drain(rx);
  size_t changed = 0, lines = 0;
  for (const auto& e : events) {
    if (const auto* c = e.get<event::TunnelChanged>()) {
      EXPECT_EQ(c->id, t.id);
      ++changed;
    }
    if (const auto* l = e.get<event::TunnelLog>()) {
      EXPECT_EQ(l->id, t.id);
      EXPECT_NE(l->line.find("INF"), std::string::npos) << l->line;  // the client's lines only
      ++lines;
    }
  }
  EXPECT_EQ(changed, 3u);
  // The starting line, two about the address, four registrations; the
  // client's blank lines are neither logged nor sent.
  EXPECT_EQ(lines, 7u);
}

TEST_F(ManagerTest, LinesOfTheRecordInPlace) {
  auto rx = events_->subscribe();
  const TunnelConfig t = quick_tunnel();
  const uint64_t gen = manager().insert_record(t, tunnels::tunnel_origin(t, std::nullopt));
  const std::string addr = "https://calm-42.trycloudflare.com";

  // The same address twice changes the record once.
  manager().handle_cloudflared_line(t.id, gen, "INF |  " + addr + "  |", std::nullopt);
  manager().handle_cloudflared_line(t.id, gen, "INF again " + addr, std::nullopt);
  EXPECT_EQ(drain(rx), (std::vector<CoreEvent>{CoreEvent::tunnel_log(t.id, "INF |  " + addr + "  |"),
                                               CoreEvent::tunnel_changed(t.id),
                                               CoreEvent::tunnel_log(t.id, "INF again " + addr)}));
  // A line of another process only goes out as an event.
  manager().handle_cloudflared_line(t.id, gen + 100, "ERR from an old process", std::nullopt);
  EXPECT_EQ(drain(rx), std::vector<CoreEvent>{CoreEvent::tunnel_log(t.id, "ERR from an old process")});
  EXPECT_EQ(status(t.id)->logs.size(), 2u);

  // The registration starts the wait; the wait ends running.
  manager().handle_cloudflared_line(t.id, gen, "INF Registered tunnel connection connIndex=0", std::nullopt);
  const TunnelStatus s = wait_for_state(t.id, TunnelState::Type::Running);
  EXPECT_EQ(s.public_url, addr);
  EXPECT_EQ(s.logs.back(), "connected; waiting for the address to be published");
  // The wait publishes the state, then sends its change once the lock is
  // released: the change may still be on its way when the state is seen.
  std::vector<CoreEvent> sent;
  wait_until([&] {
    for (auto& e : drain(rx)) sent.push_back(std::move(e));
    return sent.size() >= 2;
  });
  EXPECT_EQ(sent, (std::vector<CoreEvent>{CoreEvent::tunnel_log(t.id, "INF Registered tunnel connection connIndex=0"),
                                               CoreEvent::tunnel_changed(t.id)}));
  // A later registration is only a line.
  manager().handle_cloudflared_line(t.id, gen, "INF Registered tunnel connection connIndex=1", std::nullopt);
  EXPECT_EQ(drain(rx), std::vector<CoreEvent>{CoreEvent::tunnel_log(t.id, "INF Registered tunnel connection connIndex=1")});
  EXPECT_EQ(resolver_->count("calm-42.trycloudflare.com"), 1);

  // A line for a tunnel without a record is still an event.
  const Uuid other = Uuid::v4();
  manager().handle_cloudflared_line(other, gen, "INF orphan", std::nullopt);
  EXPECT_EQ(drain(rx), std::vector<CoreEvent>{CoreEvent::tunnel_log(other, "INF orphan")});
}

TEST_F(ManagerTest, RegistrationWithoutAnAddressRunsAtOnce) {
  struct Case {
    const char* what;
    TunnelConfig tunnel;
    std::optional<std::string> known;
    std::optional<std::string> public_url;
    bool waits;
  };
  const Case cases[] = {
      {"quick, address not printed yet", quick_tunnel(), std::nullopt, std::nullopt, false},
      {"named without a hostname", named_tunnel("ok", ""), std::nullopt, std::nullopt, false},
      {"named with a hostname", named_tunnel("ok", "shop.example.com"), "https://shop.example.com",
       "https://shop.example.com", true},
      {"named with an empty host", named_tunnel("ok", "/"), "https://", "https://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t gen = manager().insert_record(c.tunnel, tunnels::tunnel_origin(c.tunnel, std::nullopt));
    manager().handle_cloudflared_line(c.tunnel.id, gen, "INF Registered tunnel connection connIndex=0", c.known);
    const TunnelStatus s = wait_for_state(c.tunnel.id, TunnelState::Type::Running);
    EXPECT_EQ(s.public_url, c.public_url);
    EXPECT_EQ(has_log(s, "connected; waiting for the address to be published"), c.waits);
  }
}

TEST_F(ManagerTest, AddressAfterTheRegistrationStillArrives) {
  fake_.quick_mode("register-first");
  const TunnelConfig t = quick_tunnel();
  auto rx = events_->subscribe();
  launch(t);
  const TunnelStatus s = wait_for(t.id, [](const TunnelStatus& s) { return s.public_url.has_value(); });
  EXPECT_EQ(s.state, TunnelState::running());
  EXPECT_FALSE(has_log(s, "connected; waiting for the address to be published"));
  size_t changed = 0;
  for (const auto& e : drain(rx)) changed += e.get<event::TunnelChanged>() != nullptr;
  EXPECT_EQ(changed, 3u);  // the start, running, the address
}

TEST_F(ManagerTest, WithoutARegistrationTheTunnelStaysStarting) {
  fake_.quick_mode("no-registration");
  const TunnelConfig t = quick_tunnel();
  launch(t);
  const TunnelStatus s = wait_for(t.id, [](const TunnelStatus& s) { return s.public_url.has_value(); });
  EXPECT_EQ(s.state, TunnelState::starting());
  EXPECT_TRUE(manager().is_active(t.id));
}

TEST_F(ManagerTest, ALineThatIsNotUtf8EndsOnlyItsOwnStream) {
  fake_.quick_mode("invalid-utf8");
  const TunnelConfig t = quick_tunnel();
  launch(t);
  const TunnelStatus s = wait_for(t.id, [](const TunnelStatus& s) {
    return s.state.type == TunnelState::Type::Running && has_log(s, "2024-05-01T10:00:00Z INF still alive");
  });
  EXPECT_TRUE(has_log(s, "2024-05-01T10:00:00Z INF before the bad line"));
  EXPECT_TRUE(has_log(s, "2024-05-01T10:00:00Z INF standard output goes on"));
  for (const auto& line : s.logs) {
    EXPECT_EQ(line.find("after the bad line"), std::string::npos);
    EXPECT_EQ(line.find("bad \xff"), std::string::npos);
    EXPECT_EQ(line.find("still writing to standard error"), std::string::npos);
  }
  // The client went on writing to the stream no longer taken, unharmed.
  EXPECT_FALSE(process_gone(static_cast<int>(*s.pid)));
}

TEST_F(ManagerTest, NamedTunnelTokenTravelsInTheEnvironmentOnly) {
  // The fake takes its behaviour from the token's text before a ".".
  const std::string token = "ok.s3cret-token-value";
  const TunnelConfig t = named_tunnel(token, "shop.example.com");
  launch(t);
  const TunnelStatus s = wait_for_state(t.id, TunnelState::Type::Running);
  EXPECT_EQ(s.public_url, "https://shop.example.com");
  const auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"tunnel", "--no-autoupdate", "run"}));
  EXPECT_EQ(runs[0].env.at("TUNNEL_TOKEN"), token);
  const std::string cmdline = test::read_file("/proc/" + std::to_string(runs[0].pid) + "/cmdline");
  std::string expected;
  for (const std::string& arg : {fake_.program().string(), std::string("tunnel"), std::string("--no-autoupdate"), std::string("run")}) {
    expected += arg;
    expected += '\0';
  }
  EXPECT_EQ(cmdline, expected);
  EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
  EXPECT_EQ(resolver_->count("shop.example.com"), 1);
}

// ---- The public-address wait -------------------------------------------------

TEST_F(ManagerTest, WaitEndsWhenTheNameResolves) {
  resolver_->after = 3;
  const TunnelConfig t = named_tunnel("ok", "late.example.com");
  launch(t);
  const TunnelStatus s = wait_for_state(t.id, TunnelState::Type::Running);
  EXPECT_EQ(resolver_->count("late.example.com"), 4);
  for (const auto& line : s.logs) EXPECT_EQ(line.find("has not appeared"), std::string::npos);
}

TEST_F(ManagerTest, WaitGivesUpAtTheDeadlineAndShowsTheAddressAnyway) {
  use_manual_clock();
  const TunnelConfig t = named_tunnel("ok", "never.example.com");
  const auto before = clock_->now();
  launch(t);
  EXPECT_TRUE(step_clock_until([&] { return status(t.id)->state.type == TunnelState::Type::Running; }));
  const TunnelStatus s = *status(t.id);
  EXPECT_EQ(clock_->now() - before, settings_.dns_deadline);
  EXPECT_EQ(s.public_url, "https://never.example.com");
  // The client's later lines may follow it: the deadline can now come first.
  EXPECT_TRUE(has_log(s, "never.example.com has not appeared in DNS after 1s; showing the address anyway"));
  // One query at the start and one after each interval, the last at the deadline.
  EXPECT_EQ(resolver_->count("never.example.com"), settings_.dns_deadline / settings_.dns_interval + 1);
}

TEST_F(ManagerTest, StopDuringTheWaitEndsItWithoutRunning) {
  use_manual_clock();
  const TunnelConfig t = named_tunnel("ok", "never.example.com");
  launch(t);
  wait_for(t.id, [](const TunnelStatus& s) { return has_log(s, "connected; waiting for the address to be published"); });
  manager().stop(t.id);
  wait_for_state(t.id, TunnelState::Type::Stopped);
  const int queries = resolver_->count("never.example.com");
  clock_->advance(settings_.dns_deadline + settings_.dns_interval);  // past the wait's deadline
  settle();
  EXPECT_EQ(clock_->waiting(), 0u);  // the wait is over
  const TunnelStatus s = *status(t.id);
  EXPECT_EQ(s.state, TunnelState::stopped());
  EXPECT_LE(resolver_->count("never.example.com"), queries + 1);  // the wait ended with its next query
  for (const auto& line : s.logs) EXPECT_EQ(line.find("has not appeared"), std::string::npos);
}

// ---- Supervision ---------------------------------------------------------------

TEST_F(ManagerTest, CrashesAreRestartedEightTimesThenTheLastErrorStands) {
  use_manual_clock();
  settings_.backoff_unit = 1s;
  fake_.quick_mode("crash");
  const TunnelConfig t = quick_tunnel();
  const auto before = clock_->now();
  launch(t);
  EXPECT_TRUE(step_clock_until([&] { return status(t.id)->state.type == TunnelState::Type::Error; }));
  const TunnelStatus s = *status(t.id);
  EXPECT_EQ(clock_->now() - before, 150s);  // the eight pauses, and nothing else timed
  EXPECT_EQ(s.state.message, "2024-05-01T10:00:00Z ERR Failed to serve tunnel connection error=\"connection refused\"");
  const uint32_t pauses[] = {2, 4, 8, 16, 30, 30, 30, 30};
  for (uint32_t n = 1; n <= 8; ++n) {
    EXPECT_TRUE(has_log(s, fmt::format("cloudflared exited with code 1; reconnecting in {}s (attempt {}/8)",
                                       pauses[n - 1], n)))
        << n;
  }
  EXPECT_EQ(count_prefix(s, "starting cloudflared for "), 9u);
  EXPECT_EQ(s.restarts, 8u);
  EXPECT_EQ(s.pid, std::nullopt);
  EXPECT_FALSE(manager().is_active(t.id));
  settle();
  EXPECT_EQ(clock_->waiting(), 0u);    // no pause pending
  EXPECT_EQ(fake_.runs().size(), 9u);  // and no tenth
  for (const auto& r : fake_.runs()) EXPECT_TRUE(process_gone(r.pid));
}

TEST_F(ManagerTest, ReachingRunningResetsTheRestarts) {
  fake_.quick_mode("fail-3");
  const TunnelConfig t = quick_tunnel();
  launch(t);
  const TunnelStatus s = wait_for_state(t.id, TunnelState::Type::Running);
  EXPECT_EQ(s.restarts, 0u);
  EXPECT_EQ(fake_.runs().size(), 4u);
  EXPECT_TRUE(has_log(s, "cloudflared exited with code 1; reconnecting in 8s (attempt 3/8)"));
  EXPECT_TRUE(s.public_url.has_value());
}

TEST_F(ManagerTest, EndingsThatAreNotRestarted) {
  use_manual_clock();
  struct Case {
    const char* mode;
    TunnelState state;
    const char* last_log;
  };
  const Case cases[] = {
      {"invalid-token", TunnelState::error("2024-05-01T10:00:00Z ERR Provided Tunnel Token Is Not Valid."),
       "cloudflared cannot start with this configuration; not retrying"},
      {"exit0", TunnelState::stopped(), "cloudflared stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove_all(fake_.runs_dir());
    std::filesystem::create_directories(fake_.runs_dir());
    const TunnelConfig t = named_tunnel(c.mode, "shop.example.com");
    launch(t);
    const TunnelStatus s =
        wait_for(t.id, [](const TunnelStatus& s) { return s.state.type != TunnelState::Type::Starting; });
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.logs.back(), c.last_log);
    EXPECT_EQ(s.restarts, 0u);
    settle();  // the supervisor has finished: no pause was taken
    EXPECT_EQ(clock_->waiting(), 0u);
    EXPECT_EQ(fake_.runs().size(), 1u);
  }
}

TEST_F(ManagerTest, EndingsThatAreRestarted) {
  struct Case {
    const char* mode;
    const char* first_attempt;
  };
  const Case cases[] = {
      // A refusal 13th from the end is not searched for.
      {"fatal-then-12", "cloudflared exited with code 1; reconnecting in 2s (attempt 1/8)"},
      // A signal leaves no exit code.
      {"kill-self", "cloudflared exited with code -1; reconnecting in 2s (attempt 1/8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fake_.quick_mode(c.mode);
    const TunnelConfig t = quick_tunnel();
    launch(t);
    const TunnelStatus s = wait_for(t.id, [](const TunnelStatus& s) { return s.restarts >= 1; });
    EXPECT_TRUE(has_log(s, c.first_attempt));
    manager().stop(t.id);
  }
}

TEST_F(ManagerTest, StopOrRemovalDuringThePauseStartsNothing) {
  use_manual_clock();
  settings_.backoff_unit = 1s;
  fake_.quick_mode("crash");
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "stopped");
    std::filesystem::remove_all(fake_.runs_dir());
    std::filesystem::create_directories(fake_.runs_dir());
    const TunnelConfig t = quick_tunnel();
    launch(t);
    wait_for(t.id, [](const TunnelStatus& s) { return s.restarts == 1; });
    EXPECT_TRUE(wait_until([&] { return clock_->waiting() == 1; }));  // in the pause
    auto rx = events_->subscribe();
    if (remove) {
      manager().remove(t.id);
    } else {
      manager().stop(t.id);
      EXPECT_EQ(status(t.id)->state, TunnelState::starting());  // the pause honours it when it ends
    }
    clock_->advance(2s);  // the pause's end
    settle();
    EXPECT_EQ(clock_->waiting(), 0u);
    EXPECT_EQ(fake_.runs().size(), 1u);
    if (remove) {
      EXPECT_FALSE(status(t.id).has_value());
      EXPECT_TRUE(drain(rx).empty());
    } else {
      const TunnelStatus s = *status(t.id);
      EXPECT_EQ(s.state, TunnelState::stopped());
      EXPECT_EQ(s.logs.back(), "cloudflared stopped");
      EXPECT_EQ(drain(rx), std::vector<CoreEvent>{CoreEvent::tunnel_changed(t.id)});
    }
  }
}

TEST_F(ManagerTest, StopEndsTheClientAndReapsIt) {
  const TunnelConfig t = quick_tunnel();
  launch(t);
  const TunnelStatus running = wait_for_state(t.id, TunnelState::Type::Running);
  const int pid = static_cast<int>(*running.pid);
  auto rx = events_->subscribe();
  manager().stop(t.id);
  const TunnelStatus s = wait_for_state(t.id, TunnelState::Type::Stopped);
  EXPECT_EQ(s.logs.back(), "cloudflared stopped");
  EXPECT_EQ(s.pid, std::nullopt);
  EXPECT_EQ(s.public_url, std::nullopt);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));  // gone and reaped
  EXPECT_EQ(drain(rx), std::vector<CoreEvent>{CoreEvent::tunnel_changed(t.id)});
  // Stopping again, or a tunnel without a record, does nothing.
  manager().stop(t.id);
  manager().stop(Uuid::v4());
  manager().remove(Uuid::v4());
  EXPECT_FALSE(manager().is_active(Uuid::v4()));
}

TEST_F(ManagerTest, RemovalWakesTheSupervisorLikeAStop) {
  const TunnelConfig t = quick_tunnel();
  launch(t);
  const int pid = static_cast<int>(*wait_for_state(t.id, TunnelState::Type::Running).pid);
  auto rx = events_->subscribe();
  manager().remove(t.id);
  EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
  EXPECT_TRUE(wait_until([&] { return !drain(rx).empty(); }));
  EXPECT_FALSE(status(t.id).has_value());
}

TEST_F(ManagerTest, ExitKillEndsEveryClientAtOnce) {
  use_manual_clock();
  std::vector<TunnelConfig> tunnels = {quick_tunnel(4001), quick_tunnel(4002), named_tunnel("ok", "")};
  for (const auto& t : tunnels) launch(t);
  for (const auto& t : tunnels) wait_for_state(t.id, TunnelState::Type::Running);
  const auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 3u);
  manager().stop_all_and_kill_groups();
  // Reaped before the call returned: nothing is left, not even a zombie.
  for (const auto& r : runs) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(r.pid))) << r.pid;
  for (const auto& t : tunnels) {
    const TunnelStatus s = wait_for_state(t.id, TunnelState::Type::Stopped);
    EXPECT_EQ(s.logs.back(), "cloudflared stopped");
  }
  settle();
  EXPECT_EQ(clock_->waiting(), 0u);  // no restart pending
  EXPECT_EQ(fake_.runs().size(), 3u);
}

TEST_F(ManagerTest, AStartThatFailsLeavesTheRecordInError) {
  const fs::path not_runnable = tmp_.path() / "cloudflared";
  test::write_file(not_runnable, "#!/bin/sh\n");
  ::chmod(not_runnable.c_str(), 0644);
  manager().set_override(not_runnable);
  const TunnelConfig t = quick_tunnel();
  auto rx = events_->subscribe();
  const std::string message = "failed to start `" + not_runnable.string() + "`: Permission denied (os error 13)";
  try {
    launch(t);
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "spawn cloudflared: " + message);
  }
  EXPECT_EQ(status(t.id)->state, TunnelState::error(message));
  EXPECT_EQ(status(t.id)->pid, std::nullopt);
  EXPECT_EQ(drain(rx), std::vector<CoreEvent>{CoreEvent::tunnel_changed(t.id)});
  EXPECT_FALSE(manager().is_active(t.id));

  // A launch after that starts afresh.
  manager().set_override(std::nullopt);
  launch(t);
  const TunnelStatus s = wait_for_state(t.id, TunnelState::Type::Running);
  EXPECT_EQ(s.logs.front(), "starting cloudflared for http://localhost:4000");
  EXPECT_EQ(s.restarts, 0u);
}

TEST_F(ManagerTest, ALaunchThatFoundNoClientShowsWhyUntilOneStarts) {
  const TunnelConfig t = quick_tunnel();
  const tunnels::TunnelOrigin origin = tunnels::tunnel_origin(t, std::nullopt);
  auto rx = events_->subscribe();
  manager().record_failed_launch(t, origin, "cloudflared not found at /nowhere/cloudflared");
  TunnelStatus s = *status(t.id);
  EXPECT_EQ(s.state, TunnelState::error("cloudflared not found at /nowhere/cloudflared"));
  EXPECT_EQ(s.pid, std::nullopt);
  EXPECT_EQ(s.started_at, std::nullopt);
  EXPECT_EQ(drain(rx), std::vector<CoreEvent>{CoreEvent::tunnel_changed(t.id)});
  EXPECT_FALSE(manager().is_active(t.id));

  // A launch that finds its client starts the tunnel, and the message goes.
  launch(t);
  s = wait_for_state(t.id, TunnelState::Type::Running);
  EXPECT_EQ(s.state.message, "");
  drain(rx);

  // A failed launch that raced with that one leaves the running tunnel alone.
  manager().record_failed_launch(t, origin, "cloudflared not found at /nowhere/cloudflared");
  EXPECT_EQ(status(t.id)->state, TunnelState::running());
  EXPECT_EQ(status(t.id)->pid, s.pid);
  EXPECT_EQ(drain(rx), std::vector<CoreEvent>{});

  // Stopped, then launched without a client: the error shows, and the time
  // of the launch that ran stays, so the tunnel reads as one that ran.
  const std::optional<SystemTime> ran = s.started_at;
  ASSERT_TRUE(ran.has_value());
  manager().stop(t.id);
  wait_for_state(t.id, TunnelState::Type::Stopped);
  drain(rx);
  manager().record_failed_launch(t, origin, "cloudflared not found at /nowhere/cloudflared");
  s = *status(t.id);
  EXPECT_EQ(s.state, TunnelState::error("cloudflared not found at /nowhere/cloudflared"));
  EXPECT_EQ(s.started_at, ran);
  EXPECT_EQ(drain(rx), std::vector<CoreEvent>{CoreEvent::tunnel_changed(t.id)});
}

TEST_F(ManagerTest, ARestartWithoutAClientEndsInError) {
  settings_.backoff_unit = 100ms;
  const fs::path link = tmp_.path() / "cloudflared";
  fs::create_symlink(fake_.program(), link);
  manager().set_override(link);
  fake_.quick_mode("crash");
  const TunnelConfig t = quick_tunnel();
  launch(t);
  wait_for(t.id, [](const TunnelStatus& s) { return s.restarts == 1; });
  fs::remove(link);
  const std::string warning = fmt::format(
      " WARN bramblecot_core::tunnels: tunnel {}: reconnect failed: cloudflared not found at `{}`\n", t.id.str(),
      link.string());
  const std::string log = capture_log_until(warning);
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  const TunnelStatus s = wait_for_state(t.id, TunnelState::Type::Error);
  EXPECT_EQ(s.state.message, "cloudflared not found at `" + link.string() + "`");
  EXPECT_EQ(s.pid, std::nullopt);
  EXPECT_FALSE(manager().is_active(t.id));
}

TEST_F(ManagerTest, TasksOfAReplacedProcessLeaveTheNewRecordAlone) {
  const TunnelConfig t = quick_tunnel();
  launch(t);
  wait_for_state(t.id, TunnelState::Type::Running);
  // What a reload does for a changed tunnel: stop, remove, launch again.
  auto rx = events_->subscribe();
  manager().stop(t.id);
  manager().remove(t.id);
  launch(t);
  // Running, with every line the new client writes (its last registration
  // may follow the running state).
  const auto last_line = [](const std::string& l) { return l.find("connIndex=3") != std::string::npos; };
  const TunnelStatus s = wait_for(t.id, [&](const TunnelStatus& s) {
    return s.state.type == TunnelState::Type::Running && std::any_of(s.logs.begin(), s.logs.end(), last_line);
  });
  const auto runs = fake_.wait_for_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(wait_until([&] { return process_gone(runs[0].pid); }));
  // The changes sent since the stop: the new process's start, address and
  // running state, and the old supervisor's one change once it decided,
  // which comes last or among them. After it nothing of the old process is
  // left to act.
  size_t changed = 0;
  EXPECT_TRUE(wait_until([&] {
    for (const auto& e : drain(rx)) changed += e.get<event::TunnelChanged>() != nullptr;
    return changed >= 4;
  })) << changed << " changes";
  const TunnelStatus after = *status(t.id);
  EXPECT_EQ(after.state, TunnelState::running());
  EXPECT_EQ(after.pid, static_cast<uint32_t>(runs[1].pid));
  EXPECT_EQ(count_prefix(after, "cloudflared stopped"), 0u);
  EXPECT_EQ(after.logs, s.logs);
}

TEST_F(ManagerTest, ClientPathAndVersion) {
  CloudflaredInfo info = client_info();
  EXPECT_EQ(info.path, fake_.program().string());
  EXPECT_EQ(info.version, "cloudflared version 2024.5.0 (built 2024-05-01)");
  // The version is read once per executable: another one (a copy) for a
  // client that prints its version on standard error only.
  const auto quiet = tmp_.path() / "quiet" / "cloudflared";
  std::filesystem::create_directories(quiet.parent_path());
  std::filesystem::copy_file(BC_FAKE_CLOUDFLARED, quiet);
  manager().set_override(quiet);
  ::setenv("FAKE_CLOUDFLARED_VERSION_STDERR", "1", 1);
  info = client_info();
  ::unsetenv("FAKE_CLOUDFLARED_VERSION_STDERR");
  EXPECT_EQ(info.path, quiet.string());
  EXPECT_EQ(info.version, std::nullopt);
  manager().set_override(tmp_.path());  // a folder
  EXPECT_EQ(client_info(), CloudflaredInfo{});
}

TEST_F(ManagerTest, WhoAsksWhileAProbeRunsSharesItsOutcome) {
  const auto first = manager().look_up_version();
  ASSERT_TRUE(first.run);
  ASSERT_TRUE(first.probe);
  EXPECT_EQ(first.info.path, fake_.program().string());
  // Asked again before the probe ran: the same probe, to await.
  const auto second = manager().look_up_version();
  EXPECT_FALSE(second.run);
  EXPECT_EQ(second.probe, first.probe);
  EXPECT_EQ(second.info.version, std::nullopt);
  EXPECT_EQ(second.probe->outcome(), std::nullopt);
  int woken = 0;
  second.probe->when_done([&] { ++woken; });
  EXPECT_EQ(woken, 0);

  manager().run_version_probe(first);
  EXPECT_EQ(woken, 1);
  const std::optional<std::string> version = "cloudflared version 2024.5.0 (built 2024-05-01)";
  EXPECT_EQ(second.probe->outcome(), version);
  // Once known, at once.
  second.probe->when_done([&] { ++woken; });
  EXPECT_EQ(woken, 2);
  const auto third = manager().look_up_version();
  EXPECT_FALSE(third.run);
  EXPECT_EQ(third.info.version, version);
  EXPECT_EQ(fake_.version_probes(), 1u);

  // Another file in its place is another executable.
  const auto copy = tmp_.path() / "copy";
  fs::copy_file(BC_FAKE_CLOUDFLARED, copy);
  fs::rename(copy, fake_.program());
  const auto fourth = manager().look_up_version();
  EXPECT_TRUE(fourth.run);
  EXPECT_NE(fourth.probe, first.probe);
}

}  // namespace
}  // namespace bc
