/*
 * Checks how a config, project defaults and live tunnel statuses turn into routes. The table tests
 * fill an AppConfig, build a RouteTable from it and read routes back by host, so they see key and
 * content together. The helpers for URL hosts, merged defaults, tunnel host names and announced
 * ports are also called directly, mostly with inputs listed beside their results. Tunnel ids are
 * fresh on each run, so a test derives an internal tunnel name from the id in its own config
 * instead of spelling it out.
 */
#include "bramblecot/domains/routes.hpp"

#include <gtest/gtest.h>

namespace bc {
namespace {

// The proxy flag keeps its default, under which a domain is routed; tests that want no route
// switch it off themselves.
DomainConfig domain(std::string host, uint16_t port) {
  DomainConfig d;
  d.id = Uuid::v4();
  d.host = std::move(host);
  d.port = port;
  return d;
}

// The kind keeps its default, which names no host, so such a tunnel is reached by its id.
TunnelConfig quick_tunnel(std::string name, uint16_t port) {
  TunnelConfig t;
  t.id = Uuid::v4();
  t.name = std::move(name);
  t.port = port;
  return t;
}

// The hostname goes in exactly as given, spaces and capitals included, so that trimming and
// lower-casing are left to the code under test.
TunnelConfig named_tunnel(std::string name, uint16_t port, std::string hostname) {
  TunnelConfig t = quick_tunnel(std::move(name), port);
  t.kind = TunnelKind::named("tok", std::move(hostname));
  return t;
}

TEST(Routes, LoopbackNormalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the exact spellings are rewritten: another loopback address, capitals or a leading space
  // pass through unchanged.
  const Case cases[] = {{"::1", "localhost"},       {"[::1]", "localhost"},     {"0.0.0.0", "localhost"},
                        {"127.0.0.1", "localhost"}, {"localhost", "localhost"}, {"127.0.0.2", "127.0.0.2"},
                        {"LOCALHOST", "LOCALHOST"}, {" ::1", " ::1"},           {"192.168.1.5", "192.168.1.5"}};
  for (const auto& c : cases) {
    AppConfig cfg;
    auto d = domain("a.test", 1);
    d.target_host = c.in;
    cfg.domains = {d};
    // The table is a temporary that lives until the comparison ends, so the route is read within
    // the same expression.
    EXPECT_EQ(build_route_table(cfg, {}, {}).lookup("a.test")->target_host, c.out) << c.in;
  }
}

TEST(Routes, DomainRoutes) {
  AppConfig cfg;
  auto a = domain("shop.local", 3000);
  a.target_host = "127.0.0.1";
  a.target_tls = true;
  a.project = "web";
  auto off = domain("off.local", 4000);
  // A domain that bypasses the proxy must leave no entry, or the lookup below would find port
  // 4000.
  off.proxy = false;
  auto first = domain("dup.test", 1);
  auto second = domain("dup.test", 2);
  cfg.domains = {a, off, first, second};
  const RouteTable t = build_route_table(cfg, {}, {});
  const Route* r = t.lookup("shop.local");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->target_host, "localhost");
  EXPECT_EQ(r->port, 3000);
  EXPECT_TRUE(r->target_tls);
  // For a domain the endpoint is its host; for a tunnel, as the next test shows, it is the
  // tunnel's name.
  EXPECT_EQ(r->endpoint, "shop.local");
  EXPECT_EQ(r->project, std::optional<std::string>("web"));
  EXPECT_FALSE(r->public_);
  EXPECT_FALSE(r->public_host);
  EXPECT_EQ(t.lookup("off.local"), nullptr);
  EXPECT_EQ(t.lookup("dup.test")->port, 2);  // the later one serves the host
}

TEST(Routes, TunnelKeys) {
  AppConfig cfg;
  cfg.domains = {domain("app.example.com", 3000)};
  // This equals the domain's host only once trimmed and lower-cased, so a clash check on the raw
  // text would miss it.
  auto clash = named_tunnel("clash", 4000, " App.Example.com ");
  auto own = named_tunnel("own", 4001, " API.Example.com ");
  auto later = named_tunnel("later", 4002, "api.example.com");
  auto blank = named_tunnel("blank", 4003, "   ");
  auto quick = quick_tunnel("quick", 4004);
  auto direct = quick_tunnel("direct", 4005);
  direct.via_proxy = false;
  auto persistent = named_tunnel("persistent", 4006, "Shop.Example.com");
  // The url_id moves this named tunnel from its hostname to an internal key made from its id.
  persistent.url_id = "u1";
  cfg.tunnels = {clash, own, later, blank, quick, direct, persistent};

  TunnelStatusMap statuses;
  TunnelStatus st;
  st.id = quick.id;
  // Capitals, port, path, query and fragment are all there to be dropped: the route should keep
  // just the lower-cased host.
  st.public_url = "https://Bright-Fox.trycloudflare.com:443/path?q#f";
  // Statuses are keyed by tunnel id, which is how an address finds its way to the right route.
  statuses[quick.id] = st;

  const RouteTable t = build_route_table(cfg, {}, statuses);
  // The domain keeps its host; the clashing named tunnel gets no route.
  EXPECT_EQ(t.lookup("app.example.com")->port, 3000);
  EXPECT_FALSE(t.lookup("app.example.com")->public_);
  // A named tunnel is routed by its own trimmed, lower-cased hostname; an
  // earlier tunnel keeps a host a later one also names.
  const Route* r = t.lookup("api.example.com");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->port, 4001);
  EXPECT_EQ(r->endpoint, "own");
  EXPECT_EQ(r->public_host, std::optional<std::string>("api.example.com"));
  EXPECT_TRUE(r->public_);
  EXPECT_EQ(r->target_host, "localhost");
  // Quick tunnels by their internal name, public host from the status.
  r = t.lookup(quick.id.simple() + ".tunnel.bramblecot");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->public_host, std::optional<std::string>("bright-fox.trycloudflare.com"));
  EXPECT_EQ(t.lookup(direct.id.simple() + ".tunnel.bramblecot"), nullptr);
  // A persistent URL: internal key, its own hostname as public host.
  r = t.lookup(persistent.id.simple() + ".tunnel.bramblecot");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->public_host, std::optional<std::string>("shop.example.com"));
  // The hostname is recorded on the route but is no key itself, unlike the one of the tunnel
  // "own".
  EXPECT_EQ(t.lookup("shop.example.com"), nullptr);
  // One domain and seven tunnels make eight entries; clash, later, blank and direct drop out,
  // which leaves four.
  EXPECT_EQ(t.exact.size(), 4u);  // domain, own, quick, persistent
}

