/*
 * Checks and normalizes the values a project supplies: service targets, access rules and header
 * rules. Each check throws `bc::Error` at the first problem, with a message that quotes the input
 * or masks it when it may be a credential. Header lines go through `parse_header_line`, which
 * settles the mode, name and value, while `validate_header_rules` takes finished rules and also
 * refuses those that touch request framing. Two further helpers shorten a path for display and
 * derive a repeatable id for a project entry.
 */
#include "bramblecot/projects/validate.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "bramblecot/access/ip_rule.hpp"
#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/domain_name.hpp"
#include "bramblecot/util/log_format.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc {

namespace {

// A decimal u16 with at most one leading "+": digits only otherwise.
std::optional<uint16_t> parse_u16(std::string_view s) {
  // Only one sign is dropped, so "+80" gives 80 while "++80" fails the digit check. Leading zeros
  // are accepted: "0080" is 80.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint16_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone do not guarantee a fit: "65536" reports out of range and yields no value instead
  // of wrapping to 0.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Strips any run of the given characters from both ends, in any mix; text made only of them
// becomes empty.
std::string_view trim_chars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string_view trim_end_char(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

[[noreturn]] void fail(std::string message) { throw bc::Error(std::move(message)); }

constexpr std::string_view kPortRange = "port must be between 1 and 65535";

}  // namespace

std::string default_target_host() { return "localhost"; }

std::string normalize_loopback_host(std::string_view host) {
  if (host == "::1" || host == "[::1]" || host == "0.0.0.0" || host == "127.0.0.1")
    return "localhost";
  return std::string(host);
}

ServiceTarget validate_service_target(std::string_view target) {
  const std::string_view trimmed = utf8::trim(target);
  if (trimmed.empty()) fail("target is required");

  // Tried before any host parsing, so "8080" means port 8080 on the default host without TLS and
  // not a host of that name.
  if (auto port = parse_u16(trimmed)) {
    if (*port == 0) fail(std::string(kPortRange));
    return ServiceTarget{default_target_host(), *port, false};
  }

  std::string_view rest = trimmed;
  bool tls = false;
  uint16_t port = 80;
  if (starts_with(rest, "https://")) {
    rest.remove_prefix(8);
    tls = true;
    port = 443;
  } else if (starts_with(rest, "http://")) {
    rest.remove_prefix(7);
  }
  rest = trim_end_char(rest, '/');

  std::string_view host = rest;
  size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view before = rest.substr(0, colon);
    std::string_view after = rest.substr(colon + 1);
    // In "[::1]" the last colon leaves "1]" after it, so it belongs to the address and no port is
    // split off. `before.back()` is reached only when `before` holds a "]", hence never on an
    // empty view.
    bool inside_brackets = after.find(']') != std::string_view::npos ||
                           (before.find(']') != std::string_view::npos && before.back() != ']');
    // An address such as "::1" written without brackets cannot carry a
    // port: its last colon belongs to the address.
    bool bare_ipv6 = before.find(':') != std::string_view::npos && !starts_with(before, "[");
    if (!inside_brackets && !bare_ipv6) {
      host = before;
      if (auto p = parse_u16(after)) port = *p;
    }
  }

  host = trim_chars(utf8::trim(host), "[]");
  if (host.empty()) fail(code_span(trimmed) + ": missing host");
  // Catches an explicit zero such as "localhost:0"; the bare form "0" was refused earlier.
  if (port == 0) fail(std::string(kPortRange));
  return ServiceTarget{normalize_loopback_host(host), port, tls};
}

void validate_access_spec(const AccessSpec& spec) {
  // Only the presence of a ":" is required. The message shows bullets in place of the entry,
  // because an entry without a colon may be nothing but the password.
  for (const auto& entry : spec.basic_auth)
    if (entry.find(':') == std::string::npos)
      fail("`\u2022\u2022\u2022\u2022\u2022`: passwords are written `user:password`");
  for (const auto* list : {&spec.allow_ips, &spec.deny_ips})
    for (const auto& entry : *list)
      if (!access::parse_ip_rule(entry)) fail(code_span(entry) + " is not an IP or a CIDR block");
  // An absent secret is fine, but one made only of whitespace counts as empty.
  if (spec.secret_link && utf8::trim(*spec.secret_link).empty())
    fail("the secret of a secret link cannot be empty");
}

void validate_header_name(std::string_view name) {
  if (name.empty()) fail("header name is required");
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return ascii::is_alnum(c) || c == '-' || c == '_'; }))
    fail(code_span(name) + " is not a valid header name");
}

