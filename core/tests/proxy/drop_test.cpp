// What a client still sends once its answer is settled is read and dropped
// within a bound on what comes off its connection, framing included: a
// chunked body of tiny chunks, mostly framing, is not read for six times
// the bound because only its body's bytes were counted, and no read takes
// the drop past the bound (what was read with the head counts too).
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <string>
#include <thread>

#include "proxy/body_pump.hpp"
#include "proxy/wire.hpp"

namespace bc::proxy::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::AnyStream;
using detail::BodyBuffer;
using detail::Dropped;
using detail::MessageParser;
using detail::RequestHead;

int queued(int fd, unsigned long request) {
  int n = 0;
  return ::ioctl(fd, request, &n) == 0 ? n : -1;
}

}  // namespace

std::uint64_t tcp_bytes_received(int fd);  // tcp_received.cpp

namespace {

// The client's request head, then a body that never ends. Written by a
// thread that stops once the connection takes no more, or after four times
// the bound.
struct DropCase {
  const char* name;
  std::string head;
  std::string piece;  // sent over and over
};

TEST(DropClientInput, TheBoundCountsWhatComesOffTheConnectionFramingIncluded) {
  std::string tiny_chunks;  // each body byte comes with five bytes of framing
  for (int i = 0; i < 8192; ++i) tiny_chunks += "1\r\nx\r\n";
  const DropCase cases[] = {
      {"tiny chunks", "POST /upload HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n", tiny_chunks},
      {"a length past the bound", "POST /upload HTTP/1.1\r\nHost: a.test\r\nContent-Length: 100000000000\r\n\r\n",
       std::string(65536, 'b')},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();

    // The head and the first of the body in one write, so that the head's
    // read takes some of the body with it: those bytes count as well.
    const std::string first = c.head + c.piece;
    client.send(asio::buffer(first));
    const std::size_t wire_limit = 4 * detail::kDropBytes;
    std::atomic<std::size_t> written{first.size()};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop && written < wire_limit) {
        const ssize_t n =
            ::send(client.native_handle(), c.piece.data(), c.piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) written += static_cast<std::size_t>(n);
        else std::this_thread::yield();
      }
    });

    AnyStream stream = AnyStream::tcp(std::move(served));
    boost::beast::flat_buffer buffer;
    RequestHead request;
    MessageParser<true> parser(request);
    BodyBuffer scratch;
    auto dropped = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<Dropped> {
          const boost::system::error_code ec = co_await detail::read_head(stream, buffer, parser);
          if (ec) ADD_FAILURE() << ec.message();
          co_return co_await detail::drop_client_input(stream, buffer, parser, scratch);
        },
        asio::use_future);
    io.run();
    const Dropped result = dropped.get();
    stop = true;
    writer.join();

    EXPECT_TRUE(result.cut);
    EXPECT_FALSE(result.ec) << result.ec.message();
    // What the served end's kernel received and no longer holds is what
    // the head's read and the drop read: at most the bound besides the
    // head, with what the head's read took of the body.
    const std::uint64_t received = tcp_bytes_received(stream.native_fd());
    const std::size_t waiting = static_cast<std::size_t>(queued(stream.native_fd(), FIONREAD));
    ASSERT_GE(received, waiting);
    const std::uint64_t read = received - waiting;
    EXPECT_LE(read, detail::kDropBytes + c.head.size()) << received << " received, " << waiting << " waiting";
  }
}

}  // namespace
}  // namespace bc::proxy::test
