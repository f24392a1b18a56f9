#pragma once
// Replay of a captured exchange: the recorded request goes once more straight
// to the target stored in its record (no route lookup, access rules, header
// rules or location rewriting), through the proxy's own forwarding client,
// and what comes back is recorded as a new exchange linked to the old one.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

namespace bc::inspector {
class Inspector;
}

namespace bc::proxy {

class ProxyState;

// The header that tells a target a request is a replay, with the replayed id.
inline constexpr const char* kReplayHeader = "x-bramblecot-replay";

// Sends exchange `id` again and answers the id of the new record, whose
// `client_ip` is "replay", `country` none and `replayed_from` `id`.
//
// Throws bc::Error, and records nothing, when the record is not held
// ("request {id} not found"), its request body was not captured whole, it
// was a protocol upgrade, or its target URL or method is not valid. Once the
// new record is open every failure (target down, TLS, a broken body) is
// kept in that record's `error` and the new id is still answered.
//
// Runs on the caller's executor; the connection to the target is its own
// and is closed at the end, so the proxy's pool never sees it.
boost::asio::awaitable<uint64_t> replay_request(std::shared_ptr<ProxyState> state,
                                                std::shared_ptr<inspector::Inspector> inspector, uint64_t id);

}  // namespace bc::proxy
