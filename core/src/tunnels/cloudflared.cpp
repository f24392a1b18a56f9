/*
 * Makes the decisions around running cloudflared without starting it as a tunnel: where it
 * connects, its arguments and environment, which executable is used, and what its output lines and
 * a DNS reply mean. The result of tunnel_origin feeds cloudflared_command, and find_cloudflared_in
 * picks the program to run with that command. A missing executable is reported by throwing, while
 * output or a reply that is not recognised just gives an empty or false result.
 */
#include "bramblecot/tunnels/cloudflared.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

#include "bramblecot/domains/routes.hpp"
#include "bramblecot/platform/child_process.hpp"
#include "bramblecot/platform/texts.hpp"
#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/json.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc::tunnels {

namespace fs = std::filesystem;

namespace {

// An unset, blank or non-UTF-8 variable counts as not given, so from_env keeps the default for
// that setting.
std::optional<std::string> env_setting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8::valid(v)) return std::nullopt;
  const std::string_view trimmed = utf8::trim(v);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The texts with which the client refuses a configuration for good, lower
// case.
constexpr std::array<std::string_view, 5> kFatalTexts = {
    "tunnel token is not valid",
    "failed to parse token",
    "tunnel not found",
    "unauthorized: failed to get tunnel",
    "cannot determine default origin certificate path",
};

}  // namespace

TunnelSettings TunnelSettings::from_env() {
  TunnelSettings s;
  if (auto domain = env_setting("BRAMBLECOT_QUICK_TUNNEL_DOMAIN")) s.quick_domain = std::move(*domain);
  if (auto url = env_setting("BRAMBLECOT_DOH_URL")) s.doh_endpoint = std::move(*url);
  return s;
}

// ---- Origin and command line ----------------------------------------------------

TunnelOrigin tunnel_origin(const TunnelConfig& tunnel, std::optional<uint16_t> proxy_http_port) {
  // Going through the proxy takes a quick tunnel, via_proxy and a known proxy port together. If
  // one is missing, the client is pointed straight at the tunnel's own port.
  if (tunnel.kind.is_quick() && tunnel.via_proxy && proxy_http_port) {
    return {fmt::format("http://127.0.0.1:{}", *proxy_http_port), tunnel_internal_host(tunnel.id)};
  }
  TunnelOrigin out{fmt::format("http://localhost:{}", tunnel.port), std::nullopt};
  for (const auto& rule : tunnel.access.headers) {
    // Header names ignore case. The first host rule that does not remove the header decides, even
    // when its value turns out to be unusable, because the break below ends the search.
    if (!ascii::iequals(rule.name, "host") || rule.mode == HeaderMode::Remove) continue;
    // A template only the proxy can fill in: no usable value, and the
    // default below applies.
    if (rule.value.find("{{") == std::string::npos) out.host_header = rule.value;
    break;
  }
  // For port 3000 this gives "localhost:3000". With preserve_host the header stays unset, and
  // cloudflared_command then leaves out --http-host-header.
  if (!out.host_header && !tunnel.access.preserve_host) out.host_header = fmt::format("localhost:{}", tunnel.port);
  return out;
}

CloudflaredCommand cloudflared_command(const TunnelConfig& tunnel, const TunnelOrigin& origin) {
  CloudflaredCommand c;
  c.args = {"tunnel", "--no-autoupdate"};
  if (tunnel.kind.is_named()) {
    c.args.push_back("run");
    // Command-line arguments show up in process listings, so the token travels in the environment
    // instead. The origin is not used for a named tunnel.
    c.env.emplace_back("TUNNEL_TOKEN", tunnel.kind.token);
  } else {
    c.args.insert(c.args.end(), {"--url", origin.origin});
    if (origin.host_header) c.args.insert(c.args.end(), {"--http-host-header", *origin.host_header});
  }
  return c;
}

// Only a named tunnel with a hostname has an address known before launch; that of a quick tunnel
// has to be found in the client's output with QuickUrlPattern.
std::optional<std::string> known_public_url(const TunnelConfig& tunnel) {
  if (!tunnel.kind.is_named()) return std::nullopt;
  std::string_view host = utf8::trim(tunnel.kind.hostname);
  if (host.empty()) return std::nullopt;
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return "https://" + std::string(host);
}

// ---- Finding the executable -------------------------------------------------------

std::string cloudflared_not_found_text() {
  return fmt::format("cloudflared not found. Bundle it as a sidecar, install it ({}) or set its path in settings",
                     platform::texts::kCloudflaredInstall);
}

