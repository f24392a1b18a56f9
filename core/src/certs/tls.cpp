#include "bramblecot/certs/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "bramblecot/certs/local_ca.hpp"
#include "bramblecot/util/error.hpp"
#include "ossl.hpp"

namespace bc::certs {

TlsContext::TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

namespace {

constexpr std::string_view kHttp11 = "http/1.1";
constexpr std::string_view kHttp10 = "http/1.0";
constexpr int kSessionCacheSize = 256;

// The resolver belongs to the SSL_CTX (freed with its last reference), so a
// context handed on to Asio never outlives what its callback points at.
void free_resolver(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<DynamicResolver*>(ptr);
}

int resolver_index() {
  static const int index =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, free_resolver);
  return index;
}

enum class Sni { Absent, Present, Malformed };

// The host_name entry of a server_name extension (RFC 6066 section 3).
// SSL_get_servername is not yet filled in when the client hello callback
// runs, so the extension is read here.
Sni server_name(SSL* ssl, std::string_view& name) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len)) return Sni::Absent;
  if (len < 2) return Sni::Malformed;
  size_t list_len = (size_t{p[0]} << 8) | p[1];
  if (list_len != len - 2) return Sni::Malformed;
  p += 2;
  const unsigned char* end = p + list_len;
  while (end - p >= 3) {
    unsigned type = p[0];
    size_t n = (size_t{p[1]} << 8) | p[2];
    p += 3;
    if (static_cast<size_t>(end - p) < n) return Sni::Malformed;
    if (type == TLSEXT_NAMETYPE_host_name) {
      name = std::string_view(reinterpret_cast<const char*>(p), n);
      return Sni::Present;
    }
    p += n;
  }
  return p == end ? Sni::Absent : Sni::Malformed;
}

int on_client_hello(SSL* ssl, int* alert, void* arg) {
  const auto* resolver = static_cast<const DynamicResolver*>(arg);
  std::string_view name;
  std::optional<std::string_view> sni;
  switch (server_name(ssl, name)) {
    case Sni::Absent:
      break;
    case Sni::Present:
      sni = name;
      break;
    case Sni::Malformed:
      *alert = SSL_AD_DECODE_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
  }
  auto key = resolver->resolve(sni);
  if (!key) {
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // The leaf alone: clients trust the authority from their own store.
  if (SSL_use_cert_and_key(ssl, key->impl().cert.get(), key->impl().key.get(), nullptr, 1) != 1) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The HTTP/1 server speaks both 1.1 and 1.0: the first of those that the
// client offers, in that order of preference, is selected. A client that
// offers ALPN with neither (h2 alone) gets no_application_protocol
// (RFC 7301 section 3.2): HTTP/2 is not served.
std::optional<std::string_view> offered(std::string_view list, std::string_view protocol) {
  while (!list.empty()) {
    const std::size_t n = static_cast<unsigned char>(list[0]);
    if (list.size() - 1 < n) break;
    if (list.substr(1, n) == protocol) return list.substr(1, n);
    list.remove_prefix(1 + n);
  }
  return std::nullopt;
}

int on_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
            unsigned int inlen, void*) {
  const std::string_view list(reinterpret_cast<const char*>(in), inlen);
  for (std::string_view protocol : {kHttp11, kHttp10}) {
    if (auto chosen = offered(list, protocol)) {
      *out = reinterpret_cast<const unsigned char*>(chosen->data());
      *outlen = static_cast<unsigned char>(chosen->size());
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

void check(int ok, const char* what) {
  if (ok != 1) ossl::fail(what);
}

}  // namespace

std::shared_ptr<TlsContext> tls_server_config(std::shared_ptr<const LocalCa> ca) {
  ossl::SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) ossl::fail("cannot create the TLS server context");
  check(SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION), "cannot set the TLS versions");
  check(SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION), "cannot set the TLS versions");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Resumption from the server's own in-memory cache (no session tickets).
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // The cache stays within its size by dropping its oldest session when a
  // new one comes; expired sessions are dropped when looked up. The
  // library's own sweep (a walk over the whole cache after every 255 new
  // sessions, under the cache's lock) would add nothing but its cost.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR);
  SSL_CTX_sess_set_cache_size(ctx.get(), kSessionCacheSize);
  // TLS 1.3 hands the client one session to resume per connection (OpenSSL
  // would make two): each costs a cache entry, a key derivation and a
  // record, and a client resumes one connection with one session.
  check(SSL_CTX_set_num_tickets(ctx.get(), 1), "cannot set the session count");
  // An idle connection gives its record buffers back; kept-alive browser
  // connections mostly sit idle.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  static const unsigned char kSessionContext[] = "bramblecot-https";
  check(SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1),
        "cannot set the session context");
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_alpn_select_cb(ctx.get(), on_alpn, nullptr);

  int index = resolver_index();
  if (index < 0) ossl::fail("cannot register the certificate resolver");
  auto* resolver = new DynamicResolver(std::move(ca));
  if (SSL_CTX_set_ex_data(ctx.get(), index, resolver) != 1) {
    delete resolver;
    ossl::fail("cannot register the certificate resolver");
  }
  SSL_CTX_set_client_hello_cb(ctx.get(), on_client_hello, resolver);
  return std::make_shared<TlsContext>(ctx.release());
}

std::shared_ptr<TlsContext> tls_client_config_no_verify() {
  ossl::SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) ossl::fail("cannot create the TLS client context");
  check(SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION), "tls versions");
  check(SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION), "tls versions");
  // Any certificate is accepted (no chain, name or time check); OpenSSL
  // still checks the handshake signature against the presented key.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return std::make_shared<TlsContext>(ctx.release());
}

}  // namespace bc::certs
