#pragma once
// The forwarding client's connections to route targets: plain TCP or TLS
// (any certificate accepted: targets are the developer's own servers),
// kept alive in a pool per target between requests.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <string>
#include <unordered_map>
#include <vector>

#include "any_stream.hpp"

namespace bc::net {
class NameResolver;
}  // namespace bc::net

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
  // While it waits in a pool: until when it may be taken, and the number
  // of the pool's watch on it (0 while in use), shared with that watch's
  // handler, which may run after the connection went.
  std::chrono::steady_clock::time_point idle_until;
  std::shared_ptr<std::uint64_t> idle_watch = std::make_shared<std::uint64_t>(0);
};

// How the proxy ends a target connection: cleanly, between messages (over
// TLS a close_notify goes first, when the socket takes it at once, never
// waited for), or broken off in the middle of a message (a body that broke
// off ends without one, so that the target cannot take it for whole).
enum class TargetEnd { clean, broken };
// The one way every target connection is closed: by its pool and by the
// exchanges.
void close_target(AnyStream& stream, TargetEnd end);
inline void close_target(UpstreamConn& conn, TargetEnd end) { close_target(conn.stream, end); }

// What a target announces in an answer's Keep-Alive field about the
// connection it came on: how long it keeps the connection while idle
// (`timeout`, seconds) and how many more requests it takes on it (`max`).
struct KeepAlive {
  std::optional<std::chrono::seconds> timeout;
  std::optional<std::uint64_t> max;
};
// Adds what one Keep-Alive field's value says to `into`. The value is read
// as "timeout=5, max=100": parameter names without regard to case,
// separated by commas (or semicolons) outside quoted strings, with white
// space around them and their "=", values as digits or a quoted string of
// digits. Other parameters, and a `timeout` or `max` whose value cannot be
// read so, are passed over: what can be read still holds. A parameter
// given again, in the same field or in another, keeps its smaller value:
// the connection is kept no longer, and for no more requests, than the
// least the target said.
void read_keep_alive(std::string_view value, KeepAlive& into);
// One field's value, read so.
KeepAlive parse_keep_alive(std::string_view value);
// Every Keep-Alive field of an answer, read so, in order.
class HeaderFields;
KeepAlive keep_alive_of(const HeaderFields& fields);

// Whether `conn` may serve another request: nothing that the target sent
// waits anywhere on it (the parser's buffer, the TLS engine, the kernel's
// receive queue), and the target has not ended it (a close_notify, a FIN,
// a reset). The one rule for a connection that goes back to its pool and
// for one taken from it. Without `ask_kernel` the kernel is left out: for
// a connection about to be watched, whose wait reports what the kernel
// holds already (IdlePool).
bool holds_nothing(UpstreamConn& conn, bool ask_kernel = true);

// The execution context behind an executor: pooled connections are kept
// per context, since a socket can only be used on its own.
const void* context_of(const boost::asio::any_io_executor& ex);

// How long a connection may wait in a pool before it is closed: the idle
// time after which the daemon client, the system's other pooled client,
// no longer reuses a connection either.
inline constexpr std::chrono::seconds kIdleLimit{90};
// How long before the idle timeout a target announced a connection stops
// being taken: a request sent just before the target's limit would meet
// the target's close on the way, and one with a body cannot be sent again.
// A target whose timeout is no longer than this does not have its
// connections kept.
inline constexpr std::chrono::seconds kAnnouncedTimeoutMargin{1};

// The idle connections of one execution context. Each context has its own
// lock, so threads running different contexts never wait for each other
// (a shared lock taken twice per request by every thread was contended
// enough to put threads to sleep).
//
// An idle connection is watched while it waits: a wait for input on its
// socket, which ends when the target closes it, half-closes it, resets it
// or writes to it, and the connection is closed then. One that waits for
// longer than the idle limit is closed too, and so is one that waits
// until shortly before the idle timeout its target announced (Keep-Alive,
// kAnnouncedTimeoutMargin), each at its own time. So a target that lets
// go of its connections gets them let go of here as well, with their
// descriptors, and a target that says when it will is not sent a request
// it would close the connection under. The wait is not cancelled when the
// connection is taken: it ends with the first input of the exchange, and
// the reads of the exchange queue behind it.
//
// A take asks the kernel once more (holds_nothing), since the watch's end
// is known only once the event loop has run its handler, which can come
// after the take even when the target's input came before, and the clock,
// since the sweep of expired connections may likewise not have run yet.
// Input that arrives between that check and the request's write cannot be
// told from an answer, as with any check made before use.
//
// Every connection the pool closes ends cleanly (close_target): nothing
// is under way on it.
class IdlePool : public std::enable_shared_from_this<IdlePool> {
 public:
  using Clock = std::chrono::steady_clock;
  // The pool's clock; the steady clock but in tests.
  using Now = Clock::time_point (*)();
  explicit IdlePool(Clock::duration idle_limit = kIdleLimit, Now now = nullptr);
  ~IdlePool();

  // An idle connection to the key that holds nothing and has not expired,
  // or nullptr; to be called on the pool's own execution context. The
  // others are closed.
  std::unique_ptr<UpstreamConn> take(std::string_view key);
  // Keeps `conn` for the next request to its key, and watches it, when it
  // holds nothing (the kernel's part is left to the watch) and its target
  // allows another request on it; closes it otherwise. `announced` is what
  // the Keep-Alive fields of the target's answer that ended the exchange
  // said (keep_alive_of): its `timeout` shortens the connection's wait,
  // its `max` of 0 ends it. On the connection's own context, the pool's.
  void put(std::unique_ptr<UpstreamConn> conn, const KeepAlive& announced = {});
  // Closes every idle connection and stops watching.
  void clear();
  // How many connections wait.
  std::size_t size();

 private:
  using List = std::vector<std::unique_ptr<UpstreamConn>>;
  void watch(UpstreamConn& conn);
  void on_input(UpstreamConn* conn);
  void sweep_by(const boost::asio::any_io_executor& ex, Clock::time_point at);
  void sweep();

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  const Clock::duration idle_limit_;
  const Now now_;
  std::mutex mu_;
  std::unordered_map<std::string, List, KeyHash, std::equal_to<>> idle_;
  std::uint64_t next_watch_ = 0;
  // Wakes the pool when the first of its connections expires; runs only
  // while something waits. `sweep_at_` is when (max when it does not run).
  std::unique_ptr<boost::asio::steady_timer> sweeper_;
  Clock::time_point sweep_at_ = Clock::time_point::max();
};

class UpstreamClient {
 public:
  // `tls` nullptr: the certificate authority's client configuration that
  // accepts any certificate. Names are looked up through `resolver`.
  UpstreamClient(std::shared_ptr<certs::TlsContext> tls, std::shared_ptr<net::NameResolver> resolver);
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
  std::shared_ptr<certs::TlsContext> tls_;
  std::shared_ptr<net::NameResolver> resolver_;
  std::shared_mutex mu_;  // guards the map, not the pools
  std::unordered_map<const void*, std::shared_ptr<IdlePool>> pools_;  // by execution context
};

}  // namespace bc::proxy::detail
