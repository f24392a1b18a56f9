/*
 * Pins down how project settings are read and refused: service targets, domains, access lists,
 * header rules, source labels and entry ids. Most tests are tables whose rows pair an input with
 * its parsed result or its exact message, and a loop feeds them to one function under
 * SCOPED_TRACE, so a failure names its row. Refusals arrive as bc::Error, which message_of turns
 * into text. Messages are compared whole, so rewording one in the core means changing its rows
 * here.
 */
#include "bramblecot/projects/validate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bramblecot/util/fs.hpp"
#include "bramblecot/util/json.hpp"

namespace bc {
namespace {

// Turns the outcome of `f` into one string: the full text of a bc::Error, or `<accepted>` when
// nothing is thrown. Only bc::Error is caught, so another exception type fails the test instead of
// passing as a refusal.
template <class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const bc::Error& e) {
    return e.full();
  }
  return "<accepted>";
}

TEST(ServiceTarget, Forms) {
  struct Case {
    std::string target;
    std::string host;
    uint16_t port;
    bool tls;
  };
  // Text after the colon that does not fit a 16-bit port is dropped for the scheme's default:
  // `localhost:99999` gives 80, and so does `localhost: 3000` with its inner space. A bare number
  // is a port only if it fits, so `70000` becomes a host name. `::1` without brackets is taken
  // whole, not split at its colons.
  const Case cases[] = {
      {"3000", "localhost", 3000, false},
      {"+3000", "localhost", 3000, false},
      {" 3000 ", "localhost", 3000, false},
      {"https://127.0.0.1:8443/", "localhost", 8443, true},
      {"https://localhost", "localhost", 443, true},
      {"http://localhost", "localhost", 80, false},
      {"localhost", "localhost", 80, false},
      {"localhost:abc", "localhost", 80, false},
      {"localhost: 3000", "localhost", 80, false},
      {"localhost:+3000", "localhost", 3000, false},
      {"localhost:99999", "localhost", 80, false},
      {"[::1]:3000", "localhost", 3000, false},
      {"[::1]", "localhost", 80, false},
      {"https://[::1]", "localhost", 443, true},
      {"[fe80::1]:8080", "fe80::1", 8080, false},
      {"::1", "localhost", 80, false},
      {"0.0.0.0:3000", "localhost", 3000, false},
      {"127.0.0.1", "localhost", 80, false},
      {"70000", "70000", 80, false},
      {"192.168.1.20:3000", "192.168.1.20", 3000, false},
      {"My-Box.lan:5173//", "My-Box.lan", 5173, false},
      {"HTTPS://host", "HTTPS", 80, false},  // prefixes are case-sensitive
      {"http://api.test:8000/", "api.test", 8000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ServiceTarget t = validate_service_target(c.target);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.tls, c.tls);
  }
}

// The table the web UI's target reading runs too (tests/cases): the core's
// answers, and the loopback rule the UI's answers are compared through.
TEST(ServiceTarget, SharedTableWithTheWebUi) {
  // `loopback` and `cases` refer into `table`, which has to live as long as they are used.
  const json::Value table = json::parse(read_text_file(BC_SOURCE_DIR "/tests/cases/service_targets.json"));
  const json::Value& loopback = *table.find("loopback");
  for (const auto& name : loopback.find("names")->items())
    EXPECT_EQ(normalize_loopback_host(name.as_string()), loopback.find("becomes")->as_string());
  EXPECT_EQ(normalize_loopback_host("localhost"), "localhost");
  EXPECT_EQ(normalize_loopback_host("127.0.0.2"), "127.0.0.2");

  const auto& cases = table.find("cases")->items();
  // A table that lost its rows would pass the loop without checking anything, so at least 31 are
  // demanded first.
  ASSERT_GT(cases.size(), 30u);
  for (const auto& c : cases) {
    const std::string& target = c.find("target")->as_string();
    SCOPED_TRACE(target);
    // `find` gives null for an absent key, so the presence of `error` decides the row's kind;
    // without it the row must hold `host`, `port` and `tls`.
    if (const json::Value* error = c.find("error")) {
      EXPECT_EQ(message_of([&] { validate_service_target(target); }), error->as_string());
      continue;
    }
    // Caught per row, so a target refused by mistake is reported with its message and the
    // remaining rows still run.
    try {
      const ServiceTarget got = validate_service_target(target);
      EXPECT_EQ(got.host, c.find("host")->as_string());
      EXPECT_EQ(got.port, json::get_u16(*c.find("port")));
      EXPECT_EQ(got.tls, c.find("tls")->as_bool());
    } catch (const bc::Error& e) {
      ADD_FAILURE() << e.full();
    }
  }
}

