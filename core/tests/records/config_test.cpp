/*
 * Checks how tunnel, domain, settings, project and whole-configuration records are read from JSON
 * and written back, then how the configuration is saved to a file and loaded again. A test
 * typically splices a JSON fragment into a small record, hands it to from_text or from_value, and
 * compares the fields, the exact written text or the reason of the error. The error tables go
 * through reason_of, which turns success into "<no error>", so a row with an empty reason expects
 * the reading to succeed. Tests that touch the disk make their own temporary directory, so they
 * share no state and can run in any order.
 */
#include "bramblecot/records/config.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace bc {
namespace {

using test::reason_of;

// Kept in the hyphenated lower-case form because tests compare it with written output, and that is
// the form the writer produces.
constexpr const char* kId = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

// `extra` lands right after the port, so it must be empty or begin with a comma. The base has no
// kind, which a tunnel requires, so tunnel_with("") is itself an error case. Repeating id, name or
// port in `extra` makes a duplicate member, not a replacement.
std::string tunnel_with(const std::string& extra) {
  return std::string(R"({"id":")") + kId + R"(","name":"web","port":3000)" + extra + "}";
}
// Unlike the tunnel base, this text is a complete domain by itself, so domain_with("") reads
// without error and serves as the reference for defaults. `extra` follows the same leading-comma
// rule.
std::string domain_with(const std::string& extra) {
  return std::string(R"({"id":")") + kId + R"(","host":"shop.test","port":5173)" + extra + "}";
}

// The full-text comparison at the end pins the order of members as well as their values. It also
// shows that unset optional members, such as source or secret_link, are left out of a tunnel
// instead of being written as null.
TEST(TunnelConfig, MinimalQuickTunnelTakesDefaultsAndWritesBackInOrder) {
  auto t = TunnelConfig::from_text(tunnel_with(R"(,"kind":"quick")"));
  EXPECT_EQ(t.id.str(), kId);
  EXPECT_EQ(t.name, "web");
  EXPECT_EQ(t.port, 3000);
  EXPECT_TRUE(t.kind.is_quick());
  EXPECT_FALSE(t.autostart);
  EXPECT_TRUE(t.via_proxy);
  EXPECT_EQ(t.access, AccessOptions{});
  // The comparison above holds for whatever a default-built AccessOptions contains, so the default
  // of true for inspect is pinned separately.
  EXPECT_TRUE(t.access.inspect);
  // Joined with `||` so that a single set member is enough to fail the check.
  EXPECT_FALSE(t.source || t.project || t.url_id);
  EXPECT_EQ(t.to_json(), std::string(R"({"id":")") + kId +
                             R"(","name":"web","port":3000,"kind":"quick","autostart":false,"via_proxy":true,)"
                             R"("preserve_host":false,"headers":[],"basic_auth":[],"inspect":true})");
}

// Token and hostname belong to the named kind. A quick tunnel that carries them is still accepted,
// but they are discarded on reading and so vanish from the file at the next write.
TEST(TunnelConfig, QuickTunnelDropsTokenAndHostname) {
  auto t = TunnelConfig::from_text(tunnel_with(R"(,"kind":"quick","token":"t","hostname":"h.example")"));
  EXPECT_TRUE(t.kind.is_quick());
  EXPECT_EQ(t.to_json().find("token"), std::string::npos);
  EXPECT_EQ(t.to_json().find("hostname"), std::string::npos);
}

// The input puts hostname ahead of kind, so the reader has to cope with a variant's member before
// it knows the variant. The output order is fixed whatever the input order was: kind, token,
// hostname, then autostart.
TEST(TunnelConfig, NamedTunnelWritesTokenAndHostnameAfterKind) {
  auto t = TunnelConfig::from_text(tunnel_with(R"(,"hostname":"h.example","kind":"named","token":"tok")"));
  ASSERT_TRUE(t.kind.is_named());
  EXPECT_EQ(t.kind.token, "tok");
  EXPECT_EQ(t.kind.hostname, "h.example");
  EXPECT_NE(t.to_json().find(R"("port":3000,"kind":"named","token":"tok","hostname":"h.example","autostart")"),
            std::string::npos);
}

// Gives each member a value that differs from its default, so one that is forgotten by the writer,
// a reader or the comparison has a chance to show. The name holds quotes and a line break to
// exercise escaping, and 65535 is the largest port that fits sixteen bits. A member added to the
// record should be added both here and to the order list below.
TEST(TunnelConfig, EveryMemberSetRoundTrips) {
  TunnelConfig t;
  t.id = Uuid::v4();
  t.name = "api \"main\"\n";
  t.port = 65535;
  t.kind = TunnelKind::named("tok", "api.example.com");
  t.autostart = true;
  t.via_proxy = false;
  t.access.preserve_host = true;
  // One rule per mode. The last has an empty value, which must come back as an empty string.
  t.access.headers = {{"X-A", "1", HeaderMode::Set}, {"X-B", "{{original_host}}", HeaderMode::Append},
                      {"Server", "", HeaderMode::Remove}};
  t.access.basic_auth = {"u:p"};
  t.access.inspect = false;
  t.access.allow_ips = {"10.0.0.0/8"};
  t.access.deny_ips = {"10.1.2.3"};
  t.access.secret_link = "s3cr3t";
  t.access.offline = OfflinePage{"Down", "Back soon"};
  t.source = "projects/a.yml";
  t.project = "a";
  t.url_id = "url_123";
  std::string text = t.to_json();
  // The same text goes through both readers, the one that works on text and the one that works on
  // a parsed value, since they are separate entry points and must agree. The third check writes
  // the result again and expects identical bytes.
  EXPECT_EQ(TunnelConfig::from_text(text), t);
  EXPECT_EQ(TunnelConfig::from_value(json::parse(text)), t);
  EXPECT_EQ(records::to_compact(TunnelConfig::from_text(text)), text);
  // Member order follows the table, flattened parts in their places.
  const char* order[] = {"\"id\"",        "\"name\"",       "\"port\"",    "\"kind\"",     "\"token\"",
                         "\"hostname\"",  "\"autostart\"",  "\"via_proxy\"", "\"preserve_host\"", "\"headers\"",
                         "\"basic_auth\"", "\"inspect\"",   "\"allow_ips\"", "\"deny_ips\"", "\"secret_link\"",
                         "\"offline\"",   "\"source\"",     "\"project\"", "\"url_id\""};
  // Start of the previous match. Searching from there means a member written too early is not
  // found: if "port" came before "name", the search for "port" would start past it and give npos.
  size_t at = 0;
  for (const char* name : order) {
    size_t found = text.find(name, at);
    // Must be an ASSERT, because going on would store npos in `at` and make the remaining searches
    // fail for no reason of their own.
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
}

// The domain counterpart of the tunnel round trip. Port 0 is accepted by the reader, and the empty
// secret link and empty offline page are set on purpose: present but empty has to stay different
// from absent.
TEST(DomainConfig, EveryMemberSetRoundTrips) {
  DomainConfig d;
  d.id = Uuid::v4();
  d.host = "shop.test";
  d.port = 0;
  d.target_host = "127.0.0.1";
  d.target_tls = true;
  d.proxy = false;
  d.wildcard = true;
  d.access.headers = {{"X-A", "1", HeaderMode::Remove}};
  d.access.secret_link = "";
  d.access.offline = OfflinePage{};
  d.source = "label";
  d.project = "p";
  EXPECT_EQ(DomainConfig::from_text(d.to_json()), d);
  std::vector<DomainConfig> list = {d, d};
  // Two different ids let the list comparison notice entries that are swapped or repeated.
  list[1].id = Uuid::v4();
  EXPECT_EQ(domains_from_text(domains_to_json(list)), list);
  EXPECT_EQ(domains_from_value(json::parse(domains_to_json(list))), list);
  EXPECT_EQ(domains_to_json({}), "[]");
}

// Pins the defaults a short, hand-written entry relies on: target_host is "localhost" and proxy is
// true, while wildcard and target_tls are false. All of them are written out explicitly, so
// reading and saving a short entry makes it longer.
TEST(DomainConfig, AbsentMembersTakeTheirDefaults) {
  auto d = DomainConfig::from_text(domain_with(""));
  EXPECT_EQ(d.target_host, "localhost");
  EXPECT_TRUE(d.proxy);
  EXPECT_FALSE(d.wildcard);
  EXPECT_FALSE(d.target_tls);
  EXPECT_EQ(d.to_json(), std::string(R"({"id":")") + kId +
                             R"(","host":"shop.test","port":5173,"target_host":"localhost","target_tls":false,)"
                             R"("proxy":true,"wildcard":false,"preserve_host":false,"headers":[],"basic_auth":[],)"
                             R"("inspect":true})");
}

// In a tunnel the kind "bogus" and the numeric token would be errors. A domain does not know these
// members, so their values are skipped without being checked, nested arrays and objects included.
TEST(DomainConfig, IgnoresTunnelMembersAndUnknownOnes) {
  auto d = DomainConfig::from_text(domain_with(R"(,"kind":"bogus","token":5,"extra":{"a":[1,{"b":null}]})"));
  EXPECT_EQ(d, DomainConfig::from_text(domain_with("")));
}

// One reading per row: the text and the error's reason ("" for success).
struct ReadCase {
  // Printed when the row fails, since the parameter index alone does not tell which case it was.
  const char* what;
  std::string text;
  std::string reason;
};

// Needs no state of its own; it exists to carry the ReadCase parameter to the test body.
class TunnelReadErrors : public ::testing::TestWithParam<ReadCase> {};

// Only the reason is compared, without line and column, so the rows stay valid when the base text
// changes length. Positions have their own test further down.
TEST_P(TunnelReadErrors, ReportsTheFirstProblem) {
  const auto& c = GetParam();
  std::string got = reason_of([&] { TunnelConfig::from_text(c.text); });
  EXPECT_EQ(got, c.reason.empty() ? "<no error>" : c.reason) << c.what;
}

// The rows also pin which problem wins when there are several. The tunnel's own members come
// first, then kind, then the access options: with kind null and port -1 the port is reported, and
// with headers null but no kind the missing kind is reported. A duplicate is refused before its
// value is looked at, so the second port of 70000 gives "duplicate field" and not a range error.
// Repeated unknown members are no error. Null is accepted for the optional members but not for
// autostart, inspect, headers or token.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelReadErrors,
    ::testing::Values(
        ReadCase{"no kind", tunnel_with(""), "missing field `kind`"},
        ReadCase{"named without token", tunnel_with(R"(,"kind":"named","hostname":"h")"), "missing field `token`"},
        ReadCase{"named without hostname", tunnel_with(R"(,"kind":"named","token":"t")"),
                 "missing field `hostname`"},
        ReadCase{"variant in wrong case", tunnel_with(R"(,"kind":"Quick")"),
                 "unknown variant `Quick`, expected `quick` or `named`"},
        ReadCase{"no id and no kind", R"({"name":"a","port":1})", "missing field `id`"},
        ReadCase{"missing name before port", R"({"id":"6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f"})",
                 "missing field `name`"},
        ReadCase{"port too large", tunnel_with(R"(,"port":70000,"kind":"quick")"),
                 "duplicate field `port`"},
        ReadCase{"kind null", tunnel_with(R"(,"kind":null)"), "invalid type: null, expected variant identifier"},
        ReadCase{"kind number", tunnel_with(R"(,"kind":1)"),
                 "invalid type: integer `1`, expected variant identifier"},
        ReadCase{"kind twice", tunnel_with(R"(,"kind":"quick","kind":"quick")"), "duplicate field `kind`"},
        ReadCase{"headers twice", tunnel_with(R"(,"kind":"quick","headers":[],"headers":[])"),
                 "duplicate field `headers`"},
        ReadCase{"token twice", tunnel_with(R"(,"kind":"named","token":"a","token":"b","hostname":"h")"),
                 "duplicate field `token`"},
        ReadCase{"unknown member twice", tunnel_with(R"(,"kind":"quick","x":1,"x":2)"), ""},
        ReadCase{"id twice", tunnel_with(R"(,"kind":"quick","id":"6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f")"),
                 "duplicate field `id`"},
        ReadCase{"autostart null", tunnel_with(R"(,"kind":"quick","autostart":null)"),
                 "invalid type: null, expected a boolean"},
        ReadCase{"inspect null", tunnel_with(R"(,"kind":"quick","inspect":null)"),
                 "invalid type: null, expected a boolean"},
        ReadCase{"headers null", tunnel_with(R"(,"kind":"quick","headers":null)"),
                 "invalid type: null, expected a sequence"},
        ReadCase{"token null", tunnel_with(R"(,"kind":"named","token":null,"hostname":"h")"),
                 "invalid type: null, expected a string"},
        ReadCase{"optional members null", tunnel_with(R"(,"kind":"quick","secret_link":null,"offline":null,)"
                                                      R"("source":null,"project":null,"url_id":null)"),
                 ""},
        ReadCase{"secret_link a number", tunnel_with(R"(,"kind":"quick","secret_link":5)"),
                 "invalid type: integer `5`, expected a string"},
        ReadCase{"own member before kind", R"({"kind":null,"id":"6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f",)"
                                           R"("name":"a","port":-1})",
                 "invalid value: integer `-1`, expected u16"},
        ReadCase{"kind before access options", tunnel_with(R"(,"headers":null)"), "missing field `kind`"},
        ReadCase{"header rule without name", tunnel_with(R"(,"kind":"quick","headers":[{"value":"v"}])"),
                 "missing field `name`"},
        ReadCase{"mode in wrong case", tunnel_with(R"(,"kind":"quick","headers":[{"name":"a","mode":"Append"}])"),
                 "unknown variant `Append`, expected one of `set`, `append`, `remove`"},
        ReadCase{"mode object with value", tunnel_with(R"(,"kind":"quick","headers":[{"name":"a","mode":{"append":1}}])"),
                 "invalid type: integer `1`, expected unit"},
        ReadCase{"mode object with two members",
                 tunnel_with(R"(,"kind":"quick","headers":[{"name":"a","mode":{"append":null,"set":null}}])"),
                 "invalid value: map, expected map with a single key"},
        ReadCase{"mode empty object", tunnel_with(R"(,"kind":"quick","headers":[{"name":"a","mode":{}}])"),
                 "invalid value: map, expected map with a single key"},
        ReadCase{"mode number", tunnel_with(R"(,"kind":"quick","headers":[{"name":"a","mode":5}])"),
                 "invalid type: integer `5`, expected string or map"},
        ReadCase{"id not a string", R"({"id":5,"name":"a","port":1,"kind":"quick"})",
                 "invalid type: integer `5`, expected a formatted UUID string"},
        ReadCase{"an array", R"(["6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f","a",1,"quick"])",
                 "invalid type: sequence, expected struct TunnelConfig"},
        ReadCase{"text after the value", tunnel_with(R"(,"kind":"quick")") + " x", "trailing characters"}));

// Port values refused by width and kind, in a domain.
TEST(DomainConfig, PortMustBeAnIntegerThatFitsSixteenBits) {
  // The port is raw JSON text pasted in without quotes, which is why the string case brings its
  // own. The limits are tested on both sides, 65535 against 65536 and 0 against -1. Floating-point
  // numbers are refused even when whole, and the message shows the parsed number, so 2e0 is
  // reported as `2.0`.
  struct Case {
    const char* port;
    std::string reason;
  } cases[] = {
      {"0", ""},
      {"65535", ""},
      {"70000", "invalid value: integer `70000`, expected u16"},
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"3000.5", "invalid type: floating point `3000.5`, expected u16"},
      {"2.0", "invalid type: floating point `2.0`, expected u16"},
      {"2e0", "invalid type: floating point `2.0`, expected u16"},
      {"\"80\"", "invalid type: string `\"80\"`, expected u16"},
      {"null", "invalid type: null, expected u16"},
      {"true", "invalid type: boolean `true`, expected u16"},
  };
  for (const auto& c : cases) {
    // Built by hand because domain_with already contains a port, and a second one would be refused
    // as a duplicate before its value mattered.
    std::string text = std::string(R"({"id":")") + kId + R"(","host":"a.test","port":)" + c.port + "}";
    EXPECT_EQ(reason_of([&] { DomainConfig::from_text(text); }), c.reason.empty() ? "<no error>" : c.reason)
        << c.port;
  }
  // 2^64 is no integer at all for the reader.
  std::string big = std::string(R"({"id":")") + kId + R"(","host":"a.test","port":18446744073709551616})";
  // The number is one more than the largest unsigned 64-bit value. The test asks for some error
  // and leaves the wording open.
  EXPECT_NE(reason_of([&] { DomainConfig::from_text(big); }), "<no error>");
}

// Upper case, no hyphens, braces and the urn prefix are all accepted on input, and each is
// normalised to the form of kId. An id typed in another form therefore changes its spelling in the
// file at the next save.
TEST(DomainConfig, UuidFormsAreReadAndWrittenInTheHyphenatedLowerCaseForm) {
  const char* forms[] = {"6F1C2D3E-4A5B-4C6D-8E7F-9A0B1C2D3E4F", "6f1c2d3e4a5b4c6d8e7f9a0b1c2d3e4f",
                         "{6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f}",
                         "urn:uuid:6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f"};
  for (const char* form : forms) {
    auto d = DomainConfig::from_text(std::string(R"({"id":")") + form + R"(","host":"a","port":1})");
    EXPECT_EQ(d.id.str(), kId) << form;
    // 44 characters cover the opening {"id":" (7), the hyphenated id (36) and its closing quote
    // (1).
    EXPECT_EQ(d.to_json().substr(0, 44), std::string(R"({"id":")") + kId + "\"") << form;
  }
  // Eight hex digits are too few for an id. The check below looks for the prefix at position 0 and
  // leaves the detail after it free.
  std::string bad = reason_of([] { DomainConfig::from_text(R"({"id":"6f1c2d3e","host":"a","port":1})"); });
  EXPECT_EQ(bad.rfind("UUID parsing failed: ", 0), 0u) << bad;
}

// Shows which members are left out when unset and which are not. A null secret_link counts as
// absent and is dropped, while an empty one is kept. Empty allow_ips and deny_ips are dropped, but
// empty headers and basic_auth are written as []. An offline page given as {} stays present with
// two empty texts, and a header rule with only a name gets an empty value and the mode "set".
TEST(AccessOptions, SkipRulesAndNulls) {
  struct Case {
    const char* what;
    std::string members;     // added to a domain
    std::string written;     // expected access part of the written form
  } cases[] = {
      {"secret_link null", R"(,"secret_link":null)", R"("preserve_host":false,"headers":[],"basic_auth":[],"inspect":true})"},
      {"secret_link empty", R"(,"secret_link":"")",
       R"("preserve_host":false,"headers":[],"basic_auth":[],"inspect":true,"secret_link":""})"},
      {"allow_ips empty", R"(,"allow_ips":[],"deny_ips":[])",
       R"("preserve_host":false,"headers":[],"basic_auth":[],"inspect":true})"},
      {"deny_ips set", R"(,"deny_ips":["1.2.3.4"])",
       R"("preserve_host":false,"headers":[],"basic_auth":[],"inspect":true,"deny_ips":["1.2.3.4"]})"},
      {"offline empty object", R"(,"offline":{})",
       R"("preserve_host":false,"headers":[],"basic_auth":[],"inspect":true,"offline":{"title":"","message":""}})"},
      {"rule with only a name", R"(,"headers":[{"name":"X-A"}])",
       R"("preserve_host":false,"headers":[{"name":"X-A","value":"","mode":"set"}],"basic_auth":[],"inspect":true})"},
      {"mode as one-member object", R"(,"headers":[{"name":"X-A","mode":{"append":null}}])",
       R"("preserve_host":false,"headers":[{"name":"X-A","value":"","mode":"append"}],"basic_auth":[],"inspect":true})"},
  };
  for (const auto& c : cases) {
    auto d = DomainConfig::from_text(domain_with(c.members));
    std::string out = d.to_json();
    // Cuts off the domain's own members. The access part starts at preserve_host and runs to the
    // closing brace here, because source and project, which would follow it, are unset.
    std::string tail = out.substr(out.find("\"preserve_host\""));
    EXPECT_EQ(tail, c.written) << c.what;
  }
}

// Kind and the access options are flattened into the tunnel object, and a problem in them is
// reported at the end of that object instead of at the offending member. Tools that point at the
// column must expect this.
TEST(AccessOptions, ErrorsInFlattenedMembersArePlacedAfterTheObject) {
  std::string text = tunnel_with(R"(,"kind":"quick","kind":"named")");
  auto e = test::json_error([&] { TunnelConfig::from_text(text); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->pos().line, 1u);
  // The text is a single line ending in the closing brace, so the end of the object is column
  // text.size().
  EXPECT_EQ(e->pos().column, text.size());
  EXPECT_EQ(e->full(), "duplicate field `kind` at line 1 column " + std::to_string(text.size()));
  // Own members are reported where they stand.
  std::string bad_port = R"({"port":"x","id":"6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f"})";
  // The faulty port is the first member and is reported there, before the reader could notice that
  // host is missing. Its column is therefore smaller than the length of the text.
  auto p = test::json_error([&] { DomainConfig::from_text(bad_port); });
  ASSERT_TRUE(p);
  EXPECT_LT(p->pos().column, bad_port.size());
}

// A value built in memory has no line or column, so the position must be unknown and the full
// message must carry no "at line" suffix. The value also lacks a kind, but the port, one of the
// tunnel's own members, is reported first.
TEST(AccessOptions, ValueReadersHaveNoPositions) {
  json::Value v = json::Value::object();
  v.add("id", json::Value::string(kId));
  v.add("name", json::Value::string("a"));
  v.add("port", json::Value::u64(70000));
  auto e = test::json_error([&] { TunnelConfig::from_value(v); });
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->pos().known());
  EXPECT_EQ(e->full(), "invalid value: integer `70000`, expected u16");
}

// The same mode values give other messages here than in the tunnel table. An object with two modes
// is "expected value" here, but "invalid value: map, expected map with a single key" when the
// headers are flattened into a tunnel. Merging the two reading paths would change one set of
// messages.
TEST(HeaderMode, ReadFromTextStreamsLikeAnEnum) {
  // Project defaults are read straight from text: the enum's own streaming
  // forms apply there.
  struct Case {
    // Raw JSON that is pasted in as the mode, so strings carry their own quotes.
    const char* mode;
    std::string reason;
  } cases[] = {
      {R"("remove")", ""},
      {R"({"append":null})", ""},
      {R"({"append":1})", "invalid type: integer `1`, expected unit"},
      {R"({"append":null,"set":null})", "expected value"},
      {R"({})", "expected value"},
      {R"(5)", "expected value"},
      {R"("Set")", "unknown variant `Set`, expected one of `set`, `append`, `remove`"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"headers":[{"name":"a","mode":)") + c.mode + "}]}";
    EXPECT_EQ(reason_of([&] { ProjectDefaults::from_text(text); }), c.reason.empty() ? "<no error>" : c.reason)
        << c.mode;
  }
  // The table proves only that the object form is accepted; this proves that it yields the right
  // mode.
  EXPECT_EQ(ProjectDefaults::from_text(R"({"headers":[{"name":"a","mode":{"append":null}}]})").headers[0].mode,
            HeaderMode::Append);
}

// Here the kind is a whole JSON value and not part of a tunnel. It can then also be read from an
// array, with the tag first and the members after it, which a tunnel cannot. A bare string such as
// "quick" is refused even though it names a valid kind.
TEST(TunnelKind, ReadAloneAsACommandArgument) {
  EXPECT_TRUE(TunnelKind::from_value(json::parse(R"({"kind":"quick"})")).is_quick());
  EXPECT_EQ(TunnelKind::from_value(json::parse(R"({"kind":"named","token":"t","hostname":"h"})")),
            TunnelKind::named("t", "h"));
  EXPECT_EQ(TunnelKind::named("t", "h").to_json(), R"({"kind":"named","token":"t","hostname":"h"})");
  EXPECT_EQ(TunnelKind::quick().to_json(), R"({"kind":"quick"})");
  EXPECT_EQ(TunnelKind::from_text(R"(["named","t","h"])"), TunnelKind::named("t", "h"));
  EXPECT_EQ(reason_of([] { TunnelKind::from_text(R"({"kind":"named","token":"t","token":"u"})"); }),
            "duplicate field `token`");
  // Without a kind the token cannot be assigned to a variant, so the missing tag is the error and
  // the token is not examined.
  EXPECT_EQ(reason_of([] { TunnelKind::from_value(json::parse(R"({"token":"t"})")); }), "missing field `kind`");
  EXPECT_EQ(reason_of([] { TunnelKind::from_value(json::parse(R"("quick")")); }),
            "invalid type: string `\"quick\"`, expected internally tagged enum TunnelKind");
}

// U+3000 is the ideographic space, so the check has to know Unicode white space and not just the
// ASCII characters. One text with a visible character is enough to make the page non-blank.
TEST(OfflinePage, BlankWhenBothTextsAreOnlyWhiteSpace) {
  EXPECT_TRUE((OfflinePage{" \t", "\n"}.is_blank()));
  EXPECT_TRUE((OfflinePage{"\u3000", ""}.is_blank()));
  EXPECT_FALSE((OfflinePage{"", "x"}.is_blank()));
}

// Members left out take their defaults in both forms. An array may stop early: [81,444] sets the
// two ports and leaves the other four members at their defaults.
TEST(Settings, ArrayFormAndPartialObjects) {
  auto s = Settings::from_text(R"({"http_port":8080})");
  EXPECT_EQ(s.http_port, 8080);
  EXPECT_EQ(s.https_port, 443);
  EXPECT_TRUE(s.proxy_enabled);
  // A record without flattened parts also reads from an array in member order.
  auto a = Settings::from_text(R"([81,444])");
  EXPECT_EQ(a.http_port, 81);
  EXPECT_EQ(a.https_port, 444);
  EXPECT_TRUE(a.proxy_enabled);
  // Seven elements for six members fail in both readers, but in different words. The text reader
  // stops after the sixth and finds something left over, while the value reader knows the length
  // beforehand and names it.
  EXPECT_EQ(reason_of([] { Settings::from_text("[1,2,true,null,false,false,7]"); }), "trailing characters");
  EXPECT_EQ(reason_of([] { Settings::from_value(json::parse("[1,2,true,null,false,false,7]")); }),
            "invalid length 7, expected fewer elements in array");
  // An unset cloudflared_path is written as null, unlike the optional members of tunnels and
  // domains, which are left out.
  EXPECT_EQ(Settings().to_json(),
            R"({"http_port":80,"https_port":443,"proxy_enabled":true,"cloudflared_path":null,)"
            R"("ports_redirected":false,"onboarded":false})");
}

// ---- config.json -------------------------------------------------------------

TEST(ConfigFile, EmptyObjectIsTheDefaultAndSavesAsTheGoldenFile) {
  test::TempDir dir;
  auto config = AppConfig::from_text("{}");
  EXPECT_EQ(config, AppConfig{});
  save_config(config, dir / "config.json");
  // Byte comparison with a file in the source tree, found through the BC_SOURCE_DIR macro. A
  // change to a default or to the layout has to be made in the golden file too.
  EXPECT_EQ(test::read_file(dir / "config.json"),
            test::read_file(std::filesystem::path(BC_SOURCE_DIR) / "core/tests/records/golden/default_config.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
}

// Pins the indented layout of the saved file, byte for byte, including how nested lists and
// objects are indented and that an empty list stays on one line as [].
TEST(ConfigFile, PrettyFormOfNestedEntries) {
  AppConfig c;
  DomainConfig d;
  d.id = Uuid::parse(kId);
  d.host = "shop.test";
  d.port = 5173;
  // A real tab character. In the expected text below, a raw string, the same value appears as a
  // backslash and a t, which is its JSON escape.
  d.access.headers = {{"X-A", "tab\there", HeaderMode::Append}};
  d.project = "shop";
  c.domains.push_back(d);
  // The initialiser is positional, and its second place is basic_auth. "plain" has empty defaults
  // and is therefore written as a bare string, while "shop" needs the object form.
  c.projects = {{"plain", {}}, {"shop", ProjectDefaults{{}, {"u:p"}, {}, {}, std::nullopt, std::nullopt}}};
  c.links = {"/home/me/shop"};
  c.settings.cloudflared_path = "/usr/bin/cloudflared";
  std::string expected = std::string(R"({
  "tunnels": [],
  "domains": [
    {
      "id": ")") + kId + R"(",
      "host": "shop.test",
      "port": 5173,
      "target_host": "localhost",
      "target_tls": false,
      "proxy": true,
      "wildcard": false,
      "preserve_host": false,
      "headers": [
        {
          "name": "X-A",
          "value": "tab\there",
          "mode": "append"
        }
      ],
      "basic_auth": [],
      "inspect": true,
      "project": "shop"
    }
  ],
  "projects": [
    "plain",
    {
      "name": "shop",
      "defaults": {
        "basic_auth": [
          "u:p"
        ]
      }
    }
  ],
  "links": [
    "/home/me/shop"
  ],
  "settings": {
    "http_port": 80,
    "https_port": 443,
    "proxy_enabled": true,
    "cloudflared_path": "/usr/bin/cloudflared",
    "ports_redirected": false,
    "onboarded": false
  }
})";
  // The expected text ends at the closing brace, so the file has no final line break.
  EXPECT_EQ(config_file_text(c), expected);
  EXPECT_EQ(AppConfig::from_text(expected), c);
}

// Covers the whole configuration. Unknown members are ignored at the top and inside settings. Any
// problem within a project entry, be it a duplicate, a missing name or bad defaults, ends in the
// same message about no variant matching, because an entry may be a string or an object and the
// cause inside is not passed on. A settings or domain problem keeps its own precise message.
TEST(ConfigFile, DecodingCases) {
  struct Case {
    const char* what;
    std::string text;
    std::string reason;
  } cases[] = {
      {"empty text", "", "EOF while parsing a value"},
      {"white space only", " \n\t", "EOF while parsing a value"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value"},
      {"top-level unknown member", R"({"future":{"a":[1]},"settings":{"nope":1}})", ""},
      {"top-level member twice", R"({"links":[],"links":[]})", "duplicate field `links`"},
      {"settings member twice", R"({"settings":{"http_port":1,"http_port":2}})", "duplicate field `http_port`"},
      {"project member twice", R"({"projects":[{"name":"a","name":"b"}]})",
       "data did not match any variant of untagged enum ProjectRepr"},
      {"project a number", R"({"projects":[5]})", "data did not match any variant of untagged enum ProjectRepr"},
      {"project an array", R"({"projects":[["a"]]})", "data did not match any variant of untagged enum ProjectRepr"},
      {"project without name", R"({"projects":[{"defaults":{}}]})",
       "data did not match any variant of untagged enum ProjectRepr"},
      {"project defaults wrong", R"({"projects":[{"name":"a","defaults":{"headers":null}}]})",
       "data did not match any variant of untagged enum ProjectRepr"},
      {"list null", R"({"links":null})", "invalid type: null, expected a sequence"},
      {"port null", R"({"settings":{"http_port":null}})", "invalid type: null, expected u16"},
      {"port out of range", R"({"settings":{"https_port":65536}})", "invalid value: integer `65536`, expected u16"},
      {"domain without port", R"({"domains":[{"id":"6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f","host":"a"}]})",
       "missing field `port`"},
      {"trailing text", "{} {}", "trailing characters"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reason_of([&] { AppConfig::from_text(c.text); }), c.reason.empty() ? "<no error>" : c.reason) << c.what;
}

// A project may be a bare name or an object, with or without defaults. Writing picks the shortest
// form, so "b" and "c" come back as strings and only "d" remains an object, without its unknown
// member.
TEST(ConfigFile, OptionalPathAndProjectShapes) {
  EXPECT_FALSE(AppConfig::from_text(R"({"settings":{"cloudflared_path":null}})").settings.cloudflared_path);
  EXPECT_FALSE(AppConfig::from_text(R"({"settings":{}})").settings.cloudflared_path);
  auto c = AppConfig::from_text(R"({"projects":["a",{"name":"b"},{"name":"c","defaults":{"headers":[]}},)"
                                R"({"name":"d","defaults":{"secret_link":"x"},"extra":1}]})");
  ASSERT_EQ(c.projects.size(), 4u);
  EXPECT_TRUE(c.projects[1].defaults.is_empty());
  // Defaults that hold nothing but an empty header list still count as empty, which is why "c" is
  // written as a bare name below.
  EXPECT_TRUE(c.projects[2].defaults.is_empty());
  EXPECT_EQ(c.projects[3].defaults.secret_link, "x");
  json::Writer w;
  records::write_list(w, c.projects);
  EXPECT_EQ(w.str(), R"(["a","b","c",{"name":"d","defaults":{"secret_link":"x"}}])");
  EXPECT_EQ(ProjectDefaults{}.to_json(), "{}");
}

// An entry with a source was declared in another file, so it is left out when the configuration is
// saved. Otherwise it would come back at the next load as an ordinary entry of this file.
TEST(ConfigFile, SaveLeavesFileDeclaredEntriesOut) {
  test::TempDir dir;
  AppConfig c;
  for (int i = 0; i < 3; ++i) {
    TunnelConfig t;
    t.id = Uuid::v4();
    t.name = "t" + std::to_string(i);
    // The marks are opposite for the two lists: tunnel 1 has a source, and so do domains 0 and 2.
    // That leaves two tunnels and one domain, so a filter applied to the wrong list gives the
    // wrong counts.
    if (i == 1) t.source = "projects/x.yml";
    c.tunnels.push_back(t);
    DomainConfig d;
    d.id = Uuid::v4();
    d.host = "d" + std::to_string(i) + ".test";
    if (i != 1) d.source = "projects/x.yml";
    c.domains.push_back(d);
  }
  save_config(c, dir / "config.json");
  auto back = load_config(dir / "config.json");
  ASSERT_TRUE(back);
  // ASSERT, because the lines below index into the list.
  ASSERT_EQ(back->tunnels.size(), 2u);
  EXPECT_EQ(back->tunnels[0].name, "t0");
  EXPECT_EQ(back->tunnels[1].name, "t2");
  ASSERT_EQ(back->domains.size(), 1u);
  EXPECT_EQ(back->domains[0].host, "d1.test");
  EXPECT_EQ(test::read_file(dir / "config.json").find("\"source\""), std::string::npos);
  EXPECT_EQ(c.tunnels.size(), 3u);  // the caller's value is unchanged

  // An entry stored with a source is read like any other and dropped by the next save.
  std::string text = std::string(R"({"domains":[{"id":")") + kId + R"(","host":"a","port":1,"source":"x"}]})";
  auto read = AppConfig::from_text(text);
  ASSERT_EQ(read.domains.size(), 1u);
  EXPECT_EQ(read.domains[0].source, "x");
  save_config(read, dir / "config.json");
  // This save also replaced the file written above, whose single domain d1.test must be gone as
  // well.
  EXPECT_TRUE(load_config(dir / "config.json")->domains.empty());
}

// The file can hold tunnel tokens and passwords, so it must be readable by its owner alone, and so
// must the folders that saving creates on the way.
TEST(ConfigFile, CreatesFoldersAndFilesForTheOwnerOnly) {
  test::TempDir dir;
  auto path = dir / "a" / "b" / "config.json";
  save_config(AppConfig{}, path);
  EXPECT_EQ(test::mode_of(path), 0600u);
  EXPECT_EQ(test::mode_of(dir / "a"), 0700u);
  EXPECT_EQ(test::mode_of(dir / "a" / "b"), 0700u);
  // Whatever stands at the temporary file's old fixed name (a link planted
  // there, a leftover with wider rights) is neither used nor in the way.
  const auto outside = dir / "outside";
  test::write_file(outside, "not yours");
  std::filesystem::create_symlink(outside, dir / "a" / "b" / "config.json.tmp");
  // Saves over an existing file this time. Writing through the link would change `outside`, which
  // is checked below together with the link itself.
  save_config(AppConfig{}, path);
  EXPECT_EQ(test::mode_of(path), 0600u);
  EXPECT_EQ(test::read_file(outside), "not yours");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "a" / "b" / "config.json.tmp"));
}

// When the last step, moving the finished file into place, fails, the error names the target path
// and not the temporary file, with the system's error as its cause.
TEST(ConfigFile, FailedRenameRemovesTheTemporaryFileAndNamesConfigJson) {
  test::TempDir dir;
  auto path = dir / "config.json";
  std::filesystem::create_directories(path / "occupied");  // a directory cannot be replaced by a file
  try {
    save_config(AppConfig{}, path);
    FAIL() << "save succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot write " + path.string());
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_NE(e.chain()[1].find("os error"), std::string::npos) << e.full();
  }
  // Lists the whole directory instead of asking for one name, since the temporary file's name is
  // not fixed. Only the directory that stood in the way may remain.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

// A failure before the rename is passed on as it is, without the "cannot write" line, so the chain
// has one entry where the test above has two. The expected text with error 36 is the one Linux
// gives.
TEST(ConfigFile, FailedTemporaryWriteIsTheSystemErrorAlone) {
  test::TempDir dir;
  // No temporary name fits beside a name this long.
  auto path = dir / (std::string(245, 'c') + ".json");
  try {
    save_config(AppConfig{}, path);
    FAIL() << "save succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().size(), 1u) << e.full();
    EXPECT_EQ(e.full(), "File name too long (os error 36)");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A missing file is an ordinary first start and gives an empty result. A file that exists but
// cannot be read throws, so that a caller does not take it for missing and overwrite it with
// defaults.
TEST(ConfigFile, LoadTellsAMissingFileFromAnUnreadableOne) {
  test::TempDir dir;
  EXPECT_FALSE(load_config(dir / "config.json"));
  // A directory in the file's place exists but cannot be read as a file, and this works without
  // changing any rights.
  std::filesystem::create_directories(dir / "sub" / "config.json");
  try {
    load_config(dir / "sub" / "config.json");
    // FAIL returns from the test, and the handlers below do not see it as an error.
    FAIL() << "read a directory";
  } catch (const json::JsonError& e) {
    FAIL() << e.full();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot read " + (dir / "sub" / "config.json").string());
  }
  {
    // The byte FF cannot occur in UTF-8. The unnamed stream is destroyed at the end of the
    // statement, so the text is on disk before load_config opens the file.
    std::ofstream(dir / "bad.json") << "{\"links\":[\"\xFF\"]}";
  }
  try {
    load_config(dir / "bad.json");
    FAIL() << "read invalid UTF-8";
  } catch (const Error& e) {
    // Invalid UTF-8 counts as a failure to read and names the path, whereas a syntax error, below,
    // comes through as a JsonError.
    EXPECT_EQ(e.message(), "cannot read " + (dir / "bad.json").string());
  }
  {
    std::ofstream(dir / "syntax.json") << "{\"links\":}";
  }
  EXPECT_THROW(load_config(dir / "syntax.json"), json::JsonError);
}

}  // namespace
}  // namespace bc
