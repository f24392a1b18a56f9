// The account, persistent URLs and shared snapshots through a real core,
// against the fake online service over TLS (its test authority named by
// SSL_CERT_FILE) and over plain HTTP on loopback.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "bramblecot/inspector/inspector.hpp"
#include "bramblecot/proxy/proxy.hpp"
#include "bramblecot/util/log.hpp"
#include "core/core_fixture.hpp"
#include "core/fake_service.hpp"
#include "proxy/fixture.hpp"
#include "support/fake_cloudflared.hpp"
#include "support/scoped_env.hpp"

namespace bc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What stands in place of a redacted header value. The mask has one fixed form, so `Bearer s3cret`
// and `sid=1` look alike and not even the length of the value shows.
const std::string kMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// The fake service and the environment belong to the suite, the core to the single test. The
// suites derived from this class inherit the static set-up, so each of them makes its own service
// and removes it again. Accounts stay with the service between tests, which is why many tests sign
// in with a key of their own.
class AccountTest : public CoreFixture {
 protected:
  static void SetUpTestSuite() {
    fake_ = new FakeService();
    // Has to follow the service's creation, since the fake supplies the file. It must also be set
    // before a core makes its first TLS connection to the fake.
    trusted_ = new test::ScopedEnv("SSL_CERT_FILE", fake_->ca_file());
    // Keeps an address from the developer's own environment out of the tests; those that need the
    // variable set it in a scope of their own.
    no_env_base_ = new test::ScopedEnv("BRAMBLECOT_API", std::nullopt);
  }
  static void TearDownTestSuite() {
    // Undone in reverse order of creation, so the variable that names the fake's certificate file
    // is restored before the fake goes.
    delete no_env_base_;
    delete trusted_;
    delete fake_;
  }
  void SetUp() override {
    CoreFixture::SetUp();
    // Brings the service back in case an earlier test ended while it was stopped. Canned answers
    // and recorded requests of that test are dropped as well.
    fake().start();
    fake().clear_rules();
    fake().clear();
  }

  static FakeService& fake() { return *fake_; }
  Core& core() { return *core_; }

  // A core whose service is the fake (over TLS unless told otherwise).
  Core& start_at(const std::string& base) {
    // The address is stored through the core's own operation, so the account file already exists
    // when a test begins its checks.
    Core& c = start();
    run(c, c.account_set_api_base(base));
    return c;
  }
  // A core signed in with a fresh account of the fake; no request recorded.
  Core& signed_in(const std::string& key = "bk_test_key_1") {
    // The account has to exist before the login, because logging in asks the service about the
    // key. The record is cleared last, so tests can count requests from zero; the account itself
    // survives that.
    fake().add_account(key);
    Core& c = start_at(fake().https_base());
    run(c, c.account_login(key));
    fake().clear();
    return c;
  }

  template <typename T>
  std::string error_of(Task<T> task) {
    // Runs the task on the current core and gives the full error text. An operation that succeeds
    // is marked as a failure of the test but does not end it, since a function with a result
    // cannot use a fatal assertion.
    try {
      run(core(), std::move(task));
    } catch (const Error& e) {
      return e.full();
    }
    ADD_FAILURE() << "the operation succeeded";
    return "";
  }

  fs::path account_path() const { return data_dir_ / "account.json"; }
  // Reads the file anew each time, so a test sees what was saved and not what the core holds in
  // memory.
  Credentials stored() const { return read_credentials_file(account_path()); }
  unsigned mode_of(const fs::path& p) const {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask leaves the permission bits and drops the file type that st_mode also carries.
    return st.st_mode & 0777;
  }

  // A tunnel bound to a persistent URL, written straight into the
  // configuration.
  TunnelConfig bind(const std::string& url_id, uint16_t port, bool via_proxy) {
    // Sends nothing to the service, so the URL's id is the test's to choose and need not exist
    // there. Tests use this to set up URLs that are out of date or gone.
    TunnelConfig t;
    t.id = Uuid::v4();
    t.name = "t-" + url_id;
    t.port = port;
    t.kind = TunnelKind::named("token", url_id + ".dev.bramblecot.test");
    t.via_proxy = via_proxy;
    t.url_id = url_id;
    // Saved together with the change, because several tests read the tunnels back from the
    // configuration file.
    CoreTestAccess::change_and_save(core(), [&](AppConfig& c) { c.tunnels.push_back(t); });
    return t;
  }
  // The proxy listening for HTTP on a port of the system's choice; started
  // directly, so no re-pointing pass runs on its own.
  uint16_t start_proxy() {
    proxy::start_proxy(*core().proxy_state(), 0, 0);
    // The chosen port is known only after the start, so it is read from the status; no port there
    // means that the proxy is not listening.
    const auto port = proxy::read_proxy_status(*core().proxy_state()).http_port;
    if (!port) throw std::runtime_error("the proxy did not start");
    return *port;
  }

  // Takes what is waiting in the channel without blocking, in order and with repeats. A lagged
  // receiver has missed events but may have more to read, so the loop goes on after it; events of
  // other types are passed over.
  static std::vector<Uuid> tunnel_changes(EventChannel::Receiver& rx) {
    std::vector<Uuid> ids;
    for (auto r = rx.try_recv(); r.status == RecvStatus::Value || r.status == RecvStatus::Lagged; r = rx.try_recv()) {
      if (r.value && r.value->get<event::TunnelChanged>()) ids.push_back(r.value->get<event::TunnelChanged>()->id);
    }
    return ids;
  }

  // Reduces requests to lines such as `GET /v1/me`, so one comparison checks number, order, method
  // and path together.
  static std::vector<std::string> calls(const std::vector<SeenRequest>& seen) {
    std::vector<std::string> out;
    for (const auto& r : seen) out.push_back(r.method + " " + r.path);
    return out;
  }

  static FakeService* fake_;
  static test::ScopedEnv* trusted_;
  static test::ScopedEnv* no_env_base_;
};

// Null until SetUpTestSuite() runs, so fake() may be used only from within a suite.
FakeService* AccountTest::fake_ = nullptr;
test::ScopedEnv* AccountTest::trusted_ = nullptr;
test::ScopedEnv* AccountTest::no_env_base_ = nullptr;

// ---- Sign-in, the account view, sign-out ------------------------------------------

