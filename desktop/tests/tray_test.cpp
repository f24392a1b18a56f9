// The tray's model (live list, menu, tooltip), its refresh and its handlers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bramblecot/desktop/tray.hpp"
#include "desktop_fixture.hpp"
#include "fake_core_api.hpp"

namespace bc::desktop::test {
namespace {

using Kind = TrayMenuItem::Kind;

// Config and status share one fresh id, so views made with the same name remain different tunnels.
// Passing std::nullopt for the URL gives a tunnel without a public address, whatever its state.
TunnelView tunnel(std::string name, std::optional<std::string> url, TunnelState state = TunnelState::running()) {
  TunnelView v;
  v.config.id = Uuid::v4();
  v.config.name = std::move(name);
  v.status.id = v.config.id;
  v.status.state = std::move(state);
  v.status.public_url = std::move(url);
  return v;
}

const TrayMenuItem kShow{Kind::Item, "show", "Open Bramblecot"};
const TrayMenuItem kSep{Kind::Separator, "", ""};
const TrayMenuItem kQuit{Kind::Item, "quit", "Quit"};

// Each case feeds a tunnel list through live_public_urls, then builds the menu from that result
// and the tooltip from its size alone. The expected menus show that the separator after the URL
// entries appears only when there is at least one: no URL gives three items, one URL gives five,
// three URLs give seven.
TEST(TrayModel, MenuAndTooltipByNumberOfLiveUrls) {
  struct Case {
    std::vector<TunnelView> tunnels;
    TrayMenu menu;
    std::string tooltip;
  };
  const std::vector<Case> cases = {
      {{}, {kShow, kSep, kQuit}, "Bramblecot"},
      // Tunnels without a public URL do not count.
      {{tunnel("api", std::nullopt, TunnelState::stopped())}, {kShow, kSep, kQuit}, "Bramblecot"},
      {{tunnel("web", "https://a-b.trycloudflare.com")},
       {kShow, kSep, {Kind::Item, "url:https://a-b.trycloudflare.com", "web  a-b.trycloudflare.com"}, kSep, kQuit},
       "Bramblecot, 1 public URL live"},
      // Order of the list; the state does not matter, only the URL; the
      // prefix goes as often as it repeats; other schemes stay whole.
      {{tunnel("one", "https://1.example", TunnelState::starting()), tunnel("off", std::nullopt),
        tunnel("two", "https://https://2.example", TunnelState::error("boom")), tunnel("three", "http://3.example")},
       {kShow,
        kSep,
        {Kind::Item, "url:https://1.example", "one  1.example"},
        {Kind::Item, "url:https://https://2.example", "two  2.example"},
        {Kind::Item, "url:http://3.example", "three  http://3.example"},
        kSep,
        kQuit},
       "Bramblecot, 3 public URLs live"},
  };
  for (const auto& c : cases) {
    const auto live = live_public_urls(c.tunnels);
    EXPECT_EQ(build_tray_menu(live), c.menu);
    EXPECT_EQ(tray_tooltip(live.size()), c.tooltip);
  }
  // The table covers zero, one and three URLs; this adds two, the smallest count that takes the
  // plural.
  EXPECT_EQ(tray_tooltip(2), "Bramblecot, 2 public URLs live");
}

// Blocks the test's thread until the task has finished on the runtime, so the checks that follow
// see its whole effect. An exception from the task is rethrown by get() and fails the test.
// Calling this from a thread that serves rt.io() would block that thread, and with a single such
// thread the task could never run.
void run(Runtime& rt, Task<void> task) {
  boost::asio::co_spawn(rt.io(), std::move(task), boost::asio::use_future).get();
}

TEST(TrayRefresh, ReplacesMenuAndTooltipAndKeepsThemWhenTheListFails) {
  auto fake = std::make_shared<FakeCoreApi>();
  DesktopFixture fx(fake);
  // No tray yet: nothing changes and nothing fails.
  fake->tunnels = {tunnel("web", "https://w.example")};
  run(fx.runtime, refresh_tray(fx.shell, *fake));
  EXPECT_FALSE(fx.shell.tray_menu().has_value());

  // The tray starts with the three items of an empty list, so the five found after the refresh
  // (show, separator, the URL, separator, quit) can only come from a replaced menu.
  fx.shell.create_tray(build_tray_menu({}), "Bramblecot");
  run(fx.runtime, refresh_tray(fx.shell, *fake));
  EXPECT_EQ(fx.shell.tray_menu()->size(), 5u);
  EXPECT_EQ(fx.shell.tray_tooltip(), "Bramblecot, 1 public URL live");

  // The list is emptied together with the failure: a refresh that went on with an empty list would
  // leave three items and the bare tooltip, so five items and the old tooltip prove that nothing
  // was replaced.
  fake->failure = Error("cannot reach the Bramblecot daemon on port 1");
  fake->tunnels = {};
  run(fx.runtime, refresh_tray(fx.shell, *fake));
  EXPECT_EQ(fx.shell.tray_menu()->size(), 5u);
  EXPECT_EQ(fx.shell.tray_tooltip(), "Bramblecot, 1 public URL live");

  // A menu change that fails still lets the tooltip change.
  fake->failure.reset();
  // The list is still empty from the step before, so this refresh has a new tooltip to set, the
  // bare "Bramblecot".
  fx.shell.fail_tray_changes(true);
  run(fx.runtime, refresh_tray(fx.shell, *fake));
  const auto calls = fx.shell.calls();
  // This must be an ASSERT: with fewer than two calls, size() - 2 would wrap round and the next
  // line would read outside the vector.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].name, "set_tray_menu");
  EXPECT_EQ(calls.back(), (HeadlessShell::Call{"set_tray_tooltip", "Bramblecot"}));
}

TEST(TrayHandlers, MenuItemsAndIconClicks) {
  HeadlessShell shell;
  struct Case {
    std::string id;
    std::vector<HeadlessShell::Call> calls;
  };
  // Ids match exactly, so a capital letter or a trailing space makes an id that does nothing. For
  // a URL item the text after "url:" is what reaches open_url, unchanged.
  const std::vector<Case> cases = {
      {"show", {{"show_main_window", ""}}},
      {"quit", {{"exit", "0"}}},
      {"url:https://a.trycloudflare.com", {{"open_url", "https://a.trycloudflare.com"}}},
      {"url:http://b.example/x", {{"open_url", "http://b.example/x"}}},
      // Only web addresses leave the program from the tray.
      {"url:file:///etc/passwd", {}},
      {"url:javascript:alert(1)", {}},
      {"Show", {}},
      {"quit ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // A fresh shell for each case keeps its recorded calls apart from those of the cases before.
    HeadlessShell s;
    handle_tray_menu_event(s, c.id);
    EXPECT_EQ(s.calls(), c.calls) << c.id;
  }
  struct IconCase {
    TrayIconEvent event;
    bool shows;
  };
  using K = TrayIconEvent::Kind;
  // Only the release of the left button counts, so one press and release, which gives a Down and
  // then an Up event, opens the window once.
  const std::vector<IconCase> icon_cases = {
      {{K::Click, MouseButton::Left, ButtonState::Up}, true},
      {{K::Click, MouseButton::Left, ButtonState::Down}, false},
      {{K::Click, MouseButton::Right, ButtonState::Up}, false},
      {{K::Click, MouseButton::Middle, ButtonState::Up}, false},
      {{K::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
      {{K::Enter, MouseButton::Left, ButtonState::Up}, false},
      {{K::Move, MouseButton::Left, ButtonState::Up}, false},
      {{K::Leave, MouseButton::Left, ButtonState::Up}, false},
  };
  for (const auto& c : icon_cases) {
    HeadlessShell s;
    handle_tray_icon_event(s, c.event);
    EXPECT_EQ(s.calls().size(), c.shows ? 1u : 0u);
  }
}

}  // namespace
}  // namespace bc::desktop::test
