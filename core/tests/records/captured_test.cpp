/*
 * Checks how captured request records, their summaries and snapshot records are turned into JSON
 * and read back, and which header values are masked. Two builders supply the records: one with
 * most optional members unset, and one that starts from it and fills them in. The tests compare
 * written text exactly, then feed that text, or an edited copy of it, to the readers and compare
 * either the resulting record or the error message. Reading goes two ways, straight from text and
 * from a parsed JSON tree, and the wording of an error can differ between them. The header tests
 * run name tables against the predicate and the masking function.
 */
#include "bramblecot/records/captured.hpp"

#include <gtest/gtest.h>

#include "bramblecot/util/fs.hpp"
#include "bramblecot/util/json.hpp"
#include "fixture.hpp"

namespace bc {
namespace {

using test::reason_of;
using namespace std::chrono_literals;

// The calendar date converts to whole days since the epoch and the clock time is added, so the
// result is 09:15:02 UTC whatever the machine's time zone.
SystemTime at_09_15_02() { return SystemTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + 9h + 15min + 2s); }

// A record as it stands before any response: members not set here keep their defaults, and the
// tests rely on those being written as null, false, 0 or an empty list. The cookie header appears
// twice on purpose, so merging or reordering equal names would show up in the exact texts below.
CapturedRequest fresh() {
  CapturedRequest r;
  r.id = 7;
  r.started_at = at_09_15_02();
  r.scheme = "https";
  r.host = "shop.test";
  r.method = "POST";
  r.path = "/cart?x=1";
  r.target_host = "localhost";
  r.target_port = 5173;
  r.forwarded_host = "shop.test";
  r.client_ip = "127.0.0.1";
  r.request_headers = {{"host", "shop.test"}, {"cookie", "a=1"}, {"cookie", "b=2"}};
  r.request_content_type = "application/json";
  r.endpoint = "shop.test";
  return r;
}

// Builds on the fresh record and gives the optional members values, so a member lost on the way
// through JSON makes the comparison fail. The request body size of 7 matches the seven characters
// of the body text. The non-ASCII header name and value check that UTF-8 passes through unchanged.
// The raw body bytes stay unset here because tests that need them add their own.
CapturedRequest full() {
  CapturedRequest r = fresh();
  r.duration_ms = 12;
  r.country = "DE";
  r.request_body = "{\"a\":1}";
  r.request_body_size = 7;
  r.request_body_truncated = true;
  r.status = 201;
  r.response_headers = {{"content-type", "image/png"}, {"x-ünïcode", "☃"}};
  r.response_content_type = "image/png";
  r.response_encoding = "gzip";
  r.response_body = "<image, 3 bytes>";
  r.response_body_base64 = "AAEC";
  r.response_body_size = 3;
  r.response_body_truncated = true;
  r.error = "connection refused: os error 111";
  r.replayed_from = 3;
  r.upgraded = true;
  r.public_ = true;
  r.project = "shop";
  return r;
}

// The whole text is compared, so adding, renaming or moving a member breaks this test. Unset
// optionals are written as null rather than left out, headers are arrays of two-element arrays,
// which keeps order and duplicates, and the member `public_` is written as "public".
TEST(CapturedRequest, NewRecordIsWrittenWithAll32MembersInOrder) {
  EXPECT_EQ(fresh().to_json(),
            R"({"id":7,"started_at":"2025-03-01T09:15:02Z","duration_ms":null,"scheme":"https","host":"shop.test",)"
            R"("method":"POST","path":"/cart?x=1","target_host":"localhost","target_port":5173,"target_tls":false,)"
            R"("forwarded_host":"shop.test","client_ip":"127.0.0.1","country":null,)"
            R"("request_headers":[["host","shop.test"],["cookie","a=1"],["cookie","b=2"]],)"
            R"("request_content_type":"application/json","request_body":null,"request_body_size":0,)"
            R"("request_body_truncated":false,"status":null,"response_headers":[],"response_content_type":null,)"
            R"("response_encoding":null,"response_body":null,"response_body_base64":null,"response_body_size":0,)"
            R"("response_body_truncated":false,"error":null,"replayed_from":null,"upgraded":false,)"
            R"("endpoint":"shop.test","public":false,"project":null})");
}

// The raw bytes are set before writing to show that they do not reach the JSON. They are then put
// back by hand, so the comparison of whole records is about the JSON members alone.
TEST(CapturedRequest, RoundTripKeepsEveryJsonMemberAndNoBodyBytes) {
  for (CapturedRequest r : {fresh(), full()}) {
    r.request_body_bytes = "raw bytes";
    CapturedRequest back = CapturedRequest::from_text(r.to_json());
    EXPECT_TRUE(back.request_body_bytes.empty());
    back.request_body_bytes = r.request_body_bytes;
    EXPECT_EQ(back, r);
    // The second reader, which takes a parsed tree, is compared through its text, since the record
    // it returns has no raw bytes either.
    EXPECT_EQ(CapturedRequest::from_value(json::parse(r.to_json())).to_json(), r.to_json());
  }
  std::vector<CapturedRequest> list = {full(), fresh()};
  EXPECT_EQ(captured_requests_from_text(captured_requests_to_json(list)), list);
  EXPECT_EQ(captured_requests_from_value(json::parse(captured_requests_to_json(list))), list);
}

TEST(CapturedRequest, CloneAndSummaryCopyEverything) {
  CapturedRequest r = full();
  // The explicit length matters: the literal begins with a zero byte, so without the 3 the string
  // would be built empty.
  r.request_body_bytes = std::string("\0\x01\xFF", 3);
  CapturedRequest c = r.clone();
  EXPECT_EQ(c, r);
  // Changing the clone's header must leave the source as it was, which shows that the header list
  // is copied and not shared.
  c.request_headers[0].second = "changed";
  EXPECT_EQ(r.request_headers[0].second, "shop.test");
  CapturedSummary s = r.summary();
  // A summary leaves out headers, bodies, target and scheme, and keeps its remaining members in
  // the same relative order as the full record.
  EXPECT_EQ(summaries_to_json({s}),
            R"([{"id":7,"started_at":"2025-03-01T09:15:02Z","duration_ms":12,"host":"shop.test","method":"POST",)"
            R"("path":"/cart?x=1","client_ip":"127.0.0.1","country":"DE","status":201,)"
            R"("error":"connection refused: os error 111","upgraded":true,"endpoint":"shop.test","public":true,)"
            R"("project":"shop"}])");
  EXPECT_EQ(summaries_from_text(summaries_to_json({s, fresh().summary()})),
            (std::vector<CapturedSummary>{s, fresh().summary()}));
}

// Fraction digits come in groups of three: none, 3, 6 or 9, whichever is the smallest group that
// loses nothing. So 250 ms is written as .250 and not .25, and 1 ns needs all nine digits.
TEST(CapturedRequest, TimesAreWrittenWithTheFewestFractionDigitsAndReadWithAnyOffset) {
  struct Case {
    std::chrono::nanoseconds after;
    const char* text;
  } cases[] = {
      {0ns, "2025-03-01T09:15:02Z"},
      {250ms, "2025-03-01T09:15:02.250Z"},
      {1us, "2025-03-01T09:15:02.000001Z"},
      {1ns, "2025-03-01T09:15:02.000000001Z"},
  };
  for (const auto& c : cases) {
    CapturedRequest r = fresh();
    r.started_at = at_09_15_02() + c.after;
    std::string text = r.to_json();
    EXPECT_NE(text.find(std::string("\"started_at\":\"") + c.text + "\""), std::string::npos) << text;
    EXPECT_EQ(CapturedRequest::from_text(text).started_at, r.started_at);
  }
  std::string text = fresh().to_json();
  // The 20 is the length of the replaced time text. 10:15:02 at offset +01:00 is 09:15:02 UTC, so
  // the record must read back with the same instant.
  text.replace(text.find("2025-03-01T09:15:02Z"), 20, "2025-03-01T10:15:02+01:00");
  EXPECT_EQ(CapturedRequest::from_text(text).started_at, at_09_15_02());
}

// Replaces the value of `name` in a written record, or removes the member
// when `value` is empty.
std::string with_member(const std::string& text, const std::string& name, const std::string& value) {
  json::Value v = json::parse(text);
  auto& members = v.members();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->first != name) continue;
    // Erasing invalidates the iterator, which is harmless only because the function returns right
    // after this first match.
    if (value.empty()) members.erase(it);
    else it->second = json::parse(value);
    return json::write_compact(v);
  }
  // Reached when no member has that name, as with "mystery": the new member is added. The value
  // must be JSON text here, so a removal has to name a member that is present.
  v.add(name, json::parse(value));
  return json::write_compact(v);
}

