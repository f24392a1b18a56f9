#pragma once
// OpenSSL ownership helpers and the internals shared by the files of this
// area (never included outside core/src/certs and its tests).
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "bramblecot/certs/local_ca.hpp"

namespace bc::certs::ossl {

template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Fn(p); }
};

using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using SslCtx = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL_free>>;

// The oldest queued OpenSSL error as text (the queue is then cleared), or
// `fallback` when the queue is empty.
std::string last_error(std::string_view fallback);

// Throws bc::Error with `what` over OpenSSL's queued reason.
[[noreturn]] void fail(std::string_view what);

// Contents of a memory BIO.
std::string bio_text(BIO* bio);

// PEM as the files hold it: OpenSSL's 64-column base64 with CR LF line ends.
std::string to_crlf(std::string_view lf_text);

}  // namespace bc::certs::ossl

namespace bc::certs {

struct CertifiedKey::Impl {
  ossl::X509Ptr cert;
  ossl::Pkey key;
};

}  // namespace bc::certs
