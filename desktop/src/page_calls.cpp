/*
 * Answers the calls the page makes by name with JSON arguments, each reply being an ok flag and
 * JSON text. handle_page_call parses the arguments and sends names that start with the shell
 * prefix to dispatch_shell_call, the others to dispatch_command. A shell call is checked against
 * the allowed list, then runs as a task on the runtime, where run_facility picks the operation by
 * name and run_shell_call turns exceptions into failed answers. A new shell operation needs both
 * an entry in the list and a branch in run_facility.
 */
#include "bramblecot/desktop/page_calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "args.hpp"
#include "bramblecot/desktop/opener.hpp"

namespace bc::desktop {

namespace {

constexpr std::string_view kPrefix = "shell:";

// What a facility answers: JSON text, or none for the calls that end the
// process and never answer.
using Answer = std::optional<std::string>;

std::string json_text(std::string_view s) {
  json::Writer w;
  w.string(s);
  return w.take();
}

// Names match exactly, with case: "NorthEast" is found, "northeast" is not. The list of expected
// names is built on the failing path alone, and unknown_variant has to throw, as no return follows
// it.
ResizeDirection direction_arg(const json::Value& v) {
  static constexpr std::pair<std::string_view, ResizeDirection> names[] = {
      {"East", ResizeDirection::East},         {"North", ResizeDirection::North},
      {"NorthEast", ResizeDirection::NorthEast}, {"NorthWest", ResizeDirection::NorthWest},
      {"South", ResizeDirection::South},       {"SouthEast", ResizeDirection::SouthEast},
      {"SouthWest", ResizeDirection::SouthWest}, {"West", ResizeDirection::West},
  };
  const std::string& s = json::get_string(v);
  for (const auto& [name, d] : names)
    if (s == name) return d;
  std::vector<std::string_view> expected;
  for (const auto& [name, d] : names) expected.push_back(name);
  json::unknown_variant(v, s, expected);
}

// Reads 64 bits first so the range check sees the true number: 2147483648 is refused here, where a
// plain cast to 32 bits would make it -2147483648.
int32_t exit_code_arg(const json::Value& v) {
  const int64_t n = json::get_i64(v);
  if (n < INT32_MIN || n > INT32_MAX) json::invalid_value(v, "i32");
  return static_cast<int32_t>(n);
}

std::string update_json(const UpdateInfo& u) {
  json::Writer w;
  w.begin_object();
  w.key("version").string(u.version);
  w.key("current_version").string(u.current_version);
  w.key("date");
  if (u.date) w.string(*u.date);
  else w.null();
  w.key("body");
  if (u.body) w.string(*u.body);
  else w.null();
  w.end_object();
  return w.take();
}

// The caller has checked the prefix; substr would throw on a shorter name. "shell:app.version"
// becomes "app.version". cmd and a refer to objects in run_shell_call's frame, which stays alive
// across the co_awaits because it awaits this task.
Task<Answer> run_facility(CommandEnv& env, std::string_view cmd, const Args& a) {
  Shell& shell = env.shell;
  const std::string op(cmd.substr(kPrefix.size()));
  if (op == "app.version") co_return json_text(kAppVersion);
  if (op == "app.name") co_return json_text(kProductName);
  if (op == "app.identifier") co_return json_text(kIdentifier);
  if (op == "window.minimize") {
    shell.minimize();
    co_return "null";
  }
  if (op == "window.toggle_maximize") {
    shell.toggle_maximize();
    co_return "null";
  }
  if (op == "window.internal_toggle_maximize") {
    shell.internal_toggle_maximize();
    co_return "null";
  }
  if (op == "window.close") {
    shell.close_main_window();
    co_return "null";
  }
  if (op == "window.start_dragging") {
    shell.start_dragging();
    co_return "null";
  }
  if (op == "window.start_resize_dragging") {
    shell.start_resize_dragging(a.required("direction", direction_arg));
    co_return "null";
  }
  if (op == "window.is_maximized") co_return std::string(shell.is_maximized() ? "true" : "false");
  if (op == "clipboard.write_text") {
    shell.clipboard_write_text(a.required("text", text_arg));
    co_return "null";
  }
  if (op == "opener.open_url") {
    const std::string url = a.required("url", text_arg);
    // A "file:" address, for one, throws here and reaches the page as a failed call; the shell
    // does not see it.
    if (!page_url_allowed(url)) throw Error(fmt::format("not allowed to open {}", code_span(url)));
    shell.open_url(url);
    co_return "null";
  }
  if (op == "updater.check") {
    auto update = co_await shell.check_update();
    if (!update) co_return "null";
    co_return update_json(*update);
  }
  if (op == "updater.download_and_install") {
    co_await shell.download_and_install_update();
    co_return "null";
  }
  if (op == "process.restart") {
    shell.restart();
    co_return std::nullopt;
  }
  if (op == "process.exit") {
    shell.exit(a.required("code", exit_code_arg));
    co_return std::nullopt;
  }
  throw Error(fmt::format("shell operation {} is not allowed", cmd));
}

// Owns cmd and args by value, since the task runs on after dispatch_shell_call has returned; env
// is a reference and must outlive it.
Task<void> run_shell_call(CommandEnv& env, std::string cmd, json::Value args, CommandDone done) {
  Answer answer;
  try {
    const Args a(cmd, args);
    answer = co_await run_facility(env, cmd, a);
  } catch (const Error& e) {
    done(false, e.full());
    co_return;
  } catch (const std::exception& e) {
    done(false, e.what());
    co_return;
  }
  // Outside the try, so an exception from done itself does not lead to a second call of done.
  if (answer) done(true, std::move(*answer));
}

}  // namespace

// substr stops at the end of a short name, so "sh" or an empty name compares unequal instead of
// throwing.
bool is_shell_call(std::string_view cmd) { return cmd.substr(0, kPrefix.size()) == kPrefix; }

const std::vector<std::string_view>& allowed_shell_calls() {
  static const std::vector<std::string_view> names = {
      "shell:app.version",
      "shell:app.name",
      "shell:app.identifier",
      "shell:window.minimize",
      "shell:window.toggle_maximize",
      "shell:window.internal_toggle_maximize",
      "shell:window.close",
      "shell:window.start_dragging",
      "shell:window.start_resize_dragging",
      "shell:window.is_maximized",
      "shell:clipboard.write_text",
      "shell:opener.open_url",
      "shell:updater.check",
      "shell:updater.download_and_install",
      "shell:process.restart",
      "shell:process.exit",
  };
  return names;
}

bool shell_call_allowed(std::string_view cmd) {
  const auto& names = allowed_shell_calls();
  return std::find(names.begin(), names.end(), cmd) != names.end();
}

void dispatch_shell_call(CommandEnv& env, std::string_view cmd, json::Value args, CommandDone done) {
  if (!shell_call_allowed(cmd)) {
    done(false, fmt::format("shell operation {} is not allowed", cmd));
    return;
  }
  // Window queries wait for the shell's main loop: never on the caller's
  // thread, which may be that loop.
  env.runtime.spawn(run_shell_call(env, std::string(cmd), merge_duplicate_members(std::move(args)), std::move(done)),
                    "shell call");
}

void handle_page_call(CommandEnv& env, std::string_view cmd, std::string_view args_json, PageReply reply) {
  json::Value args = json::Value::object();
  if (!args_json.empty()) {
    try {
      args = json::parse(args_json);
    } catch (const json::JsonError& e) {
      reply(false, error_json(fmt::format("invalid arguments for command {}: {}", cmd, e.full())));
      return;
    }
  }
  // A successful text is JSON already and passes through; a failure is plain text and is quoted
  // here, so done must be given unquoted error text.
  CommandDone done = [reply](bool ok, std::string text) {
    if (ok) reply(true, std::move(text));
    else reply(false, error_json(text));
  };
  if (is_shell_call(cmd)) {
    dispatch_shell_call(env, cmd, std::move(args), std::move(done));
    return;
  }
  // done is passed without a move, because a false return still needs it for the not-found answer.
  if (!dispatch_command(env, cmd, std::move(args), done)) done(false, command_not_found(cmd));
}

std::string error_json(std::string_view text) { return json_text(text); }

}  // namespace bc::desktop
