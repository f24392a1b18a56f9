/*
 * Follows an access decision from its small parts to the finished answer. Early tests pin address
 * matching, the choice of client address, and the reading of cookies, query parameters, form text
 * and Basic credentials. EvaluateAccess then builds rules from a Spec and a request from header
 * pairs, and checks which decision comes out when several rules compete. The last group turns
 * decisions into HTTP answers and pins their status, headers and page bytes. Most tests are tables
 * whose rows are independent of each other.
 */
#include "bramblecot/access/rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace bc::access;

namespace {

// Turns a literal into an address for the tables. ASSERT macros need a void function, so a bad
// literal is reported through EXPECT with its text and a default address is returned to let the
// test go on.
IpAddress ip(const char* text) {
  auto a = parse_ip_address(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

// Padded base64 encoder local to the tests, so that credentials in the tables stay readable and
// the decoder is not checked against code of its own.
std::string b64(std::string_view raw) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte such as 0xC3 would otherwise extend
    // its sign and overwrite the other bytes in the OR.
    uint32_t n = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
    // Takes 24 bits as four groups of six, highest first. For u:p the value is 0x753A70, the
    // groups are 29, 19, 41, 48, and the output is dTpw.
    for (int s = 18; s >= 0; s -= 6) out += abc[(n >> s) & 63];
  }
  // One byte left gives 8 bits: two letters, the second with four zero bits at its end, then two
  // padding signs. A gives QQ==.
  if (raw.size() - i == 1) {
    uint32_t n = uint8_t(raw[i]) << 16;
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += "==";
  } else if (raw.size() - i == 2) {
    // Two bytes left give 16 bits: three letters, the last with two zero bits at its end, then one
    // padding sign. AB gives QUI=.
    uint32_t n = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += abc[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// ---- IP matching ---------------------------------------------------------

TEST(IpRuleMatches, Table) {
  // The entry is passed as raw text, so a row covers parsing and matching together.
  struct Case {
    const char* entry;
    const char* client;
    bool match;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "192.168.1.2", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "::10.1.2.3", false},  // IPv4-compatible, not mapped
      {"10.0.0.0/8", "64:ff9b::10.1.2.3", false},
      {"::ffff:10.0.0.0/104", "10.1.2.3", false},
      {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::ffff:203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "1.2.3.4", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"1.2.3.4", "1.2.3.4", true},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"192.168.1.0/23", "192.168.0.255", true},
      {"192.168.1.0/23", "192.168.2.0", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::2", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"[::1]", "::1", true},
      {"::1", "127.0.0.1", false},
      {"10.0.0.0/33", "10.0.0.1", false},  // invalid: matches nothing
      {"nonsense", "10.0.0.1", false},
      {"", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " vs " + c.client);
    EXPECT_EQ(ip_rule_matches(c.entry, ip(c.client)), c.match);
  }
}

// 0xCD is 1100 1101 and 0xC0 is 1100 0000, so the second bytes share their top four bits. With the
// equal first byte that makes 12 matching bits, and bit 13 is the first that differs.
TEST(PrefixMatches, PartialBytes) {
  const uint8_t a[] = {0xAB, 0xCD};
  const uint8_t b[] = {0xAB, 0xC0};
  EXPECT_TRUE(prefix_matches(a, b, 0));
  EXPECT_TRUE(prefix_matches(a, b, 8));
  EXPECT_TRUE(prefix_matches(a, b, 12));
  // The smallest length that has to fail; a comparison by whole bytes could not tell it from 12.
  EXPECT_FALSE(prefix_matches(a, b, 13));
  EXPECT_FALSE(prefix_matches(a, b, 16));
  EXPECT_FALSE(prefix_matches(a, b, 17));  // longer than the addresses
}

// For IPv4 the whole 127 block counts, also in mapped form, while for IPv6 only the address ::1
// does; its neighbours ::2 and :: do not.
TEST(IpAddress, Loopback) {
  EXPECT_TRUE(ip("127.0.0.1").is_loopback());
  EXPECT_TRUE(ip("127.9.9.9").is_loopback());
  EXPECT_TRUE(ip("::1").is_loopback());
  EXPECT_TRUE(ip("::ffff:127.0.0.1").is_loopback());
  EXPECT_FALSE(ip("192.168.1.2").is_loopback());
  EXPECT_FALSE(ip("::2").is_loopback());
  EXPECT_FALSE(ip("::").is_loopback());
}

// ---- Client address --------------------------------------------------------

TEST(ClientIpOf, HeaderOrderAndUsability) {
  // The candidates are tried in the order of the members: cf, xff, real, then the peer. The
  // expected value is text and not an address, since the chosen header value is not parsed.
  struct Case {
    std::optional<std::string> cf, xff, real;
    const char* peer;
    const char* want;
  };
  using O = std::optional<std::string>;
  // From each header the part before the first comma is taken and trimmed. If nothing is left, or
  // the value holds a byte outside visible ASCII, the search moves on to the next header rather
  // than to a later part of the same one.
  const Case cases[] = {
      {O{}, O{}, O{}, "127.0.0.1", "127.0.0.1"},
      {O{}, O{}, O{}, "::1", "::1"},
      {O{"198.51.100.1"}, O{"203.0.113.7"}, O{"192.0.2.1"}, "127.0.0.1", "198.51.100.1"},
      {O{}, O{"203.0.113.7, 10.0.0.1"}, O{"192.0.2.1"}, "127.0.0.1", "203.0.113.7"},
      {O{}, O{}, O{" 192.0.2.1 "}, "127.0.0.1", "192.0.2.1"},
      {O{"  "}, O{"\t203.0.113.7\t"}, O{}, "127.0.0.1", "203.0.113.7"},  // blank first value is skipped
      {O{" , 1.1.1.1"}, O{"2.2.2.2"}, O{}, "127.0.0.1", "2.2.2.2"},      // empty before the comma
      {O{"1.1.1.1\x01"}, O{"2.2.2.2"}, O{}, "127.0.0.1", "2.2.2.2"},     // control byte: ignored
      {O{"1.1.1.1\xC3\xA9"}, O{}, O{"3.3.3.3"}, "127.0.0.1", "3.3.3.3"}, // non-ASCII: ignored
      {O{"1.2.3.4:8080"}, O{}, O{}, "127.0.0.1", "1.2.3.4:8080"},        // text as given
      {O{""}, O{}, O{}, "10.0.0.9", "10.0.0.9"},
  };
  for (const auto& c : cases) {
    AddressHeaders h;
    // A header the row leaves out stays unset, which keeps it apart from one that is present but
    // blank.
    if (c.cf) h.cf_connecting_ip = *c.cf;
    if (c.xff) h.x_forwarded_for = *c.xff;
    if (c.real) h.x_real_ip = *c.real;
    EXPECT_EQ(client_ip_of(h, ip(c.peer)), c.want);
  }
}

TEST(ClientIpOf, FromHeaderPairsFirstValueCaseInsensitive) {
  // 0x7F is the DEL control byte. The valid second value with the same name, in another case, must
  // not step in for it, so the result comes from X-Real-IP.
  HeaderPairs headers = {{"X-Forwarded-For", "\x7F"}, {"x-forwarded-for", "9.9.9.9"}, {"X-Real-IP", "8.8.8.8"}};
  // Only the first x-forwarded-for value counts; it is not visible ASCII.
  EXPECT_EQ(client_ip_of(address_headers_of(headers), ip("127.0.0.1")), "8.8.8.8");
}

// Two conditions must both hold before a header replaces the peer: the route is public, which is
// the last argument, and the peer is loopback. If either fails, the peer address itself is judged.
TEST(RuleClientAddress, HeadersTrustedOnlyFromLoopbackOnPublicRoutes) {
  AddressHeaders h;
  h.x_forwarded_for = "203.0.113.7, 10.0.0.1";
  EXPECT_EQ(rule_client_address(h, ip("127.0.0.1"), true), ip("203.0.113.7"));
  EXPECT_EQ(rule_client_address(h, ip("::1"), true), ip("203.0.113.7"));
  EXPECT_EQ(rule_client_address(h, ip("192.168.1.20"), true), ip("192.168.1.20"));
  EXPECT_EQ(rule_client_address(h, ip("127.0.0.1"), false), ip("127.0.0.1"));
  // A header that is used but does not parse as a bare address gives no address at all. There is
  // no fall back to the loopback peer, because the rules would then judge the wrong machine; the
  // evaluation table shows what an unknown address leads to.
  AddressHeaders with_port;
  with_port.cf_connecting_ip = "203.0.113.7:5000";
  EXPECT_EQ(rule_client_address(with_port, ip("127.0.0.1"), true), std::nullopt);
  AddressHeaders bracketed;
  bracketed.cf_connecting_ip = "[2001:db8::1]";
  EXPECT_EQ(rule_client_address(bracketed, ip("127.0.0.1"), true), std::nullopt);
}

// ---- Cookie, query, form decoding -----------------------------------------------

TEST(SecretCookieValue, Table) {
  // An empty want means that no such cookie was found, while an empty string means that it was
  // found with no value.
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> want;
  };
  using O = std::optional<std::string>;
  // Pieces are split at semicolons and each is cut at its first equals sign, so the value may
  // contain further ones: bc_access=a=b gives a=b. Blanks around the value are trimmed, but a
  // blank before the equals sign belongs to the name.
  const Case cases[] = {
      {O{}, O{}},
      {O{"bc_access=s3cret"}, O{"s3cret"}},
      {O{"a=1; bc_access= s3cret ; b=2"}, O{"s3cret"}},
      {O{"bc_access=wrong; bc_access=right"}, O{"wrong"}},  // the first decides
      {O{"bc_access =x"}, O{}},                            // white space before "=": another name
      {O{"BC_ACCESS=x"}, O{}},                             // case matters
      {O{"bc_access"}, O{}},                               // no "="
      {O{"bc_access=a=b"}, O{"a=b"}},
      {O{"bc_access="}, O{""}},
      {O{"bc_access=x\x01"}, O{}},  // not visible ASCII: no header at all
      {O{"x=1;;bc_access=y"}, O{"y"}},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    // The view points into the row, which lives until the end of the loop, so it stays valid for
    // the call and for the comparison after it.
    if (c.header) h = *c.header;
    auto got = secret_cookie_value(h);
    SCOPED_TRACE(c.header.value_or("(none)"));
    // Presence is settled first, so that the values are dereferenced only when both exist.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(SecretParamValue, Table) {
  struct Case {
    const char* pq;
    std::optional<std::string> want;
  };
  using O = std::optional<std::string>;
  // The value comes back raw, with its percent signs and plus signs, because decoding is a
  // separate step done by form_decode. The first piece that has the exact name and an equals sign
  // decides.
  const Case cases[] = {
      {"/", O{}},
      {"/x?bc=abc", O{"abc"}},
      {"/x?a=1&bc=abc&bc=def", O{"abc"}},
      {"/x?bc&bc=abc", O{"abc"}},  // a piece without "=" is skipped
      {"/x?bcd=1", O{}},
      {"/x?BC=1", O{}},
      {"/x?bc=", O{""}},
      {"/x?a=1?bc=2", O{}},  // only the first "?" starts the query
      {"/x?bc=a%20b+c", O{"a%20b+c"}},
  };
  for (const auto& c : cases) {
    auto got = secret_param_value(c.pq);
    SCOPED_TRACE(c.pq);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(FormDecode, Table) {
  struct Case {
    std::string in, want;
  };
  // Decoding is a single pass: %2B gives a plus sign that is not turned into a blank afterwards. A
  // percent sign without two hex digits behind it stays as it is and the scan goes on with the
  // next byte, so %%41 becomes %A. UTF-8 is checked on the decoded bytes, where a lone %C3 is an
  // unfinished sequence.
  const Case cases[] = {
      {"a+b", "a b"},
      {"a%20b", "a b"},
      {"%41%62", "Ab"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%%41", "%A"},
      {"%2B", "+"},
      {"%C3%A9", "\xC3\xA9"},
      {"%C3", "\xEF\xBF\xBD"},          // invalid UTF-8 becomes U+FFFD
      {"a%FFb", "a\xEF\xBF\xBD" "b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.in), c.want) << c.in;
}

// Drops the secret from a path so that it does not stay in the address after the redirect. The
// other pieces keep their order and their raw text.
TEST(StripSecretParam, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The question mark goes too when no piece is left. In /app?bc=1&&x&bc=2 both bc pieces and the
  // empty one fall away, which leaves /app?x.
  const Case cases[] = {
      {"/", "/"},
      {"/app", "/app"},
      {"/app?bc=s", "/app"},
      {"/app?bc=s&x=1", "/app?x=1"},
      {"/app?x=1&bc=s&y=2", "/app?x=1&y=2"},
      {"/app?bc", "/app"},             // a name without "=" is dropped too
      {"/app?bc=1&&x&bc=2", "/app?x"},  // empty pieces dropped
      {"/app?", "/app"},
      {"/app?bcx=1", "/app?bcx=1"},
      {"/app?x=a?bc=1", "/app?x=a?bc=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_secret_param(c.in), c.want) << c.in;
}

// ---- Strict base64 -----------------------------------------------------------

TEST(DecodeBase64Strict, Table) {
  // An empty want is a refusal; an empty string is the valid decoding of empty input.
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  using O = std::optional<std::string>;
  // Each byte string has one accepted spelling. In QR== the R is 17, or 010001, and its last four
  // bits carry no data, so they must be zero; QQ== ends in 0000 and passes. In the same way the J
  // in QUJ= leaves 01 in its last two bits and is refused.
  const Case cases[] = {
      {"", O{""}},
      {"QQ==", O{"A"}},
      {"QUI=", O{"AB"}},
      {"QUJD", O{"ABC"}},
      {"dXNlcjpwYXNz", O{"user:pass"}},
      {"+/+/", O{"\xFB\xFF\xBF"}},
      {"QQ", O{}},       // padding missing
      {"QUI", O{}},
      {"QR==", O{}},     // non-zero trailing bits
      {"QUJ=", O{}},
      {"Q===", O{}},
      {"====", O{}},
      {"QQ=A", O{}},     // data after padding
      {"QQ==QUJD", O{}}, // padding in the middle
      {"QU I=", O{}},
      {"QUJD\n", O{}},
      {"QUJ-", O{}},     // URL-safe alphabet is not ours
      {"QUJ_", O{}},
  };
  for (const auto& c : cases) {
    auto got = decode_base64_strict(c.in);
    SCOPED_TRACE(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(BasicAuthAccepts, Table) {
  // The second entry holds its accented letter as two UTF-8 bytes, so that a client sending the
  // single byte 0xE9 can be shown to fail.
  const std::vector<std::string> entries = {"alice:wonder land", "bob:b\xC3\xA9"};
  struct Case {
    std::optional<std::string> header;
    bool ok;
  };
  using O = std::optional<std::string>;
  // Only the spellings Basic and basic are accepted for the scheme. Blanks are trimmed around the
  // encoded part, never inside the decoded user and password, where one extra blank at the end is
  // a mismatch.
  const Case cases[] = {
      {O{"Basic " + b64("alice:wonder land")}, true},
      {O{"basic " + b64("alice:wonder land")}, true},
      {O{"Basic    " + b64("alice:wonder land") + "  "}, true},  // the rest is trimmed
      {O{"Basic " + b64("bob:b\xC3\xA9")}, true},
      {O{"BASIC " + b64("alice:wonder land")}, false},
      {O{"Bearer " + b64("alice:wonder land")}, false},
      {O{"Basic" + b64("alice:wonder land")}, false},
      {O{"Basic " + b64("alice:wonder")}, false},
      {O{"Basic " + b64("alice:wonder land ")}, false},  // compared exactly
      {O{"Basic " + b64("Alice:wonder land")}, false},
      {O{"Basic YWxpY2U6d29uZGVyIGxhbmQ"}, false},  // same without its padding
      {O{"Basic " + b64("bob:b\xE9")}, false},      // not UTF-8
      {O{"Basic " + b64("alice:wonder land") + "\x01"}, false},
      {O{"Basic "}, false},
      {O{"Basi"}, false},
      {O{}, false},
  };
  for (const auto& c : cases) {
    // No header is passed as an empty optional and has to be refused like a wrong one.
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(basic_auth_accepts(h, entries), c.ok) << c.header.value_or("(none)");
  }
}

// ---- Evaluation order ------------------------------------------------------

struct Spec {
  // Rows fill these by position: basic_auth, allow_ips, deny_ips, secret_link. They hold raw
  // configuration text, with bad entries and outer blanks still in place. access_rules_of takes
  // this local type directly, so the member names matter as well as their order.
  std::vector<std::string> basic_auth, allow_ips, deny_ips;
  std::optional<std::string> secret_link;
};

// One request against one set of rules. The members between spec and want have defaults, but want
// comes last and rows are filled by position, so a row has to spell them all out.
struct EvalCase {
  const char* name;
  Spec spec;
  bool is_public = false;
  const char* peer = "127.0.0.1";
  HeaderPairs headers = {};
  const char* path = "/";
  AccessDecision want;
};

// Pins which rule wins when several apply. Address lists come before credentials, and a deny entry
// overrules an allow entry that also matches. The secret link is settled before Basic credentials
// are asked for, so a right link redirects even without them.
TEST(EvaluateAccess, Order) {
  const std::string good_auth = "Basic " + b64("u:p");
  // Max-Age is in seconds: 604800 is 7 × 24 × 3600, one week.
  const std::string cookie_attrs = "; Path=/; HttpOnly; SameSite=Lax; Max-Age=604800";
  const std::vector<EvalCase> cases = {
      {"allow list admits", {{}, {"10.0.0.0/8"}, {}, {}}, false, "10.1.2.3", {}, "/", Allow{}},
      {"allow list refuses", {{}, {"10.0.0.0/8"}, {}, {}}, false, "192.168.1.2", {}, "/", ip_denied()},
      {"allow list admits mapped", {{}, {"10.0.0.0/8"}, {}, {}}, false, "::ffff:10.1.2.3", {}, "/", Allow{}},
      {"mapped v6 entry does not admit v4", {{}, {"::ffff:10.0.0.0/104"}, {}, {}}, false, "10.1.2.3", {}, "/",
       ip_denied()},
      {"only invalid allow entries refuse all", {{}, {"10.0.0.0/33", "nope", ""}, {}, {}}, false, "10.0.0.1", {},
       "/", ip_denied()},
      {"deny bracketed v6 loopback", {{}, {}, {"[::1]"}, {}}, false, "::1", {}, "/", ip_denied()},
      {"deny does not hit others", {{}, {}, {"[::1]"}, {}}, false, "127.0.0.1", {}, "/", Allow{}},
      {"allow then deny", {{}, {"10.0.0.0/8"}, {"10.0.0.5"}, {}}, false, "10.0.0.5", {}, "/", ip_denied()},
      {"public route judges forwarded address",
       {{}, {"203.0.113.0/24"}, {}, {}}, true, "127.0.0.1", {{"x-forwarded-for", "203.0.113.7, 10.0.0.1"}}, "/",
       Allow{}},
      {"public route from LAN ignores header",
       {{}, {"203.0.113.0/24"}, {}, {}}, true, "192.168.1.9", {{"x-forwarded-for", "203.0.113.7"}}, "/",
       ip_denied()},
      {"local route ignores header",
       {{}, {"203.0.113.0/24"}, {}, {}}, false, "127.0.0.1", {{"cf-connecting-ip", "203.0.113.7"}}, "/",
       ip_denied()},
      {"unknown address refused by allow list",
       {{}, {"0.0.0.0/0"}, {}, {}}, true, "127.0.0.1", {{"cf-connecting-ip", "203.0.113.7:443"}}, "/",
       ip_denied()},
      {"unknown address passes a deny list",
       {{}, {}, {"0.0.0.0/0"}, {}}, true, "127.0.0.1", {{"cf-connecting-ip", "203.0.113.7:443"}}, "/", Allow{}},
      {"secret missing", {{}, {}, {}, "s3cret"}, false, "127.0.0.1", {}, "/app", Refuse{404, std::string(kSecretLinkMessage)}},
      {"secret param redirects", {{}, {}, {}, " s3cret "}, false, "127.0.0.1", {}, "/app?bc=s3cret&x=1",
       Redirect{"bc_access=s3cret" + cookie_attrs, "/app?x=1"}},
      {"secret param alone", {{}, {}, {}, "s3cret"}, false, "127.0.0.1", {}, "/app?bc=s3cret",
       Redirect{"bc_access=s3cret" + cookie_attrs, "/app"}},
      {"secret param form-decoded", {{}, {}, {}, "a b+c"}, false, "127.0.0.1", {}, "/?bc=a+b%2Bc",
       Redirect{"bc_access=a b+c" + cookie_attrs, "/"}},
      {"secret param not trimmed", {{}, {}, {}, "s3cret"}, false, "127.0.0.1", {}, "/?bc=+s3cret",
       Refuse{404, std::string(kSecretLinkMessage)}},
      {"first secret param decides", {{}, {}, {}, "s3cret"}, false, "127.0.0.1", {}, "/?bc=no&bc=s3cret",
       Refuse{404, std::string(kSecretLinkMessage)}},
      {"wrong secret param", {{}, {}, {}, "s3cret"}, false, "127.0.0.1", {}, "/?bc=nope",
       Refuse{404, std::string(kSecretLinkMessage)}},
      {"cookie lets through", {{}, {}, {}, "s3cret"}, false, "127.0.0.1", {{"Cookie", "x=1; bc_access=s3cret"}},
       "/", Allow{}},
      {"first cookie decides then query",
       {{}, {}, {}, "s3cret"}, false, "127.0.0.1", {{"cookie", "bc_access=bad; bc_access=s3cret"}}, "/",
       Refuse{404, std::string(kSecretLinkMessage)}},
      {"wrong cookie, right param", {{}, {}, {}, "s3cret"}, false, "127.0.0.1", {{"cookie", "bc_access=bad"}},
       "/p?bc=s3cret", Redirect{"bc_access=s3cret" + cookie_attrs, "/p"}},
      {"blank secret is no rule", {{}, {}, {}, "   "}, false, "127.0.0.1", {}, "/", Allow{}},
      {"redirect stays on this host", {{}, {}, {}, "s3cret"}, false, "127.0.0.1", {}, "//evil.example/?bc=s3cret",
       Redirect{"bc_access=s3cret" + cookie_attrs, "/.//evil.example/"}},
      {"secret that cannot be a cookie", {{}, {}, {}, "a;b"}, false, "127.0.0.1", {}, "/?bc=a;b",
       Refuse{404, std::string(kSecretLinkMessage)}},
      {"cookie then basic auth asked", {{"u:p"}, {}, {}, "s3cret"}, false, "127.0.0.1",
       {{"cookie", "bc_access=s3cret"}}, "/", Unauthorized{}},
      {"cookie and basic auth", {{"u:p"}, {}, {}, "s3cret"}, false, "127.0.0.1",
       {{"cookie", "bc_access=s3cret"}, {"authorization", good_auth}}, "/", Allow{}},
      {"link redirects before credentials", {{"u:p"}, {}, {}, "s3cret"}, false, "127.0.0.1", {}, "/?bc=s3cret",
       Redirect{"bc_access=s3cret" + cookie_attrs, "/"}},
      {"ip refusal before credentials", {{"u:p"}, {"10.0.0.0/8"}, {}, {}}, false, "127.0.0.1",
       {{"authorization", good_auth}}, "/", ip_denied()},
      {"basic auth missing", {{"u:p"}, {}, {}, {}}, false, "127.0.0.1", {}, "/", Unauthorized{}},
      {"basic auth good", {{"x:y", "u:p"}, {}, {}, {}}, false, "127.0.0.1", {{"Authorization", good_auth}}, "/",
       Allow{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessRules rules = access_rules_of(c.spec, c.is_public);
    // Holds for the blank secret row as well: any() reports that a rule is configured, not that it
    // will stop someone.
    ASSERT_TRUE(rules.any());
    AccessRequest req;
    req.address_headers = address_headers_of(c.headers);
    // The lookup ignores case, as rows spell the header both Authorization and authorization.
    req.authorization = first_header(c.headers, "authorization");
    req.cookie = first_header(c.headers, "cookie");
    req.peer = ip(c.peer);
    req.path_and_query = c.path;
    AccessDecision got = evaluate_access(rules, req);
    // Compared apart from the value, so that a failure shows which kind of decision came out; the
    // full comparison below only prints false.
    EXPECT_EQ(got.index(), c.want.index());
    EXPECT_TRUE(got == c.want);
  }
}

// A secret of blanks counts as a rule here, although evaluate_access then lets the request
// through. Only a Spec with nothing set has no rule.
TEST(AccessRules, AnyRule) {
  Spec none;
  EXPECT_FALSE(access_rules_of(none, false).any());
  Spec blank_secret{{}, {}, {}, std::string("  ")};
  EXPECT_TRUE(access_rules_of(blank_secret, false).any());
}

// ---- Answers -------------------------------------------------------------

TEST(AnswerFor, UnauthorizedIsFixed) {
  // Unauthorized carries no data, so the whole answer is constant and can be compared byte for
  // byte.
  auto a = answer_for(Unauthorized{});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 401);
  EXPECT_EQ(a->body.size(), 131u);
  EXPECT_EQ(a->body,
            "<!doctype html><title>Sign in</title><p style=\"font:15px system-ui;padding:48px\">This address asks "
            "for a username and password.</p>");
  ASSERT_TRUE(a->header("WWW-Authenticate"));
  EXPECT_EQ(*a->header("www-authenticate"), "Basic realm=\"Bramblecot\", charset=\"UTF-8\"");
  // The length is checked besides the text: 6 for the scheme and its blank, 18 for the realm, 2
  // for the comma and blank, 15 for the charset.
  EXPECT_EQ(a->header("www-authenticate")->size(), 41u);
  EXPECT_EQ(*a->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(*a->header("cache-control"), "no-store");
}

TEST(AnswerFor, RedirectAndAllow) {
  // Allow produces no answer, which leaves the request to be handled further.
  EXPECT_FALSE(answer_for(Allow{}));
  auto a = answer_for(Redirect{"bc_access=x; Path=/", "/app?y=1"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 302);
  // The full list is compared, so the order of the headers is fixed and no content type may appear
  // beside the empty body.
  const HeaderPairs want = {{"location", "/app?y=1"}, {"set-cookie", "bc_access=x; Path=/"}, {"cache-control", "no-store"}};
  EXPECT_EQ(a->headers, want);
  EXPECT_TRUE(a->body.empty());
}

TEST(AnswerFor, RefusalPages) {
  struct Case {
    Refuse refuse;
    uint16_t status;
  };
  // A refusal keeps its own status when that is usable, as with 404. The values 42 and 1000 are no
  // HTTP statuses and both become 403.
  const Case cases[] = {
      {ip_denied(), 403},
      {Refuse{404, std::string(kSecretLinkMessage)}, 404},
      {Refuse{42, "odd"}, 403},
      {Refuse{1000, "odd"}, 403},
  };
  for (const auto& c : cases) {
    auto a = answer_for(c.refuse);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(*a->header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(*a->header("cache-control"), "no-store");
    // The message appears twice in the page, in the title and in the heading, and has to be
    // escaped in both.
    std::string title = html_escape(c.refuse.message);
    EXPECT_NE(a->body.find("<title>" + title + "</title>"), std::string::npos);
    EXPECT_NE(a->body.find("<span class=\"tag\">Bramblecot</span><h1>" + title + "</h1></main></body></html>"),
              std::string::npos);
  }
}

TEST(RenderPage, ShellBytes) {
  // The one-letter title and the short body make the size sum below easy to follow: 56 bytes up to
  // the title, 15 for the tags after it, 518 of style sheet, 27 up to the heading, then heading,
  // body and 21 closing bytes, 656 in all.
  auto a = render_page(404, "T", "<p>b</p>", false);
  EXPECT_EQ(a.body.substr(0, 56), "<!doctype html><html><head><meta charset=\"utf-8\"><title>");
  EXPECT_NE(a.body.find("</title><style>body{font:15px/1.5"), std::string::npos);
  EXPECT_NE(a.body.find("margin-bottom:16px}</style></head><body><main><h1>T</h1><p>b</p></main></body></html>"),
            std::string::npos);
  // Shell + style sheet + the title twice + the body.
  EXPECT_EQ(a.body.size(), 56u + 1 + 15 + 518 + 27 + 4 + 1 + 5 + 8 + 21);
  // The last argument adds the product tag before the heading: 18 bytes of opening span, 10 of
  // name, 7 of closing span.
  EXPECT_EQ(render_page(404, "T", "<p>b</p>", true).body.size(), a.body.size() + 35);
}

TEST(HtmlEscape, Characters) {
  // The single quote is left alone, so escaped text fits between tags or inside double quotes, but
  // not inside a single-quoted attribute.
  EXPECT_EQ(html_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  // Text that already looks escaped is escaped again, so a page shows exactly what was passed in.
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
}

}  // namespace