TEST(CapturedRequest, ReadingCases) {
  std::string base = fresh().to_json();
  struct Case {
    std::string member;
    std::string value;  // "" removes the member
    // Empty when the record must be read without an error. The cases separate absent from null:
    // "upgraded" may be left out but not be null, while "project" may be either.
    // 18446744073709551615 is the largest 64-bit unsigned value and must be accepted, and an
    // unknown member is skipped however deeply it nests.
    std::string reason;
  } cases[] = {
      {"upgraded", "", ""},
      {"forwarded_host", "", "missing field `forwarded_host`"},
      {"country", "", ""},
      {"project", "", ""},
      {"project", "null", ""},
      {"upgraded", "null", "invalid type: null, expected a boolean"},
      {"target_port", "70000", "invalid value: integer `70000`, expected u16"},
      {"status", "-1", "invalid value: integer `-1`, expected u16"},
      {"id", "1.5", "invalid type: floating point `1.5`, expected u64"},
      {"id", "18446744073709551615", ""},
      {"request_body_size", "-1", "invalid value: integer `-1`, expected u64"},
      {"request_headers", R"([["a"]])", "invalid length 1, expected a tuple of size 2"},
      {"request_headers", R"([[]])", "invalid length 0, expected a tuple of size 2"},
      {"request_headers", R"([["a","b","c"]])", "trailing characters"},
      {"request_headers", R"([["a",5]])", "invalid type: integer `5`, expected a string"},
      {"request_headers", R"([{"a":"b"}])", "invalid type: map, expected a tuple of size 2"},
      {"request_headers", "null", "invalid type: null, expected a sequence"},
      {"started_at", R"("yesterday")", "input contains invalid characters"},
      {"started_at", "5", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"mystery", R"({"a":[1,{"b":[]}]})", ""},
  };
  for (const auto& c : cases) {
    std::string text = with_member(base, c.member, c.value);
    EXPECT_EQ(reason_of([&] { CapturedRequest::from_text(text); }), c.reason.empty() ? "<no error>" : c.reason)
        << c.member << "=" << c.value;
  }
  // Without the three defaulted members.
  std::string bare = with_member(with_member(with_member(base, "upgraded", ""), "endpoint", ""), "public", "");
  // The base record has a non-empty endpoint, so the empty one read here comes from the default.
  auto r = CapturedRequest::from_text(bare);
  EXPECT_FALSE(r.upgraded);
  EXPECT_EQ(r.endpoint, "");
  EXPECT_FALSE(r.public_);
  // The value reader reports surplus pair elements in its own words.
  EXPECT_EQ(reason_of([&] {
              CapturedRequest::from_value(json::parse(with_member(base, "request_headers", R"([["a","b","c"]])")));
            }),
            "invalid length 3, expected fewer elements in array");
  // A known member given twice.
  std::string twice = base.substr(0, base.size() - 1) + ",\"id\":8}";
  // The closing brace is cut off and a second id, 8 after 7, is appended. The reader must refuse
  // the record instead of choosing one of the two.
  EXPECT_EQ(reason_of([&] { CapturedRequest::from_text(twice); }), "duplicate field `id`");
  EXPECT_EQ(reason_of([] { CapturedRequest::from_text("null"); }), "invalid type: null, expected struct CapturedRequest");
}