TEST(Routes, QuickTunnelWithoutAddressYet) {
  AppConfig cfg;
  auto quick = quick_tunnel("quick", 4004);
  cfg.tunnels = {quick};
  // No status is passed, as before a tunnel has reported its address. The route must exist
  // already, with just its public host unset.
  const RouteTable t = build_route_table(cfg, {}, {});
  const Route* r = t.lookup(quick.id.simple() + ".tunnel.bramblecot");
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->public_host);
}

TEST(Routes, PublicUrlHost) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  // The scheme may be missing, and the host ends at the first port, path, query or fragment. If
  // nothing stands before that point, there is no host.
  const Case cases[] = {
      {"https://a-b.trycloudflare.com", "a-b.trycloudflare.com"},
      {"https://A.example.com:8443/x", "a.example.com"},
      {"a.example.com/path", "a.example.com"},
      {"https://x.example.com?q=1", "x.example.com"},
      {"https://x.example.com#frag", "x.example.com"},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(public_url_host(c.url), c.host) << c.url;
}

TEST(Routes, MergeProjectDefaultsTable) {
  ProjectDefaults d;
  d.headers = {{"X-Project", "p", HeaderMode::Set}};
  d.basic_auth = {"p:p"};
  d.allow_ips = {"10.0.0.0/8"};
  d.deny_ips = {"10.0.0.9"};
  d.secret_link = "project-secret";
  d.offline = OfflinePage{"Down", "later"};
  const ProjectDefaultsMap map = {{"web", d}};

  // This entry sets no address lists and no offline page; those are the gaps the project is
  // expected to fill.
  AccessOptions own;
  own.headers = {{"X-Own", "o", HeaderMode::Append}};
  own.basic_auth = {"o:o"};
  own.secret_link = "own-secret";
  own.preserve_host = true;
  own.inspect = false;

  struct Case {
    const char* name;
    std::optional<std::string> project;
    AccessOptions options;
    AccessOptions expected;
  };
  AccessOptions merged_own = own;
  // Headers are joined rather than replaced, the project's rule first and the entry's after it.
  // Basic auth and the secret link keep the entry's values, already copied from own.
  merged_own.headers = {d.headers[0], own.headers[0]};
  merged_own.allow_ips = d.allow_ips;
  merged_own.deny_ips = d.deny_ips;
  merged_own.offline = d.offline;
  AccessOptions merged_empty;
  merged_empty.headers = d.headers;
  merged_empty.basic_auth = d.basic_auth;
  merged_empty.allow_ips = d.allow_ips;
  merged_empty.deny_ips = d.deny_ips;
  merged_empty.secret_link = d.secret_link;
  merged_empty.offline = d.offline;

  // If the project is absent or its name differs even in case, the options must come back
  // unchanged.
  const std::vector<Case> cases = {
      {"no project", std::nullopt, own, own},
      {"unknown project", "api", own, own},
      {"project name compared exactly", "Web", own, own},
      {"entry values win, project fills the gaps", "web", own, merged_own},
      {"empty entry takes everything", "web", AccessOptions{}, merged_empty},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_project_defaults(map, c.project, c.options), c.expected) << c.name;

  // A project without header rules leaves the entry's rules alone.
  ProjectDefaults no_headers;
  no_headers.basic_auth = {"p:p"};
  EXPECT_EQ(merge_project_defaults({{"web", no_headers}}, "web", own).headers, own.headers);
}

