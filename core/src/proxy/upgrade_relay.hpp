#pragma once
// The relay of a switched-protocol connection: bytes copied both ways
// between the client and the target until both have closed.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>

#include "any_stream.hpp"
#include "bramblecot/proxy/recorder.hpp"
#include "upstream.hpp"

namespace bc::proxy::detail {

// Copies bytes both ways until both directions ended, or the first error.
// Bytes either side sent past its head are passed on first. The record (of
// `recorder`, when given) is complete once the relay starts: it is marked
// upgraded and not changed after.
asio::awaitable<void> relay_upgraded_connection(AnyStream& client, boost::beast::flat_buffer& client_buffer,
                                                UpstreamConn& target, ExchangeRecorder* recorder, uint64_t id);

}  // namespace bc::proxy::detail
