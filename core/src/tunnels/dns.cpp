// The public-address wait's query against a DNS-over-HTTPS resolver.
#include "bramblecot/tunnels/tunnel_manager.hpp"

namespace bc::tunnels {

DnsQuery doh_dns_query(std::string endpoint) {
  return [endpoint = std::move(endpoint)](std::string host) -> boost::asio::awaitable<bool> {
    (void)host;
    co_return false;
  };
}

}  // namespace bc::tunnels
