/*
 * Checks the decoding of project file text into a ProjectFile, before targets, urls or rules are
 * given a meaning. load_project_file either returns the record or throws yaml::YamlError, whose
 * full text names the key path, the reason and the position. One helper turns that exception into
 * a string, and two others wrap endpoint keys in a complete document, so that many tests are a
 * comparison of one message. Those messages contain line and column numbers, so changing the
 * indentation or the number of lines in the surrounding YAML changes the expected text.
 */
#include "bramblecot/projects/project_file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bc::projects {
namespace {

// Returns the full message of the decoding error. Accepted text gives the marker `<accepted>`, so
// a comparison with an expected message fails visibly instead of passing by accident. Exceptions
// of another type are not caught.
std::string error_of(const std::string& text) {
  try {
    load_project_file(text);
  } catch (const yaml::YamlError& e) {
    return e.full();
  }
  return "<accepted>";
}

// One endpoint under services.web, with the given lines (indented by the
// helper) as its keys.
std::string with_endpoint(const std::string& keys) {
  std::string text = "services:\n  web:\n    target: 3000\n    endpoints:\n      - url: shop\n";
  size_t start = 0;
  while (start < keys.size()) {
    size_t end = keys.find('\n', start);
    // The last line may lack a newline. Clipping to the size makes `start` pass the end, which
    // stops the loop; a trailing newline adds no blank line, and empty keys add nothing.
    if (end == std::string::npos) end = keys.size();
    text += "        " + keys.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return text;
}

Endpoint endpoint_of(const std::string& keys) {
  ProjectFile pf = load_project_file(with_endpoint(keys));
  // The endpoint is returned by value because the ProjectFile it belongs to ends with this
  // function. `at` throws if the service or endpoint is not there.
  return pf.services.at(0).second.endpoints.at(0);
}

TEST(ProjectFile, NameOnly) {
  ProjectFile pf = load_project_file("name: shop\n");
  EXPECT_EQ(pf.name, "shop");
  EXPECT_FALSE(pf.defaults);
  EXPECT_TRUE(pf.services.empty());
}

TEST(ProjectFile, ExplicitEmptyDocumentHasEveryKeyAbsent) {
  // A document marker with nothing after it reads as an empty record, while a null written out as
  // `~` is refused.
  ProjectFile pf = load_project_file("---\n");
  EXPECT_FALSE(pf.name);
  EXPECT_TRUE(pf.services.empty());
  EXPECT_EQ(error_of("~\n"), "invalid type: null, expected struct ProjectFile at line 1 column 1");
  EXPECT_EQ(error_of("- a\n"),
            "invalid type: sequence, expected struct ProjectFile at line 1 column 1");
}

TEST(ProjectFile, ProjectNameKinds) {
  // The text is kept as written, so the leading zeros of 0042 survive. Both forms of null leave
  // the name unset, which is distinct from the empty string of `''`; a quoted `~` is ordinary
  // text.
  EXPECT_EQ(load_project_file("name: 0042\n").name, "0042");
  EXPECT_EQ(load_project_file("name: true\n").name, "true");
  EXPECT_EQ(load_project_file("name: ~\n").name, std::nullopt);
  EXPECT_EQ(load_project_file("name:\n").name, std::nullopt);
  EXPECT_EQ(load_project_file("name: \"~\"\n").name, "~");
  EXPECT_EQ(load_project_file("name: ''\n").name, "");
  EXPECT_EQ(error_of("name: [a]\n"), "`name`: invalid type: sequence, expected a string at line 1 column 7");
}

TEST(ProjectFile, ServicesForms) {
  // A key with nothing after it means no services, but a written `~` is an error.
  EXPECT_TRUE(load_project_file("services:\n").services.empty());
  EXPECT_EQ(error_of("services: ~\n"),
            "`services`: invalid type: null, expected a map of services at line 1 column 11");
  EXPECT_EQ(error_of("services: [a]\n"),
            "`services`: invalid type: sequence, expected a map of services at line 1 column 11");
  // With no value after `web:` the position is just behind the colon, at column 7. In the next
  // case the service has a body, and the position is where that body starts, not where the missing
  // key would go.
  EXPECT_EQ(error_of("services:\n  web:\n"),
            "`services.web`: missing field `target` at line 2 column 7");
  EXPECT_EQ(error_of("services:\n  web:\n    name: x\n"),
            "`services.web`: missing field `target` at line 3 column 5");
  EXPECT_EQ(error_of("services:\n  web: 3000\n"),
            "`services.web`: invalid type: integer `3000`, expected struct Service at line 2 column 8");
}

TEST(ProjectFile, RepeatedServiceNamesStayInOrder) {
  // Services are a list of key and value pairs, not a map, so a repeated key neither fails nor
  // replaces the earlier one. Fields of a record behave differently; see DuplicateKeys.
  ProjectFile pf = load_project_file(
      "services:\n"
      "  web: {target: 1}\n"
      "  api: {target: 2}\n"
      "  web: {target: 3}\n");
  ASSERT_EQ(pf.services.size(), 3u);
  EXPECT_EQ(pf.services[0].first, "web");
  EXPECT_EQ(pf.services[1].first, "api");
  EXPECT_EQ(pf.services[2].first, "web");
  EXPECT_EQ(pf.services[2].second.target->value, "3");
}

TEST(ProjectFile, TargetIsKeptUndecoded) {
  ProjectFile pf = load_project_file(
      "services:\n"
      "  a: {target: 3000}\n"
      "  b: {target: '3000'}\n"
      "  c: {target: true}\n"
      "  d: {target: [1]}\n"
      "  e: {target: }\n");
  ASSERT_EQ(pf.services.size(), 5u);
  // The target stays a YAML node, so the number 3000 and the quoted '3000' can still be told
  // apart. Booleans and sequences load without complaint here; the ParseProject tests show them
  // reported as invalid targets.
  EXPECT_EQ(yaml::resolve(*pf.services[0].second.target), yaml::Resolved::Int);
  EXPECT_EQ(yaml::resolve(*pf.services[1].second.target), yaml::Resolved::String);
  EXPECT_EQ(yaml::resolve(*pf.services[2].second.target), yaml::Resolved::Bool);
  EXPECT_TRUE(pf.services[3].second.target->is_sequence());
  // A `target` key with no value counts as present and holds a null node. Leaving out the key is
  // what gives `missing field`.
  EXPECT_TRUE(pf.services[4].second.target->is_null());
}

TEST(ProjectFile, EndpointDefaults) {
  ProjectFile pf = load_project_file(
      "services:\n"
      "  web:\n"
      "    target: 3000\n"
      "    endpoints:\n"
      "      -\n");
  // A dash with nothing after it is an endpoint with all keys absent, not an error.
  const Endpoint& e = pf.services.at(0).second.endpoints.at(0);
  EXPECT_FALSE(e.url);
  EXPECT_FALSE(e.provider);
  EXPECT_FALSE(e.autostart);
  // This is unset rather than false: in the ParseProject tests a tunnel without the key goes
  // through the proxy, while a written `false` turns that off.
  EXPECT_FALSE(e.via_proxy);
  EXPECT_FALSE(e.wildcard);
  EXPECT_TRUE(e.headers.empty());
  EXPECT_FALSE(e.offline);
  // Unlike `autostart` and `wildcard`, this flag is true when left out.
  EXPECT_TRUE(e.enabled);
  EXPECT_TRUE(load_project_file("services:\n  web:\n    target: 1\n    endpoints:\n")
                  .services.at(0).second.endpoints.empty());
}

TEST(ProjectFile, EndpointValueKinds) {
  struct Case {
    std::string keys;
    std::string error;  // empty: accepted
  };
  // `via_proxy` and `offline` may be null, which leaves them unset; `autostart` and `headers`
  // refuse a written null. A boolean must be a YAML true or false: the quoted "true", `yes` and 1
  // are all refused. Positions point at the value, so `autostart:` with nothing after it reports
  // column 19, directly behind the colon.
  const Case cases[] = {
      {"via_proxy: ~", ""},
      {"via_proxy: null", ""},
      {"via_proxy:", ""},
      {"via_proxy: 'null'",
       "`services.web.endpoints[0].via_proxy`: invalid type: string `\"null\"`, expected a boolean at "
       "line 6 column 20"},
      {"autostart: ~",
       "`services.web.endpoints[0].autostart`: invalid type: null, expected a boolean at line 6 "
       "column 20"},
      {"autostart:",
       "`services.web.endpoints[0].autostart`: invalid type: null, expected a boolean at line 6 "
       "column 19"},
      {"autostart: \"true\"",
       "`services.web.endpoints[0].autostart`: invalid type: string `\"true\"`, expected a boolean at "
       "line 6 column 20"},
      {"autostart: yes",
       "`services.web.endpoints[0].autostart`: invalid type: string `\"yes\"`, expected a boolean at "
       "line 6 column 20"},
      {"autostart: 1",
       "`services.web.endpoints[0].autostart`: invalid type: integer `1`, expected a boolean at line "
       "6 column 20"},
      {"headers: {a: b}",
       "`services.web.endpoints[0].headers`: invalid type: map, expected a sequence at line 6 column "
       "18"},
      {"headers: ~",
       "`services.web.endpoints[0].headers`: invalid type: null, expected a sequence at line 6 column "
       "18"},
      {"headers: [[a]]",
       "`services.web.endpoints[0].headers[0]`: invalid type: sequence, expected a string at line 6 "
       "column 19"},
      {"allow_ips: 10.0.0.1",
       "`services.web.endpoints[0].allow_ips`: invalid type: string `\"10.0.0.1\"`, expected a sequence "
       "at line 6 column 20"},
      {"offline: ~", ""},
      {"offline: [a]",
       "`services.web.endpoints[0].offline`: invalid type: sequence, expected struct OfflineSpec at "
       "line 6 column 18"},
      {"offline: {title: Down, color: red}",
       "`services.web.endpoints[0].offline`: unknown field `color`, expected `title` or `message` at "
       "line 6 column 32"},
      {"name: [a]",
       "`services.web.endpoints[0].name`: invalid type: sequence, expected a string at line 6 column "
       "15"},
      {"secret_link: {a: 1}",
       "`services.web.endpoints[0].secret_link`: invalid type: map, expected a string at line 6 "
       "column 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    if (c.error.empty()) {
      EXPECT_NO_THROW(load_project_file(with_endpoint(c.keys)));
    } else {
      EXPECT_EQ(error_of(with_endpoint(c.keys)), c.error);
    }
  }
}

TEST(ProjectFile, EndpointValues) {
  Endpoint e = endpoint_of(
      "provider: cloudflare\n"
      "autostart: True\n"
      "via_proxy: FALSE\n"
      "wildcard: true\n"
      "proxy: false\n"
      "headers: ['X-A: 1', '-X-B']\n"
      "basic_auth:\n"
      "  - 'u:p'\n"
      "allow_ips: []\n"
      "deny_ips:\n"
      "secret_link: ' s '\n"
      "offline: {title: Down}\n"
      "preserve_host: true\n"
      "inspect: ~\n"
      "enabled: false\n"
      "token: 12345\n");
  EXPECT_EQ(e.url, "shop");
  EXPECT_EQ(e.provider, "cloudflare");
  EXPECT_TRUE(e.autostart);
  // Comparing with false requires a value to be present, so an unset key would fail here. `True`
  // and `FALSE` show that these capitalised spellings are accepted as booleans.
  EXPECT_EQ(e.via_proxy, false);
  EXPECT_TRUE(e.wildcard);
  EXPECT_EQ(e.proxy, false);
  EXPECT_EQ(e.headers, (std::vector<std::string>{"X-A: 1", "-X-B"}));
  EXPECT_EQ(e.basic_auth, (std::vector<std::string>{"u:p"}));
  // An empty sequence and a key with no value both give an empty list, whereas the table above
  // shows a written `~` refused for `headers`.
  EXPECT_TRUE(e.allow_ips.empty());
  EXPECT_TRUE(e.deny_ips.empty());
  EXPECT_EQ(e.secret_link, " s ");
  ASSERT_TRUE(e.offline);
  EXPECT_EQ(e.offline->title, "Down");
  // A page that gives just a title has an empty message, not an unset one.
  EXPECT_EQ(e.offline->message, "");
  EXPECT_EQ(e.preserve_host, true);
  EXPECT_EQ(e.inspect, std::nullopt);
  EXPECT_FALSE(e.enabled);
  // The digits are taken as text, so a token need not be quoted.
  EXPECT_EQ(e.token, "12345");
}

TEST(ProjectFile, UnknownKeys) {
  EXPECT_EQ(error_of(with_endpoint("port: 80")),
            "`services.web.endpoints[0]`: unknown field `port`, expected one of `url`, `provider`, "
            "`name`, `token`, `hostname`, `autostart`, `via_proxy`, `wildcard`, `proxy`, "
            "`headers`, `basic_auth`, `allow_ips`, `deny_ips`, `secret_link`, `offline`, "
            "`preserve_host`, `inspect`, `enabled` at line 6 column 9");
  // The expected message above lists these same 18 keys in order, so adding an endpoint key means
  // changing both.
  EXPECT_EQ(kEndpointKeys.size(), 18u);
  // The same key in a service or at the root is skipped, whatever its value.
  ProjectFile pf = load_project_file(
      "port: [1, {a: b}]\n"
      "services:\n"
      "  web:\n"
      "    port: 80\n"
      "    target: 3000\n");
  EXPECT_EQ(pf.services.size(), 1u);
  // The defaults are as strict as an endpoint but take fewer keys: `inspect` is valid on an
  // endpoint and unknown here.
  EXPECT_EQ(error_of("defaults:\n  inspect: true\n"),
            "`defaults`: unknown field `inspect`, expected one of `headers`, `basic_auth`, "
            "`allow_ips`, `deny_ips`, `secret_link`, `offline` at line 2 column 3");
}

TEST(ProjectFile, DuplicateKeys) {
  // The position is that of the second occurrence. At the root there is no key path to put before
  // the message.
  EXPECT_EQ(error_of("name: a\nname: b\n"), "duplicate field `name` at line 2 column 1");
  EXPECT_EQ(error_of(with_endpoint("url: again")),
            "`services.web.endpoints[0]`: duplicate field `url` at line 6 column 9");
  EXPECT_EQ(error_of("services:\n  web:\n    target: 1\n    target: 2\n"),
            "`services.web`: duplicate field `target` at line 4 column 5");
  // Keys the record skips may repeat.
  EXPECT_NO_THROW(load_project_file("x: 1\nx: 2\n"));
}

TEST(ProjectFile, EndpointMustBeAMapping) {
  // An entry has to be a mapping or be left empty. A bare text is refused, and so is a written
  // `~`, although a dash with nothing after it is accepted.
  EXPECT_EQ(error_of("services:\n  web:\n    target: 1\n    endpoints:\n      - shop\n"),
            "`services.web.endpoints[0]`: invalid type: string `\"shop\"`, expected struct Endpoint at "
            "line 5 column 9");
  EXPECT_EQ(error_of("services:\n  web:\n    target: 1\n    endpoints:\n      - ~\n"),
            "`services.web.endpoints[0]`: invalid type: null, expected struct Endpoint at line 5 "
            "column 9");
}

TEST(ProjectFile, BasicAuthNeverShowsItsText) {
  // Messages of this kind normally quote the offending text, as for `allow_ips`. Here five bullets
  // replace it, whatever its length, since the text may hold a password.
  std::string message = error_of(with_endpoint("basic_auth: admin:hunter2"));
  EXPECT_EQ(message,
            "`services.web.endpoints[0].basic_auth`: invalid type: string `\"\u2022\u2022\u2022\u2022"
            "\u2022\"`, expected a sequence at line 6 column 21");
  EXPECT_EQ(message.find("hunter2"), std::string::npos);
  message = error_of("defaults:\n  basic_auth: 'admin:hunter2'\n");
  EXPECT_EQ(message.find("hunter2"), std::string::npos);
}

TEST(ProjectFile, CredentialWithoutItsKeyIsNotEchoed) {
  // A "user:password" text that lost its `basic_auth` key ends up where a
  // record or a field name was expected; the message still says what and
  // where, without the text.
  const std::string endpoints = "services:\n  web:\n    target: 3000\n    endpoints:\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // YAML needs a space after a colon to split key from value, so `admin:hunter2` is one text. It
  // becomes a key in the first case, a second endpoint in the next, where the item is indented
  // like `- url`, then the value of `offline`. In the last case the final colon makes it a key.
  // Harmless texts such as `port` or `"shop"` are repeated in full in the tests above.
  const Case cases[] = {
      {endpoints + "      - {url: shop, admin:hunter2}\n",
       "`services.web.endpoints[0]`: unknown field `\u2022\u2022\u2022\u2022\u2022`, expected one of "
       "`url`, `provider`, `name`, `token`, `hostname`, `autostart`, `via_proxy`, `wildcard`, "
       "`proxy`, `headers`, `basic_auth`, `allow_ips`, `deny_ips`, `secret_link`, `offline`, "
       "`preserve_host`, `inspect`, `enabled` at line 5 column 21"},
      {endpoints + "      - url: shop\n        basic_auth:\n      - admin:hunter2\n",
       "`services.web.endpoints[1]`: invalid type: string `\"\u2022\u2022\u2022\u2022\u2022\"`, "
       "expected struct Endpoint at line 7 column 9"},
      {"defaults:\n  offline: admin:hunter2\n",
       "`defaults.offline`: invalid type: string `\"\u2022\u2022\u2022\u2022\u2022\"`, expected struct "
       "OfflineSpec at line 2 column 12"},
      {"defaults:\n  basic_auth:\n  admin:hunter2:\n",
       "`defaults`: unknown field `\u2022\u2022\u2022\u2022\u2022`, expected one of `headers`, "
       "`basic_auth`, `allow_ips`, `deny_ips`, `secret_link`, `offline` at line 3 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.message);
  }
}

// The key path and the texts of a message come from the file: each is quoted
// whole, whatever backticks or spaces it holds, so the message reads back
// with the same parts.
TEST(ProjectFile, KeysAndTextsFromTheFileAreQuotedWhole) {
  struct Case {
    std::string text, message;
  };
  // The fence is one backtick longer than the longest run inside. Spaces are added only when a
  // backtick touches an edge of the quoted part: `services.web`` ends in one and is padded, while
  // in `services.`web` it is inside. A quoted value includes its double quotes, so a lone backtick
  // between them needs no padding either.
  const Case cases[] = {
      {"services:\n  \"web`x\":\n    name: a\n", "``services.web`x``: missing field `target` at line 3 column 5"},
      {"services:\n  \"`web\": {}\n", "``services.`web``: missing field `target` at line 2 column 11"},
      {"services:\n  \"web`\": {}\n", "`` services.web` ``: missing field `target` at line 2 column 11"},
      {"services:\n  \"web``\": {}\n", "``` services.web`` ```: missing field `target` at line 2 column 12"},
      {"services:\n  \"   \": {}\n", "`services.   `: missing field `target` at line 2 column 10"},
      {"services:\n  \"\": {}\n", "`services.`: missing field `target` at line 2 column 7"},
      {"services:\n  \"a`b\":\n    target: 1\n    endpoints:\n      - autostart: \"x`y\"\n",
       "``services.a`b.endpoints[0].autostart``: invalid type: string ``\"x`y\"``, expected a boolean at line 5 "
       "column 20"},
      {"services:\n  web:\n    target: 1\n    endpoints:\n      - \"`\"\n",
       "`services.web.endpoints[0]`: invalid type: string ``\"`\"``, expected struct Endpoint at line 5 column 9"},
      {"name: \"\"\nservices:\n  web:\n    target: 1\n    endpoints:\n      - \"\"\n",
       "`services.web.endpoints[0]`: invalid type: string `\"\"`, expected struct Endpoint at line 6 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.message);
  }
}

TEST(ProjectFile, TextKindTakesNullFormsAsWritten) {
  struct Case {
    std::string value;
    std::string text;
  };
  // For a text field a null is not absent: `~` and `null` are kept as their own letters. Numbers
  // keep their spelling, so 1.50 does not become 1.5. The block text ends with a newline because
  // `|` keeps the last one, and its lines are indented by six to lie deeper than `title`. Escapes
  // in double quotes are decoded, giving a real tab.
  const Case cases[] = {
      {"", ""},           {"~", "~"},          {"null", "null"},   {"'null'", "null"},
      {"\"\"", ""},       {"true", "true"},    {"0x1F", "0x1F"},   {"+3000", "+3000"},
      {"1.50", "1.50"},   {"|\n      a\n      b", "a\nb\n"},          {"\"a\\tb\"", "a\tb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ProjectFile pf = load_project_file("defaults:\n  offline:\n    title: " + c.value + "\n");
    EXPECT_EQ(pf.defaults->offline->title, c.text);
  }
  // Service keys are texts too, whatever scalar they are written as.
  ProjectFile pf = load_project_file("services:\n  3000: {target: 1}\n  'a b': {target: 2}\n  ~: {target: 3}\n");
  ASSERT_EQ(pf.services.size(), 3u);
  EXPECT_EQ(pf.services[0].first, "3000");
  EXPECT_EQ(pf.services[1].first, "a b");
  // As a key `~` is the text `~`, not a null.
  EXPECT_EQ(pf.services[2].first, "~");
  EXPECT_EQ(error_of("services:\n  [a]: {target: 1}\n"),
            "`services`: invalid type: sequence, expected a string at line 2 column 3");
}

TEST(ProjectFile, OfflineAndDefaults) {
  ProjectFile pf = load_project_file(
      "defaults:\n"
      "  headers: [a]\n"
      "  offline:\n"
      "    message: back soon\n"
      "  secret_link: ~\n");
  ASSERT_TRUE(pf.defaults);
  EXPECT_EQ(pf.defaults->headers, std::vector<std::string>{"a"});
  ASSERT_TRUE(pf.defaults->offline);
  EXPECT_EQ(pf.defaults->offline->title, "");
  EXPECT_EQ(pf.defaults->offline->message, "back soon");
  // A null secret is unset, unlike the null title in the test above, which is kept as text.
  EXPECT_FALSE(pf.defaults->secret_link);
  EXPECT_FALSE(load_project_file("defaults: ~\n").defaults);
  EXPECT_FALSE(load_project_file("defaults:\n").defaults);
}

TEST(ProjectFile, MergeKeys) {
  // In an endpoint "<<" is a key like any other, and one it refuses.
  std::string endpoint_merge =
      "base: &b {wildcard: true}\n"
      "services:\n"
      "  web:\n"
      "    target: 3000\n"
      "    endpoints:\n"
      "      - <<: *b\n"
      "        url: shop\n";
  // Only part of the message is compared, since the rest is the list of accepted keys.
  EXPECT_NE(error_of(endpoint_merge).find("unknown field `<<`"), std::string::npos);
  // At the root and in a service it is skipped with what it names, and an
  // alias used as a whole value is read in full.
  ProjectFile pf = load_project_file(
      "common: &svc {target: 9999}\n"
      "hdrs: &hdrs ['X-A: 1', 'X-B: 2']\n"
      "<<: *svc\n"
      "services:\n"
      "  web:\n"
      "    <<: *svc\n"
      "    target: 3000\n"
      "    endpoints:\n"
      "      - url: shop\n"
      "        headers: *hdrs\n");
  ASSERT_EQ(pf.services.size(), 1u);
  // The skipped `<<` names a target of 9999. Finding 3000 shows that nothing was merged in, and
  // that the two targets are not treated as duplicates.
  EXPECT_EQ(pf.services[0].second.target->value, "3000");
  // `hdrs` is an unknown root key and is skipped, yet its anchor can still be used from an
  // endpoint.
  EXPECT_EQ(pf.services[0].second.endpoints[0].headers,
            (std::vector<std::string>{"X-A: 1", "X-B: 2"}));
}

TEST(ProjectFile, ExactlyOneDocument) {
  // Text with no document in it is an error, unlike the lone `---` above, which opens an empty
  // one.
  EXPECT_EQ(error_of(""), "EOF while parsing a value at line 1 column 1");
  EXPECT_NE(error_of("name: a\n---\nname: b\n").find("more than one document"), std::string::npos);
}

TEST(ProjectFile, BillionLaughsFailsWithAMessage) {
  std::string text = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each step adds a line such as `a1: &a1 [*a0, *a0, ...]` with ten aliases to the line before.
  // a0 holds 10 texts, a1 stands for 100 and a20 for 10 to the power of 21, far more than memory
  // could hold if expanded.
  for (int i = 1; i <= 20; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  // `headers` is a key the decoder reads, so the alias is used as a value and not merely skipped
  // with an unknown root key.
  text += "services:\n  web:\n    target: 3000\n    endpoints:\n      - headers: *a20\n";
  std::string message = error_of(text);
  // The limit on expanded nodes ends the load with an ordinary YamlError, which error_of can turn
  // into text.
  EXPECT_NE(message.find("aliases expand to more than 100000 nodes"), std::string::npos);
}

}  // namespace
}  // namespace bc::projects
