// The command layer against a recording backend: names, argument decoding
// and its texts, the answer forms and the error chains.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "desktop_fixture.hpp"
#include "fake_core_api.hpp"

namespace bc::desktop::test {
namespace {

// Each test gets a new fixture object, so the recorded calls and the prepared answers of one test
// never reach another.
class CommandsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeCoreApi> fake = std::make_shared<FakeCoreApi>();
  // Must stay declared after the backend: members are initialised in order, and this one is built
  // from it.
  DesktopFixture fx{fake};

  // Sends one command and waits for its answer. A missing answer is recorded as a failure and
  // replaced by a default one, because a helper that returns a value cannot use ASSERT; the test
  // then goes on with its other checks.
  PageAnswer call(const std::string& cmd, const std::string& args = "{}") {
    auto a = fx.call(cmd, args);
    EXPECT_TRUE(a.has_value()) << cmd << " never answered";
    return a.value_or(PageAnswer{});
  }
  // The marker for no call differs from the empty string, which is a real expectation:
  // list_domains takes no arguments and records an empty text.
  std::string last_args() {
    auto calls = fake->calls();
    return calls.empty() ? "<no call>" : calls.back().args;
  }
};

// The lower-case, hyphenated form. The decoding cases send the same id in upper case without
// hyphens, in braces and as a URN, and expect this text at the backend each time.
const std::string kUuid = "0b0c1e8e-6f2d-4a57-9a0e-3c2b9d4e5f60";

// Walks the whole command table, so a command added without a backend operation of the same name
// shows up here. The two tunnel commands take the kind in different shapes: add_tunnel wants an
// object with a kind member, while the config of update_tunnel has the kind as plain text beside
// its other fields.
TEST_F(CommandsTest, ThereAreFiftyOneCommandsEachAnsweringThroughTheBackend) {
  // Arguments that decode for every command that takes some.
  const std::map<std::string, std::string> args = {
      {"add_tunnel", R"({"name":"web","port":3000,"kind":{"kind":"quick"},"autostart":false})"},
      {"update_tunnel", R"({"config":{"id":")" + kUuid + R"(","name":"web","port":3000,"kind":"quick"}})"},
      {"remove_tunnel", R"({"id":")" + kUuid + R"("})"},
      {"start_tunnel", R"({"id":")" + kUuid + R"("})"},
      {"stop_tunnel", R"({"id":")" + kUuid + R"("})"},
      {"create_persistent_url", R"({"name":"a","port":1,"viaProxy":true,"autostart":false})"},
      {"release_persistent_url", R"({"id":")" + kUuid + R"("})"},
      {"account_signup", R"({"email":"a@b.c"})"},
      {"account_login", R"({"accountKey":"k"})"},
      {"create_project", R"({"name":"p"})"},
      {"rename_project", R"({"from":"p","to":"q"})"},
      {"delete_project", R"({"name":"p"})"},
      {"set_project_defaults", R"({"name":"p","defaults":{}})"},
      {"add_domain", R"({"host":"shop.test","target":"3000"})"},
      {"update_domain", R"({"config":{"id":")" + kUuid + R"(","host":"a.test","port":3000}})"},
      {"remove_domain", R"({"id":")" + kUuid + R"("})"},
      {"link_dir", R"({"path":"/x"})"},
      {"unlink_dir", R"({"path":"/x"})"},
      {"get_request", R"({"id":5})"},
      {"replay_request", R"({"id":5})"},
      {"create_snapshot", R"({"new":{}})"},
      {"delete_snapshot", R"({"id":"s1"})"},
      {"update_settings", R"({"settings":{}})"},
  };
  // Pins the size of the table. A new command changes this number and, if it has required
  // arguments, also needs an entry above; without one it is sent an empty object and its answer is
  // an error.
  ASSERT_EQ(command_names().size(), 51u);
  // Commands that use no backend operation, and the one that never answers.
  const std::set<std::string> no_backend = {"app_mode", "restart_app", "get_autostart", "set_autostart"};
  for (auto name : command_names()) {
    const std::string n(name);
    // restart_app ends the run and the autostart commands touch the user's
    // own autostart folder: both are tested with the program.
    if (n == "restart_app" || n == "get_autostart" || n == "set_autostart") continue;
    auto it = args.find(n);
    // The backend keeps recording through the whole loop, so each command is judged by how far the
    // count grows and not by the total.
    const size_t before = fake->calls().size();
    auto a = call(n, it == args.end() ? "{}" : it->second);
    EXPECT_TRUE(a.ok) << n << ": " << a.json;
    const auto calls = fake->calls();
    // With the three commands skipped above, app_mode is the one that takes this branch: it
    // answers without asking the backend.
    if (no_backend.count(n)) {
      EXPECT_EQ(calls.size(), before) << n;
    } else {
      // ASSERT and not EXPECT, since the next check reads the last call and would otherwise
      // compare an earlier command's.
      ASSERT_EQ(calls.size(), before + 1) << n << " makes exactly one backend call";
      // The operation has the command's own name except here: daemon_info is answered from the
      // backend's state operation.
      const std::string expected_op = n == "daemon_info" ? "state" : n;
      EXPECT_EQ(calls.back().op, expected_op);
    }
  }
}

TEST_F(CommandsTest, NamesMatchExactly) {
  // Near misses in case, surrounding spaces and punctuation, and the empty name. The error repeats
  // the name untouched, so the empty one gives two spaces in a row between "Command" and "not
  // found".
  for (std::string name : {"List_tunnels", "list_tunnels ", " list_tunnels", "LIST_TUNNELS", "", "list-tunnels"}) {
    auto a = call(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(error_text(a), "Command " + name + " not found");
  }
  EXPECT_TRUE(fake->calls().empty());
}

struct ArgCase {
  std::string cmd;
  std::string args;
  bool ok;
  std::string expect;  // the error text, or the backend call's arguments
};

// Checks both ends of decoding. A refused call must give the exact text, which names the argument
// and the command before the reason. An accepted one is compared with what the backend recorded,
// which shows what decoding kept, dropped or filled in: the token of a quick tunnel is gone, and
// settings with only onboarded given arrive with http_port 80 and the other defaults.
TEST_F(CommandsTest, ArgumentDecoding) {
  // The reasons separate a wrong type from a wrong value. For a u16 port, 70000 and -1 are
  // integers out of range and so an invalid value, while 80.5 is an invalid type. An id of 5.0 is
  // refused as floating point although it is a whole number. Text is passed on as it came: the API
  // base keeps its outer spaces and double slash.
  const std::vector<ArgCase> cases = {
      // A missing key: two levels of text.
      {"update_settings", "{}", false,
       "invalid args `settings` for command `update_settings`: command update_settings missing required key settings"},
      {"add_domain", R"({"host":"a.test"})", false,
       "invalid args `target` for command `add_domain`: command add_domain missing required key target"},
      // Arguments are read in order: the first bad one is reported.
      {"add_tunnel", R"({"port":"x"})", false,
       "invalid args `name` for command `add_tunnel`: command add_tunnel missing required key name"},
      // Tunnel kinds.
      {"add_tunnel", R"({"name":"web","port":3000,"kind":{"kind":"quick","token":"ignored"},"autostart":true})", true,
       R"({"name":"web","port":3000,"kind":{"kind":"quick"},"autostart":true})"},
      {"add_tunnel", R"({"name":"web","port":3000,"kind":"quick","autostart":true})", false,
       "invalid args `kind` for command `add_tunnel`: invalid type: string `\"quick\"`, expected internally tagged enum "
       "TunnelKind"},
      {"add_tunnel", R"({"name":"web","port":3000,"kind":{"kind":"named","token":"t"},"autostart":true})", false,
       "invalid args `kind` for command `add_tunnel`: missing field `hostname`"},
      // Ports: 0 reaches the core; out of range and fractions do not.
      {"add_tunnel", R"({"name":"web","port":0,"kind":{"kind":"quick"},"autostart":false})", true,
       R"({"name":"web","port":0,"kind":{"kind":"quick"},"autostart":false})"},
      {"add_tunnel", R"({"name":"web","port":70000,"kind":{"kind":"quick"},"autostart":false})", false,
       "invalid args `port` for command `add_tunnel`: invalid value: integer `70000`, expected u16"},
      {"add_tunnel", R"({"name":"web","port":80.5,"kind":{"kind":"quick"},"autostart":false})", false,
       "invalid args `port` for command `add_tunnel`: invalid type: floating point `80.5`, expected u16"},
      {"add_tunnel", R"({"name":"web","port":-1,"kind":{"kind":"quick"},"autostart":false})", false,
       "invalid args `port` for command `add_tunnel`: invalid value: integer `-1`, expected u16"},
      // Exchange ids: integers only.
      {"get_request", R"({"id":5})", true, "5"},
      {"get_request", R"({"id":"5"})", false,
       "invalid args `id` for command `get_request`: invalid type: string `\"5\"`, expected u64"},
      {"get_request", R"({"id":5.0})", false,
       "invalid args `id` for command `get_request`: invalid type: floating point `5.0`, expected u64"},
      {"replay_request", R"({"id":null})", false,
       "invalid args `id` for command `replay_request`: invalid type: null, expected u64"},
      // An optional argument: absent and null both mean none.
      {"account_set_api_base", "{}", true, "<none>"},
      {"account_set_api_base", R"({"base":null})", true, "<none>"},
      {"account_set_api_base", R"({"base":"  https://x.test// "})", true, "  https://x.test// "},
      {"account_set_api_base", R"({"base":5})", false,
       "invalid args `base` for command `account_set_api_base`: invalid type: integer `5`, expected a string"},
      // Header modes in rules: a name or a one-member map with null.
      {"set_project_defaults", R"({"name":"p","defaults":{"headers":[{"name":"x","mode":{"remove":null}}]}})", true,
       R"(p {"headers":[{"name":"x","value":"","mode":"remove"}]})"},
      {"set_project_defaults", R"({"name":"p","defaults":{"headers":[{"name":"x","mode":"append"}]}})", true,
       R"(p {"headers":[{"name":"x","value":"","mode":"append"}]})"},
      {"set_project_defaults", R"({"name":"p","defaults":{"headers":[{"name":"x","mode":{"remove":true}}]}})", false,
       "invalid args `defaults` for command `set_project_defaults`: invalid type: boolean `true`, expected unit"},
      {"set_project_defaults", R"({"name":"p","defaults":{"headers":[{"name":"x","mode":{"set":null,"append":null}}]}})",
       false,
       "invalid args `defaults` for command `set_project_defaults`: invalid value: map, expected map with a single key"},
      {"set_project_defaults", R"({"name":"p","defaults":{"headers":[{"name":"x","mode":"Set"}]}})", false,
       "invalid args `defaults` for command `set_project_defaults`: unknown variant `Set`, expected one of `set`, "
       "`append`, `remove`"},
      {"set_project_defaults", R"({"name":"p","defaults":{"headers":[{"name":"x","mode":5}]}})", false,
       "invalid args `defaults` for command `set_project_defaults`: invalid type: integer `5`, expected string or map"},
      {"set_project_defaults", R"({"name":"p","defaults":null})", false,
       "invalid args `defaults` for command `set_project_defaults`: invalid type: null, expected struct "
       "ProjectDefaults"},
      // Extra keys and extra record members are ignored.
      {"list_domains", R"({"unexpected":1})", true, ""},
      {"update_settings", R"({"settings":{"onboarded":true,"theme":"dark"},"extra":[1]})", true,
       R"({"http_port":80,"https_port":443,"proxy_enabled":true,"cloudflared_path":null,"ports_redirected":false,"onboarded":true})"},
      {"update_settings", R"({"settings":{"http_port":70000}})", false,
       "invalid args `settings` for command `update_settings`: invalid value: integer `70000`, expected u16"},
      // UUID texts in any standard form.
      {"start_tunnel", R"({"id":"0B0C1E8E6F2D4A579A0E3C2B9D4E5F60"})", true, kUuid},
      {"start_tunnel", R"({"id":"{0b0c1e8e-6f2d-4a57-9a0e-3c2b9d4e5f60}"})", true, kUuid},
      {"start_tunnel", R"({"id":"urn:uuid:0b0c1e8e-6f2d-4a57-9a0e-3c2b9d4e5f60"})", true, kUuid},
      {"start_tunnel", R"({"id":5})", false,
       "invalid args `id` for command `start_tunnel`: invalid type: integer `5`, expected a formatted UUID string"},
      {"add_domain", R"({"host":"a.test","target":3000})", false,
       "invalid args `target` for command `add_domain`: invalid type: integer `3000`, expected a string"},
      {"set_autostart", R"({"enabled":"true"})", false,
       "invalid args `enabled` for command `set_autostart`: invalid type: string `\"true\"`, expected a boolean"},
      {"delete_snapshot", R"({"id":12})", false,
       "invalid args `id` for command `delete_snapshot`: invalid type: integer `12`, expected a string"},
      {"create_snapshot", R"({"new":{"redact":"no"}})", false,
       "invalid args `new` for command `create_snapshot`: invalid type: string `\"no\"`, expected a boolean"},
      {"create_snapshot", R"({"new":{"limit":10,"redact":false}})", true,
       R"({"ids":[],"limit":10,"title":null,"redact":false})"},
      {"update_domain", R"({"config":[]})", false,
       "invalid args `config` for command `update_domain`: invalid type: sequence, expected struct DomainConfig"},
      {"update_tunnel", R"({"config":"x"})", false,
       "invalid args `config` for command `update_tunnel`: invalid type: string `\"x\"`, expected struct TunnelConfig"},
      // Names: the two two-word keys.
      {"account_login", R"({"account_key":"k"})", false,
       "invalid args `accountKey` for command `account_login`: command account_login missing required key accountKey"},
      {"create_persistent_url", R"({"name":"a","port":8080,"viaProxy":false,"autostart":true})", true,
       "a 8080 direct auto"},
      // A key given twice counts once, with its last value.
      {"add_domain", R"({"host":"a.test","host":"b.test","target":"3000"})", true, "b.test 3000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args);
    // All rows share one backend, so a refused call is recognised by a count that did not move.
    const size_t before = fake->calls().size();
    auto a = call(c.cmd, c.args);
    EXPECT_EQ(a.ok, c.ok) << a.json;
    if (c.ok) {
      EXPECT_EQ(last_args(), c.expect);
    } else {
      EXPECT_EQ(error_text(a), c.expect);
      EXPECT_EQ(fake->calls().size(), before) << "the backend is not called";
    }
  }
}

// The steps build on each other: a prepared answer stays in the backend until it is replaced, so
// moving a line can change what a later one reads.
TEST_F(CommandsTest, AnswerForms) {
  fake->daemon.reset();
  EXPECT_EQ(call("daemon_info").json, "null");
  DaemonInfo info;
  info.port = 4100;
  info.token = std::string(64, 'a');
  info.pid = 42;
  info.version = "0.1.1";
  info.host = "app";
  fake->daemon = info;
  EXPECT_EQ(call("daemon_info").json, info.to_json());
  // This text comes from the fixture's own mode and not from the host set above, since app_mode
  // makes no backend call.
  EXPECT_EQ(call("app_mode").json, "\"app\"");
  fake->flag_answer = false;
  EXPECT_EQ(call("hosts_in_sync").json, "false");
  // One prepared text serves both commands below. It arrives as a quoted JSON string, unlike the
  // bare false above and the bare 12 that follows.
  fake->text_answer = "/tmp/hosts updated (2 entries)";
  EXPECT_EQ(call("sync_hosts").json, "\"/tmp/hosts updated (2 entries)\"");
  EXPECT_EQ(call("install_ca").json, "\"/tmp/hosts updated (2 entries)\"");
  fake->number_answer = 12;
  EXPECT_EQ(call("replay_request", R"({"id":3})").json, "12");
  // No request is prepared yet, so the answer is null and not an error. The id 0 decodes like any
  // other number.
  EXPECT_EQ(call("get_request", R"({"id":0})").json, "null");
  CapturedRequest r;
  r.id = 3;
  fake->request = r;
  EXPECT_EQ(call("get_request", R"({"id":3})").json, r.to_json());
  EXPECT_EQ(call("links").json, R"(["/a","/b"])");
  // A command with nothing to return still answers, with null; an empty list, as on the next line,
  // is an empty array instead.
  EXPECT_EQ(call("clear_requests").json, "null");
  EXPECT_EQ(call("list_tunnels").json, "[]");
  EXPECT_EQ(call("get_settings").json, Settings{}.to_json());
}

TEST_F(CommandsTest, ErrorsAreTheWholeChainOutermostFirst) {
  // Each context call wraps the error built so far, so the one added last is printed first. The
  // outermost text has a colon of its own, which shows that the levels are simply joined with a
  // colon and a space.
  fake->failure = Error("Permission denied (os error 13)").context("cannot write /x/config.json").context("a: layer");
  auto a = call("create_project", R"({"name":"p"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(error_text(a), "a: layer: cannot write /x/config.json: Permission denied (os error 13)");
  // A chain of one level is printed bare, with no separator and no added prefix.
  fake->failure = Error("domain not found");
  EXPECT_EQ(error_text(call("remove_domain", R"({"id":")" + kUuid + "\"}")), "domain not found");
}

TEST_F(CommandsTest, ModeIsTheDaemonsHostText) {
  auto other = std::make_shared<FakeCoreApi>();
  // A second fixture, because the mode is given at construction. The call helper is tied to the
  // first fixture, so the command is sent directly here and the answer is asserted before it is
  // read.
  DesktopFixture daemon_fx(other, "ci-runner");
  auto a = daemon_fx.call("app_mode");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->json, "\"ci-runner\"");
}

TEST_F(CommandsTest, RestartAppNeverAnswersAndAsksTheShell) {
  // Goes round the call helper, which counts a missing answer as a failure. As no answer is
  // expected, the test waits out the full 300 milliseconds, which also gives the command time to
  // reach the shell before its calls are read.
  auto a = fx.call("restart_app", "{}", std::chrono::milliseconds(300));
  EXPECT_FALSE(a.has_value());
  const auto calls = fx.shell.calls();
  ASSERT_FALSE(calls.empty());
  // The restart has to be the last thing asked of the shell; the backend is not told of it.
  EXPECT_EQ(calls.back().name, "restart");
  EXPECT_TRUE(fake->calls().empty());
}

}  // namespace
}  // namespace bc::desktop::test
