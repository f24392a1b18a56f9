#pragma once
// What the program passes to the `cloudflared` tunnel client and what it
// relies on in the client's output and exit: command lines, the origin a
// tunnel points the client at, where the executable is looked for, and the
// tests on output lines. Pure functions (the search reads the file system
// and PATH), so each rule can be checked on its own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bramblecot/records/config.hpp"

namespace bc::tunnels {

// ---- Implementation settings ----------------------------------------------------

// The settings of the tunnel runtime that are the implementation's own.
// The durations are the shipping values; tests may shorten them through
// the core's options, never here.
struct TunnelSettings {
  // The quick-tunnel service's domain, inside the address pattern.
  std::string quick_domain = "trycloudflare.com";
  // The DNS-over-HTTPS resolver's JSON endpoint; queries add
  // "?name={host}&type=A".
  std::string doh_endpoint = "https://cloudflare-dns.com/dns-query";
  // The public-address wait: a query every `dns_interval` until the name
  // resolves or `dns_deadline` has passed.
  std::chrono::milliseconds dns_interval{2000};
  std::chrono::milliseconds dns_deadline{90000};
  // One second of a restart pause (pauses are 2, 4, 8, 16, 30... of them).
  std::chrono::milliseconds backoff_unit{1000};
  // How long, after a client ended, its last output lines may take to be
  // read before the supervisor decides on them.
  std::chrono::milliseconds output_drain{2000};
  // The folder searched for `cloudflared` beside our own executable; none
  // means the folder of /proc/self/exe.
  std::optional<std::filesystem::path> own_dir;

  // The defaults, with BRAMBLECOT_QUICK_TUNNEL_DOMAIN and BRAMBLECOT_DOH_URL
  // taking the place of the domain and the endpoint when set and not blank.
  static TunnelSettings from_env();
};

// ---- Origin and command line ----------------------------------------------------

// Where a quick tunnel's client sends its visitors.
struct TunnelOrigin {
  std::string origin;                      // "http://127.0.0.1:{}" or "http://localhost:{}"
  std::optional<std::string> host_header;  // for "--http-host-header"
};

// A quick tunnel through the proxy goes to the proxy's HTTP port with the
// tunnel's internal host; any other tunnel goes straight to its own port,
// with the Host chosen from its header rules (the first "host" rule not
// removing it; a template value ends the search without one), else none
// when it preserves the visitor's Host, else "localhost:{port}".
TunnelOrigin tunnel_origin(const TunnelConfig& tunnel, std::optional<uint16_t> proxy_http_port);

struct CloudflaredCommand {
  std::vector<std::string> args;
  // Added to the client's environment: a named tunnel's token travels in
  // TUNNEL_TOKEN, never on the command line, where any local user could
  // read it.
  std::vector<std::pair<std::string, std::string>> env;
};

// "tunnel --no-autoupdate --url {origin} [--http-host-header {host}]" for a
// quick tunnel; "tunnel --no-autoupdate run" with TUNNEL_TOKEN for a named
// one.
CloudflaredCommand cloudflared_command(const TunnelConfig& tunnel, const TunnelOrigin& origin);

// A named tunnel's public address as the client will serve it:
// "https://{hostname}" with the hostname trimmed and its trailing "/"
// removed; none for a quick tunnel or a blank hostname.
std::optional<std::string> known_public_url(const TunnelConfig& tunnel);

// ---- Finding the executable -------------------------------------------------------

struct CloudflaredPlaces {
  std::optional<std::filesystem::path> override_path;  // the user's setting
  std::optional<std::filesystem::path> sidecar;        // handed to the core at start
  std::optional<std::filesystem::path> own_dir;        // our own executable's folder
};

// The user's path when set (an existing file that is not a folder, else
// "cloudflared not found at {}"; a set path never falls through), then the
// sidecar, then "cloudflared" beside our executable, then a PATH search
// (absolute entries, "~" is HOME, executable regular files). Throws
// bc::Error with the not-found text when nothing is found.
std::filesystem::path find_cloudflared_in(const CloudflaredPlaces& places);

// The folder of the running executable, when it can be read.
std::optional<std::filesystem::path> own_executable_dir();

// The message when no executable is found anywhere.
std::string cloudflared_not_found_text();

// What the version probe printed on standard output, decoded (invalid
// sequences replaced) and trimmed; "no version output" when that is empty.
std::string version_from_output(std::string_view out);

// ---- Output lines -------------------------------------------------------------

// Finds a quick tunnel's address: "https://", one or more of a-z, 0-9 and
// "-", then "." and the service's domain, case-sensitive; the first match
// in a line.
class QuickUrlPattern {
 public:
  explicit QuickUrlPattern(std::string domain);
  std::optional<std::string> find(std::string_view line) const;
  const std::string& domain() const { return domain_; }

 private:
  std::string domain_;
};

// Contains " ERR " or starts with "ERR".
bool is_error_line(std::string_view line);
// Contains "Registered tunnel connection".
bool is_registration_line(std::string_view line);
// Holds, in any ASCII letter case, one of the texts with which the client
// refuses a configuration for good.
bool is_fatal_cloudflared_line(std::string_view line);

// ---- Supervision --------------------------------------------------------------

inline constexpr uint32_t kMaxRestarts = 8;
// How many of the newest log lines are searched for a fatal text.
inline constexpr size_t kFatalSearchLines = 12;
// The pause before restart n (1-based), in seconds: min(2^min(n, 5), 30).
uint32_t restart_pause_seconds(uint32_t n);

// ---- The public-address wait ----------------------------------------------------

// The DNS-over-HTTPS query address for a host ("{endpoint}?name={host}&type=A").
std::string dns_query_url(std::string_view endpoint, std::string_view host);
// Whether a resolver's answer body names the host: a JSON object whose
// "Answer" is an array with at least one element. Anything else is not
// found.
bool dns_answer_found(std::string_view body);

}  // namespace bc::tunnels
