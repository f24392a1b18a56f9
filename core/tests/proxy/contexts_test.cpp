// Connections spread over several single-threaded contexts: each is served
// on its own context, and pooled target connections are only reused on the
// context they belong to.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "fixture.hpp"

namespace bc::proxy::test {
namespace {

namespace asio = boost::asio;

class Contexts {
 public:
  explicit Contexts(int n) {
    for (int i = 0; i < n; ++i) {
      auto& c = *list_.emplace_back(std::make_unique<Ctx>());
      threads_.emplace_back([&c] { c.io.run(); });
    }
  }
  ~Contexts() {
    for (auto& c : list_) {
      c->work.reset();
      c->io.stop();
    }
    for (auto& t : threads_) t.join();
  }
  std::vector<asio::io_context*> pointers() {
    std::vector<asio::io_context*> out;
    for (auto& c : list_) out.push_back(&c->io);
    return out;
  }

 private:
  struct Ctx {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  };
  std::vector<std::unique_ptr<Ctx>> list_;
  std::vector<std::thread> threads_;
};

TEST(ConnectionContexts, ConnectionsTakeTurnsAndPoolsStayPerContext) {
  Upstream upstream;
  // Declared before the proxy: the contexts outlive its state.
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  {
    Contexts contexts(2);
    ProxyOptions options;
    auto table = std::make_shared<const RouteTable>(table_with("app.test", local_route(upstream.port())));
    options.routes = [table] { return table; };
    options.connection_contexts = contexts.pointers();
    {
      ProxyState state(io, std::move(options));
      start_proxy(state, 0, 0);
      const uint16_t port = *read_proxy_status(state).http_port;

      // Clients one after another, several requests each on one connection;
      // the second client lands on the other context, whose pool is empty.
      for (int client = 0; client < 4; ++client) {
        Socket s = connect_to(port);
        Reader reader(s);
        for (int i = 0; i < 3; ++i) {
          s.send_all("GET /x HTTP/1.1\r\nHost: app.test\r\n\r\n");
          auto m = reader.read();
          ASSERT_TRUE(m);
          EXPECT_EQ(m->status(), 200);
        }
        if (client == 1) {
          EXPECT_EQ(upstream.connections(), 2);
        }
      }
      // Later clients may reuse their context's connection or open one.
      EXPECT_GE(upstream.connections(), 2);
      EXPECT_LE(upstream.connections(), 4);
      stop_proxy(state);
    }
  }
  guard.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace bc::proxy::test
