/*
 * Builds the HTML answers the proxy gives when it cannot forward a request: unknown domain,
 * offline, unreachable target or refused request. Text from requests, routes and settings goes
 * through html_escape before it is joined to markup, and render_page makes the final answer.
 * upstream_failure_page and refusal_page choose among the other builders, so that callers need
 * only pass on what went wrong.
 */
#include "bramblecot/proxy/pages.hpp"

#include <algorithm>
#include <vector>

#include "bramblecot/proxy/forwarding.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc::proxy {

using access::html_escape;
using access::render_page;

std::string domain_list_item(const ProxyStatus& status, const std::string& host_key, const Route& route) {
  // Escaped once here, since the host ends up both in href attributes and in visible text.
  const std::string host = html_escape(host_key);
  std::string http_addr;
  const auto http_port = status.public_http_port ? status.public_http_port : status.http_port;
  if (http_port && *http_port != 80) {
    http_addr = "http://" + host + ":" + std::to_string(*http_port);
  } else {
    http_addr = "http://" + host;
  }
  std::string https_part;
  if (status.https_port || status.public_https_port) {
    // The condition above guarantees that at least one of the two is set, so the fallback can be
    // dereferenced.
    const uint16_t port = status.public_https_port ? *status.public_https_port : *status.https_port;
    const std::string addr = port == 443 ? "https://" + host : "https://" + host + ":" + std::to_string(port);
    https_part = " &middot; <a href=\"" + addr + "\">" + addr + "</a>";
  }
  return "<li><a href=\"" + http_addr + "\">" + http_addr + "</a>" + https_part + " &rarr; <code>" +
         html_escape(target_text(route)) + "</code></li>";
}

HttpAnswer unknown_domain_page(const std::optional<std::string>& host_key, const ProxyStatus& status,
                               const RouteTable::ExactMap& exact) {
  // Pointers to the map's own entries avoid copying routes; they hold because `exact` is not
  // changed here.
  std::vector<const RouteTable::ExactMap::value_type*> local;
  for (const auto& entry : exact) {
    // Public routes are left out, so this page does not reveal them to whoever asks for an unknown
    // host.
    if (!entry.second.public_) local.push_back(&entry);
  }
  std::string list;
  if (local.empty()) {
    list = "<p>No local domain configured yet. Add one in the Bramblecot app.</p>";
  } else {
    // Sorting by host makes the list's order independent of how the map iterates.
    std::sort(local.begin(), local.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string items;
    for (auto* e : local) items += domain_list_item(status, e->first, e->second);
    list = "<p>Configured local domains:</p><ul>" + items + "</ul>";
  }
  const std::string shown = html_escape(host_key ? *host_key : std::string("(no host header)"));
  return render_page(404, "Unknown domain", "<p>No local domain matches <code>" + shown + "</code>.</p>" + list,
                     true);
}

HttpAnswer offline_page(const OfflinePage& page) {
  std::string_view trimmed_title = utf8::trim(page.title);
  const std::string title = trimmed_title.empty() ? "Temporarily unavailable" : html_escape(trimmed_title);
  std::string body;
  std::string_view msg = page.message;
  size_t start = 0;
  // `<=` lets a message that ends in a blank line take a last turn with an empty piece, which is
  // skipped. "A\nB\n\nC" splits at 3 and resumes at 5, giving one paragraph with a line break and
  // a second one.
  while (start <= msg.size()) {
    size_t end = msg.find("\n\n", start);
    std::string_view piece = msg.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    piece = utf8::trim(piece);
    if (!piece.empty()) {
      // Escaping has to precede the line breaks, or the <br> tags would themselves be escaped.
      std::string escaped = html_escape(piece);
      std::string para;
      for (char c : escaped) {
        if (c == '\n') para += "<br>";
        else para += c;
      }
      body += "<p>" + para + "</p>";
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  HttpAnswer answer = render_page(503, title, body, false);
  // In seconds: clients are asked to wait a minute before trying again.
  answer.headers.emplace_back("retry-after", "60");
  return answer;
}

// Names neither the target nor the failure, as it is shown to visitors of public routes.
HttpAnswer unavailable_page() {
  return render_page(502, "Temporarily unavailable",
                     "<p>This address is up, but the service behind it is not answering right now.</p>", true);
}

// Shows the target and the failure text, so upstream_failure_page uses it only for routes that are
// not public.
HttpAnswer nothing_listening_page(std::string_view forwarded_host, std::string_view target,
                                  std::string_view failure) {
  return render_page(502, "Nothing is listening",
                     "<p><code>" + html_escape(forwarded_host) + "</code> points to <code>" + html_escape(target) +
                         "</code> but nothing answered there.</p><p>Start your dev server, or change the target in "
                         "Bramblecot.</p><p><small>" +
                         html_escape(failure) + "</small></p>",
                     true);
}

HttpAnswer bad_request_page(std::string_view error) {
  return render_page(400, "Bad request: " + html_escape(error), "", true);
}

// The cases match what detail::refusal_status returns. 431 and 505 have fixed titles and drop
// `reason`; any status not listed is answered as 400.
HttpAnswer refusal_page(uint16_t status, std::string_view reason) {
  switch (status) {
    case 431: return render_page(431, "Request header fields too large", "", true);
    case 505: return render_page(505, "HTTP version not supported", "", true);
    case 501: return render_page(501, "Not implemented: " + html_escape(reason), "", true);
    default: return bad_request_page(reason);
  }
}

// The order matters: an offline page that is not blank is used for public and local routes alike,
// and the public check must come before the page that shows the target.
HttpAnswer upstream_failure_page(const Route& route, std::string_view forwarded_host, std::string_view failure) {
  if (route.options.offline && !route.options.offline->is_blank()) return offline_page(*route.options.offline);
  if (route.public_) return unavailable_page();
  return nothing_listening_page(forwarded_host, target_text(route), failure);
}

}  // namespace bc::proxy