TEST(Routes, EffectiveDefaults) {
  ProjectDefaults file;
  file.basic_auth = {"f:f"};
  ProjectDefaults stored;
  stored.deny_ips = {"1.2.3.4"};
  AppConfig cfg;
  // Both projects have a file entry, but only "api" has a stored value, which separates an empty
  // stored entry from a filled one.
  cfg.projects = {{"web", ProjectDefaults{}}, {"api", stored}};
  const ProjectDefaultsMap files = {{"web", file}, {"api", file}};
  const auto eff = effective_project_defaults(files, cfg);
  EXPECT_EQ(eff.at("web"), file);    // empty stored defaults do not hide the file's
  // The two sources are not merged field by field: the result has the stored deny list and no
  // longer the file's basic auth.
  EXPECT_EQ(eff.at("api"), stored);  // any stored default replaces them all
}

TEST(Routes, RouteCarriesMergedOptionsAndAccess) {
  ProjectDefaults d;
  d.basic_auth = {"p:p"};
  AppConfig cfg;
  auto a = domain("a.test", 1);
  a.project = "web";
  cfg.domains = {a};
  const RouteTable t = build_route_table(cfg, {{"web", d}}, {});
  // The domain sets no basic auth, so finding the project's here shows that defaults are merged
  // while the table is built.
  EXPECT_EQ(t.lookup("a.test")->options.basic_auth, d.basic_auth);
}

TEST(Routes, NamedTunnelHost) {
  EXPECT_EQ(named_tunnel_host(quick_tunnel("q", 1)), std::nullopt);
  EXPECT_EQ(named_tunnel_host(named_tunnel("n", 1, "\tA.B.c \n")), std::optional<std::string>("a.b.c"));
  EXPECT_EQ(named_tunnel_host(named_tunnel("n", 1, "  ")), std::nullopt);
  // Unicode white space counts as white space, as in every validator.
  struct Case {
    const char* hostname;
    std::optional<std::string> host;
  };
  // Trimming works on whole characters, not bytes: the no-break space is two bytes in UTF-8 and
  // must go entirely, while a character that is not white space stays part of the name.
  const Case cases[] = {
      {"\u00a0api.example.com\u00a0", "api.example.com"},          // no-break spaces
      {"\u3000\u3000", std::nullopt},                              // ideographic spaces only
      {"\u2003Api.Example.COM\u2028", "api.example.com"},         // em space, line separator
      {"\u200bapi.example.com", "\u200bapi.example.com"},          // zero-width space is no white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(named_tunnel_host(named_tunnel("n", 1, c.hostname)), c.host) << c.hostname;
  }
}

TEST(Routes, NamedTunnelWithSpacedHostnameIsRoutedByTheBareName) {
  AppConfig cfg;
  auto t = named_tunnel("api", 3000, "\u00a0api.example.com\u00a0");
  cfg.tunnels = {t};
  const RouteTable table = build_route_table(cfg, {}, {});
  ASSERT_NE(table.lookup("api.example.com"), nullptr);
  EXPECT_EQ(table.lookup("api.example.com")->public_host, std::optional<std::string>("api.example.com"));
  // White space alone names no host, so no route stands for it.
  cfg.tunnels = {named_tunnel("blank", 3001, "\u3000")};
  EXPECT_TRUE(build_route_table(cfg, {}, {}).exact.empty());
}

TEST(Routes, AnnouncePort) {
  Settings s;
  s.http_port = 8080;
  // The same status gains one port per step, so the steps show the precedence: the settings' 8080
  // when neither is set, then the proxy's 8081, then the public port 80 over both.
  ProxyStatus st;
  EXPECT_EQ(announce_port(st, s), 8080);  // proxy stopped
  st.http_port = 8081;
  EXPECT_EQ(announce_port(st, s), 8081);
  st.public_http_port = 80;
  EXPECT_EQ(announce_port(st, s), 80);
}

TEST(Routes, WantedAnnouncements) {
  AppConfig cfg;
  auto proxied = domain("shop.local", 3000);
  auto direct = domain("direct.local", 5000);
  direct.proxy = false;
  // A loopback target keeps this domain announced although it bypasses the proxy.
  direct.target_host = "::1";
  auto elsewhere = domain("far.local", 6000);
  elsewhere.proxy = false;
  // This differs from the direct domain in pointing at another machine, and that alone leaves it
  // out.
  elsewhere.target_host = "192.168.1.9";
  // The ending is matched by case, so this name is not announced, and neither is the one under
  // .test.
  auto caps = domain("caps.LOCAL", 3000);
  auto other = domain("shop.test", 3000);
  cfg.domains = {proxied, direct, elsewhere, caps, other};
  const auto wanted = wanted_announcements(cfg, 8080);
  // A proxied domain is announced with the port passed in, 8080 and not its own 3000, while a
  // direct one uses its own 5000. The order follows the config.
  const std::vector<std::pair<std::string, uint16_t>> expected = {{"shop.local", 8080}, {"direct.local", 5000}};
  EXPECT_EQ(wanted, expected);
}

}  // namespace
}  // namespace bc
