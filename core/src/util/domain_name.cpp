/*
 * Reduces a domain text to a bare lowercase host name, or throws an Error that says why it cannot
 * be one. Decoration is stripped first and the checks run last, on the exact name that is
 * returned. The checks hand back their complaint as text, nullopt meaning none, and share one walk
 * over the labels.
 */
#include "bramblecot/util/domain_name.hpp"

#include <algorithm>

#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc {

namespace {

std::string_view trim_end_char(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Passes the labels to `each` from left to right until it returns false. Empty ones are passed
// too: "a..b" gives "a", "" and "b", and an empty name gives one empty label.
template <typename Each>
void for_each_label(std::string_view name, Each each) {
  for (;;) {
    const size_t dot = name.find('.');
    if (!each(name.substr(0, dot)) || dot == std::string_view::npos) return;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<std::string> dns_length_problem(std::string_view name) {
  bool long_label = false;
  for_each_label(name, [&](std::string_view label) {
    long_label = label.size() > kMaxDnsLabel;
    return !long_label;
  });
  if (long_label) return "a label cannot be longer than 63 characters";
  if (name.size() > kMaxDnsName) return "a name cannot be longer than 253 characters";
  return std::nullopt;
}

std::optional<std::string> domain_name_problem(std::string_view name) {
  std::optional<std::string> problem;
  for_each_label(name, [&](std::string_view label) {
    // Tested first, because front() and back() below need a non-empty label.
    if (label.empty()) {
      problem = "empty label";
    } else if (label.front() == '-' || label.back() == '-') {
      problem = "label cannot start or end with `-`";
    } else if (!std::all_of(label.begin(), label.end(), [](char c) { return ascii::is_alnum(c) || c == '-'; })) {
      problem = "only letters, digits and `-`";
    }
    return !problem;
  });
  if (problem) return problem;
  return dns_length_problem(name);
}

std::string normalize_domain_host(std::string_view domain) {
  const std::string lowered = ascii::to_lower(utf8::trim(domain));
  std::string_view s = lowered;
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (s.starts_with("http://")) s.remove_prefix(7);
  // Slashes go before dots, so "example.com./" becomes "example.com". A path or port still left is
  // refused by the character check at the end.
  s = trim_end_char(trim_end_char(s, '/'), '.');
  if (s.starts_with("*.")) s.remove_prefix(2);
  if (s.empty()) throw Error("domain is required");
  if (s == "localhost" || s.ends_with(".localhost"))
    throw Error("`localhost` already resolves to this machine; pick another name");

  std::string name(s);
  // A single label is completed: "shop" becomes "shop.local".
  if (name.find('.') == std::string::npos) name += ".local";

  if (auto problem = domain_name_problem(name)) throw Error("invalid domain " + code_span(name) + ": " + *problem);
  return name;
}

}  // namespace bc