// Unlike the full record, a summary must carry "upgraded" and "endpoint"; leaving out either is an
// error.
TEST(CapturedSummary, HasNoDefaults) {
  std::string base = summaries_to_json({fresh().summary()});
  // Strips the list's brackets, because the member editor works on an object; they are put back
  // around the edited text before reading.
  base = base.substr(1, base.size() - 2);
  EXPECT_EQ(reason_of([&] { summaries_from_text("[" + with_member(base, "upgraded", "") + "]"); }),
            "missing field `upgraded`");
  EXPECT_EQ(reason_of([&] { summaries_from_text("[" + with_member(base, "endpoint", "") + "]"); }),
            "missing field `endpoint`");
}

TEST(RedactHeaders, MasksSensitiveNamesOnly) {
  const std::string kMask = "\u2022\u2022\u2022\u2022\u2022";
  // Five bullets of three UTF-8 bytes each make 15, so this fails early if the compiler encodes
  // the literal differently.
  ASSERT_EQ(kMask.size(), 15u);
  // Holds near misses on both sides: X-Secretary and Passwords are masked though they merely
  // contain a telling word, while x-api-key2 and cookie2 are not, though they begin with a secret
  // name. The empty Passwords value is masked too, so the output does not reveal that it was
  // empty.
  HeaderList in = {{"Authorization", "Bearer abc"}, {"X-Refresh-Token", "r"}, {"X-Secretary", "s"},
                   {"Passwords", ""},               {"Set-Cookie", "id=1"},  {"x-api-key2", "k"},
                   {"cookie2", "c"},                {"proxy-authenticate", "Basic"},
                   {"x-request-id", "42"},          {"cookie", "a=1"},       {"Host", "shop.test"},
                   {"cookie", "b=2"},               {"PROXY-AUTHORIZATION", "x"}, {"X-CSRF-Token", "t"}};
  HeaderList copy = in;
  HeaderList out = redact_headers(in);
  EXPECT_EQ(in, copy);
  ASSERT_EQ(out.size(), in.size());
  // Matched to the input list by position, so a header added or moved there needs the same change
  // here.
  const bool masked[] = {true, true, true, true, true, false, false, false, false, true, false, true, true, true};
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i].first, in[i].first);
    EXPECT_EQ(out[i].second, masked[i] ? kMask : in[i].second) << in[i].first;
  }
  EXPECT_TRUE(redact_headers({}).empty());
}

