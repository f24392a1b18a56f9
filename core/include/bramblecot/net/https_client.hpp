#pragma once
// The one small HTTP/1.1 client for services outside the machine (the
// maker's online service, DNS-over-HTTPS lookups). One request per
// connection; the answer is read whole, with its head and body bounded;
// redirects are handed back as they are, never followed. An https address is
// verified against the system's trusted roots (OpenSSL's default paths, so
// SSL_CERT_FILE and SSL_CERT_DIR are honoured) and the host name, with the
// name sent in the handshake. Plain http is used only where the caller
// allows it.
//
// Requests are coroutines on the caller's executor; a failure is thrown as
// `HttpError`, which tells at what stage the request failed.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bramblecot/util/error.hpp"

namespace bc::net {

class NameResolver;

// Header fields in the order they are sent or came; repeated names kept.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  // An absolute http or https address; a fragment is not sent.
  std::string url;
  Headers headers;
  // Sent with its `content-length`; none sends no body.
  std::optional<std::string> body;
};

struct HttpResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;

  // The value of the first field of this name (ASCII letter case ignored),
  // or none.
  std::optional<std::string> header(std::string_view name) const;
};

// Where plain http may be used.
enum class PlainHttp {
  Refused,       // https only
  LoopbackOnly,  // http only to 127.0.0.1, ::1 and localhost
  Allowed,
};

// The time limit of one request to a service outside the machine: the
// maker's online service, the updater's release manifest.
inline constexpr std::chrono::seconds kServiceTimeout{30};

struct RequestLimits {
  PlainHttp plain_http = PlainHttp::Refused;
  // For the whole exchange, from the name lookup to the answer's last byte;
  // none for no limit in all (a download of unknown size over a line of
  // unknown speed, which `idle_timeout` bounds instead).
  std::optional<std::chrono::milliseconds> timeout = kServiceTimeout;
  // For each wait on the peer: the name lookup, the connection, the
  // handshake, the request, the answer's head, and each read of its body,
  // so that an answer that keeps coming is never cut off while one that
  // stalls ends. None by default.
  std::optional<std::chrono::milliseconds> idle_timeout = std::nullopt;
  // The answer's head (status line and fields) and body.
  std::size_t max_head = 64 * 1024;
  std::size_t max_body = 8 * 1024 * 1024;
  // For progress displays: told once when the answer's head has come (with
  // 0 bytes), then after every read of its body, with the answer's status,
  // the length its head announced (none when it announced none) and the
  // body bytes that came since the last call. None by default.
  std::function<void(unsigned status, std::optional<std::uint64_t> content_length, std::size_t bytes)> on_body = nullptr;
};

class HttpError : public Error {
 public:
  enum class Stage {
    Request,  // the request itself is unusable: the address, a refused
              // scheme, a header that cannot be sent; nothing was sent
    Send,     // no answer head: name lookup, connection, TLS, writing,
              // reading the head, or the time limit before the head
    Body,     // the head came but the body could not be read whole
  };
  HttpError(Stage stage, Error error) : Error(std::move(error)), stage_(stage) {}
  Stage stage() const { return stage_; }

 private:
  Stage stage_;
};

class HttpsClient {
 public:
  // Loads the trusted roots once. Throws bc::Error when no TLS client
  // configuration can be made. Names are looked up through `resolver`;
  // without one the client starts a resolver of its own, with one thread.
  explicit HttpsClient(std::shared_ptr<NameResolver> resolver = nullptr);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Sends one request and reads the whole answer, whatever its status.
  // A request still running keeps what it needs alive by itself.
  boost::asio::awaitable<HttpResponse> send(HttpRequest request, RequestLimits limits = {});

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// True for the loopback hosts that may be reached over plain http:
// "127.0.0.1", "::1" (bracketed or not) and "localhost" in any letter case.
bool is_loopback_host(std::string_view host);

// Throws HttpError (stage Request) unless `url` is an absolute http or https
// address with a host and no user information that `plain_http` lets this
// client use.
void check_url(std::string_view url, PlainHttp plain_http);

// How a request that outlived its limit in all (RequestLimits::timeout)
// fails: "timed out after 30 s".
std::string timed_out_text(std::chrono::milliseconds limit);

// The standard reason phrase of a status code ("Not Found"), or none.
std::optional<std::string_view> reason_phrase(unsigned status);
// The code, a blank and its reason phrase ("404 Not Found"), or
// "{code} <unknown status code>".
std::string status_text(unsigned status);

}  // namespace bc::net
