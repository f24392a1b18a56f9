/*
 * Builds small self-contained HTML answers, with the style inline so that a page needs no further
 * request. Text from outside goes through html_escape first, because render_page inserts its title
 * and body as they are.
 */
#include "bramblecot/access/page.hpp"
#include "bramblecot/util/ascii.hpp"

#include <algorithm>

namespace bc::access {
namespace {

constexpr std::string_view kStyle =
    "body{font:15px/1.5 system-ui,sans-serif;background:#0a0a0a;color:#fff;margin:0;padding:48px}"
    "main{max-width:640px;margin:auto}h1{font-size:20px;margin:0 0 8px;font-weight:500}"
    "p{color:rgba(255,255,255,.7)}code{background:#101010;border:1px solid #272727;padding:2px 6px;"
    "border-radius:4px}a{color:#95aba7}ul{padding-left:18px}.tag{display:inline-block;font-size:12px;"
    "letter-spacing:-.07em;text-transform:uppercase;color:rgba(255,255,255,.5);border:1px solid #272727;"
    "border-radius:99px;padding:1px 10px;margin-bottom:16px}";
// The sizes are pinned, so an edit to the text must update its count too.
static_assert(kStyle.size() == 518);

constexpr std::string_view kTag = "<span class=\"tag\">Bramblecot</span>";
static_assert(kTag.size() == 35);

}  // namespace

const std::string* HttpAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Header names compare without regard to case, and the first match wins. The pointer refers
    // into this answer's own headers.
    if (ascii::iequals(n, name)) return &v;
  }
  return nullptr;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  // Escaped once per call: a second pass would turn "&lt;" into "&amp;lt;".
  return out;
}

HttpAnswer render_page(uint16_t status, std::string_view title_html, std::string_view body_html, bool show_tag) {
  HttpAnswer a;
  a.status = status;
  a.headers = {{"content-type", "text/html; charset=utf-8"}, {"cache-control", "no-store"}};
  std::string& b = a.body;
  // The title appears twice. Style, tag and fixed markup take 518 + 35 + 128 = 681 bytes, so 700
  // avoids regrowth.
  b.reserve(700 + 2 * title_html.size() + body_html.size());
  b += "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
  b += title_html;
  b += "</title><style>";
  b += kStyle;
  b += "</style></head><body><main>";
  if (show_tag) b += kTag;
  b += "<h1>";
  b += title_html;
  b += "</h1>";
  b += body_html;
  b += "</main></body></html>";
  return a;
}

}  // namespace bc::access