// The same cases as the web UI's table: one list of secret names serves both.
TEST(IsSecretHeader, MatchesTheWebUiList) {
  const struct {
    const char* name;
    bool secret;
  } cases[] = {
      {"Authorization", true},       {"PROXY-AUTHORIZATION", true}, {"Cookie", true},
      {"set-cookie", true},          {"X-Api-Key", true},           {"X-Auth-Token", true},
      {"x-csrf-token", true},        {"X-Session-Id", true},        {"SESSION", true},
      {"X-Upstream-Token", true},    {"client_secret", true},       {"X-Password-Hint", true},
      {"Accept", false},             {"Location", false},           {"X-Authorization-Mode", false},
      {"Cookies", false},            {"X-Sess-Id", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_header(c.name), c.secret) << c.name;
  // Ties the predicate to the masking: a name it calls secret also has its value replaced.
  EXPECT_EQ(redact_headers({{"X-Session-Id", "abc"}}).front().second, "\u2022\u2022\u2022\u2022\u2022");
}

// The table the web UI's copy formats run too (tests/cases), so the two lists
// of secret names cannot drift apart.
TEST(IsSecretHeader, SharedTableWithTheWebUi) {
  // The path is joined by literal concatenation, so BC_SOURCE_DIR must expand to a string literal.
  // The parsed table is kept in a variable because the list below refers into it.
  const json::Value table = json::parse(read_text_file(BC_SOURCE_DIR "/tests/cases/secret_headers.json"));
  const auto& cases = table.find("cases")->items();
  // Without a minimum size, an emptied table would let the loop pass with nothing checked.
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    const std::string& name = c.find("name")->as_string();
    EXPECT_EQ(is_secret_header(name), c.find("secret")->as_bool()) << name;
  }
}

