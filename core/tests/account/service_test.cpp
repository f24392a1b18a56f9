/*
 * Checks what the account service sends and how it reads what comes back. Small tests cover
 * canonical JSON, record paths, the account view and the rule for base addresses. The larger part
 * follows a shared snapshot: choose_exchanges picks captured requests by id or by age and puts
 * them oldest first, then snapshot_document turns a list of them into sorted JSON with secrets
 * masked and large bodies replaced. The helpers build captured requests with known ids and times,
 * so results can be compared as plain lists.
 */
#include "bramblecot/account/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bramblecot/net/https_client.hpp"

namespace bc::account {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Five bullet characters of three UTF-8 bytes each. The length is fixed and says nothing about the
// length of the hidden value.
const std::string kMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

TEST(SortedCompact, SortsMembersAtEveryDepthAndKeepsArrayOrder) {
  const json::Value v = json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"m":null},"B":"t","_":[3,1,2]})");
  // Names sort by byte value, which puts B (0x42) before the underscore (0x5F) and both before a
  // (0x61). The array 3,1,2 stays as it is.
  EXPECT_EQ(sorted_compact(v), R"({"B":"t","_":[3,1,2],"a":{"m":null,"z":[{"x":2,"y":1}]},"b":1})");
}

TEST(RecordPath, OneEncodedSegment) {
  EXPECT_EQ(record_path("/v1/snapshots/", "snap_1.a-b~c"), "/v1/snapshots/snap_1.a-b~c");
  EXPECT_EQ(record_path("/v1/urls/", "a/b?c"), "/v1/urls/a%2Fb%3Fc");
  // Ids that would name another path are refused.
  for (const char* id : {"", ".", ".."}) {
    // A call that returns is a failure of its own; without ADD_FAILURE the test would pass when
    // nothing is thrown.
    try {
      (void)record_path("/v1/urls/", id);
      ADD_FAILURE() << id;
    } catch (const Error& e) {
      // *id is zero only for the empty id, whose message is written differently from that of the
      // dot names.
      EXPECT_EQ(e.full(), *id ? std::string("invalid id `") + id + "`" : "invalid id \\`\\`");
    }
  }
}

TEST(AccountView, TakesOnlyMembersOfTheRightKind) {
  struct Case {
    const char* answer;
    std::optional<std::string> email;
    std::optional<uint32_t> urls;
    std::optional<std::string> base_domain;
  };
  // A member of the wrong kind is left empty instead of failing the whole answer, and an answer
  // that is no object still gives a signed-in view. urls must be a whole number that fits
  // uint32_t: 4294967295 is the last accepted value, and 2.0 is refused for being written as a
  // fraction.
  const Case cases[] = {
      {R"({"email":"a@b.c","urls":3,"base_domain":"a.example","plan":"free"})", "a@b.c", 3u, "a.example"},
      {R"({"email":5,"urls":-1,"base_domain":null})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"urls":2.0})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"urls":4294967295})", std::nullopt, 4294967295u, std::nullopt},
      {R"({"urls":4294967296})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"urls":"3"})", std::nullopt, std::nullopt, std::nullopt},
      {R"([1,2])", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const AccountState v = account_view(json::parse(c.answer), "https://base");
    EXPECT_EQ(v.api_base, "https://base");
    EXPECT_TRUE(v.signed_in);
    EXPECT_EQ(v.email, c.email);
    EXPECT_EQ(v.urls, c.urls);
    EXPECT_EQ(v.base_domain, c.base_domain);
    EXPECT_EQ(v.error, std::nullopt);
  }
}

TEST(BaseDomain, AfterTheFirstDot) {
  EXPECT_EQ(base_domain_of("api-1f.dev.bramblecot.test"), "dev.bramblecot.test");
  EXPECT_EQ(base_domain_of("single"), std::nullopt);
  // A dot with nothing behind it gives an empty string, while a name without a dot gives no value.
  EXPECT_EQ(base_domain_of("trailing."), "");
}

TEST(CheckBaseAddress, PlainHttpOnlyForLoopback) {
  // Only plain http to another host is stopped here. Text that is no address at all passes, so
  // this check does not prove that a base address can be used.
  for (const char* ok : {"https://api.example.com", "https://api.example.com/prefix", "http://127.0.0.1:8080",
                         "http://localhost:1", "http://[::1]:9", "not an address"}) {
    EXPECT_NO_THROW(check_base_address(ok)) << ok;
  }
  try {
    check_base_address("http://api.example.com");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "plain http is only for 127.0.0.1, ::1 and localhost, not `api.example.com`: use https");
  }
}

