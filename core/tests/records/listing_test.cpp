/*
 * Checks the JSON forms of the records that describe running state: tunnel views, status
 * snapshots, account data and events, followed by the account and daemon files. Sample records are
 * built in code, written with to_json and read back by both the text and the value reader, and
 * malformed texts are matched against the exact reason of the error. The two files are handled
 * differently when something is wrong: bad credentials read as signed out, while a bad daemon file
 * throws. File tests work in their own temporary directory, and the shared constants are fixed, so
 * no test depends on another.
 */
#include <gtest/gtest.h>

#include "bramblecot/records/account.hpp"
#include "bramblecot/records/event.hpp"
#include "bramblecot/records/status.hpp"
#include "bramblecot/records/tunnel_view.hpp"
#include "fixture.hpp"

namespace bc {
namespace {

using test::reason_of;
using namespace std::chrono_literals;

// In the written form of ids, because it is pasted into expected texts.
constexpr const char* kId = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
// A whole number of seconds, so it is written without a fraction as 2025-03-01T09:15:02Z. Tests
// add 1us or 250ms when they want one.
const SystemTime kT = SystemTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + 9h + 15min + 2s);

// Config and status each hold the tunnel's id, and both get the same one here. Passing {} gives
// the default state, which is written as "stopped".
TunnelView view(TunnelState state) {
  TunnelView v;
  v.config.id = Uuid::parse(kId);
  v.config.name = "web";
  v.config.port = 3000;
  v.status.id = v.config.id;
  v.status.state = std::move(state);
  return v;
}

// Wraps `members` as the status object of a one-element list. The text goes directly after the
// opening brace, so it must not begin with a comma. The config comes from the writer and is valid,
// which leaves the status as the only source of errors.
std::string status_with(const std::string& members) {
  std::string cfg = view({}).config.to_json();
  return R"([{"config":)" + cfg + R"(,"status":{)" + members + "}}]";
}

// The state is flattened into the status: its tag appears as "state", and an error adds "message"
// right after it, ahead of public_url. Unset values are written as null here, so a listing shows
// the same members for a tunnel that has never run.
TEST(TunnelView, NeverRunTunnelAndErrorState) {
  EXPECT_EQ(tunnel_views_to_json({view({})}),
            "[{\"config\":" + view({}).config.to_json() +
                R"(,"status":{"id":")" + kId +
                R"(","state":"stopped","public_url":null,"pid":null,"started_at":null,"restarts":0,"logs":[]}}])");
  TunnelView e = view(TunnelState::error("cloudflared exited"));
  std::string text = tunnel_views_to_json({e});
  EXPECT_NE(text.find(R"("state":"error","message":"cloudflared exited","public_url":null)"), std::string::npos);
  EXPECT_EQ(tunnel_views_to_json({}), "[]");
  EXPECT_TRUE(tunnel_views_from_text("[]").empty());
}

// 4294967295 is the largest pid that fits 32 bits, and the extra microsecond shows that fractions
// of a second survive. The list mixes states with and without a message, to catch one entry's
// state leaking into the next.
TEST(TunnelView, RoundTrip) {
  TunnelView v = view(TunnelState::running());
  v.status.public_url = "https://a-b.trycloudflare.com";
  v.status.pid = 4294967295u;
  v.status.started_at = kT + 1us;
  v.status.restarts = 2;
  v.status.logs = {"one", "two"};
  std::vector<TunnelView> list = {v, view(TunnelState::error("x")), view(TunnelState::starting())};
  EXPECT_EQ(tunnel_views_from_text(tunnel_views_to_json(list)), list);
  EXPECT_EQ(tunnel_views_from_value(json::parse(tunnel_views_to_json(list))), list);
}

