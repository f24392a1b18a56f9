#pragma once
// Reading a command's arguments from its JSON object, by key, with the
// texts the page shows for a missing or undecodable argument:
//   invalid args `{key}` for command `{cmd}`: {reason}
// where an absent key's reason is "command {cmd} missing required key {key}".
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "bramblecot/records/member_table.hpp"
#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/json.hpp"
#include "bramblecot/util/uuid.hpp"

namespace bc::desktop {

class Args {
 public:
  Args(std::string_view cmd, const json::Value& args) : cmd_(cmd), args_(args) {}

  // The argument under `key`, decoded by `decode(const json::Value&)`.
  template <class Decode>
  auto required(std::string_view key, Decode decode) const -> decltype(decode(std::declval<const json::Value&>())) {
    const json::Value* v = find(key);
    if (!v) fail(key, fmt::format("command {} missing required key {}", cmd_, key));
    return run(key, *v, decode);
  }

  // An argument that may be absent or null; both mean none.
  template <class Decode>
  auto optional(std::string_view key, Decode decode) const
      -> std::optional<decltype(decode(std::declval<const json::Value&>()))> {
    const json::Value* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return run(key, *v, decode);
  }

 private:
  const json::Value* find(std::string_view key) const { return args_.is_object() ? args_.find(key) : nullptr; }

  template <class Decode>
  auto run(std::string_view key, const json::Value& v, Decode& decode) const {
    try {
      return decode(v);
    } catch (const json::JsonError& e) {
      fail(key, e.reason());
    } catch (const Error& e) {
      fail(key, e.full());
    }
  }

  [[noreturn]] void fail(std::string_view key, const std::string& reason) const {
    throw Error(fmt::format("invalid args {} for command {}: {}", code_span(key), code_span(cmd_), reason));
  }

  std::string_view cmd_;
  const json::Value& args_;
};

// ---- Argument forms -----------------------------------------------------------

inline std::string text_arg(const json::Value& v) { return json::get_string(v); }
inline uint16_t port_arg(const json::Value& v) { return json::get_u16(v); }
inline bool flag_arg(const json::Value& v) { return json::get_bool(v); }
inline uint64_t u64_arg(const json::Value& v) { return json::get_u64(v); }
inline Uuid uuid_arg(const json::Value& v) { return records::detail::Codec<Uuid>::read(v, records::Ctx::value()); }
// A record with its own decoder (TunnelKind, TunnelConfig, Settings, ...).
template <class R>
R record_arg(const json::Value& v) {
  return R::decode(v, records::Ctx::value());
}

}  // namespace bc::desktop
