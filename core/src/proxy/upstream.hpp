#pragma once
// The forwarding client's connections to route targets: plain TCP or TLS
// (any certificate accepted: targets are the developer's own servers),
// kept alive in a pool per target between requests.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <string>
#include <unordered_map>
#include <vector>

#include "any_stream.hpp"

namespace bc::certs {
class TlsContext;
}

namespace bc::proxy::detail {

// A body buffer of `size` bytes, kept between uses; not zeroed, every byte
// is written before it is read.
struct BodyBuffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  void ensure(std::size_t n) {
    if (size >= n) return;
    data = std::make_unique_for_overwrite<char[]>(n);
    size = n;
  }
};

struct UpstreamConn {
  AnyStream stream;
  BodyBuffer body_buffer;            // the response body's way through the proxy
  boost::beast::flat_buffer buffer;  // bytes read past the last message
  std::string key;                   // pool key: "{scheme}://{host}:{port}"
  uint64_t checked_turn = 0;         // the turn in which a poll last found it clean
};

// The execution context behind an executor: pooled connections are kept
// per context, since a socket can only be used on its own.
const void* context_of(const boost::asio::any_io_executor& ex);

// The idle connections of one execution context. Each context has its own
// lock, so threads running different contexts never wait for each other
// (a shared lock taken twice per request by every thread was contended
// enough to put threads to sleep).
//
// Whether an idle connection is still clean (the target has neither closed
// it nor written to it) is asked of the kernel with one poll(2) for the
// newest idle connections to a target at once, and on a loop that one
// thread runs alone the answers serve the takes of the rest of the loop's
// turn (TurnEnd::this_turn): the turn ends before the loop handles anything
// that a later epoll_wait finds. Bytes that arrive between the poll and the
// connection's use are not seen, as with any check made before use; the
// turn makes that moment at most one turn long. On other executors each
// take polls.
class IdlePool {
 public:
  // An idle connection to the key, or nullptr; to be called on the pool's
  // own execution context. Connections that the target closed (or wrote
  // to) while idle are dropped.
  //
  // `retryable`: the caller sends its request again on a new connection
  // should this one turn out closed (a request without a body). It may
  // then get the newest connection without a poll, when the last read of
  // the connection left it empty and epoll_wait has not reported it
  // readable since (drained_since_read): that tells what had come by the
  // loop's last epoll_wait, and a close that came after it is met by the
  // request and retried. A request with a body, which cannot be sent again
  // once its body has been read, gets only a connection polled in this
  // turn.
  std::unique_ptr<UpstreamConn> take(std::string_view key, bool retryable);
  void put(std::unique_ptr<UpstreamConn> conn);
  void clear();

 private:
  // The turn whose answers serve this take: the loop's when this thread
  // runs the context of `ex` alone, else one of the pool's own for this
  // take alone.
  uint64_t turn_for(const boost::asio::any_io_executor& ex);
  // Polls the newest idle connections of `list` not yet found clean in
  // `turn`, the last one always among them, and drops those that something
  // can be read from.
  void drop_unclean(std::vector<std::unique_ptr<UpstreamConn>>& list, uint64_t turn);
  // Turns of the pool's own, counted down from the top so as never to meet
  // the loop's turns, which count up from 1.
  uint64_t own_turn_ = UINT64_MAX;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<UpstreamConn>>, KeyHash, std::equal_to<>> idle_;
};

class UpstreamClient {
 public:
  // `tls` nullptr: the certificate authority's client configuration that
  // accepts any certificate.
  UpstreamClient(std::shared_ptr<certs::TlsContext> tls);
  ~UpstreamClient();

  static std::string key_of(const std::string& host, uint16_t port, bool tls);
  // The same key, written into `out` (whose storage is reused).
  static void write_key(std::string& out, std::string_view host, uint16_t port, bool tls);

  // The idle connections of one execution context; the pool lives as long
  // as the client.
  IdlePool& pool_of(const void* context);
  // Closes every idle connection.
  void clear();

  // A new connection: every resolved address is tried in turn; for TLS the
  // handshake is done. Throws bc::Error ("cannot connect to {host}:{port}"
  // over the system's error, or the TLS handshake's).
  // `host` must stay alive until the connection is made.
  boost::asio::awaitable<std::unique_ptr<UpstreamConn>> connect(const std::string& host, uint16_t port, bool tls);

 private:
  struct Tls;
  std::unique_ptr<Tls> tls_;
  std::shared_mutex mu_;  // guards the map, not the pools
  std::unordered_map<const void*, std::unique_ptr<IdlePool>> pools_;  // by execution context
};

}  // namespace bc::proxy::detail
