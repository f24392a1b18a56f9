#pragma once
// The proxy's own answers as plain data (status, headers, body), built
// without any HTTP library so that both the access rules and the proxy can
// make them and tests can compare them byte for byte.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bc::access {

struct HttpAnswer {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;

  // First value of a header, compared without regard to ASCII case.
  const std::string* header(std::string_view name) const;
};

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;", '"' -> "&quot;" (single
// quotes stay).
std::string html_escape(std::string_view text);

// One page in the proxy's common shell: content-type text/html, no-store.
// `title_html` and `body_html` go in unchanged, so callers escape every
// text from outside before handing it over. `show_tag` puts the product
// tag above the heading.
HttpAnswer render_page(uint16_t status, std::string_view title_html, std::string_view body_html, bool show_tag);

}  // namespace bc::access
