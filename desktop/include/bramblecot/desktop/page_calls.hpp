#pragma once
// Every call from the page, as the shell's bridge and the test bridge hand
// it over: the program's own commands (commands.hpp), and the shell
// facilities the page may use, named "shell:{facility}.{operation}" and
// checked against the page's allow-list before the shell is asked.
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/desktop/commands.hpp"
#include "bramblecot/desktop/shell.hpp"

namespace bc::desktop {

// A name of the "shell:" family.
bool is_shell_call(std::string_view cmd);
// The shell facilities the page may call.
const std::vector<std::string_view>& allowed_shell_calls();
bool shell_call_allowed(std::string_view cmd);

// Runs one shell facility for the page, as a task of its own. A name that
// is not on the allow-list is refused with "shell operation {name} is not
// allowed"; "shell:process.exit" and "shell:process.restart" never answer.
void dispatch_shell_call(CommandEnv& env, std::string_view cmd, json::Value args, CommandDone done);

// One call from the page with its argument object as JSON text; answers
// through `reply` with JSON (an error as one JSON string).
void handle_page_call(CommandEnv& env, std::string_view cmd, std::string_view args_json, PageReply reply);

// The error text as the page receives it: one JSON string.
std::string error_json(std::string_view text);

}  // namespace bc::desktop
