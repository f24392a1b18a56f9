/*
 * Builds the script that links the page to the program. A call from the page gets a number, waits
 * in `pending` under it, and goes out as JSON with the key and with its arguments as nested JSON
 * text. The program answers through `__bramblecot_deliver__`, which ignores a wrong key, looks the
 * number up, removes the entry and settles the promise, so a second reply to that number does
 * nothing. Events take the same entrance and go to a copy of the handler list, so a handler may
 * add or remove listeners while it runs.
 */
#include "bridge_script.hpp"

#include <fmt/format.h>

namespace bc::desktop::gtk {

namespace {

// Runs at document start in the page's top frame, before any of the page's
// own scripts. It keeps the run's key, the pending calls and the listeners
// in its closure; the page sees only the frozen `window.__bramblecot__`.
// Its own references to JSON and Promise are taken before the page can
// replace them.
constexpr const char* kScript = R"JS((() => {
  'use strict';
  const KEY = %KEY%;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bramblecot;
  if (!channel || window.__bramblecot__) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseCtor = Promise;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  function invoke(cmd, args) {
    return new PromiseCtor((resolve, reject) => {
      if (typeof cmd !== 'string') {
        reject('the command name must be a string');
        return;
      }
      let argsText;
      try {
        argsText = stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(String(e));
        return;
      }
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      post(stringify({ key: KEY, kind: 'invoke', id, cmd, args: argsText }));
    });
  }

  function listen(event, handler) {
    if (typeof event !== 'string' || typeof handler !== 'function') {
      return PromiseCtor.reject('listen needs an event name and a function');
    }
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    const unlisten = () => {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
    };
    return PromiseCtor.resolve(unlisten);
  }

  // The program's side: answers to calls and page events.
  function deliver(key, kind, a, b, c) {
    if (key !== KEY) return;
    if (kind === 'reply') {
      const call = pending.get(a);
      if (!call) return;
      pending.delete(a);
      let value;
      try {
        value = parse(c);
      } catch (e) {
        call.reject(String(e));
        return;
      }
      if (b) call.resolve(value);
      else call.reject(typeof value === 'string' ? value : stringify(value));
    } else if (kind === 'event') {
      const forEvent = listeners.get(a);
      if (!forEvent || forEvent.size === 0) return;
      let payload;
      try {
        payload = parse(b);
      } catch (e) {
        return;
      }
      for (const handler of Array.from(forEvent.values())) {
        try {
          handler(payload);
        } catch (e) {
          setTimeout(() => { throw e; });
        }
      }
    }
  }

  Object.defineProperty(window, '__bramblecot_deliver__', { value: deliver });
  Object.defineProperty(window, '__bramblecot__', { value: Object.freeze({ invoke, listen }) });
})();
)JS";

}  // namespace

// The key is pasted in as script source, so `key_json` must be a complete literal with its quotes:
// "ab12" in quotes gives `const KEY = "ab12";`, while the bare text would be read as a name.
std::string bridge_user_script(std::string_view key_json) {
  std::string script = kScript;
  const auto at = script.find("%KEY%");
  // 5 is the length of `%KEY%` and must change with it. The marker stands once in the script, so
  // one replacement is enough; if it were removed, `find` would give `npos` and `replace` would
  // throw `std::out_of_range`.
  script.replace(at, 5, key_json);
  return script;
}

}  // namespace bc::desktop::gtk
