#pragma once
// TLS configurations built on the local authority: the server side of the
// HTTPS listener and the client side that forwards to route targets.
//
// Both are plain OpenSSL contexts behind a small owner, so this header needs
// neither OpenSSL's nor Asio's headers. To serve with Boost.Asio:
//
//   auto cfg = bc::certs::tls_server_config(ca);          // throws bc::Error
//   SSL_CTX_up_ref(cfg->native_handle());                 // asio adopts one reference
//   boost::asio::ssl::context asio_ctx(cfg->native_handle());
//
// Everything the context needs (the resolver included) is owned by the
// SSL_CTX itself, so it stays valid for as long as any reference to it does.
#include <memory>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace bc::certs {

class LocalCa;

class TlsContext {
 public:
  // Takes over one reference to `ctx`.
  explicit TlsContext(ssl_ctx_st* ctx);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  ssl_ctx_st* native_handle() const { return ctx_; }

 private:
  ssl_ctx_st* ctx_;
};

// The HTTPS listener's configuration, built anew at every proxy start: TLS
// 1.2 and 1.3, OpenSSL's default cipher suites and groups, no client
// certificates, an in-memory session cache of 256 sessions (one new
// session per full TLS 1.3 handshake), ALPN offering
// "http/1.1" only (a client that offers only other protocols gets the
// no_application_protocol alert), and the certificate chosen per handshake
// in the client-hello callback by a DynamicResolver over `ca`. The chain
// sent is the leaf alone. Throws bc::Error when OpenSSL refuses a step; the
// proxy reports it as "TLS setup: {}".
std::shared_ptr<TlsContext> tls_server_config(std::shared_ptr<const LocalCa> ca);

// The upstream client's configuration: TLS 1.2 and 1.3 with OpenSSL's
// defaults, and server certificates accepted without any check (targets are
// the developer's own servers, commonly self-signed). The handshake
// signature is still verified by OpenSSL, so the peer must own the key of
// the certificate it presents. The caller sets the server name per
// connection (SSL_set_tlsext_host_name). Throws bc::Error on failure.
std::shared_ptr<TlsContext> tls_client_config_no_verify();

}  // namespace bc::certs