TEST(ServiceTarget, Refused) {
  struct Case {
    std::string target;
    std::string message;
  };
  const Case cases[] = {
      {"", "target is required"},
      {"   ", "target is required"},
      {"0", "port must be between 1 and 65535"},
      {"+0", "port must be between 1 and 65535"},
      {"localhost:0", "port must be between 1 and 65535"},
      {":3000", "`:3000`: missing host"},
      {" http://:3000 ", "`http://:3000`: missing host"},
      {"https://", "`https://`: missing host"},
      {"[]:80", "`[]:80`: missing host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(message_of([&] { validate_service_target(c.target); }), c.message);
  }
}

// A name of `size` bytes in labels of 63, the last one shorter (253 and
// 254 give a last label of 61 and 62).
std::string long_name(size_t size) {
  std::string name;
  while (name.size() < size) {
    // The dot goes in before the remaining length is taken, so it counts towards `size`: for 253,
    // three full labels with their dots make 192 bytes and leave 61. A size of 64 would end in a
    // dot, with nothing left for the next label.
    if (!name.empty()) name += '.';
    name += std::string(std::min<size_t>(63, size - name.size()), 'n');
  }
  return name;
}

TEST(DomainHost, Forms) {
  struct Case {
    std::string input;
    std::string result;  // or the message
  };
  const Case cases[] = {
      {"HTTPS://Shop.Test/", "shop.test"},
      {"*.shop.test", "shop.test"},
      {"https://*.Shop.Test", "shop.test"},
      {"https://http://x.test", "x.test"},
      {"http://https://x.test", "invalid domain `https://x.test`: only letters, digits and `-`"},
      {"app", "app.local"},
      {"app.", "app.local"},
      {"  api.test//  ", "api.test"},
      {"a-1.b-2.test", "a-1.b-2.test"},
      {"", "domain is required"},
      {"https://", "domain is required"},
      {"*.", "invalid domain `*.local`: only letters, digits and `-`"},
      {"localhost", "`localhost` already resolves to this machine; pick another name"},
      {"api.localhost", "`localhost` already resolves to this machine; pick another name"},
      {"API.LOCALHOST.", "`localhost` already resolves to this machine; pick another name"},
      {".localhost", "`localhost` already resolves to this machine; pick another name"},
      {"*.localhost", "`localhost` already resolves to this machine; pick another name"},
      {"mylocalhost", "mylocalhost.local"},
      {"a..b", "invalid domain `a..b`: empty label"},
      {".test", "invalid domain `.test`: empty label"},
      {"-a.test", "invalid domain `-a.test`: label cannot start or end with `-`"},
      {"a-", "invalid domain `a-.local`: label cannot start or end with `-`"},
      {"a_b.test", "invalid domain `a_b.test`: only letters, digits and `-`"},
      {"shop test", "invalid domain `shop test.local`: only letters, digits and `-`"},
      {"caf\u00e9.test", "invalid domain `caf\u00e9.test`: only letters, digits and `-`"},
      {"shop.test:8080", "invalid domain `shop.test:8080`: only letters, digits and `-`"},
      // A name that holds backticks is quoted whole.
      {"`evil`<b>x</b>", "invalid domain `` `evil`<b>x</b>.local ``: only letters, digits and `-`"},
      // The lengths DNS allows: 63 bytes a label, 253 the whole name.
      {std::string(63, 'a'), std::string(63, 'a') + ".local"},
      {std::string(64, 'a'), "invalid domain `" + std::string(64, 'a') + ".local`: a label cannot be longer than 63 characters"},
      {"x." + std::string(64, 'B') + ".test", "invalid domain `x." + std::string(64, 'b') + ".test`: a label cannot be longer than 63 characters"},
      {long_name(253), long_name(253)},
      {long_name(254), "invalid domain `" + long_name(254) + "`: a name cannot be longer than 253 characters"},
      {long_name(253) + ".", long_name(253)},
      // A label's form is reported before any length.
      {std::string(64, 'a') + ".a_b", "invalid domain `" + std::string(64, 'a') + ".a_b`: only letters, digits and `-`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string got;
    // Name and message land in the same string, so a domain accepted by mistake shows what it
    // became beside the expected message.
    try {
      got = normalize_domain_host(c.input);
    } catch (const bc::Error& e) {
      got = e.full();
    }
    EXPECT_EQ(got, c.result);
  }
}

TEST(AccessSpec, FirstProblemWins) {
  struct Case {
    std::string name;
    // Filled by position: `user:password` entries, allowed addresses, denied addresses, then the
    // optional secret. Reordering the members would shift what the rows test.
    AccessSpec spec;
    std::string message;  // empty: accepted
  };
  // The refused entry is masked with five bullets whatever its length: `hunter2` and `nope` give
  // the same text.
  const std::string pw = "`\u2022\u2022\u2022\u2022\u2022`: passwords are written `user:password`";
  // An absent secret is accepted, but a present one must hold more than whitespace. The prefix is
  // bounded by the address family: 33 is too long for IPv4 and 129 for IPv6. Rows with two faults
  // fix the order of checking: passwords, allow list, deny list.
  const Case cases[] = {
      {"empty", {}, ""},
      {"good", {{"u:p", ":"}, {" 10.0.0.0/8 ", "::1", "[::1]/128", "10.0.0.1 / +8"}, {"fe80::/10"},
                std::string(" s ")}, ""},
      {"password without colon", {{"u:p", "hunter2"}, {}, {}, std::nullopt}, pw},
      {"bad cidr", {{}, {"10.0.0.0/33"}, {}, std::nullopt},
       "`10.0.0.0/33` is not an IP or a CIDR block"},
      {"name", {{}, {}, {"example"}, std::nullopt}, "`example` is not an IP or a CIDR block"},
      {"empty prefix", {{}, {}, {"10.0.0.1/"}, std::nullopt},
       "`10.0.0.1/` is not an IP or a CIDR block"},
      {"v6 prefix", {{}, {"::/129"}, {}, std::nullopt}, "`::/129` is not an IP or a CIDR block"},
      {"blank entry", {{}, {" "}, {}, std::nullopt}, "` ` is not an IP or a CIDR block"},
      {"allow before deny", {{}, {"x"}, {"y"}, std::nullopt}, "`x` is not an IP or a CIDR block"},
      {"backticks in an entry", {{}, {"`x` <b>bold</b>"}, {}, std::nullopt},
       "`` `x` <b>bold</b> `` is not an IP or a CIDR block"},
      {"auth before ips", {{"nope"}, {"x"}, {}, std::nullopt}, pw},
      {"blank secret", {{}, {}, {}, std::string(" \t")},
       "the secret of a secret link cannot be empty"},
      {"empty secret", {{}, {}, {}, std::string()}, "the secret of a secret link cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = message_of([&] { validate_access_spec(c.spec); });
    EXPECT_EQ(got, c.message.empty() ? "<accepted>" : c.message);
    // Checked apart from the expected text, so a message that quoted the password would fail even
    // if its row had been changed to match.
    EXPECT_EQ(got.find("hunter2"), std::string::npos);
  }
}

TEST(HeaderLines, Forms) {
  struct Case {
    std::string line;
    HeaderRule rule;
  };
  // A leading `+` appends, a leading `-` removes, and without either the rule sets. The split is
  // at the first colon, so `x_y :  a: b` keeps `a: b` as its value. `X-C:` sets an empty value,
  // which is not a removal.
  const Case cases[] = {
      {"X-A: 1", {"X-A", "1", HeaderMode::Set}},
      {"+X-A: 2", {"X-A", "2", HeaderMode::Append}},
      {"-X-B", {"X-B", "", HeaderMode::Remove}},
      {"- X-B ", {"X-B", "", HeaderMode::Remove}},
      {"X-C:", {"X-C", "", HeaderMode::Set}},
      {"  x_y :  a: b  ", {"x_y", "a: b", HeaderMode::Set}},
      {"Host: {{original_host}}", {"Host", "{{original_host}}", HeaderMode::Set}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_header_line(c.line), c.rule);
  }
}

TEST(HeaderLines, Refused) {
  struct Case {
    std::string line;
    std::string message;
  };
  // After `-` the whole rest is the name, so the colon in `-X:Y` makes it invalid instead of
  // starting a value. Text holding a backtick is quoted with two, padded with spaces when a
  // backtick stands at its edge. The NUL row passes its length, 9, because a bare literal would
  // stop at the NUL and leave the valid line `+X-A: a`.
  const Case cases[] = {
      {"X-A", "`X-A`: expected `Name: value`"},
      {" +X-A ", "`+X-A`: expected `Name: value`"},
      {"X A: 1", "`X A` is not a valid header name"},
      {": v", "header name is required"},
      {"-", "header name is required"},
      {"+: v", "header name is required"},
      {"   ", "empty header rule"},
      {"", "empty header rule"},
      {"X\u00e9: v", "`X\u00e9` is not a valid header name"},
      {"-X:Y", "`X:Y` is not a valid header name"},
      {"-X`Y", "``X`Y`` is not a valid header name"},
      {"X-`A`", "`` X-`A` ``: expected `Name: value`"},
      // A value no header can carry.
      {"X-A: 1\r\nX-Evil: 2", "the value of header `X-A` cannot hold a line break or a NUL character"},
      {"X-A: a\nb", "the value of header `X-A` cannot hold a line break or a NUL character"},
      {std::string("+X-A: a\0b", 9), "the value of header `X-A` cannot hold a line break or a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(message_of([&] { parse_header_line(c.line); }), c.message);
  }
}

TEST(HeaderRules, ThoseNoHeaderCanCarryAreRefused) {
  struct Case {
    std::string name;
    std::vector<HeaderRule> rules;
    std::string message;  // empty: accepted
  };
  const std::string value_message = "the value of header `X-A` cannot hold a line break or a NUL character";
  const Case cases[] = {
      {"none", {}, ""},
      {"plain", {{"X-A", "1", HeaderMode::Set}, {"X-B", "", HeaderMode::Remove}}, ""},
      {"tab and other text kept", {{"X-A", "a\tb \u00e9 {{original_host}}", HeaderMode::Append}}, ""},
      {"CR in a value", {{"X-A", "1\r", HeaderMode::Set}}, value_message},
      {"LF in a value", {{"X-A", "1\nX-Evil: 2", HeaderMode::Append}}, value_message},
      {"NUL in a value", {{"X-A", std::string("a\0b", 3), HeaderMode::Set}}, value_message},
      {"even for a removal", {{"X-A", "\n", HeaderMode::Remove}}, value_message},
      {"second rule", {{"X-B", "ok", HeaderMode::Set}, {"X-A", "\r\n", HeaderMode::Set}}, value_message},
      {"LF in a name", {{"X-A\nX-Evil", "1", HeaderMode::Set}},
       "header name `X-A\\nX-Evil` cannot hold a line break or a NUL character"},
      {"NUL in a name", {{std::string("X\0", 2), "1", HeaderMode::Set}},
       "header name `X\\u{00}` cannot hold a line break or a NUL character"},
      {"a header that frames the request", {{"X-A", "1", HeaderMode::Set}, {"Transfer-Encoding", "chunked", HeaderMode::Set}},
       "header `Transfer-Encoding` frames the request, which the proxy does alone: a header rule cannot change it"},
      {"in any case, even as a removal", {{"CONTENT-length", "", HeaderMode::Remove}},
       "header `CONTENT-length` frames the request, which the proxy does alone: a header rule cannot change it"},
      {"names that only begin like one are kept", {{"Content-Length-X", "1", HeaderMode::Set}, {"X-Upgrade", "1", HeaderMode::Set}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of([&] { validate_header_rules(c.rules); }), c.message.empty() ? "<accepted>" : c.message);
  }
}

// Every header the proxy frames or keeps to one connection, one list for
// the forwarding and for the rules: a rule naming any of them is refused.
TEST(HeaderRules, EveryConnectionHeaderIsRefused) {
  for (const auto& h : kConnectionHeaders) {
    SCOPED_TRACE(h.name);
    const HeaderRule rule{std::string(h.name), "1", HeaderMode::Append};
    EXPECT_TRUE(rule.names_framing());
    // An entry of any other kind must answer false here, yet the rule naming it is refused all the
    // same.
    EXPECT_EQ(is_hop_by_hop(h.name), h.kind == ConnectionHeader::HopByHop);
    EXPECT_EQ(message_of([&] { validate_header_rules({rule}); }),
              "header `" + std::string(h.name) + "` frames the request, which the proxy does alone: a header rule "
              "cannot change it");
  }
}

TEST(HeaderLines, ListStopsAtTheFirstBadLine) {
  EXPECT_EQ(parse_header_lines({"A: 1", "-B"}),
            (std::vector<HeaderRule>{{"A", "1", HeaderMode::Set}, {"B", "", HeaderMode::Remove}}));
  // `C D: 1` is bad as well, but the exception for `bad` ends the parse before it is reached.
  EXPECT_EQ(message_of([] { parse_header_lines({"A: 1", "bad", "C D: 1"}); }),
            "`bad`: expected `Name: value`");
  EXPECT_TRUE(parse_header_lines({}).empty());
}

TEST(ShortSource, Labels) {
  // The label is the last two path parts joined by `/`. Slashes and backslashes both separate, and
  // empty parts are dropped, so the mixed path below splits into a, b and c and gives `b/c`.
  EXPECT_EQ(short_source("projects/shop.yml"), "projects/shop.yml");
  EXPECT_EQ(short_source("/home/u/shop/bramblecot.yml"), "shop/bramblecot.yml");
  EXPECT_EQ(short_source("C:\\Users\\u\\shop\\bramblecot.yaml"), "shop/bramblecot.yaml");
  EXPECT_EQ(short_source("a//b\\\\c/"), "b/c");
  EXPECT_EQ(short_source("bramblecot.yml"), "bramblecot.yml");
  EXPECT_EQ(short_source("///"), "");
  EXPECT_EQ(short_source(""), "");
}

TEST(EntryId, NameBasedAndStable) {
  // A literal id pins the derivation itself: two fresh calls would still agree with each other if
  // the scheme changed.
  EXPECT_EQ(project_entry_id("/home/u/shop/bramblecot.yml", "web", 0).str(),
            "2a3d5eca-d2ff-5621-8778-e31dc715dd75");
  EXPECT_EQ(project_entry_id("/home/u/shop/bramblecot.yml", "web", 1),
            project_entry_id("/home/u/shop/bramblecot.yml", "web", 1));
  // The number tells apart entries that share file and name; the file tells apart equal names in
  // different projects.
  EXPECT_NE(project_entry_id("/home/u/shop/bramblecot.yml", "web", 1),
            project_entry_id("/home/u/shop/bramblecot.yml", "web", 0));
  EXPECT_NE(project_entry_id("/home/u/shop/bramblecot.yml", "web", 0),
            project_entry_id("/home/u/other/bramblecot.yml", "web", 0));
}

TEST(LoopbackHost, OnlyTheFourForms) {
  EXPECT_EQ(normalize_loopback_host("::1"), "localhost");
  EXPECT_EQ(normalize_loopback_host("[::1]"), "localhost");
  EXPECT_EQ(normalize_loopback_host("0.0.0.0"), "localhost");
  EXPECT_EQ(normalize_loopback_host("127.0.0.1"), "localhost");
  // The match is on exact text: neither another 127.x address nor a different letter case is
  // folded into `localhost`.
  EXPECT_EQ(normalize_loopback_host("127.0.0.2"), "127.0.0.2");
  EXPECT_EQ(normalize_loopback_host("LOCALHOST"), "LOCALHOST");
  EXPECT_EQ(default_target_host(), "localhost");
}

}  // namespace
}  // namespace bc
