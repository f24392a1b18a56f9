#pragma once
// Shared helpers of the certificate tests: temporary folders, environment
// overrides, OpenSSL ownership and certificate inspection, and a real TLS
// handshake between our server configuration and an OpenSSL client over a
// socket pair.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../src/certs/ossl.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace certs_test {

namespace fs = std::filesystem;

// The area's own OpenSSL ownership types and helpers.
template <auto Fn>
using Free = bc::certs::ossl::Deleter<Fn>;
using X509Ptr = bc::certs::ossl::X509Ptr;
using PkeyPtr = bc::certs::ossl::Pkey;
using BioPtr = bc::certs::ossl::Bio;
using CtxPtr = bc::certs::ossl::SslCtx;
using SslPtr = bc::certs::ossl::Ssl;

using bc::test::read_file;
using bc::test::TempDir;
using bc::test::write_file;

using bc::test::ScopedEnv;

inline X509Ptr cert_from_der(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

inline X509Ptr cert_from_pem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

inline std::string pem_of_key(EVP_PKEY* key, bool traditional) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (traditional) PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  else PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bc::certs::ossl::bio_text(bio.get());
}

inline std::string pem_of_cert(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bc::certs::ossl::bio_text(bio.get());
}

// "CN=app.test,O=Bramblecot" style, entries in encoded order.
inline std::string name_text(const X509_NAME* name) {
  std::string out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const unsigned char* value = ASN1_STRING_get0_data(X509_NAME_ENTRY_get_data(e));
    int len = ASN1_STRING_length(X509_NAME_ENTRY_get_data(e));
    if (!out.empty()) out += ",";
    out += OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
    out += "=";
    out.append(reinterpret_cast<const char*>(value), static_cast<size_t>(len));
  }
  return out;
}

// Every subject alternative name as "DNS:x" or "IP:x".
inline std::vector<std::string> alt_names(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      const ASN1_IA5STRING* s = gn->d.dNSName;
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                         static_cast<size_t>(ASN1_STRING_length(s))));
    } else if (gn->type == GEN_IPADD) {
      char* text = OPENSSL_buf2hexstr(gn->d.iPAddress->data, gn->d.iPAddress->length);
      out.push_back(std::string("IP:") + text);
      OPENSSL_free(text);
    } else {
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

inline long validity_seconds(X509* cert) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  return days * 86400L + secs;
}

// Seconds from now to the certificate's not-before (negative: in the past).
inline long not_before_from_now(X509* cert) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(cert));
  return days * 86400L + secs;
}

// The serial rule: SHA-256 over the subjectPublicKey bits, 20 bytes, top
// bit cleared, as a positive integer.
inline bool serial_follows_key(X509* cert) {
  const unsigned char* pk = nullptr;
  int pk_len = 0;
  X509_PUBKEY_get0_param(nullptr, &pk, &pk_len, nullptr, X509_get_X509_PUBKEY(cert));
  unsigned char digest[32];
  EVP_Digest(pk, static_cast<size_t>(pk_len), digest, nullptr, EVP_sha256(), nullptr);
  digest[0] &= 0x7f;
  BIGNUM* want = BN_bin2bn(digest, 20, nullptr);
  BIGNUM* have = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  bool same = BN_cmp(want, have) == 0 && !BN_is_negative(have);
  BN_free(want);
  BN_free(have);
  return same;
}

struct ClientOptions {
  std::optional<std::string> server_name;
  // ALPN wire list, e.g. "\x02h2\x08http/1.1"; empty: none offered.
  std::string alpn;
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  // PEM of a trusted root; when set the chain and host name are verified.
  std::string trust_pem;
  std::string verify_host;
  SSL_SESSION* resume = nullptr;
};

inline ClientOptions client_options(std::optional<std::string> server_name, std::string alpn = "",
                                    int min_version = TLS1_2_VERSION, int max_version = TLS1_3_VERSION,
                                    std::string trust_pem = "", std::string verify_host = "") {
  ClientOptions o;
  o.server_name = std::move(server_name);
  o.alpn = std::move(alpn);
  o.min_version = min_version;
  o.max_version = max_version;
  o.trust_pem = std::move(trust_pem);
  o.verify_host = std::move(verify_host);
  return o;
}

struct Handshake {
  bool client_ok = false;
  bool server_ok = false;
  std::string alpn;
  int chain_length = 0;
  X509Ptr peer;
  long verify_result = -1;
  bool reused = false;
  SSL_SESSION* session = nullptr;  // owned by the caller when set
  int version = 0;
};

inline Handshake handshake(SSL_CTX* server_ctx, const ClientOptions& o) {
  // A peer that already closed must give an error, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  Handshake h;
  std::thread server([&] {
    SslPtr ssl(SSL_new(server_ctx));
    SSL_set_fd(ssl.get(), sv[0]);
    h.server_ok = SSL_accept(ssl.get()) == 1;
    if (h.server_ok) {
      // One byte from the client, then a clean close in both directions, so
      // a TLS 1.3 client has its session ticket before the socket closes.
      char c;
      SSL_read(ssl.get(), &c, 1);
      SSL_shutdown(ssl.get());
      while (SSL_read(ssl.get(), &c, 1) > 0) {
      }
    }
    ::shutdown(sv[0], SHUT_RDWR);
    ERR_clear_error();
  });

  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), o.min_version);
  SSL_CTX_set_max_proto_version(ctx.get(), o.max_version);
  // Lets the client really offer an old version, so the server refuses it.
  if (o.max_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx.get(), 0);
  // No client-side cache: freeing a cache marks its sessions unresumable.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (!o.trust_pem.empty()) {
    X509Ptr root = cert_from_pem(o.trust_pem);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root.get());
  }
  SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), sv[1]);
  if (o.server_name) SSL_set_tlsext_host_name(ssl.get(), o.server_name->c_str());
  if (!o.alpn.empty())
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(o.alpn.data()),
                        static_cast<unsigned>(o.alpn.size()));
  if (!o.verify_host.empty()) SSL_set1_host(ssl.get(), o.verify_host.c_str());
  if (o.resume) SSL_set_session(ssl.get(), o.resume);
  h.client_ok = SSL_connect(ssl.get()) == 1;
  if (h.client_ok) {
    // Read until the server closes so TLS 1.3 session tickets arrive.
    SSL_write(ssl.get(), "x", 1);
    char buf[64];
    while (SSL_read(ssl.get(), buf, sizeof buf) > 0) {
    }
    // A connection closed without close_notify makes OpenSSL drop its session.
    SSL_shutdown(ssl.get());
    const unsigned char* proto = nullptr;
    unsigned proto_len = 0;
    SSL_get0_alpn_selected(ssl.get(), &proto, &proto_len);
    h.alpn.assign(reinterpret_cast<const char*>(proto), proto_len);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
    h.chain_length = chain ? sk_X509_num(chain) : 0;
    h.peer.reset(SSL_get1_peer_certificate(ssl.get()));
    h.verify_result = SSL_get_verify_result(ssl.get());
    h.reused = SSL_session_reused(ssl.get()) == 1;
    h.session = SSL_get1_session(ssl.get());
    h.version = SSL_version(ssl.get());
  }
  ::shutdown(sv[1], SHUT_RDWR);
  server.join();
  ::close(sv[0]);
  ::close(sv[1]);
  ERR_clear_error();
  return h;
}

}  // namespace certs_test
