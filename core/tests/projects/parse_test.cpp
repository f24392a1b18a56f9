/*
 * Feeds small project files to the parser and checks the domains, tunnels, defaults and error
 * messages that come out. A test hands YAML text and a ProjectSource to parse_project_file, often
 * through a helper that supplies a common source, and reads the returned ParsedProject. A bad
 * service or endpoint leaves a message in `errors` while its neighbours still become entries, so
 * tests compare the whole error list as well as what remains. Text that cannot be decoded throws
 * yaml::YamlError instead. Entry ids depend on the path, the service key and the endpoint's index,
 * so the position of an endpoint in the YAML matters.
 */
#include "bramblecot/projects/parse.hpp"

#include <gtest/gtest.h>

#include <string>

#include "bramblecot/projects/yaml.hpp"

namespace bc {
namespace {

// Expected messages shorten this path to its last folder and file name, `shop/bramblecot.yml`. The
// final `shop` is the project name used when the text gives none.
const ProjectSource kSource{"/home/u/shop/bramblecot.yml", "/home/u/shop/bramblecot.yml", "shop"};

ParsedProject parse(const std::string& text, const ProjectSource& src = kSource) {
  return parse_project_file(src, text);
}

TEST(ParseProject, OneDomain) {
  ParsedProject p = parse(
      "services:\n"
      "  web:\n"
      "    target: 3000\n"
      "    endpoints:\n"
      "      - url: shop\n");
  EXPECT_EQ(p.name, "shop");
  EXPECT_TRUE(p.errors.empty());
  EXPECT_TRUE(p.tunnels.empty());
  ASSERT_EQ(p.domains.size(), 1u);
  const DomainConfig& d = p.domains[0];
  // The id is spelled out here, whereas other tests compare with project_entry_id. A change in how
  // ids are derived can pass those comparisons but fails this one.
  EXPECT_EQ(d.id.str(), "2a3d5eca-d2ff-5621-8778-e31dc715dd75");
  // `shop` has no dot, so it gains `.local`. A url with a dot, such as `*.Shop.Test` in a later
  // test, keeps its own ending.
  EXPECT_EQ(d.host, "shop.local");
  EXPECT_EQ(d.port, 3000);
  // A bare port as target means this machine without TLS: 3000 gives `localhost` and port 3000.
  EXPECT_EQ(d.target_host, "localhost");
  EXPECT_FALSE(d.target_tls);
  // These are the values for keys the endpoint leaves out: the proxy and inspection are on, the
  // other options are off.
  EXPECT_TRUE(d.proxy);
  EXPECT_FALSE(d.wildcard);
  EXPECT_TRUE(d.access.inspect);
  EXPECT_FALSE(d.access.preserve_host);
  EXPECT_FALSE(d.access.offline);
  EXPECT_FALSE(d.access.secret_link);
  EXPECT_EQ(d.source, kSource.source);
  EXPECT_EQ(d.project, "shop");
  EXPECT_TRUE(p.defaults.is_empty());
}

// A written name is kept even when it is empty, and 42 is kept as its text. A null name counts as
// absent, so `~` falls back to the `shop` of kSource.
TEST(ParseProject, ProjectName) {
  EXPECT_EQ(parse("name: Store\n").name, "Store");
  EXPECT_EQ(parse("name: ''\n").name, "");
  EXPECT_EQ(parse("name: ~\n").name, "shop");
  EXPECT_EQ(parse("name: 42\n").name, "42");
}

TEST(ParseProject, DomainFromEveryOption) {
  ParsedProject p = parse(
      "name: store\n"
      "services:\n"
      "  web:\n"
      "    target: https://127.0.0.1:8443/\n"
      "    endpoints:\n"
      "      - url: '*.Shop.Test'\n"
      "        wildcard: true\n"
      "        proxy: false\n"
      "        preserve_host: true\n"
      "        inspect: false\n"
      "        headers: ['X-A: 1', '+X-A: 2', '-X-B', 'X-C:']\n"
      "        basic_auth: ['u:p']\n"
      "        allow_ips: [' 10.0.0.0/8 ']\n"
      "        deny_ips: ['10.1.0.0/16']\n"
      "        secret_link: ' s3cret '\n"
      "        offline: {title: Down, message: ' '}\n"
      "        # tunnel-only keys are decoded and ignored\n"
      "        autostart: true\n");
  // The streamed message is evaluated only when the assertion fails, which means `errors` holds at
  // least one element to index.
  ASSERT_TRUE(p.errors.empty()) << p.errors[0];
  ASSERT_EQ(p.domains.size(), 1u);
  const DomainConfig& d = p.domains[0];
  // The leading `*.` is dropped and the rest is lowercased, so the host holds the bare name and
  // `wildcard` carries the rest of the meaning.
  EXPECT_EQ(d.host, "shop.test");
  EXPECT_EQ(d.port, 8443);
  EXPECT_EQ(d.target_host, "localhost");
  EXPECT_TRUE(d.target_tls);
  EXPECT_FALSE(d.proxy);
  EXPECT_TRUE(d.wildcard);
  EXPECT_TRUE(d.access.preserve_host);
  EXPECT_FALSE(d.access.inspect);
  // A plain `Name: value` sets a header, a leading `+` appends and a leading `-` removes. `X-C:`
  // sets an empty value, which differs from removing the header. Order and repeated names are
  // kept, so the set of `X-A` to 1 still precedes the append of 2.
  EXPECT_EQ(d.access.headers,
            (std::vector<HeaderRule>{{"X-A", "1", HeaderMode::Set},
                                     {"X-A", "2", HeaderMode::Append},
                                     {"X-B", "", HeaderMode::Remove},
                                     {"X-C", "", HeaderMode::Set}}));
  EXPECT_EQ(d.access.basic_auth, std::vector<std::string>{"u:p"});
  // The surrounding spaces do not make the block invalid, and they stay in the stored text. The
  // secret below keeps its spaces too.
  EXPECT_EQ(d.access.allow_ips, std::vector<std::string>{" 10.0.0.0/8 "});
  EXPECT_EQ(d.access.deny_ips, std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_EQ(d.access.secret_link, " s3cret ");
  ASSERT_TRUE(d.access.offline);
  EXPECT_EQ(d.access.offline->title, "Down");
  // A blank message survives because the title has text; the Defaults test shows that a page with
  // both parts blank is dropped.
  EXPECT_EQ(d.access.offline->message, " ");
  EXPECT_EQ(d.project, "store");
}

TEST(ParseProject, Tunnels) {
  ParsedProject p = parse(
      "services:\n"
      "  web:\n"
      "    name: Storefront\n"
      "    target: 3000\n"
      "    endpoints:\n"
      "      - provider: cloudflare\n"
      "      - provider: cloudflare\n"
      "        name: Mine\n"
      "        token: tok\n"
      "        autostart: true\n"
      "        via_proxy: false\n"
      "      - provider: cloudflare\n"
      "        hostname: ignored.example\n"
      "        wildcard: true\n"
      "  api:\n"
      "    target: '4000'\n"
      "    endpoints:\n"
      "      - provider: cloudflare\n"
      "        token: t2\n"
      "        hostname: api.example\n");
  ASSERT_TRUE(p.errors.empty()) << p.errors[0];
  // Three tunnels come from `web` and one from `api`, in the order of the file.
  ASSERT_EQ(p.tunnels.size(), 4u);
  const TunnelConfig& a = p.tunnels[0];
  // Without a name of its own, an endpoint is called after the project and the service, joined by
  // a middle dot. The service's `name` is preferred to its key; `api` below has no name, so its
  // key is used.
  EXPECT_EQ(a.name, "shop \u00B7 Storefront");
  EXPECT_EQ(a.port, 3000);
  // A tunnel without a token is a quick one.
  EXPECT_TRUE(a.kind.is_quick());
  EXPECT_FALSE(a.autostart);
  EXPECT_TRUE(a.via_proxy);
  EXPECT_TRUE(a.access.inspect);
  EXPECT_EQ(a.source, kSource.source);
  EXPECT_EQ(a.project, "shop");
  EXPECT_FALSE(a.url_id);
  // The id is built from the service key `web`, not from its display name `Storefront`, so
  // renaming the service leaves the id alone.
  EXPECT_EQ(a.id, project_entry_id(kSource.path, "web", 0));

  const TunnelConfig& b = p.tunnels[1];
  EXPECT_EQ(b.name, "Mine");
  // The token alone makes the tunnel a named one; the missing hostname becomes an empty string.
  EXPECT_EQ(b.kind, TunnelKind::named("tok", ""));
  EXPECT_TRUE(b.autostart);
  EXPECT_FALSE(b.via_proxy);
  EXPECT_EQ(b.id, project_entry_id(kSource.path, "web", 1));

  // A hostname without a token has no effect, so the tunnel stays quick. `wildcard`, which belongs
  // to domains, is passed over without an error.
  EXPECT_TRUE(p.tunnels[2].kind.is_quick());

  const TunnelConfig& d = p.tunnels[3];
  EXPECT_EQ(d.name, "shop \u00B7 api");
  EXPECT_EQ(d.port, 4000);
  EXPECT_EQ(d.kind, TunnelKind::named("t2", "api.example"));
  // The index restarts at 0 in each service; the key `api` keeps this id apart from the first one
  // of `web`.
  EXPECT_EQ(d.id, project_entry_id(kSource.path, "api", 0));
}

TEST(ParseProject, ServiceProblems) {
  ParsedProject p = parse(
      "services:\n"
      "  flag:\n"
      "    target: true\n"
      "    endpoints: [{url: a}, {provider: nope}]\n"
      "  list:\n"
      "    target: [1, two]\n"
      "  none:\n"
      "    target:\n"
      "  zero:\n"
      "    target: 0\n"
      "    endpoints: [{url: b}]\n"
      "  nohost:\n"
      "    target: ':3000'\n"
      "  big:\n"
      "    target: 70000\n"
      "    endpoints: [{url: c}]\n"
      "  hex:\n"
      "    target: 0x10\n"
      "    endpoints: [{url: d}]\n");
  // Messages follow the order of the services. A bad target gives one message for its service and
  // the endpoints are not looked at, which is why `provider: nope` under `flag` goes unmentioned.
  // The target is checked even for `list`, `none` and `nohost`, which have no endpoints.
  EXPECT_EQ(p.errors, (std::vector<std::string>{
                          "`shop/bramblecot.yml`: service `flag`: invalid target `Bool(true)`",
                          "`shop/bramblecot.yml`: service `list`: invalid target `Sequence [Number(1), "
                          "String(\"two\")]`",
                          "`shop/bramblecot.yml`: service `none`: invalid target `Null`",
                          "`shop/bramblecot.yml`: service `zero`: port must be between 1 and 65535",
                          "`shop/bramblecot.yml`: service `nohost`: `:3000`: missing host",
                      }));
  // The two domains left come from `big` and `hex`. 70000 is above 65535 and so is not taken as a
  // port: it becomes the host name `70000` with port 80. 0x10 is read as an integer and gives port
  // 16.
  ASSERT_EQ(p.domains.size(), 2u);
  EXPECT_EQ(p.domains[0].host, "c.local");
  EXPECT_EQ(p.domains[0].target_host, "70000");
  EXPECT_EQ(p.domains[0].port, 80);
  EXPECT_EQ(p.domains[1].port, 16);
}

TEST(ParseProject, EndpointProblems) {
  // The target is another machine, which is what makes `via_proxy: false` an error at index 11.
  // Each remaining endpoint shows one problem, apart from 12 and 13, which are valid, and 14,
  // which has two.
  ParsedProject p = parse(
      "services:\n"
      "  web:\n"
      "    target: 192.168.1.20:3000\n"
      "    endpoints:\n"
      "      - {}\n"
      "      -\n"
      "      - {url: a, provider: cloud}\n"
      "      - {provider: Cloudflare}\n"
      "      - {url: localhost}\n"
      "      - {url: a..b}\n"
      "      - {url: ok, headers: ['X A: 1']}\n"
      "      - {url: ok, basic_auth: ['admin:x', 'hunter2']}\n"
      "      - {url: ok, allow_ips: ['10.0.0.0/33']}\n"
      "      - {url: ok, deny_ips: [example]}\n"
      "      - {url: ok, secret_link: '  '}\n"
      "      - {provider: cloudflare, via_proxy: false}\n"
      "      - {provider: cloudflare, via_proxy: true}\n"
      "      - {provider: cloudflare}\n"
      "      - {url: ok, headers: [bad], secret_link: ''}\n");
  const std::string pre = "`shop/bramblecot.yml`: `web`[";
  // The number in brackets is the endpoint's position in the list, counted from 0. An endpoint
  // reports its first problem and no more: index 14 has a bad header and an empty secret, and the
  // header is the one named.
  EXPECT_EQ(p.errors,
            (std::vector<std::string>{
                pre + "0]: needs `url` or `provider`",
                pre + "1]: needs `url` or `provider`",
                pre + "2]: give either `url` (local domain) or `provider: cloud`, not both",
                pre + "3]: unknown provider `Cloudflare`",
                pre + "4]: `localhost` already resolves to this machine; pick another name",
                pre + "5]: invalid domain `a..b`: empty label",
                pre + "6]: `X A` is not a valid header name",
                pre + "7]: `\u2022\u2022\u2022\u2022\u2022`: passwords are written `user:password`",
                pre + "8]: `10.0.0.0/33` is not an IP or a CIDR block",
                pre + "9]: `example` is not an IP or a CIDR block",
                pre + "10]: the secret of a secret link cannot be empty",
                pre + "11]: a public URL without the proxy can only expose this machine",
                pre + "14]: `bad`: expected `Name: value`",
            }));
  // An entry without a colon may be a bare password, so the message shows five bullets in its
  // place.
  for (const auto& e : p.errors) EXPECT_EQ(e.find("hunter2"), std::string::npos);
  // An endpoint with a problem is dropped entirely, even where its `url: ok` would have been
  // accepted without the bad rule.
  EXPECT_TRUE(p.domains.empty());
  ASSERT_EQ(p.tunnels.size(), 2u);
  // The rejected endpoints still count towards the index, so the first surviving tunnel has the id
  // for 12, not for 0.
  EXPECT_EQ(p.tunnels[0].id, project_entry_id(kSource.path, "web", 12));
  EXPECT_EQ(p.tunnels[1].id, project_entry_id(kSource.path, "web", 13));
}

// A rule that names the request's framing or its connection stays with its
// endpoint, which goes on serving, and the file's errors say that the
// proxy does not apply it.
TEST(ParseProject, RulesNamingTheFramingAreReportedAndTheEndpointKept) {
  ParsedProject p = parse(
      "defaults:\n"
      "  headers: ['Content-Length: 9']\n"
      "services:\n"
      "  web:\n"
      "    target: 3000\n"
      "    endpoints:\n"
      "      - {url: ok, headers: ['Transfer-Encoding: chunked', 'X-A: 1', '-Connection']}\n");
  // The message for the defaults comes last although `defaults` is written first in the text:
  // endpoints are reported before defaults whatever the order of the keys.
  EXPECT_EQ(p.errors,
            (std::vector<std::string>{
                "`shop/bramblecot.yml`: `web`[0]: header `Transfer-Encoding` frames the request, which the proxy does "
                "alone: the rule is not applied",
                "`shop/bramblecot.yml`: `web`[0]: header `Connection` frames the request, which the proxy does alone: "
                "the rule is not applied",
                "`shop/bramblecot.yml`: defaults: header `Content-Length` frames the request, which the proxy does "
                "alone: the rule is not applied",
            }));
  ASSERT_EQ(p.domains.size(), 1u);
  // All three rules are still in the list, the two that were reported included.
  EXPECT_EQ(p.domains[0].access.headers.size(), 3u);
}

TEST(ParseProject, PublicUrlOfALocalTargetNeedsNoProxy) {
  for (const char* target : {"0.0.0.0:3000", "127.0.0.1:3000", "[::1]:3000", "localhost:3000",
                             "3000"}) {
    SCOPED_TRACE(target);
    // The target is put in single quotes because an unquoted `[::1]:3000` would start a YAML
    // sequence. It also means that `3000` arrives here as a string, not as a number.
    ParsedProject p = parse(std::string("services:\n  web:\n    target: '") + target +
                            "'\n    endpoints: [{provider: cloudflare, via_proxy: false}]\n");
    EXPECT_TRUE(p.errors.empty());
    EXPECT_EQ(p.tunnels.size(), 1u);
  }
}

TEST(ParseProject, DisabledEndpointKeepsItsIndex) {
  const std::string both =
      "services:\n"
      "  web:\n"
      "    target: 3000\n"
      "    endpoints:\n"
      "      - url: first\n"
      "      - url: second\n";
  const std::string disabled =
      "services:\n"
      "  web:\n"
      "    target: 3000\n"
      "    endpoints:\n"
      "      - url: first\n"
      "        enabled: false\n"
      "      - url: second\n";
  ParsedProject a = parse(both);
  ParsedProject b = parse(disabled);
  ASSERT_EQ(a.domains.size(), 2u);
  ASSERT_EQ(b.domains.size(), 1u);
  EXPECT_TRUE(b.errors.empty());
  EXPECT_EQ(b.domains[0].host, "second.local");
  // `second` keeps index 1 although `first` yields no domain. If disabled endpoints were not
  // counted, switching one off would change the id of those after it.
  EXPECT_EQ(b.domains[0].id, a.domains[1].id);
  EXPECT_EQ(b.domains[0].id, project_entry_id(kSource.path, "web", 1));
  // A disabled endpoint yields no message even when it is broken.
  ParsedProject c = parse(
      "services:\n  web:\n    target: 3000\n    endpoints:\n      - {enabled: false}\n");
  EXPECT_TRUE(c.errors.empty());
}

TEST(ParseProject, IdsFollowThePathAndStayStable) {
  const std::string text = "services:\n  web:\n    target: 3000\n    endpoints: [{url: a}]\n";
  // Parsing the same text twice gives the same id, so nothing random goes into it.
  EXPECT_EQ(parse(text).domains[0].id, parse(text).domains[0].id);
  ProjectSource other{"/home/u/other/bramblecot.yml", "/home/u/other/bramblecot.yml", "other"};
  // The text, and with it the key and the index, is the same here; the different path is enough to
  // change the id.
  EXPECT_NE(parse(text, other).domains[0].id, parse(text).domains[0].id);
  // Two services with one key give the same ids for the same indexes.
  ParsedProject twice = parse(
      "services:\n  web: {target: 1, endpoints: [{url: a}]}\n"
      "  web: {target: 2, endpoints: [{url: b}]}\n");
  // Both `web` services are kept, in order and each with its own target. Their endpoints share
  // path, key and index 0, hence the equal ids, so an id alone does not tell the two apart.
  ASSERT_EQ(twice.domains.size(), 2u);
  EXPECT_EQ(twice.domains[0].id, twice.domains[1].id);
  EXPECT_EQ(twice.domains[1].port, 2);
}

TEST(ParseProject, Defaults) {
  ParsedProject p = parse(
      "services:\n"
      "  web:\n"
      "    target: 3000\n"
      "    endpoints:\n"
      "      - url: a\n"
      "        offline: {title: ' ', message: ''}\n"
      "      - url: b\n"
      "        headers: [oops]\n"
      "defaults:\n"
      "  headers: ['X-A: 1', 'bad line']\n"
      "  basic_auth: ['nocolon']\n"
      "  allow_ips: [example]\n"
      "  deny_ips: ['10.0.0.1']\n"
      "  secret_link: '  '\n"
      "  offline: {title: ' ', message: ' '}\n");
  // The bad header line and the first bad access rule of the defaults are reported separately. The
  // access check stops at `nocolon`, so the address `example` and the blank secret get no message.
  EXPECT_EQ(p.errors, (std::vector<std::string>{
                          "`shop/bramblecot.yml`: `web`[1]: `oops`: expected `Name: value`",
                          "`shop/bramblecot.yml`: defaults: `bad line`: expected `Name: value`",
                          "`shop/bramblecot.yml`: defaults: `\u2022\u2022\u2022\u2022\u2022`: passwords are written "
                          "`user:password`",
                      }));
  // Only `a` is left, since `b` was dropped for its bad header.
  ASSERT_EQ(p.domains.size(), 1u);
  // A blank page on an entry is no page at all; in the defaults it stays.
  EXPECT_FALSE(p.domains[0].access.offline);
  // The project defaults are not merged into the entries here.
  EXPECT_TRUE(p.domains[0].access.deny_ips.empty());
  // One unreadable line empties the whole header list: the valid `X-A: 1` is gone too. The access
  // rules below are instead kept as written, even the bad ones.
  EXPECT_TRUE(p.defaults.headers.empty());
  EXPECT_EQ(p.defaults.basic_auth, std::vector<std::string>{"nocolon"});
  EXPECT_EQ(p.defaults.allow_ips, std::vector<std::string>{"example"});
  EXPECT_EQ(p.defaults.deny_ips, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(p.defaults.secret_link, "  ");
  ASSERT_TRUE(p.defaults.offline);
  EXPECT_EQ(p.defaults.offline->title, " ");

  ParsedProject good = parse("defaults:\n  headers: ['-Server']\n");
  EXPECT_EQ(good.defaults.headers, (std::vector<HeaderRule>{{"Server", "", HeaderMode::Remove}}));
}

// The defaults' access rules are checked as an endpoint's are. The file's
// errors name the first bad one; the rules stay as written and the entries
// keep serving, so the proxy goes on matching nothing with an entry it
// cannot read rather than letting everyone in.
TEST(ParseProject, DefaultsAccessRulesAreCheckedAsAnEndpointsAre) {
  // `defaults` is the inside of a YAML flow mapping, to which the loop adds the braces. `error` is
  // what follows the `defaults: ` label, and an empty one means that no error is expected.
  struct Case {
    std::string defaults;
    std::string error;
  };
  // A prefix length may not exceed 32 for IPv4 or 128 for IPv6, and a slash needs a number after
  // it. The case with three bad rules names `basic_auth` although `allow_ips` is written first, so
  // the order of the checks is fixed. In the last case 104 is the 96 bits of the IPv4-mapped
  // prefix plus 8.
  const std::vector<Case> cases = {
      {"allow_ips: ['300.1.1.1']", "`300.1.1.1` is not an IP or a CIDR block"},
      {"deny_ips: ['10.0.0.0/40']", "`10.0.0.0/40` is not an IP or a CIDR block"},
      {"allow_ips: ['::1/129']", "`::1/129` is not an IP or a CIDR block"},
      {"deny_ips: ['10.0.0.1', 'fe80::g']", "`fe80::g` is not an IP or a CIDR block"},
      {"allow_ips: ['10.0.0.0/']", "`10.0.0.0/` is not an IP or a CIDR block"},
      {"basic_auth: ['hunter2']", "`\u2022\u2022\u2022\u2022\u2022`: passwords are written `user:password`"},
      {"secret_link: '  '", "the secret of a secret link cannot be empty"},
      {"secret_link: ''", "the secret of a secret link cannot be empty"},
      {"allow_ips: [x], basic_auth: [y], secret_link: ''",
       "`\u2022\u2022\u2022\u2022\u2022`: passwords are written `user:password`"},
      {"allow_ips: [' 10.0.0.0/8 ', '[::1]'], deny_ips: ['::ffff:10.0.0.0/104'], basic_auth: ['u:p'], "
       "secret_link: ' s '",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.defaults);
    ParsedProject p = parse("services:\n  web:\n    target: 3000\n    endpoints:\n      - url: a\n"
                            "defaults: {" + c.defaults + "}\n");
    EXPECT_EQ(p.errors, c.error.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{"`shop/bramblecot.yml`: defaults: " + c.error});
    for (const auto& e : p.errors) EXPECT_EQ(e.find("hunter2"), std::string::npos);
    ASSERT_EQ(p.domains.size(), 1u);
    // An error does not clear the defaults, so the bad rule is still there for whoever reads them.
    EXPECT_FALSE(p.defaults.is_empty());
  }
  ParsedProject kept = parse("defaults: {allow_ips: ['300.1.1.1'], deny_ips: [bad], basic_auth: [nocolon]}\n");
  EXPECT_EQ(kept.defaults.allow_ips, std::vector<std::string>{"300.1.1.1"});
  EXPECT_EQ(kept.defaults.deny_ips, std::vector<std::string>{"bad"});
  EXPECT_EQ(kept.defaults.basic_auth, std::vector<std::string>{"nocolon"});
}

TEST(ParseProject, ShortLabelOfTheDataDirectoryFolder) {
  ProjectSource src{"/data/bramblecot/projects/shop.yml", "projects/shop.yml", "shop"};
  ParsedProject p = parse_project_file(src, "services:\n  web:\n    target: abc:0\n");
  // In `abc:0` the port after the host is held to the same range as a bare `0`, and gets the same
  // message.
  EXPECT_EQ(p.errors,
            std::vector<std::string>{"`projects/shop.yml`: service `web`: port must be between 1 and 65535"});
}

// The file's label, its service keys and the values it holds are quoted
// whole in every message, whatever backticks or spaces they hold.
TEST(ParseProject, ValuesFromTheFileAreQuotedWhole) {
  ProjectSource folder{"/data/bramblecot/projects/bad.yml", "projects/bad.yml", "bad"};
  ParsedProject p = parse_project_file(folder,
                                       "name: shop\n"
                                       "services:\n"
                                       "  \"web`x\":\n"
                                       "    target: 3000\n"
                                       "    endpoints:\n"
                                       "      - url: \"sh`op\"\n"
                                       "  \"`edge`\":\n"
                                       "    target: 3000\n"
                                       "    endpoints: [{provider: \"`\"}]\n"
                                       "  \"   \":\n"
                                       "    target: [\"a`b\", \"\"]\n"
                                       "  \"\":\n"
                                       "    target: 3000\n"
                                       "    endpoints: [{url: ok, allow_ips: [\"\"]}]\n");
  // A value is fenced with more backticks than its longest run of them, so `sh`op.local` gets two.
  // One that begins or ends with a backtick is also padded with a space on each side. An empty key
  // or value has nothing to fence and is written as two escaped backticks. The domain message
  // quotes the completed host, with `.local` added.
  EXPECT_EQ(p.errors,
            (std::vector<std::string>{
                "`projects/bad.yml`: ``web`x``[0]: invalid domain ``sh`op.local``: only letters, digits and `-`",
                "`projects/bad.yml`: `` `edge` ``[0]: unknown provider `` ` ``",
                "`projects/bad.yml`: service `   `: invalid target ``Sequence [String(\"a`b\"), String(\"\")]``",
                "`projects/bad.yml`: \\`\\`[0]: \\`\\` is not an IP or a CIDR block",
            }));

  // A linked folder's name, which begins the label.
  ProjectSource linked{"/home/u/``shop``/bramblecot.yml", "/home/u/``shop``/bramblecot.yml", "shop"};
  // The label begins with a run of two backticks, so the fence has three and is padded with
  // spaces.
  EXPECT_EQ(parse_project_file(linked, "services:\n  web:\n    target: 0\n").errors,
            std::vector<std::string>{"``` ``shop``/bramblecot.yml ```: service `web`: port must be between 1 and 65535"});
}

TEST(ParseProject, UndecodableTextFailsTheWholeFile) {
  try {
    parse("services:\n  web:\n    target: 3000\n    endpoints:\n      - url: a\n        port: 1\n");
    // Without this line the test would pass silently if the unknown key were accepted.
    ADD_FAILURE() << "accepted";
  } catch (const yaml::YamlError& e) {
    EXPECT_NE(e.full().find("unknown field `port`"), std::string::npos);
    // Lines are counted from 1: `port` stands on the sixth line of the text.
    EXPECT_EQ(e.mark().line, 6u);
  }
}

}  // namespace
}  // namespace bc
