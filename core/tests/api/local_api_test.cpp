// Starting and releasing the local API against a core in this process:
// daemon.json, the core's daemon record, the listener and the log line.
#include "bramblecot/api/local_api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "core/core_fixture.hpp"
#include "support/loopback.hpp"

namespace bc {
namespace {

using test::connect_to;
using testing::CoreFixture;

// One request on a fresh connection, read until the server closes.
std::string http_exchange(uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

class LocalApi : public CoreFixture {
 protected:
  api::LocalApiHandle start_api(const std::string& host = "app") {
    return testing::run(*core_, api::start_local_api(core_, host));
  }
};

TEST_F(LocalApi, PublishesDaemonJsonAndTheCoreRecord) {
  start();
  std::string log;
  std::optional<api::LocalApiHandle> handle;
  log = testing::capture_log([&] { handle.emplace(start_api()); });
  const DaemonInfo& info = handle->info();

  EXPECT_TRUE(std::regex_match(info.token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(info.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(info.version, "0.1.1");
  EXPECT_EQ(info.host, "app");
  EXPECT_NE(info.port, 0);
  EXPECT_EQ(handle->path(), data_dir_ / "daemon.json");
  EXPECT_NE(log.find(" INFO bramblecot_core::api: local API on 127.0.0.1:" + std::to_string(info.port) + "\n"),
            std::string::npos)
      << log;

  // Owner-only, pretty, members in their fixed order.
  struct stat st {};
  ASSERT_EQ(::stat(handle->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testing::read_file(handle->path());
  EXPECT_EQ(text, "{\n  \"port\": " + std::to_string(info.port) + ",\n  \"token\": \"" + info.token +
                      "\",\n  \"pid\": " + std::to_string(info.pid) + ",\n  \"version\": \"0.1.1\",\n" +
                      "  \"started_at\": \"" + format_rfc3339(info.started_at) + "\",\n  \"host\": \"app\"\n}");
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "daemon.json.tmp"));

  EXPECT_EQ(core_->daemon_info(), info);
  const StateSnapshot state = testing::run(*core_, core_->state());
  EXPECT_EQ(state.daemon, info);

  const std::string ping = http_exchange(info.port, "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                    std::to_string(info.port) + "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ping.find("\r\n\r\n{\"ok\":true,\"pid\":" + std::to_string(::getpid()) + ",\"version\":\"0.1.1\"}"),
            std::string::npos)
      << ping;
}

TEST_F(LocalApi, ReleaseClosesThePortClearsTheRecordAndDeletesTheFile) {
  start();
  auto handle = start_api();
  const uint16_t port = handle.info().port;
  // A connection accepted (and served) before the release keeps being
  // served after it.
  const int kept = connect_to(port);
  ASSERT_GE(kept, 0);
  const std::string request = "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  const auto ask = [&] {
    ::send(kept, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    const ssize_t n = ::recv(kept, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  EXPECT_EQ(ask().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  handle.release();
  EXPECT_EQ(connect_to(port), -1);
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "daemon.json"));
  EXPECT_EQ(core_->daemon_info(), std::nullopt);
  EXPECT_EQ(testing::run(*core_, core_->state()).daemon, std::nullopt);

  EXPECT_EQ(ask().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ::close(kept);

  // A second release, and the destructor after it, change nothing.
  handle.release();
}

TEST_F(LocalApi, EveryStartMakesANewTokenAndReplacesAnEarlierFile) {
  start();
  std::filesystem::create_directories(data_dir_);
  {
    std::ofstream(data_dir_ / "daemon.json") << "left behind by an earlier run";
  }
  auto first = start_api("daemon");
  const DaemonInfo a = first.info();
  EXPECT_EQ(read_daemon_file(data_dir_ / "daemon.json"), a);
  // The second start replaces the file; releasing the first one then
  // leaves the second one's file and record alone.
  first = start_api("daemon");
  const DaemonInfo b = first.info();
  EXPECT_NE(a.token, b.token);
  EXPECT_NE(a.port, b.port);  // the first was still bound while the second bound its own
  EXPECT_EQ(read_daemon_file(data_dir_ / "daemon.json"), b);
  EXPECT_EQ(core_->daemon_info(), b);
  EXPECT_EQ(connect_to(a.port), -1);
  first.release();
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "daemon.json"));
}

TEST_F(LocalApi, AFileThatCannotBeWrittenFailsTheStartAndRegistersNothing) {
  start();
  // A directory where the file belongs: refused even to root.
  std::filesystem::create_directories(data_dir_ / "daemon.json");
  try {
    start_api();
    FAIL() << "the start succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot write " + (data_dir_ / "daemon.json").string());
    EXPECT_EQ(e.chain().size(), 2u) << e.full();
  }
  EXPECT_EQ(core_->daemon_info(), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(data_dir_ / "daemon.json"));
}

}  // namespace
}  // namespace bc