std::optional<fs::path> own_executable_dir() {
  std::error_code ec;
  // On Linux this link names the running binary, whatever the working directory or argv[0] say.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

// Tries the set path, the sidecar, the program's own directory and then the general program
// search. The file checks take an error_code, so a path that cannot be examined counts as absent
// instead of throwing a filesystem error.
fs::path find_cloudflared_in(const CloudflaredPlaces& places) {
  std::error_code ec;
  if (places.override_path) {
    // A set path is the answer or the error: falling through to another
    // copy would run a program the user did not choose.
    if (fs::exists(*places.override_path, ec) && !fs::is_directory(*places.override_path, ec)) {
      return *places.override_path;
    }
    throw Error(fmt::format("cloudflared not found at {}", code_span(places.override_path->string())));
  }
  if (places.sidecar && fs::exists(*places.sidecar, ec) && !fs::is_directory(*places.sidecar, ec)) {
    return *places.sidecar;
  }
  if (places.own_dir) {
    const fs::path beside = *places.own_dir / std::string(platform::texts::kCloudflaredProgram);
    if (platform::executable_file(beside.string())) return beside;
  }
  if (auto found = platform::find_program(platform::texts::kCloudflaredProgram)) return *found;
  throw Error(cloudflared_not_found_text());
}

std::string version_from_output(std::string_view out) {
  // Kept in a named variable because trimmed is a view into it.
  const std::string text = utf8::lossy(out);
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) throw Error("no version output");
  return std::string(trimmed);
}

// ---- Output lines -------------------------------------------------------------

QuickUrlPattern::QuickUrlPattern(std::string domain) : domain_(std::move(domain)) {}

std::optional<std::string> QuickUrlPattern::find(std::string_view line) const {
  // The label cannot hold a ".", so at each "https://" the match is the
  // longest run of label characters followed by "." and the domain, or
  // none: no backtracking is needed.
  constexpr std::string_view scheme = "https://";
  auto label_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  // Resuming one character past the last hit lets a later link on the same line match after an
  // earlier one did not.
  for (size_t at = line.find(scheme); at != std::string_view::npos; at = line.find(scheme, at + 1)) {
    size_t end = at + scheme.size();
    while (end < line.size() && label_char(line[end])) ++end;
    if (end == at + scheme.size()) continue;
    const std::string_view rest = line.substr(end);
    // The strict comparison leaves room for the dot in front of the domain, which also keeps
    // rest[0] in range.
    if (rest.size() > domain_.size() && rest[0] == '.' && rest.substr(1, domain_.size()) == domain_) {
      // With at = 4, a label of 4 characters and a domain of 10, end is 16 and the length is 16 +
      // 1 + 10 - 4 = 23.
      return std::string(line.substr(at, end + 1 + domain_.size() - at));
    }
  }
  return std::nullopt;
}

// The marker needs spaces around it or the start of the line, so a longer word containing ERR in
// mid-line does not count.
bool is_error_line(std::string_view line) {
  return line.find(" ERR ") != std::string_view::npos || line.starts_with("ERR");
}

bool is_registration_line(std::string_view line) {
  return line.find("Registered tunnel connection") != std::string_view::npos;
}

bool is_fatal_cloudflared_line(std::string_view line) {
  // The line is lowered once to suit kFatalTexts; an entry there with a capital letter would never
  // match.
  const std::string lower = ascii::to_lower(line);
  return std::any_of(kFatalTexts.begin(), kFatalTexts.end(),
                     [&](std::string_view text) { return lower.find(text) != std::string::npos; });
}

// ---- Supervision --------------------------------------------------------------

uint32_t restart_pause_seconds(uint32_t n) { return std::min(1u << std::min(n, 5u), 30u); }

// ---- The public-address wait ----------------------------------------------------

std::string dns_query_url(std::string_view endpoint, std::string_view host) {
  // The question mark is added here, so endpoint must not bring a query of its own.
  return fmt::format("{}?name={}&type=A", endpoint, host);
}

bool dns_answer_found(std::string_view body) {
  try {
    const json::Value v = json::parse(body);
    if (!v.is_object()) return false;
    const json::Value* answer = v.find("Answer");
    return answer != nullptr && answer->is_array() && !answer->items().empty();
  } catch (const Error&) {
    // A body that does not parse counts as no answer, the same as an empty Answer list.
    return false;
  }
}

}  // namespace bc::tunnels