// Restarts and logs are required, while public_url, pid and started_at may be missing. The
// status's own members are checked before the flattened state: with both id and state absent, the
// id is reported. The pid 4294967296 is one more than 32 bits can hold, and the bad time has a
// month 13.
TEST(TunnelView, ReadingCases) {
  // Without a comma on either side, so that rows can put it first or last.
  std::string id = std::string(R"("id":")") + kId + "\"";
  struct Case {
    const char* what;
    std::string text;
    std::string reason;
  } cases[] = {
      {"any order", status_with(R"("logs":[],"state":"running","restarts":1,)" + id), ""},
      {"running with a message", status_with(id + R"(,"state":"running","message":"x","restarts":0,"logs":[])"), ""},
      {"unknown tag", status_with(id + R"(,"state":"paused","restarts":0,"logs":[])"),
       "unknown variant `paused`, expected one of `stopped`, `starting`, `running`, `error`"},
      {"error without message", status_with(id + R"(,"state":"error","restarts":0,"logs":[])"),
       "missing field `message`"},
      {"no restarts", status_with(id + R"(,"state":"stopped","logs":[])"), "missing field `restarts`"},
      {"no logs", status_with(id + R"(,"state":"stopped","restarts":0)"), "missing field `logs`"},
      {"no state", status_with(id + R"(,"restarts":0,"logs":[])"), "missing field `state`"},
      {"missing id before state", status_with(R"("restarts":0,"logs":[])"), "missing field `id`"},
      {"state twice", status_with(id + R"(,"state":"stopped","state":"stopped","restarts":0,"logs":[])"),
       "duplicate field `state`"},
      {"message twice", status_with(id + R"(,"state":"error","message":"a","message":"b","restarts":0,"logs":[])"),
       "duplicate field `message`"},
      {"pid too large", status_with(id + R"(,"state":"stopped","pid":4294967296,"restarts":0,"logs":[])"),
       "invalid value: integer `4294967296`, expected u32"},
      {"bad time", status_with(id + R"(,"state":"stopped","started_at":"2025-13-01T00:00:00Z","restarts":0,"logs":[])"),
       "input is out of range"},
      {"logs not texts", status_with(id + R"(,"state":"stopped","restarts":0,"logs":[1])"),
       "invalid type: integer `1`, expected a string"},
      {"state a number", status_with(id + R"(,"state":1,"restarts":0,"logs":[])"),
       "invalid type: integer `1`, expected variant identifier"},
      {"no status", R"([{"config":)" + view({}).config.to_json() + "}]", "missing field `status`"},
      {"neither", R"([{}])", "missing field `config`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reason_of([&] { tunnel_views_from_text(c.text); }), c.reason.empty() ? "<no error>" : c.reason)
        << c.what;
  // A message is meaningful for the error state alone. Next to "running" it is accepted but
  // dropped, so the result equals a plain running state.
  auto read = tunnel_views_from_text(status_with(id + R"(,"state":"running","message":"x","restarts":0,"logs":[])"));
  EXPECT_EQ(read[0].status.state, TunnelState::running());
}

// Sample values differ from the defaults where it matters, so that a member skipped by the writer
// or by a reader breaks the equality.
TEST(StatusRecords, WrittenWithEveryMemberAndReadBack) {
  StateSnapshot s;
  s.version = "0.1.1";
  s.tunnels = {view({})};
  DomainConfig d;
  d.id = Uuid::parse(kId);
  d.host = "a.test";
  d.port = 1;
  s.domains = {d};
  // Positional: running, http and https port, the two public ports, the two requested ports,
  // errors. This one describes a proxy that was asked for 80 and 443, got 8080 for http and
  // nothing for https.
  s.proxy = ProxyStatus{true, 8080, std::nullopt, 8080, std::nullopt, 80, 443, {"https: address in use"}};
  s.system = SystemInfo{"/d", "/d/config.json", "192.168.1.2", true, false, "/etc/hosts", "linux"};
  s.ca = CaInfo{"/d/ca/bramblecot-ca.crt", false, "Bramblecot Local CA"};
  s.hosts_in_sync = true;
  // Compared once before the daemon is set and again after, so both the null and the filled form
  // make the round trip.
  EXPECT_EQ(StateSnapshot::from_text(s.to_json()), s);
  s.daemon = DaemonInfo{43210, std::string(64, 'a'), 99, "0.1.1", kT, "app"};
  EXPECT_EQ(StateSnapshot::from_text(s.to_json()), s);
  EXPECT_EQ(StateSnapshot::from_value(json::parse(s.to_json())), s);

  // Absent members read as unset and are written back as null, so the output has more members than
  // the input.
  EXPECT_EQ(CloudflaredInfo::from_text("{}").to_json(), R"({"path":null,"version":null})");
  EXPECT_EQ(ProxyStatus{}.to_json(),
            R"({"running":false,"http_port":null,"https_port":null,"public_http_port":null,"public_https_port":null,)"
            R"("requested_http_port":null,"requested_https_port":null,"errors":[]})");
  PortsStatus p{true, "native", false, false, false, "hint"};
  EXPECT_EQ(PortsStatus::from_text(p.to_json()), p);
  ReloadReport r{2, 3, 1, {}};
  EXPECT_EQ(r.to_json(), R"({"files":2,"domains":3,"tunnels":1,"errors":[]})");
  EXPECT_EQ(ReloadReport::from_text(r.to_json()), r);
  std::vector<ProjectView> pv = {{"shop", "projects/shop.yml", 2, 1, {}}, {"b", std::nullopt, 0, 0, {}}};
  // Empty defaults are written as {} in this view. In the configuration file the same project
  // would shrink to its bare name.
  pv[1].defaults.allow_ips = {"10.0.0.0/8"};
  EXPECT_EQ(project_views_to_json(pv),
            R"([{"name":"shop","source":"projects/shop.yml","domains":2,"tunnels":1,"defaults":{}},)"
            R"({"name":"b","source":null,"domains":0,"tunnels":0,"defaults":{"allow_ips":["10.0.0.0/8"]}}])");
  EXPECT_EQ(project_views_from_text(project_views_to_json(pv)), pv);
  EXPECT_EQ(project_views_to_json({}), "[]");
}

// Rows call different readers, so each carries its reading as a function. Optional ports may be
// null or absent, but errors must be a list. Member names are case-sensitive: "Installed" is
// skipped as unknown, and then "installed" is missing. A CaInfo array must be complete, as two of
// three elements are refused, unlike Settings, whose missing elements take defaults.
TEST(StatusRecords, ReadingCases) {
  // The later members of a snapshot, without braces. Settings and ca are missing on purpose: the
  // error row relies on that, and the successful reading at the end puts them in front.
  std::string snap_tail = R"("proxy":{"running":false,"errors":[]},"system":{"data_dir":"d","config_path":"c","mdns_available":false,)"
      R"("mdns_resolves_locally":false,"hosts_path":"h","platform":"linux"},"cloudflared":{},"hosts_in_sync":true)";
  struct Case {
    const char* what;
    // Stored as a nullary function so that reason_of can call it directly. The row that uses
    // snap_tail captures it by reference, which is fine while the table lives in this test.
    std::function<void()> read;
    std::string reason;
  } cases[] = {
      {"proxy without ports", [] { ProxyStatus::from_text(R"({"running":true,"http_port":null,"errors":[]})"); }, ""},
      {"proxy without errors", [] { ProxyStatus::from_text(R"({"running":true})"); }, "missing field `errors`"},
      {"proxy errors null", [] { ProxyStatus::from_text(R"({"running":true,"errors":null})"); },
       "invalid type: null, expected a sequence"},
      {"port 65536", [] { ProxyStatus::from_text(R"({"running":true,"http_port":65536,"errors":[]})"); },
       "invalid value: integer `65536`, expected u16"},
      {"port 0", [] { ProxyStatus::from_text(R"({"running":true,"http_port":0,"errors":[]})"); }, ""},
      {"count -1", [] { ReloadReport::from_text(R"({"files":-1,"domains":0,"tunnels":0,"errors":[]})"); },
       "invalid value: integer `-1`, expected u64"},
      {"count 2.0", [] { ReloadReport::from_text(R"({"files":2.0,"domains":0,"tunnels":0,"errors":[]})"); },
       "invalid type: floating point `2.0`, expected u64"},
      {"count 2e0", [] { ReloadReport::from_text(R"({"files":2e0,"domains":0,"tunnels":0,"errors":[]})"); },
       "invalid type: floating point `2.0`, expected u64"},
      {"count 2^64-1", [] { ReloadReport::from_text(R"({"files":18446744073709551615,"domains":0,"tunnels":0,"errors":[]})"); },
       ""},
      {"project view without defaults", [] { project_views_from_text(R"([{"name":"a","source":null,"domains":1,"tunnels":0}])"); }, ""},
      {"project view without domains", [] { project_views_from_text(R"([{"name":"a","tunnels":0}])"); },
       "missing field `domains`"},
      {"case differs", [] { CaInfo::from_text(R"({"cert_path":"p","Installed":true,"subject":"s"})"); },
       "missing field `installed`"},
      {"snapshot without settings and ca",
       [&] { StateSnapshot::from_text(R"({"version":"v","tunnels":[],"domains":[],)" + snap_tail + "}"); },
       "missing field `settings`"},
      {"null for a record", [] { StateSnapshot::from_value(json::Value()); },
       "invalid type: null, expected struct StateSnapshot"},
      {"text for a record", [] { SystemInfo::from_value(json::Value::string("oops")); },
       "invalid type: string `\"oops\"`, expected struct SystemInfo"},
      {"text for a list", [] { project_views_from_value(json::Value::string("oops")); },
       "invalid type: string `\"oops\"`, expected a sequence"},
      {"record from a short array", [] { CaInfo::from_text(R"(["p",true])"); },
       "invalid length 2, expected struct CaInfo with 3 elements"},
      {"record from an array", [] { CaInfo::from_text(R"(["p",true,"s"])"); }, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reason_of(c.read), c.reason.empty() ? "<no error>" : c.reason) << c.what;
  // 2^64 does not fit any count.
  EXPECT_NE(reason_of([] { ReloadReport::from_text(R"({"files":18446744073709551616,"domains":0,"tunnels":0,"errors":[]})"); }),
            "<no error>");
  // Settings given as {} are filled with defaults, but the member itself must be present. A null
  // daemon reads as unset and is written as null again, not left out.
  auto snap = StateSnapshot::from_text(
      R"({"version":"v","tunnels":[],"domains":[],"settings":{},"ca":{"cert_path":"p","installed":false,"subject":"s"},)" +
      snap_tail + R"(,"daemon":null})");
  EXPECT_FALSE(snap.daemon);
  EXPECT_NE(snap.to_json().find(R"("daemon":null)"), std::string::npos);
}

// Only api_base and signed_in are required. The other four may be missing on input, but they are
// written as null when unset, so a reader of the output finds the same six members each time.
TEST(AccountRecords, AccountStateShapes) {
  AccountState out{"https://api.example", false, {}, {}, {}, {}};
  EXPECT_EQ(out.to_json(),
            R"({"api_base":"https://api.example","signed_in":false,"email":null,"urls":null,"base_domain":null,"error":null})");
  EXPECT_EQ(AccountState::from_text(out.to_json()), out);
  EXPECT_EQ(AccountState::from_text(R"({"api_base":"a","signed_in":true})"), (AccountState{"a", true, {}, {}, {}, {}}));
  EXPECT_EQ(reason_of([] { AccountState::from_text(R"({"api_base":"a"})"); }), "missing field `signed_in`");
  // 4294967296 is 2^32, one above the largest value the count of urls can hold.
  EXPECT_EQ(reason_of([] { AccountState::from_text(R"({"api_base":"a","signed_in":true,"urls":4294967296})"); }),
            "invalid value: integer `4294967296`, expected u32");
  // The filled form goes through the value reader, the empty one above through the text reader.
  AccountState in{"a", true, "me@example.com", 3, "me.example.net", std::nullopt};
  EXPECT_EQ(AccountState::from_value(json::parse(in.to_json())), in);
}

// A persistent URL is a plain record. A created one flattens it and adds a tunnel token and a
// tunnel id, which changes how errors are ordered and rules out the array form.
TEST(AccountRecords, PersistentAndCreatedUrls) {
  PersistentUrl u{"u1", "api", "api.me.example.net", "https://api.me.example.net", 3000, std::nullopt, kT};
  EXPECT_EQ(u.to_json(),
            R"({"id":"u1","name":"api","hostname":"api.me.example.net","url":"https://api.me.example.net",)"
            R"("origin_port":3000,"host_header":null,"created_at":"2025-03-01T09:15:02Z"})");
  // The same entry twice: the list keeps duplicates and does not merge them by id.
  EXPECT_EQ(persistent_urls_from_text(persistent_urls_to_json({u, u})), (std::vector<PersistentUrl>{u, u}));
  // A time far from today is a time like any other: it does not fail the
  // list it stands in, and it is written back as it came.
  const std::string ancient = R"([{"id":"u1","name":"a","hostname":"h","url":"u","origin_port":1,)"
                              R"("host_header":null,"created_at":"0001-01-01T00:00:00Z"},)"
                              R"({"id":"u2","name":"b","hostname":"h","url":"u","origin_port":2,)"
                              R"("host_header":null,"created_at":"9999-12-31T23:59:59.999999999Z"}])";
  // A 64-bit count of nanoseconds from 1970 ends in the year 2262, so the years 1 and 9999 need a
  // wider or coarser representation. The nine digits of the second time must come back unrounded.
  EXPECT_EQ(persistent_urls_to_json(persistent_urls_from_text(ancient)), ancient);
  EXPECT_EQ(persistent_urls_from_value(json::parse("[]")), std::vector<PersistentUrl>{});
  // Leaves host_header out altogether, where the list above has null, and adds an unknown member;
  // neither is an error.
  std::string no_header = R"({"id":"u1","name":"api","hostname":"h","url":"https://h","origin_port":3000,)"
                          R"("created_at":"2025-03-01T09:15:02Z","extra":true})";
  EXPECT_FALSE(PersistentUrl::from_text(no_header).host_header);
  EXPECT_EQ(reason_of([] {
              PersistentUrl::from_text(R"({"id":"u1","name":"a","hostname":"h","url":"u","origin_port":70000,)"
                                       R"("created_at":"2025-03-01T09:15:02Z"})");
            }),
            "invalid value: integer `70000`, expected u16");

  // The token stands before the URL's members and the tunnel id after them, so the reader has to
  // sort members into the outer record and the inner `url` wherever they appear.
  std::string created = R"({"tunnel_token":"tok","id":"u1","name":"api","hostname":"h","url":"https://h",)"
                        R"("origin_port":3000,"host_header":"h.local","created_at":"2025-03-01T09:15:02Z","tunnel_id":"t1"})";
  auto c = CreatedUrl::from_text(created);
  EXPECT_EQ(c.tunnel_token, "tok");
  EXPECT_EQ(c.tunnel_id, "t1");
  EXPECT_EQ(c.url.host_header, "h.local");
  EXPECT_EQ(c.url.origin_port, 3000);
  // The outer members are checked before the flattened ones: a text with just a token lacks both
  // tunnel_id and id, and tunnel_id is reported. Once the outer ones are complete, problems of the
  // inner record come through in its own words.
  struct Case {
    const char* what;
    std::string text;
    std::string reason;
  } cases[] = {
      {"no tunnel_id", R"({"tunnel_token":"tok","id":"u1","name":"api","hostname":"h","url":"https://h",)"
                       R"("origin_port":3000,"created_at":"2025-03-01T09:15:02Z"})",
       "missing field `tunnel_id`"},
      {"no created_at", R"({"tunnel_token":"tok","tunnel_id":"t","id":"u1","name":"api","hostname":"h",)"
                        R"("url":"https://h","origin_port":3000})",
       "missing field `created_at`"},
      {"tunnel ids before url members", R"({"tunnel_token":"tok"})", "missing field `tunnel_id`"},
      {"url member twice", R"({"tunnel_token":"tok","tunnel_id":"t","id":"a","id":"b"})", "duplicate field `id`"},
      {"an array", R"(["tok"])", "invalid type: sequence, expected struct CreatedUrl"},
  };
  // No row here expects success, so the reason is compared directly, without the "<no error>"
  // replacement.
  for (const auto& k : cases)
    EXPECT_EQ(reason_of([&] { CreatedUrl::from_text(k.text); }), k.reason) << k.what;
}

// Gives a result for a JSON string and nothing for a number, null or an array, even one holding a
// string. An empty string is a result too, so callers must tell "" from absent.
TEST(AccountRecords, JsonStringMember) {
  EXPECT_FALSE(json_string_member(json::Value::u64(3)));
  EXPECT_FALSE(json_string_member(json::Value()));
  EXPECT_FALSE(json_string_member(json::parse("[\"a\"]")));
  EXPECT_EQ(json_string_member(json::Value::string("")), "");
  EXPECT_EQ(json_string_member(json::Value::string("me@example.com")), "me@example.com");
}

// Each row is used in three directions: written, read from text and read from a value. Variants
// without members consist of the tag alone.
TEST(CoreEvent, FormsInAndOut) {
  Uuid id = Uuid::parse(kId);
  struct Case {
    CoreEvent event;
    std::string text;
  } cases[] = {
      {CoreEvent::tunnel_changed(id), std::string(R"({"type":"tunnel_changed","id":")") + kId + "\"}"},
      {CoreEvent::tunnel_log(id, "line \"1\""),
       std::string(R"({"type":"tunnel_log","id":")") + kId + R"(","line":"line \"1\""})"},
      {CoreEvent::domains_changed(), R"({"type":"domains_changed"})"},
      {CoreEvent::proxy_changed(), R"({"type":"proxy_changed"})"},
      {CoreEvent::request_captured(0), R"({"type":"request_captured","id":0})"},
      {CoreEvent::projects_reloaded(2, {"a.yml: bad"}), R"({"type":"projects_reloaded","files":2,"errors":["a.yml: bad"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.to_json(), c.text);
    EXPECT_EQ(CoreEvent::from_text(c.text), c.event) << c.text;
    EXPECT_EQ(CoreEvent::from_value(json::parse(c.text)), c.event) << c.text;
  }
  // The id arrives before the type, so it has to be kept until the variant is known. The unknown
  // member is ignored.
  EXPECT_EQ(CoreEvent::from_text(R"({"id":5,"type":"request_captured","x":null})"), CoreEvent::request_captured(5));
  // This variant has no members, so the id is unknown to it and may have any value.
  EXPECT_EQ(CoreEvent::from_text(R"({"type":"proxy_changed","id":"whatever"})"), CoreEvent::proxy_changed());
  // The array form: the tag first, then the variant's members in order.
  EXPECT_EQ(CoreEvent::from_text(R"(["request_captured",5])"), CoreEvent::request_captured(5));
  EXPECT_EQ(CoreEvent::from_text(R"(["domains_changed"])"), CoreEvent::domains_changed());
  // The length in the message counts what follows the tag: the array has one element, but none of
  // the two that the variant needs.
  EXPECT_EQ(reason_of([] { CoreEvent::from_text(R"(["tunnel_log"])"); }),
            "invalid length 0, expected struct variant CoreEvent::TunnelLog with 2 elements");
  // With no element there is no tag either, so this is reported as a missing type and not as a
  // wrong length.
  EXPECT_EQ(reason_of([] { CoreEvent::from_text("[]"); }), "missing field `type`");
  EXPECT_EQ(CoreEvent::request_captured(9).type(), "request_captured");
  // Access by variant type gives something pointer-like; the test knows which variant it made and
  // dereferences it directly.
  EXPECT_EQ(CoreEvent::request_captured(9).get<event::RequestCaptured>()->id, 9u);
}

// Covers a missing or unknown tag, a missing, repeated or ill-typed member, and a value that is no
// object. Changing the list of event types changes the text expected for "boom".
TEST(CoreEvent, ReadingErrors) {
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {R"({"id":1})", "missing field `type`"},
      {R"({"type":"request_captured"})", "missing field `id`"},
      {R"({"type":"request_captured","id":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"tunnel_changed","id":"nope"})", ""},
      {R"({"type":"boom"})",
       "unknown variant `boom`, expected one of `tunnel_changed`, `tunnel_log`, `domains_changed`, `proxy_changed`, "
       "`request_captured`, `projects_reloaded`"},
      {R"({"type":"proxy_changed","type":"proxy_changed"})", "duplicate field `type`"},
      {R"({"type":"request_captured","id":1,"id":2})", "duplicate field `id`"},
      {R"("proxy_changed")", "invalid type: string `\"proxy_changed\"`, expected internally tagged enum CoreEvent"},
  };
  for (const auto& c : cases) {
    std::string got = reason_of([&] { CoreEvent::from_text(c.text); });
    // An empty reason does not mean success in this table, as it does elsewhere. It marks the row
    // with an invalid id, whose message is checked by its beginning only.
    if (c.reason.empty()) EXPECT_EQ(got.rfind("UUID parsing failed: ", 0), 0u) << got;
    else EXPECT_EQ(got, c.reason) << c.text;
  }
  // Problems inside the variant are placed after the object.
  std::string text = R"({"type":"request_captured","id":"x"})";
  auto e = test::json_error([&] { CoreEvent::from_text(text); });
  ASSERT_TRUE(e);
  // The bad id stands earlier in the text, but the variant's members are read after the object is
  // complete, so the column is that of the closing brace.
  EXPECT_EQ(e->pos().column, text.size());
}

// ---- account.json and daemon.json --------------------------------------------

TEST(AccountFile, WrittenPrettyOwnerOnlyAndReadBack) {
  test::TempDir dir;
  auto path = dir / "account.json";
  // No file yet means nobody has signed in, so this gives empty credentials and does not throw.
  EXPECT_EQ(read_credentials_file(path), Credentials{});
  Credentials c{"https://api.example", "key-123", "me@example.com", "me.example.net"};
  write_credentials_file(c, path);
  EXPECT_EQ(test::read_file(path),
            "{\n  \"api_base\": \"https://api.example\",\n  \"api_key\": \"key-123\",\n"
            "  \"email\": \"me@example.com\",\n  \"base_domain\": \"me.example.net\"\n}");
  // The file contains the API key, so nobody but its owner may read it.
  EXPECT_EQ(test::mode_of(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "account.json.tmp"));
  EXPECT_EQ(read_credentials_file(path), c);
  // Signing out keeps the chosen service address alone.
  write_credentials_file(Credentials{"https://api.example", {}, {}, {}}, path);
  // Unset members are left out and not written as null, so no trace of the key or the address
  // remains after the file is overwritten.
  EXPECT_EQ(test::read_file(path), "{\n  \"api_base\": \"https://api.example\"\n}");
  write_credentials_file(Credentials{}, path);
  EXPECT_EQ(test::read_file(path), "{}");
}

// A damaged account file must not stop the program, so it reads the same as no file. Reading does
// not repair or delete it either, which leaves the user a chance to recover the content.
TEST(AccountFile, AnythingInvalidReadsAsSignedOutAndIsLeftAlone) {
  test::TempDir dir;
  auto path = dir / "account.json";
  // In order: no JSON, a byte-order mark, a repeated member, a wrong type, text after the value,
  // and an escape that JSON does not have.
  const char* texts[] = {"not json", "\xEF\xBB\xBF{}", R"({"email":"a","email":"b"})", R"({"email":5})", "{} x",
                         R"({"api_key":"\xFF"})"};
  // The braces around the stream in the body close it, so the text is on disk before it is read.
  for (const char* t : texts) {
    { std::ofstream(path, std::ios::binary) << t; }
    EXPECT_EQ(read_credentials_file(path), Credentials{}) << t;
    // Compares the bytes after reading, to show that the file was not rewritten.
    EXPECT_EQ(test::read_file(path), t);
  }
  { std::ofstream(path) << R"({"api_base":"https://x","email":null,"other":1})"; }
  // Null counts as absent and unknown members are ignored, so this file is valid and keeps its
  // api_base.
  EXPECT_EQ(read_credentials_file(path), (Credentials{"https://x", {}, {}, {}}));
}

// Unlike save_config, this writer does not create folders. The error names the account file, and
// the second entry in its chain is the cause.
TEST(AccountFile, FailedWriteNamesTheFile) {
  test::TempDir dir;
  auto path = dir / "missing" / "account.json";  // the folder is never created here
  try {
    write_credentials_file(Credentials{}, path);
    FAIL() << "wrote into a missing folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot write " + path.string());
    EXPECT_EQ(e.chain().size(), 2u);
  }
}

// The file and to_json hold the same members in the same order and differ in white space alone.
// The file carries the access token and is therefore restricted to its owner.
TEST(DaemonFile, WrittenPrettyAndReadBack) {
  test::TempDir dir;
  auto path = dir / "daemon.json";
  // The 250ms are written as .250, three digits, where a whole second has no fraction at all.
  DaemonInfo info{43210, std::string(64, 'f'), 1234, "0.1.1", kT + 250ms, "app"};
  write_daemon_file(info, path);
  EXPECT_EQ(test::read_file(path), "{\n  \"port\": 43210,\n  \"token\": \"" + std::string(64, 'f') +
                                       "\",\n  \"pid\": 1234,\n  \"version\": \"0.1.1\",\n"
                                       "  \"started_at\": \"2025-03-01T09:15:02.250Z\",\n  \"host\": \"app\"\n}");
  EXPECT_EQ(test::mode_of(path), 0600u);
  EXPECT_EQ(read_daemon_file(path), info);
  EXPECT_EQ(info.to_json(), R"({"port":43210,"token":")" + std::string(64, 'f') +
                                R"(","pid":1234,"version":"0.1.1","started_at":"2025-03-01T09:15:02.250Z","host":"app"})");
  EXPECT_EQ(daemon_info_or_null_from_text(info.to_json()), info);
  // "No daemon" is written as null and must read as an empty result, not as an error about a
  // missing record.
  EXPECT_FALSE(daemon_info_or_null_from_text("null"));
  EXPECT_FALSE(daemon_info_or_null_from_value(json::Value()));
}

// In contrast to the account file, problems are reported: a missing file throws an Error, and bad
// content a JSON error with its reason. The host is the one member that may be missing from the
// object form, and unknown members are ignored. An array with four of the six elements is refused.
TEST(DaemonFile, ReadingCases) {
  test::TempDir dir;
  auto path = dir / "daemon.json";
  EXPECT_THROW(read_daemon_file(path), Error);
  struct Case {
    const char* text;
    std::string reason;
  } cases[] = {
      {R"({"port":1,"token":"t","pid":2,"version":"v","started_at":"2025-03-01T09:15:02Z"})", ""},
      {R"({"port":1,"token":"t","pid":2,"version":"v","started_at":"2025-03-01T09:15:02Z","extra":[1]})", ""},
      {R"({"port":1,"token":"t","pid":2,"version":"v"})", "missing field `started_at`"},
      {R"({"token":"t"})", "missing field `port`"},
      {R"({"port":1,"token":"t","pid":-2,"version":"v","started_at":"2025-03-01T09:15:02Z"})",
       "invalid value: integer `-2`, expected u32"},
      {R"({"port":1,"port":1})", "duplicate field `port`"},
      {R"([1,"t",2,"v"])", "invalid length 4, expected struct DaemonInfo with 6 elements"},
  };
  for (const auto& c : cases) {
    { std::ofstream(path) << c.text; }
    // reason_of catches JSON errors only, so a failure to open the file would end the test instead
    // of passing for a reason.
    EXPECT_EQ(reason_of([&] { read_daemon_file(path); }), c.reason.empty() ? "<no error>" : c.reason) << c.text;
  }
  { std::ofstream(path) << R"({"port":1,"token":"t","pid":2,"version":"v","started_at":"2025-03-01T09:15:02Z"})"; }
  // Checks what the first row of the table leaves open: a missing host becomes an empty string.
  EXPECT_EQ(read_daemon_file(path).host, "");
}

}  // namespace
}  // namespace bc
