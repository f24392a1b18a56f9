// Cost of the HTTPS listener's handshakes, measured in one process without
// sockets: a client and the proxy's own server configuration talk through an
// in-memory BIO pair, one full handshake and one small exchange per round,
// and only the server side's CPU time is counted. For instruction counts,
// which a busy machine does not disturb, run it under callgrind with
// --collect-atstart=no: only the server side's calls are collected.
//
//   tls_handshakes [same|new] [rounds]
//
//   same  every handshake names bench.test (its certificate is issued once)
//   new   every handshake names a server name never seen before, so each
//         one issues its certificate on the way
//
// Built on demand: cmake --build build --target tls_handshakes
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include "bramblecot/certs/local_ca.hpp"
#include "bramblecot/certs/tls.hpp"

namespace {

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tls_handshakes: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

double server_us = 0;

// One server call, timed.
template <class F>
int on_server(F&& f) {
  const double t = thread_cpu_us();
  CALLGRIND_TOGGLE_COLLECT;
  const int r = f();
  CALLGRIND_TOGGLE_COLLECT;
  server_us += thread_cpu_us() - t;
  return r;
}

bool wants_io(SSL* ssl, int r) {
  const int e = SSL_get_error(ssl, r);
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

void round_trip(SSL_CTX* client_ctx, SSL_CTX* server_ctx, const std::string& name) {
  SSL* client = SSL_new(client_ctx);
  SSL* server = nullptr;
  on_server([&] {
    server = SSL_new(server_ctx);
    return 0;
  });
  BIO *cb = nullptr, *sb = nullptr;
  if (!client || !server || !BIO_new_bio_pair(&cb, 0, &sb, 0)) die("cannot set up a round");
  SSL_set_bio(client, cb, cb);
  SSL_set_bio(server, sb, sb);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  SSL_set_tlsext_host_name(client, name.c_str());
  static const unsigned char alpn[] = "\x08http/1.1";
  SSL_set_alpn_protos(client, alpn, sizeof alpn - 1);

  bool client_done = false, server_done = false;
  for (int i = 0; i < 32 && !(client_done && server_done); ++i) {
    if (!client_done) {
      const int r = SSL_do_handshake(client);
      if (r == 1) client_done = true;
      else if (!wants_io(client, r)) die("client handshake failed");
    }
    if (!server_done) {
      const int r = on_server([&] { return SSL_do_handshake(server); });
      if (r == 1) server_done = true;
      else if (!wants_io(server, r)) die("server handshake failed");
    }
  }
  if (!client_done || !server_done) die("handshake did not finish");

  static const char request[] = "GET /small HTTP/1.1\r\nHost: bench.test\r\n\r\n";
  static const char answer[] = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello";
  char buf[4096];
  if (SSL_write(client, request, sizeof request - 1) <= 0) die("client write failed");
  if (on_server([&] { return SSL_read(server, buf, sizeof buf); }) <= 0) die("server read failed");
  if (on_server([&] { return SSL_write(server, answer, sizeof answer - 1); }) <= 0) die("server write failed");
  if (SSL_read(client, buf, sizeof buf) <= 0) die("client read failed");
  SSL_free(client);
  on_server([&] {
    SSL_free(server);
    return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "same";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  if ((mode != "same" && mode != "new") || rounds <= 0) {
    std::fprintf(stderr, "usage: tls_handshakes [same|new] [rounds]\n");
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("tls-handshakes-" + std::to_string(getpid()));
  auto ca = bc::certs::LocalCa::load_or_create(dir / "ca");
  auto server_cfg = bc::certs::tls_server_config(ca);

  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  if (!client_ctx) die("cannot create the client context");
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);

  // The first round for bench.test issues its certificate; not counted.
  round_trip(client_ctx, server_cfg->native_handle(), "bench.test");
  server_us = 0;
  for (int i = 0; i < rounds; ++i) {
    round_trip(client_ctx, server_cfg->native_handle(),
               mode == "same" ? std::string("bench.test") : "n" + std::to_string(i) + ".bench.test");
  }
  std::printf("%s: %d handshakes, server side %.1f us each (CPU time)\n", mode.c_str(), rounds,
              server_us / rounds);
  SSL_CTX_free(client_ctx);
  std::filesystem::remove_all(dir);
  return 0;
}