TEST(SharedForm, MembersAreSortedByName) {
  CapturedRequest r = full();
  r.request_body_bytes = "never shared";
  json::Value v = r.shared_form();
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.members().size(), 32u);
  std::string text = json::write_compact(v);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(R"({"client_ip":"127.0.0.1","country":"DE","duration_ms":12,"endpoint")", 0), 0u) << text;
  // The expected ending is 16 characters long, closing brace included.
  EXPECT_EQ(text.substr(text.size() - 16), R"("upgraded":true})");
  EXPECT_EQ(text.find("never shared"), std::string::npos);
  // The strict comparison rules out duplicate names as well as wrong order.
  for (size_t i = 1; i < v.members().size(); ++i) EXPECT_LT(v.members()[i - 1].first, v.members()[i].first);
  EXPECT_FALSE(v.start.known());
  // The same record read back from its shared form.
  r.request_body_bytes.clear();
  // The reader accepts members in sorted order, so it does not depend on the order in which
  // records are written.
  EXPECT_EQ(CapturedRequest::from_value(v), r);
}

TEST(Snapshots, RecordsAndTheirRules) {
  // An empty object is a valid request, and leaving out "redact" turns redaction on; switching it
  // off has to be explicit.
  auto n = NewSnapshot::from_text("{}");
  EXPECT_TRUE(n.ids.empty());
  EXPECT_FALSE(n.limit);
  EXPECT_FALSE(n.title);
  EXPECT_TRUE(n.redact);
  EXPECT_EQ(n.to_json(), R"({"ids":[],"limit":null,"title":null,"redact":true})");
  // Each value differs from its default, so one that was dropped on the way would be noticed.
  NewSnapshot s{{1, 2, 18446744073709551615ull}, 5, "bug", false};
  EXPECT_EQ(NewSnapshot::from_text(s.to_json()), s);

  SnapshotRef ref{"abc", "https://share.example/abc", std::nullopt, 3, at_09_15_02() + 250ms};
  EXPECT_EQ(ref.to_json(),
            R"({"id":"abc","url":"https://share.example/abc","title":null,"requests":3,)"
            R"("created_at":"2025-03-01T09:15:02.250Z"})");
  // The same reference twice shows that the list keeps duplicates.
  EXPECT_EQ(snapshot_refs_from_text(snapshot_refs_to_json({ref, ref})), (std::vector<SnapshotRef>{ref, ref}));
  EXPECT_FALSE(SnapshotRef::from_text(R"({"id":"a","url":"u","requests":1,"created_at":"2025-03-01T09:15:02Z"})")
                   .title);
  EXPECT_EQ(reason_of([] { SnapshotRef::from_text(R"({"id":12,"url":"u","requests":1,"created_at":"2025-03-01T09:15:02Z"})"); }),
            "invalid type: integer `12`, expected a string");
  EXPECT_EQ(reason_of([] { SnapshotRef::from_text(R"({"id":"a","requests":1,"created_at":"2025-03-01T09:15:02Z"})"); }),
            "missing field `url`");
  EXPECT_TRUE(snapshot_refs_from_text("[]").empty());
  // The first element is complete and the second lacks its id: one bad element fails the whole
  // list.
  EXPECT_EQ(reason_of([] {
              snapshot_refs_from_text(R"([{"id":"a","url":"u","requests":1,"created_at":"2025-03-01T09:15:02Z"},)"
                                      R"({"url":"u","requests":1,"created_at":"2025-03-01T09:15:02Z"}])");
            }),
            "missing field `id`");
  EXPECT_EQ(reason_of([] { NewSnapshot::from_text(R"({"ids":[1,-2]})"); }),
            "invalid value: integer `-2`, expected u64");
}

}  // namespace
}  // namespace bc