namespace {

// The length 3 is needed: built from the bare literal, the view would end at the NUL and the
// search would miss that character.
bool breaks_a_header(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

void check_header_value(std::string_view name, std::string_view value) {
  // The message names the header but leaves the value out, as a header value may be a credential.
  if (breaks_a_header(value))
    fail("the value of header " + code_span(log::escape_controls(name)) + " cannot hold a line break or a NUL character");
}

}  // namespace

// `parse_header_line` does not look at framing, so a rule that parsed well can still be refused
// here.
void validate_header_rules(const std::vector<HeaderRule>& rules) {
  for (const auto& rule : rules) {
    if (breaks_a_header(rule.name))
      fail("header name " + code_span(log::escape_controls(rule.name)) + " cannot hold a line break or a NUL character");
    check_header_value(rule.name, rule.value);
    if (rule.names_framing()) fail(framing_rule_message(rule.name, FramingRule::Refused));
  }
}

// Words both outcomes, a rule that is refused and one that is passed over, so the two messages
// share their explanation.
std::string framing_rule_message(std::string_view name, FramingRule outcome) {
  return "header " + code_span(log::escape_controls(name)) + " frames the request, which the proxy does alone: " +
         (outcome == FramingRule::Refused ? "a header rule cannot change it" : "the rule is not applied");
}

// "X-Tag: a" sets a header, "+X-Tag: a" appends to it and "-X-Tag" removes it. A removal takes a
// name alone: "-X-Tag: a" fails because the name check does not allow a ":".
HeaderRule parse_header_line(std::string_view line) {
  const std::string_view t = utf8::trim(line);
  if (t.empty()) fail("empty header rule");
  if (t.front() == '-') {
    std::string_view name = utf8::trim(t.substr(1));
    validate_header_name(name);
    return HeaderRule{std::string(name), std::string(), HeaderMode::Remove};
  }
  HeaderMode mode = HeaderMode::Set;
  std::string_view body = t;
  if (body.front() == '+') {
    mode = HeaderMode::Append;
    body.remove_prefix(1);
  }
  size_t colon = body.find(':');
  if (colon == std::string_view::npos) fail(code_span(t) + ": expected `Name: value`");
  std::string_view name = utf8::trim(body.substr(0, colon));
  validate_header_name(name);
  const std::string_view value = utf8::trim(body.substr(colon + 1));
  check_header_value(name, value);
  return HeaderRule{std::string(name), std::string(value), mode};
}

std::vector<HeaderRule> parse_header_lines(const std::vector<std::string>& lines) {
  std::vector<HeaderRule> rules;
  rules.reserve(lines.size());
  for (const auto& line : lines) rules.push_back(parse_header_line(line));
  return rules;
}

// Keeps the last two parts of a path, split on either slash: "/home/app/project.yml" becomes
// "app/project.yml". Repeated or trailing slashes add no empty parts, and a label without any part
// gives an empty string.
std::string short_source(std::string_view label) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // The loop runs one step past the end so that the last part is closed like the others; the size
  // test comes first and keeps `label[i]` in bounds.
  for (size_t i = 0; i <= label.size(); ++i) {
    if (i == label.size() || label[i] == '/' || label[i] == '\\') {
      if (i > start) pieces.push_back(label.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.empty()) return {};
  if (pieces.size() == 1) return std::string(pieces[0]);
  return std::string(pieces[pieces.size() - 2]) + "/" + std::string(pieces.back());
}

// The same path, service key and index give the same id on every run, because a version 5 UUID is
// a hash of namespace and name. Changing the namespace text, the separators or the order of the
// parts would change the ids.
Uuid project_entry_id(std::string_view path, std::string_view service_key, size_t index) {
  static const Uuid ns = [] {
    // The text must be exactly 16 bytes, as it is copied whole into the array: a longer one would
    // overrun it.
    constexpr std::string_view text = "bramblecot-projs";
    std::array<uint8_t, 16> bytes{};
    std::copy(text.begin(), text.end(), bytes.begin());
    return Uuid(bytes);
  }();
  std::string name;
  // The 24 spare bytes cover two colons and the 20 digits a 64-bit index can need.
  name.reserve(path.size() + service_key.size() + 24);
  name.append(path).append(":").append(service_key).append(":").append(std::to_string(index));
  return Uuid::v5(ns, name);
}

}  // namespace bc