// ---- Shared snapshots --------------------------------------------------------

// Held exchanges newest first, as the inspector lists them: ids n..1, each
// started a second after the one before.
std::vector<CapturedRequest> held(uint64_t n) {
  std::vector<CapturedRequest> out;
  // Counts down on an unsigned value but stops at 0, as the condition then fails before the next
  // step; held(0) gives an empty list.
  for (uint64_t id = n; id >= 1; --id) {
    CapturedRequest r;
    r.id = id;
    r.started_at = SystemTime(std::chrono::seconds(1'700'000'000 + id));
    out.push_back(r);
  }
  return out;
}

// Reduces a result to its ids, which are unique in held(), so order and repeats can be compared at
// once.
std::vector<uint64_t> ids_of(const std::vector<CapturedRequest>& list) {
  std::vector<uint64_t> ids;
  for (const auto& r : list) ids.push_back(r.id);
  return ids;
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) {  // inclusive
  std::vector<uint64_t> v;
  for (uint64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(ChooseExchanges, ByIdsOrNewestWithTheBounds) {
  struct Case {
    const char* what;
    uint64_t held;
    std::vector<uint64_t> ids;
    std::optional<uint64_t> limit;
    std::vector<uint64_t> expect;  // oldest first
  };
  // A list of ids takes precedence over the limit, and unknown ids are skipped. At most 100 are
  // shared, and the cut is made in request order before sorting: of ids 51 to 200 the first 100
  // are 51 to 150. Without ids the newest are taken, so 250 held give 151 to 250. A limit is
  // pulled into the range 1 to 100.
  const Case cases[] = {
      {"ids with one unknown", 5, {7, 3}, std::nullopt, {3}},
      {"ids in any order come out oldest first", 5, {4, 1, 3}, std::nullopt, {1, 3, 4}},
      {"an id given twice is shared twice", 5, {2, 2}, std::nullopt, {2, 2}},
      {"ids beat the limit", 5, {5}, 1000, {5}},
      {"150 held ids: the first 100", 200, range(51, 200), std::nullopt, range(51, 150)},
      {"no limit: all of 30", 30, {}, std::nullopt, range(1, 30)},
      {"no limit: the 100 newest of 250", 250, {}, std::nullopt, range(151, 250)},
      {"limit 0 counts as 1", 10, {}, 0, {10}},
      {"limit 1000 counts as 100", 150, {}, 1000, range(51, 150)},
      {"limit 3", 10, {}, 3, {8, 9, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NewSnapshot request;
    request.ids = c.ids;
    request.limit = c.limit;
    EXPECT_THAT(ids_of(choose_exchanges(held(c.held), request)), ElementsAreArray(c.expect));
  }
}

TEST(ChooseExchanges, NothingChosenFails) {
  struct Case {
    uint64_t held;
    std::vector<uint64_t> ids;
  };
  // Ids that match nothing do not fall back to the newest exchanges: five are held in the last
  // case and it still fails.
  for (const auto& c : {Case{0, {}}, Case{0, {1}}, Case{5, {6, 7}}}) {
    NewSnapshot request;
    request.ids = c.ids;
    try {
      (void)choose_exchanges(held(c.held), request);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), "nothing to share: no captured request matched");
    }
  }
}

TEST(ChooseExchanges, EqualStartTimesKeepTheirOrder) {
  auto list = held(3);
  // With equal times the sort has nothing to go by, so it must be stable. The order 2, 3, 1 is
  // neither that of the list nor that of the ids, so only the request order can produce it.
  for (auto& r : list) r.started_at = SystemTime(std::chrono::seconds(5));
  NewSnapshot request;
  request.ids = {2, 3, 1};
  EXPECT_THAT(ids_of(choose_exchanges(list, request)), ElementsAre(2, 3, 1));
}

// One exchange with a secret in both directions and a binary response that has a base64 copy, the
// parts that a snapshot has to change.
CapturedRequest exchange() {
  CapturedRequest r;
  r.id = 1;
  r.started_at = SystemTime(std::chrono::seconds(1'700'000'000));
  r.scheme = "https";
  r.host = "shop.test";
  r.method = "POST";
  r.path = "/login";
  r.request_headers = {{"Authorization", "Bearer s3cret"}, {"accept", "*/*"}, {"X-Api-Key", "k"}};
  r.response_headers = {{"set-cookie", "sid=1"}, {"content-type", "image/png"}};
  r.request_body = "user=a";
  r.response_body = "<binary, 4 bytes>";
  r.response_body_base64 = "iVBORw==";
  r.request_body_size = 6;
  r.response_body_size = 4;
  return r;
}

// Throws with the name when a member is absent, so the test fails readably instead of following a
// null pointer. The reference points into v, which has to outlive it.
const json::Value& member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  if (!m) throw std::runtime_error("no member " + std::string(name));
  return *m;
}

TEST(SnapshotDocument, MembersBodiesAndRedaction) {
  NewSnapshot request;
  request.title = "  checkout bug  ";
  const SystemTime at = SystemTime(std::chrono::seconds(1'700'000'123));
  // The version and the time are passed in rather than read inside, which makes the document
  // repeatable.
  const json::Value doc = snapshot_document({exchange()}, request, "0.1.1", at);

  std::vector<std::string> names;
  for (const auto& m : doc.members()) names.push_back(m.first);
  EXPECT_THAT(names, ElementsAre("app_version", "created_at", "requests", "title"));
  EXPECT_EQ(member(doc, "title").as_string(), "checkout bug");
  EXPECT_EQ(member(doc, "app_version").as_string(), "0.1.1");
  EXPECT_EQ(member(doc, "created_at").as_string(), format_rfc3339(at));

  const json::Value& r = member(doc, "requests").items().at(0);
  EXPECT_EQ(r.members().size(), 32u);
  EXPECT_TRUE(std::is_sorted(r.members().begin(), r.members().end(),
                             [](const json::Member& a, const json::Member& b) { return a.first < b.first; }));
  // The base64 copy is dropped with redaction on or off, as the second document shows.
  EXPECT_TRUE(member(r, "response_body_base64").is_null());
  // Only the value is masked. The name, its spelling and the place in the list stay, and harmless
  // headers are untouched.
  EXPECT_EQ(json::write_compact(member(r, "request_headers")),
            R"([["Authorization",")" + kMask + R"("],["accept","*/*"],["X-Api-Key",")" + kMask + R"("]])");
  EXPECT_EQ(json::write_compact(member(r, "response_headers")),
            R"([["set-cookie",")" + kMask + R"("],["content-type","image/png"]])");

  // The same request is used again with redaction off and a blank title. Trimming leaves no title,
  // so the member is left out rather than sent empty.
  request.redact = false;
  request.title = "   ";
  const json::Value plain = snapshot_document({exchange()}, request, "0.1.1", at);
  EXPECT_EQ(plain.find("title"), nullptr);
  const json::Value& p = member(plain, "requests").items().at(0);
  EXPECT_EQ(json::write_compact(member(p, "request_headers")),
            R"([["Authorization","Bearer s3cret"],["accept","*/*"],["X-Api-Key","k"]])");
  EXPECT_TRUE(member(p, "response_body_base64").is_null());
}

TEST(SnapshotDocument, BodiesAbove65536BytesAreReplaced) {
  struct Case {
    size_t size;
    bool kept;
  };
  // The limit is inclusive: 65,536 bytes are kept and one more is replaced.
  for (const auto& c : {Case{65'536, true}, Case{65'537, false}}) {
    SCOPED_TRACE(c.size);
    CapturedRequest r = exchange();
    r.request_body = std::string(c.size, 'q');
    // The last letter takes two bytes, so the body has size bytes but one character less. At
    // 65,537 bytes it has 65,536 characters, and a count of characters would wrongly keep it.
    r.response_body = std::string(c.size - 2, 'r') + "\xC3\xA9";  // bytes, not characters, count
    // Deliberately unlike the length of the held body: the recorded size and the truncated flag
    // must pass through unchanged, while the replacement text names the length of the text that
    // was held.
    r.request_body_size = 70'000;
    r.request_body_truncated = true;
    const json::Value doc = snapshot_document({r}, NewSnapshot{}, "0.1.1", SystemTime{});
    const json::Value& sent = member(doc, "requests").items().at(0);
    const std::string replaced = "<" + std::to_string(c.size) + " bytes, too large to share>";
    EXPECT_EQ(member(sent, "request_body").as_string(), c.kept ? *r.request_body : replaced);
    EXPECT_EQ(member(sent, "response_body").as_string(), c.kept ? *r.response_body : replaced);
    EXPECT_EQ(member(sent, "request_body_size").number().u, 70'000u);
    EXPECT_TRUE(member(sent, "request_body_truncated").as_bool());
  }
}

}  // namespace
}  // namespace bc::account
