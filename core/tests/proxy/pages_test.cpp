// The proxy's own pages, byte for byte against golden files, both as built
// and as a live proxy sends them.
#include <cstdlib>

#include "bramblecot/proxy/pages.hpp"
#include "fixture.hpp"

namespace bc::proxy::test {
namespace {

// Set BC_UPDATE_GOLDEN=1 to rewrite the golden files from the current output.
void expect_golden(const std::string& name, const std::string& actual) {
  // The path leads into the source tree, so update mode overwrites the golden files in place.
  const std::string path = std::string(BC_SOURCE_DIR) + "/core/tests/proxy/golden/" + name;
  // An empty value counts as unset. Any other value turns rewriting on, even "0".
  if (const char* u = std::getenv("BC_UPDATE_GOLDEN"); u && *u) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read back below. Binary mode keeps line ends as they are.
    std::ofstream(path, std::ios::binary) << actual;
  }
  // After a rewrite this compares the output with what was just written, so it fails only if the
  // write did.
  EXPECT_EQ(actual, read_file(path)) << name;
}

// A port given as nullopt stands for a listener that is not there. The public ports keep their
// defaults; a test that needs one sets it on the result.
ProxyStatus status_with(std::optional<uint16_t> http, std::optional<uint16_t> https) {
  ProxyStatus s;
  s.running = true;
  s.http_port = http;
  s.https_port = https;
  return s;
}

// Routes that differ in what the page has to handle: one inserted with true, one with a target
// host of its own, one with characters that HTML must escape, and a public one that does not
// belong in the list.
RouteTable sample_table() {
  RouteTable t;
  Route app = local_route(5173);
  t.insert("app.test", true, app);
  Route api = local_route(3000, "api.internal");
  t.insert("api.test", false, api);
  Route odd = local_route(8000, "<b>");
  t.insert("a&b.test", false, odd);
  Route tunnel = local_route(4000);
  tunnel.public_ = true;
  t.insert("0123456789abcdef0123456789abcdef.tunnel.bramblecot", false, tunnel);
  return t;
}

TEST(Pages, UnknownDomainGolden) {
  const RouteTable t = sample_table();
  const HttpAnswer a = unknown_domain_page(std::string("nope.test"), status_with(8080, 8443), t.exact);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(*a.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(*a.header("cache-control"), "no-store");
  expect_golden("unknown_domain.html", a.body);

  // Standard ports carry no port; public ports win over bound ones.
  const std::string on_standard = unknown_domain_page(std::nullopt, status_with(80, 443), t.exact).body;
  EXPECT_NE(on_standard.find("<code>(no host header)</code>"), std::string::npos);
  // 80 and 443 are the default ports of the two schemes, so neither link may spell one out.
  EXPECT_NE(on_standard.find("<a href=\"http://app.test\">http://app.test</a> &middot; "
                             "<a href=\"https://app.test\">https://app.test</a> &rarr; <code>localhost:5173</code>"),
            std::string::npos);
  // The listener is bound to 8080 but reached from outside on 80, so the link must not say :8080.
  // With no HTTPS port there must be no second link: the text checked below runs from the list
  // item straight to the arrow.
  ProxyStatus redirected = status_with(8080, std::nullopt);
  redirected.public_http_port = 80;
  const std::string http_only = unknown_domain_page(std::string("<x>"), redirected, t.exact).body;
  // The host comes from the request and is put into HTML, so its angle brackets must arrive
  // escaped.
  EXPECT_NE(http_only.find("<code>&lt;x&gt;</code>"), std::string::npos);
  EXPECT_NE(http_only.find("<li><a href=\"http://app.test\">http://app.test</a> &rarr;"), std::string::npos);

  // Only public routes: nothing to list.
  RouteTable tunnels_only;
  Route tunnel = local_route(4000);
  tunnel.public_ = true;
  tunnels_only.insert("x.tunnel.bramblecot", false, tunnel);
  EXPECT_NE(unknown_domain_page(std::string(""), status_with(8080, 8443), tunnels_only.exact)
                .body.find("<p>No local domain matches <code></code>.</p><p>No local domain configured yet. Add one "
                           "in the Bramblecot app.</p>"),
            std::string::npos);
}

TEST(Pages, OfflineGolden) {
  // Covers markup characters, a single line break, a gap that contains a line of spaces, and a
  // trailing line break. The live test below uses the same page and the same golden file, so
  // change both together.
  OfflinePage page{"   ", "We are <moving> servers\nback soon\n\n  \n\nThanks & bye\n"};
  const HttpAnswer a = offline_page(page);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(*a.header("retry-after"), "60");
  EXPECT_EQ(*a.header("cache-control"), "no-store");
  expect_golden("offline.html", a.body);

  // The title is trimmed and then escaped, in the title element and in the heading alike.
  const HttpAnswer titled = offline_page(OfflinePage{" Back <soon> ", "\n\n\n\n"});
  EXPECT_NE(titled.body.find("<title>Back &lt;soon&gt;</title>"), std::string::npos);
  // Text made only of line breaks yields no paragraph: the main element closes directly after the
  // heading.
  EXPECT_NE(titled.body.find("<h1>Back &lt;soon&gt;</h1></main>"), std::string::npos);
}

// One route is changed step by step, so the order matters: each expectation depends on the
// settings left by the steps before it.
TEST(Pages, UpstreamFailurePageChoice) {
  Route route = local_route(3000);
  EXPECT_NE(upstream_failure_page(route, "app.test", "x").body.find("<h1>Nothing is listening</h1>"),
            std::string::npos);
  route.options.offline = OfflinePage{" ", "\t"};  // blank: not used
  EXPECT_EQ(upstream_failure_page(route, "app.test", "x").status, 502);
  route.public_ = true;
  // Visitors of a public route get a general page; the failure detail passed in must not reach
  // them.
  const HttpAnswer pub = upstream_failure_page(route, "app.test", "secret detail");
  EXPECT_NE(pub.body.find("<h1>Temporarily unavailable</h1>"), std::string::npos);
  EXPECT_EQ(pub.body.find("secret detail"), std::string::npos);
  // The route is still public here, so this also shows that a usable offline page wins over the
  // general one.
  route.options.offline = OfflinePage{"Down", ""};
  EXPECT_EQ(upstream_failure_page(route, "app.test", "x").status, 503);
}

// The live pages: a request for an unknown host, a route whose target is
// down, and the same route with an offline page.
TEST(Pages, LivePagesMatchTheGoldenFiles) {
  ProxyHarness proxy;
  const uint16_t port = proxy.start();
  // All three routes share this port, where nothing listens, so each forwarded request fails at
  // connecting.
  const uint16_t dead = free_port();
  RouteTable t;
  t.insert("app.test", false, local_route(dead));
  Route offline = local_route(dead);
  offline.options.offline = OfflinePage{"   ", "We are <moving> servers\nback soon\n\n  \n\nThanks & bye\n"};
  t.insert("offline.test", false, offline);
  Route pub = local_route(dead);
  pub.public_ = true;
  t.insert("pub.test", false, pub);
  proxy.set_routes(t);

  const Message unknown = roundtrip(port, "GET / HTTP/1.1\r\nHost: nope.test\r\n\r\n");
  EXPECT_EQ(unknown.status(), 404);
  // Both ports change from run to run, so the golden file holds placeholders that are filled in
  // before comparing.
  EXPECT_EQ(unknown.body,
            replace_all(replace_all(golden("unknown_domain_live.html"), "{PORT}", std::to_string(port)), "{DEAD}",
                        std::to_string(dead)));

  const Message nothing = roundtrip(port, "GET / HTTP/1.1\r\nHost: app.test\r\n\r\n");
  EXPECT_EQ(nothing.status(), 502);
  EXPECT_EQ(nothing.header("cache-control"), "no-store");
  EXPECT_EQ(nothing.body, replace_all(golden("nothing_listening.html"), "{DEAD}", std::to_string(dead)));

  const Message down = roundtrip(port, "GET / HTTP/1.1\r\nHost: offline.test\r\n\r\n");
  EXPECT_EQ(down.status(), 503);
  EXPECT_EQ(down.header("retry-after"), "60");
  EXPECT_EQ(down.body, golden("offline.html"));

  const Message unavailable = roundtrip(port, "GET / HTTP/1.1\r\nHost: pub.test\r\n\r\n");
  EXPECT_EQ(unavailable.status(), 502);
  EXPECT_NE(unavailable.body.find("<h1>Temporarily unavailable</h1>"), std::string::npos);

  // No host at all (HTTP/1.0 without a host header).
  const Message no_host = roundtrip(port, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(no_host.status(), 404);
  EXPECT_NE(no_host.body.find("<code>(no host header)</code>"), std::string::npos);
}

}  // namespace
}  // namespace bc::proxy::test
