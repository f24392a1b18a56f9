#pragma once
// The page side of the bridge: the script that defines
// `window.__bramblecot__` (invoke, listen) in the page, and the calls the
// shell evaluates in the page to answer and to deliver events.
#include <string>
#include <string_view>

namespace bc::desktop::gtk {

// The document-start script for a run whose key is `key_json` (the key as a
// JSON string literal).
std::string bridge_user_script(std::string_view key_json);

}  // namespace bc::desktop::gtk
