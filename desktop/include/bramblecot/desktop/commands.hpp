#pragma once
// The page's commands: one name and one JSON object of arguments in, one
// JSON answer or one error text out. `dispatch_command` picks the body by
// its exact name and starts it as a task of its own; the body decodes its
// arguments by key (lower camel case) in parameter order, makes its one
// call on the backend (or on the shell for the few desktop-only commands)
// and answers compact JSON, or the error's whole chain joined by ": ".
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/desktop/app_state.hpp"
#include "bramblecot/desktop/runtime.hpp"
#include "bramblecot/desktop/shell.hpp"
#include "bramblecot/util/json.hpp"

namespace bc::desktop {

// What a command body needs; outlives every command task.
struct CommandEnv {
  AppState& state;
  Shell& shell;
  Runtime& runtime;
};

// `ok` with the answer's compact JSON text, or not ok with the error text
// (plain text: the bridge sends it as one JSON string).
using CommandDone = std::function<void(bool ok, std::string text)>;

// The 51 command names.
const std::vector<std::string_view>& command_names();

// True when `name` is a command: its body then runs as a task on the
// runtime and answers through `done` (restart_app never answers). False
// for any other name; nothing runs and `done` is dropped (the caller
// answers "Command {name} not found").
bool dispatch_command(CommandEnv& env, std::string_view name, json::Value args, CommandDone done);

// "Command {name} not found".
std::string command_not_found(std::string_view name);

// Arguments as the page's bridge delivers them: a JSON object whose members
// are read by key. A key given twice counts once, with its last value (the
// bridge's JSON object keeps one value per key).
json::Value merge_duplicate_members(json::Value v);

}  // namespace bc::desktop
