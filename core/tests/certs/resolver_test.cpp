/*
 * Checks how a requested server name becomes a signed leaf, and the cache of leaves behind it.
 * Tests resolve names, then parse the returned DER with OpenSSL or compare the returned pointers
 * to tell a cached leaf from a new one. The cache lives in the authority, not in the resolver, so
 * its limit and size are reached through `ca` while names are asked for through `resolver`. A name
 * that cannot be issued gives null and a warning on stdout.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "bramblecot/certs/local_ca.hpp"
#include "fixture.hpp"

using namespace certs_test;
using bc::certs::DynamicResolver;
using bc::certs::LocalCa;

namespace {

// Declaration order matters: the authority needs the folder, and the resolver and root need the
// authority. GoogleTest builds a new fixture for each test, so cached leaves and changed limits do
// not carry over.
class Resolver : public testing::Test {
 protected:
  TempDir tmp;
  std::shared_ptr<LocalCa> ca = LocalCa::load_or_create(tmp.path() / "ca");
  DynamicResolver resolver{ca};
  X509Ptr root = cert_from_pem(ca->cert_pem());
};

}  // namespace

TEST_F(Resolver, LeafForANameIsSignedByTheAuthority) {
  auto key = resolver.resolve("app.test");
  ASSERT_TRUE(key);
  X509Ptr leaf = cert_from_der(key->cert_der());
  ASSERT_TRUE(leaf);
  EXPECT_EQ(X509_get_version(leaf.get()), X509_VERSION_3);
  EXPECT_EQ(name_text(X509_get_subject_name(leaf.get())), "CN=app.test,O=Bramblecot");
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf.get()), X509_get_subject_name(root.get())), 0);
  EXPECT_EQ(name_text(X509_get_issuer_name(leaf.get())).rfind("CN=Bramblecot Local CA,O=Bramblecot,OU=", 0), 0u);
  EXPECT_EQ(alt_names(leaf.get()), std::vector<std::string>{"DNS:app.test"});
  EXPECT_TRUE(serial_follows_key(leaf.get()));
  EXPECT_EQ(X509_get_signature_nid(leaf.get()), NID_ecdsa_with_SHA256);
  // One day plus 397 days (34,300,800 / 86,400), 398 in all. The start lies a day in the past, so
  // a client whose clock runs some hours slow still accepts a new leaf.
  EXPECT_EQ(validity_seconds(leaf.get()), 86'400 + 34'300'800);
  EXPECT_NEAR(not_before_from_now(leaf.get()), -86'400, 600);

  // Purpose -1 tests no purpose; the call makes OpenSSL parse the extensions and fill in the flags
  // read below.
  X509_check_purpose(leaf.get(), -1, 0);
  EXPECT_FALSE(X509_get_extension_flags(leaf.get()) & EXFLAG_CA);
  EXPECT_EQ(X509_get_ext_by_NID(leaf.get(), NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_get_key_usage(leaf.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(leaf.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  ASSERT_NE(X509_get0_authority_key_id(leaf.get()), nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(leaf.get()), X509_get0_subject_key_id(root.get())), 0);

  // A fresh P-256 key per leaf.
  PkeyPtr pub(X509_get_pubkey(leaf.get()));
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 256);
  EXPECT_NE(X509_cmp(leaf.get(), cert_from_der(resolver.resolve("other.test")->cert_der()).get()), 0);

  // What a browser does: chain to the trusted root, name and purpose.
  std::unique_ptr<X509_STORE, Free<X509_STORE_free>> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), root.get());
  std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  // No untrusted certificates are passed, so the leaf has to chain straight to the root in the
  // store, without an intermediate.
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set1_host(param, "app.test", 0);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(ctx.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

TEST_F(Resolver, SubjectAlternativeNameFollowsTheName) {
  struct Case {
    // nullopt is a client that sent no name and gets a localhost leaf; an empty string is refused
    // instead.
    std::optional<std::string> sni;
    std::string subject_cn;
    std::string san;
  };
  const Case cases[] = {
      {std::nullopt, "localhost", "DNS:localhost"},
      {"localhost", "localhost", "DNS:localhost"},
      {"127.0.0.1", "127.0.0.1", "IP:7F:00:00:01"},
      {"::1", "::1", "IP:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:01"},
      {"fe80::1", "fe80::1", "IP:FE:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01"},
      // Not an address in strict dotted form: a DNS name.
      {"10", "10", "DNS:10"},
      {"[::1]", "[::1]", "DNS:[::1]"},
      {"*.shop.test", "*.shop.test", "DNS:*.shop.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject_cn);
    auto key = resolver.resolve(c.sni ? std::optional<std::string_view>(*c.sni) : std::nullopt);
    ASSERT_TRUE(key);
    X509Ptr leaf = cert_from_der(key->cert_der());
    EXPECT_EQ(name_text(X509_get_subject_name(leaf.get())), "CN=" + c.subject_cn + ",O=Bramblecot");
    EXPECT_EQ(alt_names(leaf.get()), std::vector<std::string>{c.san});
  }
}

TEST_F(Resolver, LeavesAreCachedPerExactName) {
  auto first = resolver.resolve("app.test");
  // Shared pointers compare by identity, so this proves the same object came back, not merely an
  // equal certificate.
  EXPECT_EQ(resolver.resolve("app.test"), first);
  EXPECT_EQ(ca->cache_size(), 1u);
  // Case-sensitive: another spelling is another entry.
  EXPECT_NE(resolver.resolve("App.test"), first);
  EXPECT_EQ(ca->cache_size(), 2u);
  // The cache belongs to the authority: a new resolver (a proxy restart) serves the same leaf.
  DynamicResolver after_restart(ca);
  EXPECT_EQ(after_restart.resolve("app.test"), first);
  EXPECT_EQ(resolver.resolve(std::nullopt), resolver.resolve("localhost"));
}

TEST_F(Resolver, UnissuableNameWarnsAndIsNotCached) {
  struct Case {
    std::string name, logged, reason;
  };
  // The literals are split after \xbc because a hex escape takes in all hex digits that follow and
  // would swallow the c of cher. The NUL case states its length, as the string would otherwise end
  // at a.
  const Case cases[] = {
      {"b\xc3\xbc" "cher.test", "b\xc3\xbc" "cher.test", "server name is not ASCII"},
      {"bad\xff.test", "bad\xef\xbf\xbd.test", "server name is not ASCII"},
      {"", "", "empty server name"},
      {std::string("a\0b", 3), "a\\x00b", "server name contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // The second round shows that a refusal is not remembered: the name is tried and logged again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      testing::internal::CaptureStdout();
      EXPECT_EQ(resolver.resolve(c.name), nullptr);
      const std::string log = testing::internal::GetCapturedStdout();
      EXPECT_NE(log.find(" WARN bramblecot_core::proxy: cannot issue certificate for " + c.logged + ": " + c.reason),
                std::string::npos)
          << log;
    }
  }
  EXPECT_EQ(ca->cache_size(), 0u);
}

TEST_F(Resolver, LeastRecentlyUsedNamesLeaveAFullCache) {
  ca->set_cache_limit(3);
  auto a = resolver.resolve("a.test");
  auto b = resolver.resolve("b.test");
  auto c = resolver.resolve("c.test");
  EXPECT_EQ(resolver.resolve("a.test"), a);  // a is now the most recent
  resolver.resolve("d.test");                // b, the least recent, goes
  EXPECT_EQ(ca->cache_size(), 3u);
  EXPECT_EQ(ca->cached("b.test"), nullptr);
  EXPECT_EQ(ca->cached("a.test"), a);
  EXPECT_EQ(ca->cached("c.test"), c);
  // The local b still owns the evicted leaf, so its address cannot be reused and a different
  // pointer really means a new leaf.
  EXPECT_NE(resolver.resolve("b.test"), b);  // issued anew
  EXPECT_EQ(ca->cache_size(), 3u);
}

TEST_F(Resolver, ManyNamesKeepTheCacheAtItsBound) {
  // The real bound is 10,000 names; the rule is the same at any size.
  constexpr size_t kLimit = 40;
  ca->set_cache_limit(kLimit);
  // Holding the keys keeps evicted leaves alive, and the index equals the number in the host name.
  // With 200 names and 40 places, 160 to 199 remain.
  std::vector<std::shared_ptr<const bc::certs::CertifiedKey>> keys;
  for (int i = 0; i < 200; ++i) {
    keys.push_back(resolver.resolve("host" + std::to_string(i) + ".test"));
    ASSERT_LE(ca->cache_size(), kLimit);
  }
  EXPECT_EQ(ca->cache_size(), kLimit);
  EXPECT_EQ(ca->cached("host199.test"), keys[199]);
  EXPECT_EQ(ca->cached("host160.test"), keys[160]);
  EXPECT_EQ(ca->cached("host159.test"), nullptr);
  EXPECT_EQ(bc::certs::kLeafCacheLimit, 10'000u);
}

TEST_F(Resolver, TwentyThousandNamesStayAtTheRealBound) {
  // Twice the real bound of distinct names: the cache stops at 10,000 and
  // holds the most recent ones; every name still gets its certificate.
  constexpr int kNames = 20'000;
  std::shared_ptr<const bc::certs::CertifiedKey> last;
  for (int i = 0; i < kNames; ++i) {
    last = resolver.resolve("name" + std::to_string(i) + ".many.test");
    ASSERT_TRUE(last) << i;
    ASSERT_LE(ca->cache_size(), bc::certs::kLeafCacheLimit) << i;
  }
  EXPECT_EQ(ca->cache_size(), bc::certs::kLeafCacheLimit);
  EXPECT_EQ(ca->cached("name19999.many.test"), last);
  EXPECT_NE(ca->cached("name10000.many.test"), nullptr);
  EXPECT_EQ(ca->cached("name9999.many.test"), nullptr);
  EXPECT_EQ(ca->cached("name0.many.test"), nullptr);
}

TEST_F(Resolver, ConcurrentHandshakesShareTheCache) {
  // Twelve names compete for eight places, so leaves are evicted while other threads ask for them.
  ca->set_cache_limit(8);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // 7 and 12 share no factor, so each thread goes through all twelve names from its own
        // start: thread 1 asks for 1, 8, 3, 10.
        auto key = resolver.resolve("n" + std::to_string((i * 7 + t) % 12) + ".test");
        if (!key) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(ca->cache_size(), 8u);
}

TEST_F(Resolver, DebugTextsNeverShowTheKey) {
  EXPECT_EQ(resolver.debug(), "DynamicResolver { ca: LocalCa { dir: \"" + (tmp.path() / "ca").string() + "\" } }");
}
