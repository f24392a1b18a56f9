// The daemon client against a real local API of a core in this process: the
// probe, every kind of operation compared with the core's own answer, the
// error texts that come from the daemon, and the event stream.
#include "bramblecot/client/daemon_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "bramblecot/api/local_api.hpp"
#include "core/core_fixture.hpp"
#include "support/temp_dir.hpp"

namespace bc {
namespace {

using client::DaemonClient;
using testing::CoreFixture;

// A port nothing listens on right now.
uint16_t free_port() {
  // The socket is never listened on. It serves just to have the system hand out a port number and
  // is closed before the function returns, so the number is free but not reserved.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing the address leaves sin_port at 0, which makes bind() pick an unused port.
  // getsockname() below then reads back which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket address holds the port in network byte order, while DaemonInfo takes it as a plain
  // host number.
  return ntohs(addr.sin_port);
}

// The client's tasks run on io_, driven by thread_, while the core's are run through
// testing::run(). The test thread blocks on one or the other, so a client call can wait for the
// daemon's answer without holding up the loop its own sockets need.
class DaemonClientTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // work_ already exists here, so run() does not return at once for lack of work; it stays in
    // its loop between the tasks of a test.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The client goes first, while its io_context is still alive and running. The thread has to be
    // joined before the fixture is destroyed, since destroying a joinable std::thread ends the
    // process.
    client_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
    api_.release();
    CoreFixture::TearDown();
  }

  // Runs a task of the client's side on its own thread and waits for it.
  template <typename T>
  T on_client(Task<T> task) {
    // use_future turns the end of the task into a std::future, and get() rethrows what the task
    // threw, so tests can catch the client's errors directly. Call it from the test thread: on
    // thread_ it would wait for a loop that it blocks itself.
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

  // The order matters: the client finds its daemon through the data directory, so the core and its
  // local API must be up before connect_daemon() looks there.
  DaemonClient& connect() {
    start();
    api_ = testing::run(*core_, api::start_local_api(core_, "daemon"));
    client_ = on_client(client::connect_daemon(data_dir_));
    // A missing daemon is reported as a null pointer, not as an error. The function returns a
    // reference, so it has to throw here; a fatal gtest assertion works only in functions
    // returning void.
    if (!client_) throw std::runtime_error("no client");
    return *client_;
  }

  // Declared ahead of work_, whose initializer takes this context's executor; members are built in
  // order of declaration.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  api::LocalApiHandle api_;
  std::shared_ptr<DaemonClient> client_;
};

TEST_F(DaemonClientTest, NoFileGivesNoClientAndTouchesNothing) {
  // This starts the core without its local API, so the data directory exists but names no daemon.
  start();
  EXPECT_EQ(on_client(client::connect_daemon(data_dir_)), nullptr);
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "daemon.json"));
}

TEST_F(DaemonClientTest, FilesThatDoNotDecodeStayAndFilesOfGoneDaemonsGo) {
  start();
  const auto path = data_dir_ / "daemon.json";
  // The pid is this test's own and therefore alive, so the port that nobody listens on is the one
  // sign that this daemon is gone.
  DaemonInfo gone{free_port(), std::string(64, 'a'), static_cast<uint32_t>(::getpid()), "0.1.1", now(), "daemon"};
  DaemonInfo dead_pid = gone;
  dead_pid.pid = 0;
  // `kept` tells whether the file must still be there after the attempt. A text that does not
  // decode proves nothing about a daemon and stays; a record that decodes but leads nowhere is
  // removed.
  struct Case {
    std::string text;
    bool kept;
  };
  const Case cases[] = {
      {"not json", true},
      {R"({"port":1,"token":"t","pid":1,"version":"0.1.1"})", true},  // started_at missing
      {"", true},
      {records::to_pretty(gone), false},      // nothing listens on the port
      {records::to_pretty(dead_pid), false},  // the process is gone
  };
  for (const auto& c : cases) {
    // Written anew for each case, because the cases with a stale record lose the file.
    test::write_file(path, c.text);
    EXPECT_EQ(on_client(client::connect_daemon(data_dir_)), nullptr) << c.text;
    EXPECT_EQ(std::filesystem::exists(path), c.kept) << c.text;
  }
}