TEST_F(AccountTest, LoginSendsAndStoresTheTrimmedKeyOwnerOnly) {
  fake().add_account("k1", "dana@example.com", "dana.bramblecot.test");
  Core& c = start_at(fake().https_base());
  // The blanks around the key are input as a user might paste it. The header, the stored file and
  // the account lookup must all see `k1`.
  const AccountState view = run(c, c.account_login("  k1  "));
  EXPECT_EQ(view.api_base, fake().https_base());
  EXPECT_TRUE(view.signed_in);
  EXPECT_EQ(view.email, "dana@example.com");
  EXPECT_EQ(view.urls, 0u);
  EXPECT_EQ(view.base_domain, "dana.bramblecot.test");
  EXPECT_EQ(view.error, std::nullopt);

  const auto seen = fake().requests();
  ASSERT_EQ(calls(seen), std::vector<std::string>{"GET /v1/me"});
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k1");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  // A GET without a body must not claim a type for one.
  EXPECT_EQ(seen[0].header("content-type"), std::nullopt);
  EXPECT_EQ(stored().api_key, "k1");
  EXPECT_EQ(stored().email, "dana@example.com");
  EXPECT_EQ(stored().api_base, fake().https_base());
  EXPECT_EQ(mode_of(account_path()), 0600u);
}

TEST_F(AccountTest, LoginWithABlankKeyFailsBeforeAnyRequest) {
  start_at(fake().https_base());
  // Tab and newline count as blank too. The check sits in the core, ahead of the service, as the
  // empty record below shows.
  for (const char* key : {"", "   ", "\t\n"}) EXPECT_EQ(error_of(core().account_login(key)), "an account key is required");
  EXPECT_TRUE(fake().requests().empty());
  EXPECT_EQ(stored().api_key, std::nullopt);
}

TEST_F(AccountTest, LoginWithARefusedKeyFailsWithTheServiceTextAndKeepsTheStoredKey) {
  signed_in("k-old");
  const Credentials before = stored();
  // The canned answer takes the place of the fake's own, so the refusal does not depend on which
  // keys it knows.
  fake().rule("GET", "/v1/me", 401, R"({"error":"bad key"})");
  EXPECT_EQ(error_of(core().account_login("k-new")), "bad key");
  EXPECT_EQ(stored(), before);
  // The file and the key in memory are checked separately: a login that fails must replace
  // neither.
  EXPECT_EQ(core().account_key(), "k-old");
}

