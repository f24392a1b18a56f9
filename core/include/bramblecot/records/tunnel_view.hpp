/*
 * Pairs a tunnel's configuration with its changing status, so that one list entry carries both.
 * TunnelState is the innermost part and has no JSON functions of its own; TunnelStatus holds it,
 * and TunnelView holds that.
 */
#pragma once
// A tunnel as listed: its stored definition and its run-time status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/records/config.hpp"
#include "bramblecot/records/json_io.hpp"
#include "bramblecot/util/json.hpp"
#include "bramblecot/util/time.hpp"
#include "bramblecot/util/uuid.hpp"

namespace bc {

// The run state, written as `state` (and for Error `message`) into the
// status object.
struct TunnelState {
  enum class Type { Stopped, Starting, Running, Error };
  Type type = Type::Stopped;
  // Still takes part in ==, whatever the type. The factories below leave it empty except for
  // error, so two running states compare equal.
  std::string message;  // Error only

  static TunnelState stopped() { return {}; }
  // The braces fill members by position, so type must stay declared before message.
  static TunnelState starting() { return {Type::Starting, {}}; }
  static TunnelState running() { return {Type::Running, {}}; }
  static TunnelState error(std::string message) { return {Type::Error, std::move(message)}; }
  bool is_error() const { return type == Type::Error; }
  // "stopped", "starting", "running", "error".
  std::string_view tag() const;

  friend bool operator==(const TunnelState&, const TunnelState&) = default;
};

struct TunnelStatus {
  Uuid id;
  TunnelState state;
  std::optional<std::string> public_url;
  std::optional<uint32_t> pid;
  std::optional<SystemTime> started_at;
  uint32_t restarts = 0;
  // The newest line is at the back: of 40 lines, the newest 12 are indices 28 to 39.
  std::vector<std::string> logs;  // oldest first

  static TunnelStatus decode(const json::Value& v, const Ctx& ctx);
  void write(json::Writer& w) const;
  friend bool operator==(const TunnelStatus&, const TunnelStatus&) = default;
};

struct TunnelView {
  TunnelConfig config;
  TunnelStatus status;

  static TunnelView decode(const json::Value& v, const Ctx& ctx);
  void write(json::Writer& w) const;
  friend bool operator==(const TunnelView&, const TunnelView&) = default;
};

std::string tunnel_views_to_json(const std::vector<TunnelView>& list);
std::vector<TunnelView> tunnel_views_from_value(const json::Value& v);
std::vector<TunnelView> tunnel_views_from_text(std::string_view text);

}  // namespace bc
