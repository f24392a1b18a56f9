#include "bramblecot/net/name_resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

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
  NameResolver resolver(2);
  asio::io_context io;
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

}  // namespace
