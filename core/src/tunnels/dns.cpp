// The public-address wait's query against a DNS-over-HTTPS resolver.
#include <chrono>

#include "bramblecot/net/https_client.hpp"
#include "bramblecot/tunnels/tunnel_manager.hpp"

namespace bc::tunnels {

namespace {
// One query may take this long; the wait's own deadline is checked between
// queries, so a resolver that hangs cannot hold the tunnel far past it.
constexpr std::chrono::seconds kQueryTimeout{10};
// A JSON answer for one name is small.
constexpr size_t kMaxAnswer = 64 * 1024;
}  // namespace

DnsQuery doh_dns_query(std::string endpoint, std::shared_ptr<net::HttpsClient> client) {
  return [endpoint = std::move(endpoint), client = std::move(client)](std::string host) -> boost::asio::awaitable<bool> {
    net::HttpRequest request;
    request.url = dns_query_url(endpoint, host);
    request.headers = {{"accept", "application/dns-json"}};
    net::RequestLimits limits;
    limits.plain_http = net::PlainHttp::Refused;
    limits.timeout = kQueryTimeout;
    limits.max_body = kMaxAnswer;
    // Whatever the status: only the answer's body decides.
    const net::HttpResponse response = co_await client->send(std::move(request), limits);
    co_return dns_answer_found(response.body);
  };
}

}  // namespace bc::tunnels
