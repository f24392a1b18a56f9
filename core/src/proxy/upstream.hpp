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
// it nor written to it) is asked of the kernel with one poll(2) at every
// take, for the newest idle connections to a target at once, so that
// whatever reached the proxy before the request it serves arrived is seen.
// Bytes that arrive between the poll and the request's write are not seen,
// as with any check made before use.
class IdlePool {
 public:
  // An idle connection to the key, or nullptr; to be called on the pool's
  // own execution context. Connections that the target closed (or wrote
  // to) while idle are dropped.
  std::unique_ptr<UpstreamConn> take(std::string_view key);
  void put(std::unique_ptr<UpstreamConn> conn);
  void clear();

 private:
  // Polls the newest idle connections of `list` and drops those that
  // something can be read from.
  static void drop_unclean(std::vector<std::unique_ptr<UpstreamConn>>& list);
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
