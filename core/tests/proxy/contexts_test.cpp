// Connections spread over several single-threaded contexts: each context
// accepts for itself, so a busy one does not hold up new connections, each
// connection is served where it was accepted, and pooled target connections
// are only reused on the context they belong to.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>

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
  // Keeps context `i`'s thread busy until the returned guard goes.
  std::shared_ptr<void> hold(size_t i) {
    auto release = std::make_shared<std::promise<void>>();
    std::promise<void> holding;
    auto held = holding.get_future();
    asio::post(list_[i]->io, [busy = release->get_future().share(), &holding] {
      holding.set_value();
      busy.wait();
    });
    held.wait();
    return std::shared_ptr<void>(nullptr, [release](void*) { release->set_value(); });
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

TEST(ConnectionContexts, EachContextAcceptsForItselfAndKeepsItsOwnPool) {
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

      auto client = [port] {
        Socket s = connect_to(port);
        Reader reader(s);
        for (int i = 0; i < 3; ++i) {
          s.send_all("GET /x HTTP/1.1\r\nHost: app.test\r\n\r\n");
          auto m = reader.read();
          ASSERT_TRUE(m);
          EXPECT_EQ(m->status(), 200);
        }
      };
      // With one context busy the other takes the connection and serves it
      // whole; then the other way round. The second client's context has
      // not served anyone yet, so it cannot borrow the first one's target
      // connection: a second one is opened.
      {
        auto busy = contexts.hold(0);
        client();
      }
      EXPECT_EQ(upstream.connections(), 1);
      {
        auto busy = contexts.hold(1);
        client();
      }
      EXPECT_EQ(upstream.connections(), 2);
      // Later clients, on whichever context is free, reuse their context's.
      for (int i = 0; i < 4; ++i) client();
      EXPECT_EQ(upstream.connections(), 2);
      stop_proxy(state);
    }
  }
  guard.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace bc::proxy::test