TEST_F(DaemonClientTest, ReadsAnswerAsTheCoreInThisProcess) {
  auto& c = connect();
  EXPECT_EQ(c.info(), api_.info());
  // The changes go through the client; every view is then the core's own.
  const DomainConfig d = on_client(c.add_domain({"shop.test", "3000"}));
  EXPECT_EQ(d.host, "shop.test");
  DomainConfig changed = d;
  changed.access.basic_auth = {"u:p"};
  on_client(c.update_domain(changed));
  // The name holds characters with a meaning in a URL: unencoded, the slash would split the path
  // segment, and `?` or `#` would end the path. The calls below that take the name in their path
  // depend on its encoding.
  on_client(c.create_project("a/b%c?#"));
  ProjectDefaults defaults;
  defaults.allow_ips = {"127.0.0.1"};
  on_client(c.set_project_defaults("a/b%c?#", defaults));
  Settings s = on_client(c.get_settings());
  // Flipping the flag makes the saved settings differ from the earlier ones whatever the start
  // value was, so the comparison below cannot pass on an update that was lost.
  s.onboarded = !s.onboarded;
  on_client(c.update_settings(s));

  EXPECT_EQ(on_client(c.state()).to_json(), testing::run(*core_, core_->state()).to_json());
  EXPECT_EQ(on_client(c.list_domains()), testing::run(*core_, core_->list_domains()));
  // The added domain is the last of the list, and it must carry the changed access rules, not the
  // ones it was created with.
  EXPECT_EQ(on_client(c.list_domains()).back(), changed);
  EXPECT_EQ(on_client(c.list_tunnels()), testing::run(*core_, core_->list_tunnels()));
  EXPECT_EQ(on_client(c.list_projects()), testing::run(*core_, core_->list_projects()));
  EXPECT_EQ(on_client(c.list_projects()).at(0).defaults, defaults);
  EXPECT_EQ(on_client(c.proxy_status()), testing::run(*core_, core_->proxy_status()));
  EXPECT_EQ(on_client(c.get_settings()), s);
  EXPECT_EQ(on_client(c.system_info()), testing::run(*core_, core_->system_info()));
  EXPECT_EQ(on_client(c.cloudflared_info()), testing::run(*core_, core_->cloudflared_info()));
  EXPECT_EQ(on_client(c.ca_info()), testing::run(*core_, core_->ca_info()));
  EXPECT_EQ(on_client(c.ports_status()), testing::run(*core_, core_->ports_status()));
  EXPECT_EQ(on_client(c.account()), testing::run(*core_, core_->account()));
  EXPECT_EQ(on_client(c.links()), testing::run(*core_, core_->links()));
  EXPECT_EQ(on_client(c.list_requests()).size(), 0u);
  EXPECT_EQ(on_client(c.list_request_summaries()).size(), 0u);
  EXPECT_EQ(on_client(c.hosts_in_sync()), testing::run(*core_, core_->hosts_in_sync()));
  EXPECT_EQ(on_client(c.reload_projects()), testing::run(*core_, core_->reload_projects()));
  // R28: an exchange the daemon does not hold is none, not an error.
  EXPECT_EQ(on_client(c.get_request(42)), std::nullopt);

  // The deletion uses the new name, so it succeeds only if the rename reached the core.
  on_client(c.rename_project("a/b%c?#", "plain"));
  on_client(c.delete_project("plain"));
  on_client(c.remove_domain(d.id));
  // Asked of the core directly, so the result does not rest on the client's own reading.
  EXPECT_TRUE(testing::run(*core_, core_->list_projects()).empty());
  EXPECT_TRUE(testing::run(*core_, core_->list_domains()).empty());
}

TEST_F(DaemonClientTest, FailuresCarryTheDaemonsText) {
  auto& c = connect();
  // Gives the full text of the failure. A task that succeeds yields "no failure", which equals
  // none of the expected texts, so the comparison then fails and shows what happened.
  const auto error_of = [&](auto task) -> std::string {
    try {
      on_client(std::move(task));
    } catch (const Error& e) {
      return e.full();
    }
    return "no failure";
  };
  EXPECT_EQ(error_of(c.start_tunnel(Uuid::v4())), "tunnel not found");
  EXPECT_EQ(error_of(c.replay_request(7)), "request 7 not found");
  on_client(c.add_domain({"twice.test", "3000"}));
  EXPECT_EQ(error_of(c.add_domain({"twice.test", "3000"})), "`twice.test` is already configured");
  // Host and port are filled in, so the unknown id is what the update fails on.
  DomainConfig unknown;
  unknown.id = Uuid::v4();
  unknown.host = "x.test";
  unknown.port = 1;
  EXPECT_EQ(error_of(c.update_domain(unknown)), "domain not found");
  EXPECT_EQ(error_of(c.rename_project("absent", "x")), "no project called `absent`");
  // A name with a space travels percent-encoded and reaches the daemon.
  EXPECT_EQ(error_of(c.delete_project("two words")), "no project called `two words`");
}

TEST_F(DaemonClientTest, EventsArriveInOrderAndEndWithTheDaemon) {
  auto& c = connect();
  // The subscription comes before the changes; both events are then waiting when the first one is
  // read.
  auto stream = on_client(c.events());
  on_client(c.add_domain({"one.test", "3001"}));
  on_client(c.create_project("p"));
  const auto first = on_client(stream->next());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->to_json(), R"({"type":"domains_changed"})");
  stream.reset();  // dropping a stream is always fine

  // The daemon goes: its stream ends, and the next call cannot reach it.
  auto second = on_client(c.events());
  // Kept now, because api_ is replaced below and the error text has to name the old port.
  const uint16_t port = api_.info().port;
  // The fixture's reference goes first, which leaves the API handle as the last owner. Replacing
  // the handle then ends the core and its API together.
  core_.reset();
  api_ = api::LocalApiHandle();  // the last reference to the core
  EXPECT_EQ(on_client(second->next()), std::nullopt);
  // Asked a second time on purpose: the end of a stream is lasting, and a further next() gives
  // none again instead of waiting or throwing.
  EXPECT_EQ(on_client(second->next()), std::nullopt);
  try {
    on_client(c.state());
    FAIL() << "the gone daemon answered";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot reach the Bramblecot daemon on port " + std::to_string(port));
  }
  try {
    on_client(c.events());
    FAIL() << "the gone daemon answered";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot subscribe to daemon events");
  }
}

}  // namespace
}  // namespace bc