TEST_F(AccountTest, AccountViewWithoutAKeyAsksNothing) {
  start_at(fake().https_base());
  const AccountState view = run(core(), core().account());
  // Of a view without a key, the address is the one thing known; the account's members and the
  // error are all absent.
  EXPECT_EQ(view, (AccountState{fake().https_base(), false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(fake().requests().empty());
}

TEST_F(AccountTest, AccountViewStoresWhatTheServiceReportsNow) {
  signed_in("k2");
  // The same key again replaces the details of the account, as if they had been changed at the
  // service after the sign-in.
  fake().add_account("k2", "new@example.com", "new.bramblecot.test");
  fake().add_url("k2", "");
  const AccountState view = run(core(), core().account());
  EXPECT_EQ(view.email, "new@example.com");
  EXPECT_EQ(view.urls, 1u);
  EXPECT_EQ(stored().email, "new@example.com");
  EXPECT_EQ(stored().base_domain, "new.bramblecot.test");

  // A member the service no longer sends clears the stored one.
  fake().rule("GET", "/v1/me", 200, R"({"email":"new@example.com"})");
  EXPECT_EQ(run(core(), core().account()).base_domain, std::nullopt);
  EXPECT_EQ(stored().base_domain, std::nullopt);
  EXPECT_EQ(mode_of(account_path()), 0600u);
}

TEST_F(AccountTest, AccountViewOfAnUnreachableServiceKeepsTheStoredAccount) {
  signed_in("k3");
  const Credentials before = stored();
  // Stopped just for this one call and started again before the checks, so a failed check cannot
  // leave the service down.
  fake().stop();
  const AccountState view = run(core(), core().account());
  fake().start();
  EXPECT_EQ(view.api_base, fake().https_base());
  EXPECT_TRUE(view.signed_in);
  EXPECT_EQ(view.email, "dev@example.com");
  EXPECT_EQ(view.base_domain, "dev.bramblecot.test");
  // The number of URLs is not among the stored details, so without the service it is unknown,
  // which is not the same as 0.
  EXPECT_EQ(view.urls, std::nullopt);
  ASSERT_TRUE(view.error);
  // Compared up to the port; the number and the system's own text behind it vary.
  EXPECT_THAT(*view.error, StartsWith("cannot reach the Bramblecot backend at `" + fake().https_base() + "`: cannot connect to `localhost:"));
  EXPECT_EQ(stored(), before);
}

TEST_F(AccountTest, LogoutNeedsNoServiceAndKeepsTheBaseAddress) {
  signed_in("k4");
  fake().stop();
  run(core(), core().account_logout());
  fake().start();
  // The address is a setting and not part of the signed-in account, so it outlives the key, the
  // mail address and the domain.
  EXPECT_EQ(stored(), (Credentials{fake().https_base(), std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(mode_of(account_path()), 0600u);
  EXPECT_FALSE(run(core(), core().account()).signed_in);
  EXPECT_TRUE(fake().requests().empty());
}

TEST_F(AccountTest, BaseAddressIsTrimmedKeepsItsPathAndOutranksTheEnvironment) {
  // A scope inside the suite's own, which had removed the variable; it is removed again when the
  // test ends.
  test::ScopedEnv env("BRAMBLECOT_API", "https://env.example/");
  Core& c = start();
  // The trailing slash is dropped from the environment's address as well, which keeps `/v1/me`
  // from being joined to it with two slashes.
  EXPECT_EQ(c.api_base(), "https://env.example");
  // Blanks at both ends and all trailing slashes go, while the path stays: `/prefix///` becomes
  // `/prefix`, and the request below goes to `/prefix/v1/me`.
  run(c, c.account_set_api_base("  " + fake().https_base() + "/prefix///  "));
  EXPECT_EQ(stored().api_base, fake().https_base() + "/prefix");
  EXPECT_EQ(c.api_base(), fake().https_base() + "/prefix");
  (void)error_of(c.account_login("k"));  // the fake knows no such path
  EXPECT_EQ(calls(fake().requests()), std::vector<std::string>{"GET /prefix/v1/me"});

  // A text of nothing but blanks means no address. It clears the stored one, so the environment's
  // counts again, just as with an absent value.
  run(c, c.account_set_api_base("  "));
  EXPECT_EQ(stored().api_base, std::nullopt);
  EXPECT_EQ(c.api_base(), "https://env.example");
  run(c, c.account_set_api_base(std::nullopt));
  EXPECT_EQ(c.api_base(), "https://env.example");
}

TEST_F(AccountTest, BuiltInBaseAddressWithoutStoredOrEnvironment) {
  Core& c = start();
  EXPECT_EQ(c.api_base(), kDefaultApiBase);
  EXPECT_THAT(std::string(kDefaultApiBase), StartsWith("https://"));
  // Nobody is signed in, so this view asks nothing and the test sends no request to the real
  // address.
  EXPECT_EQ(run(c, c.account()).api_base, kDefaultApiBase);
}

TEST_F(AccountTest, PlainHttpOnlyToLoopbackHosts) {
  // Refused when set...
  Core& c = start();
  EXPECT_EQ(error_of(c.account_set_api_base("http://api.example.com/")),
            "plain http is only for 127.0.0.1, ::1 and localhost, not `api.example.com`: use https");
  // Refused before anything is written: this core had no account file, and the failed call must
  // not create one.
  EXPECT_FALSE(fs::exists(account_path()));
  // ...and at the request when it comes from the environment.
  core_.reset();
  {
    test::ScopedEnv env("BRAMBLECOT_API", "http://api.example.com");
    // The core starts with such an address without complaint; the rule is applied when a request
    // is about to be made.
    start();
    EXPECT_EQ(error_of(core().account_login("k")),
              "plain http is only for 127.0.0.1, ::1 and localhost, not `api.example.com`: use https");
  }
  // Loopback over plain HTTP works.
  fake().add_account("k5");
  // The core from the block above is still in use although the variable is gone. The stored
  // address takes over without a restart.
  run(core(), core().account_set_api_base(fake().http_base()));
  EXPECT_TRUE(run(core(), core().account_login("k5")).signed_in);
  EXPECT_EQ(calls(fake().requests()), std::vector<std::string>{"GET /v1/me"});
}

TEST_F(AccountTest, UnparsableBaseAddressFailsWithTheAddressError) {
  // Storing an address without a scheme is accepted, so the error first shows at the login, where
  // the address has to be parsed.
  start_at("api.example.com");
  EXPECT_EQ(error_of(core().account_login("k")), "relative URL without a base");
}

// ---- Sign-up ---------------------------------------------------------------------

TEST_F(AccountTest, SignupStoresTheServicesAnswerAndReadsTheAccountAfterwards) {
  start_at(fake().https_base());
  const AccountState view = run(core(), core().account_signup("  Dev.Ops@Example.COM "));
  const auto seen = fake().requests();
  ASSERT_EQ(calls(seen), (std::vector<std::string>{"POST /v1/signup", "GET /v1/me"}));
  // The core sends the mail address just as it was typed, blanks and capitals included. Bringing
  // it into one form is left to the service, whose version is stored.
  EXPECT_EQ(seen[0].body, R"({"email":"  Dev.Ops@Example.COM "})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  const Credentials creds = stored();
  ASSERT_TRUE(creds.api_key);
  // The key from the first answer is already used for the second request, so the account can be
  // read without a separate login.
  EXPECT_EQ(seen[1].header("authorization"), "Bearer " + *creds.api_key);
  EXPECT_EQ(creds.email, "dev.ops@example.com");  // as the service reports it
  EXPECT_EQ(creds.base_domain, "dev-ops.bramblecot.test");
  EXPECT_EQ(view.email, "dev.ops@example.com");
  EXPECT_EQ(view.urls, 0u);
  EXPECT_EQ(mode_of(account_path()), 0600u);
}

TEST_F(AccountTest, SignupAnswerWithoutAKeyStoresNothing) {
  start_at(fake().https_base());
  // The answers lack a usable key in four ways: no such member, a key that is not a text, no body,
  // and a body that is no object. All must end in the same error.
  for (const char* answer : {R"({"email":"a@b.c"})", R"({"account_key":7})", "", "[]"}) {
    SCOPED_TRACE(answer);
    // Drops the rule of the previous turn, so it cannot answer in place of the new one.
    fake().clear_rules();
    fake().rule("POST", "/v1/signup", 201, answer);
    EXPECT_EQ(error_of(core().account_signup("a@b.c")), "the service returned no account key");
  }
  EXPECT_EQ(stored().api_key, std::nullopt);
  EXPECT_EQ(core().account_key(), std::nullopt);
}

TEST_F(AccountTest, SignupWhoseKeyCannotBeSavedSaysSo) {
  start_at(fake().https_base());
  // The file exists since start_at() stored the address, so it has to make room for the directory
  // that blocks the save.
  fs::remove(account_path());
  fs::create_directory(account_path());  // a rename onto it fails
  const std::string error = error_of(core().account_signup("a@b.c"));
  EXPECT_THAT(error, StartsWith("the new account key was not saved: cannot write " + account_path().string() + ": "));
  // The key lives on in memory for this run.
  EXPECT_TRUE(core().account_key());
  // The failed save ends the sign-up; the account is not read afterwards as it would be otherwise.
  EXPECT_EQ(calls(fake().requests()), std::vector<std::string>{"POST /v1/signup"});
}

// ---- The service's answers -----------------------------------------------------------

TEST_F(AccountTest, AnswersTheServiceMightGive) {
  signed_in();
  // `extra` holds further members for the fake's rule as raw JSON, such as headers or a dropped
  // connection. An empty `error` means that the text varies with the system and is checked by its
  // beginning.
  struct Case {
    const char* what;
    unsigned status;
    std::string body;
    std::string extra;
    std::string error;
  };
  // The columns can be counted in the bodies: `{"id":"x"}` has 10 characters and is reported at
  // its end, while in `[{"id":1}]` the 1 is the 8th character. An empty body is read as JSON null,
  // so its error comes without the `unexpected response` part.
  const Case cases[] = {
      {"error text", 500, R"({"error":"boom"})", "", "boom"},
      {"not JSON", 500, "<html>oops</html>", "", "HTTP 500 Internal Server Error"},
      {"error not a text", 500, R"({"error":5})", "", "HTTP 500 Internal Server Error"},
      {"JSON without error", 503, R"({"message":"x"})", "", "HTTP 503 Service Unavailable"},
      {"redirect", 302, "", R"(,"headers":[["location","https://elsewhere.example/"]])", "HTTP 302 Found"},
      {"redirect with an error text", 301, R"({"error":"moved"})", "", "moved"},
      {"unknown status", 599, "", "", "HTTP 599 <unknown status code>"},
      {"teapot", 418, "", "", "HTTP 418 I'm a teapot"},
      {"2xx not JSON", 200, "<html>", "", "unexpected response from /v1/snapshots: expected value at line 1 column 1"},
      {"2xx of the wrong type", 200, R"({"id":"x"})", "",
       "unexpected response from /v1/snapshots: invalid type: map, expected a sequence at line 1 column 10"},
      {"2xx with a wrong member", 200, R"([{"id":1}])", "",
       "unexpected response from /v1/snapshots: invalid type: integer `1`, expected a string at line 1 column 8"},
      {"empty 2xx", 200, "", "", "invalid type: null, expected a sequence"},
      {"dropped connection", 200, "", R"(,"drop":true)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().clear_rules();
    // Cleared per case, so the count at the end of the turn covers this one call.
    fake().clear();
    fake().rule("GET", "/v1/snapshots", c.status, c.body, c.extra);
    const std::string error = error_of(core().list_snapshots());
    if (c.error.empty()) {
      EXPECT_THAT(error, StartsWith("cannot reach the Bramblecot backend at `" + fake().https_base() + "`: cannot read the answer: "));
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(fake().requests().size(), 1u);  // a redirect is not followed
  }
}

TEST_F(AccountTest, HugeAnswersAreRefused) {
  signed_in();
  // Blanks inside brackets are a valid empty list, so the size is the only reason to refuse. 17
  // MiB and two brackets make 17825794 bytes, above the limit of 16777216.
  fake().rule("GET", "/v1/snapshots", 200, "[" + std::string(17 * 1024 * 1024, ' ') + "]");
  EXPECT_EQ(error_of(core().list_snapshots()), "the answer's body is larger than 16777216 bytes");
}

TEST_F(AccountTest, EmptyAnswersSucceedForDeletesButNonJsonDoesNot) {
  signed_in();
  // The rule's path is a beginning and matches whatever id follows. An empty body is fine here
  // because a delete expects no content, whereas for a listing it is an error.
  fake().rule("DELETE", "/v1/snapshots/", 200, "");
  run(core(), core().delete_snapshot("snap_1"));
  fake().clear_rules();
  fake().rule("DELETE", "/v1/snapshots/", 200, "deleted");
  EXPECT_THAT(error_of(core().delete_snapshot("snap_1")), StartsWith("unexpected response from /v1/snapshots/snap_1: "));
}

TEST_F(AccountTest, AuthorisedCallsWithoutAKeyFailAtOnce) {
  start_at(fake().https_base());
  // One text for all of them. The arguments are valid, so the missing key is what stops each call,
  // and it does so before a request is sent.
  const std::string required = "sign in first: no account key is stored";
  EXPECT_EQ(error_of(core().list_persistent_urls()), required);
  EXPECT_EQ(error_of(core().create_persistent_url({"api", 3000, false, false})), required);
  EXPECT_EQ(error_of(core().list_snapshots()), required);
  EXPECT_EQ(error_of(core().delete_snapshot("s")), required);
  EXPECT_TRUE(fake().requests().empty());
}

TEST_F(AccountTest, TheKeyAppearsInNoLogLineAndNoError) {
  const std::string key = "bk_never_shown_0123456789";
  std::vector<std::string> errors;
  std::string log;
  {
    // Every level, without colour; afterwards the default filter again.
    test::ScopedEnv no_color("NO_COLOR", "1");
    {
      // init() reads the variable, so the filter has to be set first. This inner scope ends before
      // the second init() below, which then no longer sees `trace`.
      test::ScopedEnv filter("BRAMBLECOT_LOG", "trace");
      log::init();
      log = capture_log([&] {
        signed_in(key);
        // Bound to an id the service does not list, so the pass has a warning to log and the log
        // checked below is certain not to be empty.
        bind("gone-url", 3000, false);
        run(core(), Core::sync_persistent_urls_at_start(core_));
        // The first pass succeeded; this rule makes the second one fail, so the log covers both
        // outcomes.
        fake().rule("GET", "/v1/urls", 500, "x");
        run(core(), Core::sync_persistent_urls_at_start(core_));
        errors.push_back(error_of(core().list_persistent_urls()));
        // A line break in the key could start a header of its own. The request is refused, and the
        // error names the header without repeating its value.
        errors.push_back(error_of(core().account_login(key + "\r\nx-injected: 1")));
        fake().stop();
        // An unreachable service does not make the account view fail. Its error travels as a
        // member of the view, so it is read from there and not caught.
        errors.push_back(*run(core(), core().account()).error);
        fake().start();
      });
    }
    log::init();
  }
  EXPECT_THAT(log, HasSubstr("persistent URL gone-url is gone from the account"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(key)));
  // The order is that of the calls above: the refused listing, the login with the broken key, the
  // view without a service.
  EXPECT_THAT(errors, ElementsAre("HTTP 500 Internal Server Error", "invalid value for header `authorization`",
                                  StartsWith("cannot reach the Bramblecot backend at ")));
  for (const auto& e : errors) EXPECT_THAT(e, ::testing::Not(HasSubstr(key)));
}

// ---- Persistent URLs ---------------------------------------------------------------

TEST_F(AccountTest, CreateChecksNameAndPortBeforeAnything) {
  // Nobody is signed in, so these texts also show that the input is checked before the key is
  // looked for.
  start_at(fake().https_base());
  EXPECT_EQ(error_of(core().create_persistent_url({"  ", 3000, false, false})), "name is required");
  EXPECT_EQ(error_of(core().create_persistent_url({"api", 0, false, false})), "port must be between 1 and 65535");
  EXPECT_TRUE(fake().requests().empty());
}

TEST_F(AccountTest, CreateThroughTheProxyAddsANamedTunnelBoundToTheUrl) {
  signed_in();
  // The proxy must listen before the URL is created, because its port is what the service is told
  // as the origin.
  const uint16_t proxy_port = start_proxy();
  auto rx = core().subscribe();
  // The third value asks for the way through the proxy and the fourth for autostart, as the checks
  // on the result show.
  const TunnelConfig t = run(core(), core().create_persistent_url({"  api ", 3000, true, true}));

  const auto seen = fake().requests();
  ASSERT_EQ(calls(seen), std::vector<std::string>{"POST /v1/urls"});
  // The service is sent to the proxy's port, not to 3000. The host header, built from the tunnel's
  // id, is what lets the proxy find the tunnel. The id must therefore be chosen before the service
  // is asked.
  EXPECT_EQ(seen[0].body, R"({"host_header":")" + t.id.simple() + R"(.tunnel.bramblecot","name":"api","origin_port":)" +
                              std::to_string(proxy_port) + "}");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");

  // This listing is a further request, but `seen` was copied before it and stays as it was.
  const auto urls = run(core(), core().list_persistent_urls());
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(t.name, "api");
  EXPECT_EQ(t.port, 3000);
  EXPECT_TRUE(t.kind.is_named());
  EXPECT_EQ(t.kind.hostname, urls[0].hostname);
  EXPECT_FALSE(t.kind.token.empty());
  EXPECT_TRUE(t.autostart);
  EXPECT_TRUE(t.via_proxy);
  EXPECT_EQ(t.url_id, urls[0].id);
  EXPECT_EQ(t.project, std::nullopt);
  EXPECT_EQ(t.source, std::nullopt);
  EXPECT_EQ(urls[0].host_header, t.id.simple() + ".tunnel.bramblecot");

  // Saved, announced, routed, not started; the account's domain stored.
  const AppConfig saved = AppConfig::from_text(read_file(config_path()));
  // Read back from disk, so the tunnel would survive a restart.
  ASSERT_EQ(saved.tunnels.size(), 1u);
  EXPECT_EQ(saved.tunnels[0], t);
  EXPECT_THAT(tunnel_changes(rx), ElementsAre(t.id));
  EXPECT_TRUE(core().routes()->lookup(t.id.simple() + ".tunnel.bramblecot"));
  // Autostart was asked for, yet creating the URL does not start the tunnel.
  EXPECT_EQ(core().tunnel_views()[0].status.state, TunnelState::stopped());
  EXPECT_EQ(stored().base_domain, "dev.bramblecot.test");
}

TEST_F(AccountTest, CreateWithoutTheProxyPointsAtTheTunnelsOwnPort) {
  signed_in();
  // The way through the proxy is asked for here too, but start_proxy() was not called. With no
  // proxy port to name, the origin is the tunnel's own port 5173, and the host header is null.
  const TunnelConfig t = run(core(), core().create_persistent_url({"web", 5173, true, false}));
  EXPECT_EQ(fake().requests()[0].body, R"({"host_header":null,"name":"web","origin_port":5173})");
  EXPECT_FALSE(t.autostart);
}

TEST_F(AccountTest, CreatedSingleLabelHostClearsTheBaseDomain) {
  signed_in();
  EXPECT_EQ(stored().base_domain, "dev.bramblecot.test");
  // The host has a single label, so no domain remains behind it. The account's base domain follows
  // the latest created host and is cleared, although the login had stored one.
  fake().rule("POST", "/v1/urls", 201,
              R"({"id":"u9","name":"x","hostname":"single","url":"https://single","origin_port":1,)"
              R"("created_at":"2025-01-01T00:00:00Z","tunnel_token":"tok","tunnel_id":"tid"})");
  const TunnelConfig t = run(core(), core().create_persistent_url({"x", 1, false, false}));
  EXPECT_EQ(t.url_id, "u9");
  EXPECT_EQ(t.kind, TunnelKind::named("tok", "single"));
  EXPECT_EQ(stored().base_domain, std::nullopt);
}

TEST_F(AccountTest, CreationAnswerMissingTheTokenAddsNoTunnel) {
  signed_in();
  // The answer is complete but for `tunnel_token`, without which the tunnel could not run.
  fake().rule("POST", "/v1/urls", 201,
              R"({"id":"u9","name":"x","hostname":"a.b","url":"https://a.b","origin_port":1,)"
              R"("created_at":"2025-01-01T00:00:00Z","tunnel_id":"tid"})");
  EXPECT_THAT(error_of(core().create_persistent_url({"x", 1, false, false})),
              StartsWith("unexpected response from /v1/urls: missing field `tunnel_token`"));
  // The answer is read in full before the configuration changes, so a bad one leaves no half-made
  // tunnel behind.
  EXPECT_TRUE(core().config_snapshot().tunnels.empty());
}

TEST_F(AccountTest, SyncWithoutBoundTunnelsOrWithoutAKeyAsksNothing) {
  signed_in();
  // Signed in but with nothing bound, so there is no reason to ask for the list.
  EXPECT_EQ(run(core(), core().sync_persistent_urls()), 0u);
  bind("u1", 3000, false);
  run(core(), core().account_logout());
  // The other reason to do nothing: a bound tunnel without a key. The pass reports 0 here, whereas
  // the calls made on a user's behalf fail with `sign in first`.
  EXPECT_EQ(run(core(), core().sync_persistent_urls()), 0u);
  EXPECT_TRUE(fake().requests().empty());
}

TEST_F(AccountTest, SyncRepointsOnlyTheUrlsThatAreOutOfDate) {
  const std::string key = "k-sync";
  signed_in(key);
  const uint16_t proxy_port = start_proxy();
  // Four tunnels, one per case. u1 agrees with the service, u2 has another port, u3 has the
  // proxy's port but no host header, and u4 has a header that differs in upper and lower case
  // alone.
  const TunnelConfig up_to_date = bind("u1", 3000, false);
  const TunnelConfig moved = bind("u2", 4000, false);
  const TunnelConfig behind_proxy = bind("u3", 5000, true);
  const TunnelConfig other_case = bind("u4", 6000, true);
  fake().add_url(key, R"("id":"u1","origin_port":3000,"host_header":null)");
  fake().add_url(key, R"("id":"u2","origin_port":4001)");
  fake().add_url(key, R"("id":"u3","origin_port":)" + std::to_string(proxy_port) + R"(,"host_header":null)");
  std::string upper = other_case.id.simple() + ".TUNNEL.bramblecot";
  fake().add_url(key, R"("id":"u4","origin_port":)" + std::to_string(proxy_port) + R"(,"host_header":")" + upper + "\"");
  // Drops the login and set-up traffic, so the record starts with the pass itself.
  fake().clear();
  auto rx = core().subscribe();

  // u4 is among the three: the header is compared exactly, so a difference in case is enough for a
  // change.
  EXPECT_EQ(run(core(), core().sync_persistent_urls()), 3u);
  const auto seen = fake().requests();
  // One listing serves the whole pass, and the changes follow one by one.
  EXPECT_THAT(calls(seen), ElementsAre("GET /v1/urls", "PATCH /v1/urls/u2", "PATCH /v1/urls/u3", "PATCH /v1/urls/u4"));
  // Both members are sent although the port alone differed, so the service ends up with the full
  // target.
  EXPECT_EQ(seen[1].body, R"({"host_header":null,"origin_port":4000})");
  EXPECT_EQ(seen[2].body, R"({"host_header":")" + behind_proxy.id.simple() + R"(.tunnel.bramblecot","origin_port":)" +
                              std::to_string(proxy_port) + "}");
  EXPECT_EQ(seen[3].body, R"({"host_header":")" + other_case.id.simple() + R"(.tunnel.bramblecot","origin_port":)" +
                              std::to_string(proxy_port) + "}");
  EXPECT_THAT(tunnel_changes(rx), ElementsAre(moved.id, behind_proxy.id, other_case.id));

  // Now every URL is up to date: one listing, nothing else.
  fake().clear();
  // The fake has applied the changes, so a second pass finds nothing to do. A comparison that
  // never came out equal would show here as endless re-pointing.
  EXPECT_EQ(run(core(), core().sync_persistent_urls()), 0u);
  EXPECT_THAT(calls(fake().requests()), ElementsAre("GET /v1/urls"));
  (void)up_to_date;
}

TEST_F(AccountTest, SyncOfTwoTunnelsMakesExactlyOnePatch) {
  const std::string key = "k-two";
  signed_in(key);
  // This tunnel agrees with the service and must cause neither a request nor an event.
  bind("a", 3000, false);
  const TunnelConfig b = bind("b", 4000, false);
  fake().add_url(key, R"("id":"a","origin_port":3000)");
  fake().add_url(key, R"("id":"b","origin_port":1)");
  fake().clear();
  auto rx = core().subscribe();
  EXPECT_EQ(run(core(), core().sync_persistent_urls()), 1u);
  EXPECT_THAT(calls(fake().requests()), ElementsAre("GET /v1/urls", "PATCH /v1/urls/b"));
  EXPECT_THAT(tunnel_changes(rx), ElementsAre(b.id));
}

TEST_F(AccountTest, OverlappingSyncPassesTakeTurns) {
  // Two passes at once (the start-up pass and a settings change, say): the
  // second reads the service's list only after the first has re-pointed, so
  // the URL is changed once and an older origin can never land last.
  const std::string key = "k-turns";
  signed_in(key);
  bind("t", 4000, false);
  fake().add_url(key, R"("id":"t","origin_port":1)");
  fake().clear();
  // The && operator runs both passes side by side and waits for the two results. The core comes in
  // as a parameter, so the coroutine needs no captures.
  auto both = [](Core& c) -> Task<std::tuple<uint64_t, uint64_t>> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_return co_await (c.sync_persistent_urls() && c.sync_persistent_urls());
  };
  const auto [first, second] = run(core(), both(core()));
  // Which of the two passes does the work is left open, so the sum is compared: one URL changed,
  // once.
  EXPECT_EQ(first + second, 1u);
  // The second listing comes after the change. Passes that overlapped would show both listings
  // first and could then send the change twice.
  EXPECT_THAT(calls(fake().requests()), ElementsAre("GET /v1/urls", "PATCH /v1/urls/t", "GET /v1/urls"));
}

TEST_F(AccountTest, SyncWarnsAboutAUrlGoneFromTheAccountAndGoesOn) {
  const std::string key = "k-gone";
  signed_in(key);
  // The missing URL is bound ahead of the other, so a pass that stopped at it would leave `there`
  // unchanged and count 0.
  bind("missing", 3000, false);
  bind("there", 4000, false);
  fake().add_url(key, R"("id":"there","origin_port":1)");
  uint64_t count = 0;
  const std::string log = capture_log([&] { count = run(core(), core().sync_persistent_urls()); });
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(has_line(log, " WARN", "persistent URL missing is gone from the account")) << log;
}

TEST_F(AccountTest, AFailedRepointEndsThePass) {
  const std::string key = "k-fail";
  signed_in(key);
  bind("x1", 3000, false);
  bind("x2", 4000, false);
  fake().add_url(key, R"("id":"x1","origin_port":1)");
  fake().add_url(key, R"("id":"x2","origin_port":1)");
  fake().rule("PATCH", "/v1/urls/x1", 500, R"({"error":"patch refused"})");
  fake().clear();
  EXPECT_EQ(error_of(core().sync_persistent_urls()), "patch refused");
  // Both URLs are out of date, but x2 is never tried, as the failure at x1 ends the pass.
  EXPECT_THAT(calls(fake().requests()), ElementsAre("GET /v1/urls", "PATCH /v1/urls/x1"));
}

TEST_F(AccountTest, StartPassLogsItsOutcome) {
  const std::string key = "k-start";
  signed_in(key);
  bind("s1", 3000, false);
  fake().add_url(key, R"("id":"s1","origin_port":1)");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* level;
    const char* line;
  };
  // The cases build on one another and cannot be reordered: the first re-points s1, which leaves
  // the second nothing to do, and the third makes the listing fail.
  const Case cases[] = {
      {"one re-pointed", [] {}, " INFO", "1 persistent URL(s) re-pointed"},
      {"none", [] {}, nullptr, nullptr},
      {"failure", [] { fake().rule("GET", "/v1/urls", 500, ""); }, " WARN",
       "persistent URLs not synced: HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    // The pass at the start never throws for a failed sync; it turns the failure into a warning.
    // An error that came through here would fail the test.
    const std::string log = capture_log([&] { run(core(), Core::sync_persistent_urls_at_start(core_)); });
    if (c.line) {
      EXPECT_TRUE(has_line(log, c.level, c.line)) << log;
    } else {
      // With nothing re-pointed the core stays silent. The check looks for its name in the log and
      // not for a certain text.
      EXPECT_EQ(log.find("bramblecot_core"), std::string::npos) << log;
    }
  }
}

TEST_F(AccountTest, UpdatingABoundTunnelRepointsItsUrl) {
  const std::string key = "k-upd";
  signed_in(key);
  TunnelConfig t = bind("p1", 3000, false);
  fake().add_url(key, R"("id":"p1","origin_port":3000)");
  fake().clear();
  t.port = 3001;
  // The update itself runs the pass, so the user need not ask for one after changing a port.
  run(core(), core().update_tunnel(t));
  EXPECT_THAT(calls(fake().requests()), ElementsAre("GET /v1/urls", "PATCH /v1/urls/p1"));
  EXPECT_EQ(fake().requests()[1].body, R"({"host_header":null,"origin_port":3001})");

  // The pass's failure is the update's error.
  fake().rule("GET", "/v1/urls", 502, "");
  t.port = 3002;
  // The port changes once more, so that this is an update with something to pass on, and the
  // failed listing comes back as its error.
  EXPECT_EQ(error_of(core().update_tunnel(t)), "HTTP 502 Bad Gateway");
}

TEST_F(AccountTest, ReleaseDeletesTheUrlThenTheTunnel) {
  const std::string key = "k-rel";
  signed_in(key);
  // Created through the service and not with bind(), so the fake knows the URL and can delete it.
  const auto created = run(core(), core().create_persistent_url({"api", 3000, false, false}));
  fake().clear();
  auto rx = core().subscribe();
  // The call takes the tunnel's id; the request below carries the id of the URL bound to it.
  run(core(), core().release_persistent_url(created.id));
  EXPECT_THAT(calls(fake().requests()), ElementsAre("DELETE /v1/urls/" + *created.url_id));
  EXPECT_TRUE(core().config_snapshot().tunnels.empty());
  EXPECT_TRUE(AppConfig::from_text(read_file(config_path())).tunnels.empty());
  EXPECT_THAT(tunnel_changes(rx), ElementsAre(created.id));
  EXPECT_TRUE(run(core(), core().list_persistent_urls()).empty());
}

TEST_F(AccountTest, ReleaseOutcomes) {
  // `url_id` without a value stands for an ordinary tunnel, and an empty `error` means that the
  // tunnel is expected to be gone.
  struct Case {
    const char* what;
    std::optional<std::string> url_id;
    unsigned status;  // of the DELETE; 0: the fake's own answer
    std::string body;
    bool sign_out;
    std::string error;  // "" : released
  };
  const Case cases[] = {
      {"no url_id: no request", std::nullopt, 0, "", false, ""},
      {"service says 404: already gone, released", "gone", 0, "", false, ""},
      {"service fails", "u1", 500, R"({"error":"try later"})", false, "try later"},
      {"signed out", "u1", 0, "", true, "sign in first: no account key is stored"},
      {"id as one encoded segment", "a/b c", 204, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case begins with an empty data directory. The core goes first, so it is not running on
    // files that are being removed.
    core_.reset();
    fs::remove_all(data_dir_);
    signed_in("k-outcomes");
    TunnelConfig t;
    if (c.url_id) {
      // bind() does not tell the service about the URL, so the fake's own answer to the delete is
      // 404. The case named `gone` relies on this.
      t = bind(*c.url_id, 3000, false);
    } else {
      t = run(core(), core().add_tunnel({"plain", 3000, false, TunnelKind::quick()}));
    }
    if (c.status) fake().rule("DELETE", "/v1/urls/", c.status, c.body);
    // Signing out after the tunnel is bound leaves a URL that can no longer be deleted at the
    // service.
    if (c.sign_out) run(core(), core().account_logout());
    fake().clear();
    // The successes go through remove_tunnel() and the failures through release_persistent_url().
    // Removing a bound tunnel has to release its URL as well, which the requests checked below
    // confirm.
    if (c.error.empty()) {
      run(core(), core().remove_tunnel(t.id));
      EXPECT_TRUE(core().config_snapshot().tunnels.empty());
    } else {
      EXPECT_EQ(error_of(core().release_persistent_url(t.id)), c.error);
      // The tunnel stays in memory and on disk, so its URL is not forgotten and the release can be
      // tried again.
      EXPECT_EQ(core().config_snapshot().tunnels.size(), 1u);
      EXPECT_EQ(AppConfig::from_text(read_file(config_path())).tunnels.size(), 1u);
    }
    const auto seen = fake().requests();
    if (!c.url_id || c.sign_out) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, "DELETE");
      // `a/b c` has to arrive as `a%2Fb%20c`. With a plain slash it would name a different path.
      // The description is compared as a string, since two char pointers would compare by address.
      EXPECT_EQ(seen[0].path, c.what == std::string("id as one encoded segment") ? "/v1/urls/a%2Fb%20c"
                                                                                   : "/v1/urls/" + *c.url_id);
    }
    // The rule matches any URL id, so it would answer the next case's delete too.
    fake().clear_rules();
  }
  EXPECT_EQ(error_of(core().release_persistent_url(Uuid::v4())), "tunnel not found");
}

// ---- Shared snapshots ---------------------------------------------------------------

class SnapshotTest : public AccountTest {
 protected:
  // Records an exchange in the core's inspector; its id.
  uint64_t capture(const std::string& path, const std::string& response_body = "ok") {
    // The headers mix secret and harmless ones, and `Authorization` is capitalised while
    // `set-cookie` is not, so redaction cannot depend on one spelling.
    inspector::NewCapture n;
    n.scheme = "http";
    n.host = "shop.test";
    n.method = "GET";
    n.path = path;
    n.target_host = "127.0.0.1";
    n.target_port = 3000;
    n.client_ip = "127.0.0.1";
    n.request_headers = PackedHeaders::of({{"Authorization", "Bearer s3cret"}, {"accept", "*/*"}});
    // record() gives the id that the response and its body are then attached to, so it has to come
    // first.
    const uint64_t id = core().inspector()->record(std::move(n));
    core().inspector()->record_response(id, {{"set-cookie", "sid=1"}, {"content-type", "text/plain"}}, 200, 1);
    core().inspector()->finish_response_body(id, response_body, false, response_body.size());
    return id;
  }

  // Walks the whole document, since objects also sit inside arrays. Arrays keep their own order;
  // the names within each object must ascend.
  static void expect_sorted(const json::Value& v) {
    if (v.is_array()) {
      for (const auto& item : v.items()) expect_sorted(item);
    } else if (v.is_object()) {
      const auto& m = v.members();
      EXPECT_TRUE(std::is_sorted(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; }));
      for (const auto& member : m) expect_sorted(member.second);
    }
  }
};

TEST_F(SnapshotTest, NothingToShareComesBeforeTheSignInCheck) {
  start_at(fake().https_base());
  NewSnapshot request;
  EXPECT_EQ(error_of(core().create_snapshot(request)), "nothing to share: no captured request matched");
  capture("/a");
  // An id that was never recorded. One exchange exists by now, so the error shows that asking for
  // unknown ids does not fall back to all of them.
  request.ids = {99};
  EXPECT_EQ(error_of(core().create_snapshot(request)), "nothing to share: no captured request matched");
  // No ids means every captured exchange. Now there is something to share, and the missing key
  // becomes the reason to refuse.
  request.ids = {};
  EXPECT_EQ(error_of(core().create_snapshot(request)), "sign in first: no account key is stored");
  EXPECT_TRUE(fake().requests().empty());
}

TEST_F(SnapshotTest, UploadedDocumentIsSortedRedactedAndBounded) {
  signed_in();
  const uint64_t small = capture("/small");
  capture("/other");
  // 65,537 bytes is one more than 64 KiB, and the body is too large to be sent along.
  const uint64_t big = capture("/big", std::string(65'537, 'x'));
  NewSnapshot request;
  // Newest first and with an unknown id in between. The upload must skip 7777, leave out `/other`,
  // which was not asked for, and sort the rest by age.
  request.ids = {big, 7777, small};
  request.title = "  checkout  ";
  const SnapshotRef ref = run(core(), core().create_snapshot(request));
  // Counts the exchanges that were sent, not the three ids that were asked for.
  EXPECT_EQ(ref.requests, 2u);
  EXPECT_EQ(ref.title, "checkout");

  const auto seen = fake().requests();
  ASSERT_EQ(calls(seen), std::vector<std::string>{"POST /v1/snapshots"});
  // Parsed from the recorded body, so the checks see what the service received.
  const json::Value doc = json::parse(seen[0].body);
  expect_sorted(doc);
  EXPECT_EQ(doc.find("title")->as_string(), "checkout");
  EXPECT_EQ(doc.find("app_version")->as_string(), "0.1.1");
  const auto& sent = doc.find("requests")->items();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].find("path")->as_string(), "/small");  // oldest first
  EXPECT_EQ(sent[1].find("path")->as_string(), "/big");
  EXPECT_EQ(sent[1].find("response_body")->as_string(), "<65537 bytes, too large to share>");
  // The notice replaces the body, but the true size is still reported.
  EXPECT_EQ(sent[1].find("response_body_size")->number().u, 65'537u);
  // The values are masked while names and order stay, so a reader can still see that the header
  // was there.
  EXPECT_EQ(json::write_compact(*sent[0].find("request_headers")),
            R"([["Authorization",")" + kMask + R"("],["accept","*/*"]])");
  EXPECT_EQ(json::write_compact(*sent[0].find("response_headers")),
            R"([["set-cookie",")" + kMask + R"("],["content-type","text/plain"]])");
  for (const auto& r : sent) EXPECT_TRUE(r.find("response_body_base64")->is_null());
  EXPECT_EQ(core().inspector()->get(small)->request_headers[0].second, "Bearer s3cret");  // the record stays

  // Listed and deleted through the service.
  EXPECT_EQ(run(core(), core().list_snapshots()), std::vector<SnapshotRef>{ref});
  run(core(), core().delete_snapshot(ref.id));
  EXPECT_TRUE(run(core(), core().list_snapshots()).empty());
  // The third request of this test, after the upload and the first listing.
  EXPECT_EQ(fake().requests()[2].path, "/v1/snapshots/" + ref.id);
  // Deleting a snapshot twice is an error, unlike releasing a URL that the service no longer
  // knows.
  EXPECT_EQ(error_of(core().delete_snapshot(ref.id)), "snapshot not found");
}

TEST_F(SnapshotTest, RedactionOffSendsHeadersAsCaptured) {
  signed_in();
  capture("/a");
  NewSnapshot request;
  request.redact = false;
  request.title = "   ";
  run(core(), core().create_snapshot(request));
  const json::Value doc = json::parse(fake().requests()[0].body);
  // A title of blanks is trimmed to nothing, and the member is then left out of the document
  // altogether.
  EXPECT_EQ(doc.find("title"), nullptr);
  EXPECT_EQ(json::write_compact(*doc.find("requests")->items()[0].find("request_headers")),
            R"([["Authorization","Bearer s3cret"],["accept","*/*"]])");
}

TEST_F(SnapshotTest, DeleteEncodesTheIdAsOneSegment) {
  signed_in();
  EXPECT_EQ(error_of(core().delete_snapshot("a/b c?")), "snapshot not found");
  EXPECT_EQ(fake().requests()[0].path, "/v1/snapshots/a%2Fb%20c%3F");
  // Percent-encoding leaves dots as they are, so `..` would still step out of the path. It is
  // refused before a request is made, and the count below stays at 1.
  EXPECT_EQ(error_of(core().delete_snapshot("..")), "invalid id `..`");
  EXPECT_EQ(fake().requests().size(), 1u);
}

// ---- Bound tunnels through the tunnel client ------------------------------------------

// The fake tunnel client is found on PATH, as an installed one would be.
class BoundTunnelTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // Copied into a string, because the pointer from getenv() may not outlive the setenv() that
    // follows. The fake's directory goes in front, so it is found before an installed client.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (client_.bin_dir().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    // The core is torn down while PATH still leads to the fake; the old value comes back
    // afterwards.
    AccountTest::TearDown();
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  std::optional<TunnelStatus> status_of(const Uuid& id) {
    for (const auto& v : core().tunnel_views()) {
      if (v.config.id == id) return v.status;
    }
    // No value means that the tunnel is not among the views at all, which differs from a stopped
    // one.
    return std::nullopt;
  }
  // Starts the tunnel and waits until it runs; its client's run.
  test::FakeRun start_and_wait(const Uuid& id) {
    // Counted before the start, so that a run from earlier in the test is not taken for the new
    // one.
    const size_t before = client_.runs().size();
    run(core(), core().start_tunnel(id));
    const auto runs = client_.wait_for_runs(before + 1);
    // A client process that has begun is not yet a running tunnel. The state follows a little
    // later, so it is polled.
    EXPECT_TRUE(test::wait_until([&] {
      const auto s = status_of(id);
      return s && s->state.type == TunnelState::Type::Running;
    }));
    if (runs.size() <= before) throw std::runtime_error("the tunnel client did not run");
    return runs.back();
  }

  test::FakeCloudflared client_;
  std::string old_path_;
};

TEST_F(BoundTunnelTest, ACreatedUrlsTunnelRunsWithItsTokenAndTheServiceReachesTheApp) {
  proxy::test::Upstream app;
  signed_in();
  // Started before the URL is created, so the origin sent to the service is the proxy and not the
  // app itself.
  start_proxy();
  const TunnelConfig t = run(core(), core().create_persistent_url({"api", app.port(), true, false}));
  const json::Value sent = json::parse(fake().requests()[0].body);

  const test::FakeRun client = start_and_wait(t.id);
  // The token the service answered travels in the environment only.
  EXPECT_EQ(client.args, (std::vector<std::string>{"tunnel", "--no-autoupdate", "run"}));
  // The arguments checked above hold no token; a process list would show them to others on the
  // machine.
  EXPECT_EQ(client.env.at("TUNNEL_TOKEN"), t.kind.token);
  EXPECT_EQ(status_of(t.id)->public_url, "https://" + t.kind.hostname);

  // What the service delivers for this URL (the origin it was sent) reaches
  // the tunnel's own app through the proxy.
  const auto reply = proxy::test::roundtrip(
      static_cast<uint16_t>(sent.find("origin_port")->number().u),
      "GET /through/the/url HTTP/1.1\r\nHost: " + sent.find("host_header")->as_string() + "\r\n\r\n");
  // The request took port and host header from what was sent to the service. A wrong port or an
  // unrouted header would not get the app's answer.
  EXPECT_EQ(reply.status(), 200);
  // The app repeats the request line in its body, which shows that the path arrived unchanged.
  EXPECT_NE(reply.body.find("GET /through/the/url HTTP/1.1"), std::string::npos) << reply.body;
}

TEST_F(BoundTunnelTest, ReleasingARunningTunnelStopsItsClient) {
  signed_in();
  const TunnelConfig t = run(core(), core().create_persistent_url({"api", 3000, false, false}));
  const test::FakeRun client = start_and_wait(t.id);

  // While the service refuses, or nobody is signed in, the tunnel runs on.
  fake().rule("DELETE", "/v1/urls/", 500, R"({"error":"try later"})");
  EXPECT_EQ(error_of(core().release_persistent_url(t.id)), "try later");
  fake().clear_rules();
  // Copied before the logout, which clears the key; it is needed for signing in again below.
  const std::string key = *core().account_key();
  run(core(), core().account_logout());
  // Removing the tunnel is held to the same rule as releasing it, so a bound tunnel cannot be
  // dropped without its URL.
  EXPECT_EQ(error_of(core().remove_tunnel(t.id)), "sign in first: no account key is stored");
  EXPECT_EQ(status_of(t.id)->state.type, TunnelState::Type::Running);
  // The state alone could mislead, so the process itself is checked too.
  EXPECT_FALSE(test::process_gone(client.pid));

  run(core(), core().account_login(key));
  // Drops the refused delete and the login, so the successful delete stands alone in the record.
  fake().clear();
  auto rx = core().subscribe();
  run(core(), core().release_persistent_url(t.id));
  EXPECT_THAT(calls(fake().requests()), ElementsAre("DELETE /v1/urls/" + *t.url_id));
  // The process may need a moment to end after the call returns, hence the wait.
  EXPECT_TRUE(test::wait_until([&] { return test::process_gone(client.pid); })) << client.pid;
  // The manager must forget the tunnel as well, or a status would remain for an id that is no
  // longer configured.
  EXPECT_EQ(core().tunnel_manager()->statuses().count(t.id), 0u);
  EXPECT_FALSE(status_of(t.id).has_value());
  // Contains and not an exact list, because stopping a running client may announce more than one
  // change.
  EXPECT_THAT(tunnel_changes(rx), ::testing::Contains(t.id));
}

}  // namespace
}  // namespace bc::testing
