// A stand-in for the `cloudflared` tunnel client, for tests: it honours the
// command lines and output lines Bramblecot relies on, records how it was
// run, and serves a small loopback "edge" that forwards requests to its
// origin the way the real service's visitors arrive.
//
//   fake_cloudflared --version
//   fake_cloudflared tunnel --no-autoupdate --url ORIGIN [--http-host-header HOST]
//   fake_cloudflared tunnel --no-autoupdate run          (token in TUNNEL_TOKEN)
//
// Behaviour: a named tunnel's token up to its first "." (so "ok.secret" is
// "ok"), else FAKE_CLOUDFLARED_MODE (quick), else "ok":
//   ok               log lines (with two blank ones before a quick address),
//                    the quick address, four registrations, then runs until
//                    killed
//   invalid-token    a refusal line, exit 1
//   crash            an error line, exit 1
//   exit0            a line, exit 0
//   fail-N           crashes N times (counted in FAKE_CLOUDFLARED_DIR), then ok
//   kill-self        a line, then SIGKILL to itself
//   no-registration  the address, then runs without registering
//   register-first   registrations before the address
//   invalid-utf8     ok, with a line that is not UTF-8 on standard error
//                    followed by lines that must not be taken
//   fatal-then-12    a refusal line followed by twelve more, exit 1
//   descendant       ok, after starting a process of its own that stays in
//                    its group with its environment, deaf to SIGHUP and
//                    SIGTERM, and runs until killed
//
// Environment:
//   FAKE_CLOUDFLARED_DIR        writes {pid}.json there: pid, process group,
//                               arguments, environment, edge port; a
//                               version probe writes {pid}.probe, the
//                               descendant mode {pid}.descendant (its id)
//   FAKE_CLOUDFLARED_EDGE_PORT  serves the edge on 127.0.0.1 at this port (0:
//                               any free port, recorded)
//   BRAMBLECOT_QUICK_TUNNEL_DOMAIN  the quick-tunnel domain (trycloudflare.com)
//   FAKE_CLOUDFLARED_VERSION    the version text; with
//   FAKE_CLOUDFLARED_VERSION_STDERR=1 it goes to standard error only
//   FAKE_CLOUDFLARED_VERSION_HANG=1  the version probe prints nothing and
//                               never ends
//
// It starts no process of its own but in the descendant mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

void out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}
void err(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::string ts() { return "2024-05-01T10:00:00Z"; }

// ---- The edge ---------------------------------------------------------------

struct Origin {
  std::string host = "127.0.0.1";
  int port = 80;
};

std::optional<Origin> parse_origin(const std::string& url) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  const auto colon = rest.rfind(':');
  Origin o;
  if (colon != std::string::npos) {
    o.host = rest.substr(0, colon);
    o.port = std::atoi(rest.c_str() + colon + 1);
  } else {
    o.host = rest;
  }
  if (o.host == "localhost") o.host = "127.0.0.1";
  return o;
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One visitor: the request is read whole, sent to the origin with the
// configured Host and the visitor's address, and the answer relayed back.
void serve_visitor(int client, Origin origin, std::optional<std::string> host_header) {
  std::string data;
  char buf[8192];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0 || data.size() > (1 << 20)) {
      ::close(client);
      return;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  const std::string head = data.substr(0, head_end);
  std::string body = data.substr(head_end + 4);
  std::string request_line = head.substr(0, head.find("\r\n"));
  std::string forwarded = request_line + "\r\n";
  size_t content_length = 0;
  std::string visitor_host;
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos < head.size()) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    pos = next;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "content-length") content_length = std::strtoul(value.c_str(), nullptr, 10);
    if (name == "host") {
      visitor_host = value;
      continue;
    }
    if (name == "connection" || name == "cf-connecting-ip") continue;
    forwarded += line + "\r\n";
  }
  while (body.size() < content_length) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  forwarded += "host: " + (host_header ? *host_header : visitor_host) + "\r\n";
  forwarded += "cf-connecting-ip: 203.0.113.50\r\nconnection: close\r\n\r\n" + body;

  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(origin.port));
  ::inet_pton(AF_INET, origin.host.c_str(), &a.sin_addr);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !write_all(upstream, forwarded)) {
    write_all(client, "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  } else {
    ssize_t n;
    while ((n = ::recv(upstream, buf, sizeof buf, 0)) > 0) {
      if (!write_all(client, std::string(buf, static_cast<size_t>(n)))) break;
    }
  }
  ::close(upstream);
  ::close(client);
}

int open_edge(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    std::perror("edge");
    std::exit(3);
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// ---- Records ------------------------------------------------------------------

// Writes `text` to {pid}.{suffix} in FAKE_CLOUDFLARED_DIR, whole (written
// aside and renamed), when that is set.
void record_file(const std::string& suffix, const std::string& text) {
  const char* dir = std::getenv("FAKE_CLOUDFLARED_DIR");
  if (!dir || !*dir) return;
  const std::filesystem::path final_path = std::filesystem::path(dir) / (std::to_string(::getpid()) + "." + suffix);
  const std::filesystem::path tmp = final_path.string() + ".tmp";
  std::ofstream(tmp) << text;
  std::filesystem::rename(tmp, final_path);
}

// A process of the client's own: in its group, with its environment,
// deaf to the signals a parent's end brings; its output goes nowhere, so
// it holds none of the client's pipes.
void start_descendant() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    for (;;) ::pause();
  }
  if (child > 0) record_file("descendant", std::to_string(child));
}

void record_run(const std::vector<std::string>& args, std::optional<int> edge_port) {
  const char* dir = std::getenv("FAKE_CLOUDFLARED_DIR");
  if (!dir || !*dir) return;
  nlohmann::json rec;
  rec["pid"] = ::getpid();
  rec["pgid"] = ::getpgrp();
  rec["args"] = args;
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  rec["env"] = env;
  rec["edge_port"] = edge_port ? nlohmann::json(*edge_port) : nlohmann::json(nullptr);
  record_file("json", rec.dump(2));
}

// How many earlier runs of a fail-N mode there were (a counter file).
int earlier_runs(const std::string& mode) {
  const char* dir = std::getenv("FAKE_CLOUDFLARED_DIR");
  if (!dir || !*dir) return 0;
  const std::filesystem::path counter = std::filesystem::path(dir) / (mode + ".count");
  int n = 0;
  std::ifstream(counter) >> n;
  std::ofstream(counter, std::ios::trunc) << n + 1;
  return n;
}

void registrations(int count, bool on_stdout = false) {
  for (int i = 0; i < count; ++i) {
    const std::string line = ts() + " INF Registered tunnel connection connIndex=" + std::to_string(i) +
                             " connection=fake event=0 ip=198.41.200.13 location=fake protocol=quic";
    (on_stdout ? out : err)(line + (i % 2 ? "\r\n" : "\n"));
  }
}

[[noreturn]] void run_until_killed(int edge_fd, Origin origin, std::optional<std::string> host_header) {
  if (edge_fd < 0) {
    for (;;) ::pause();
  }
  for (;;) {
    const int client = ::accept4(edge_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(serve_visitor, client, origin, host_header).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    record_file("probe", "");
    if (env_or("FAKE_CLOUDFLARED_VERSION_HANG", "") == "1") {
      for (;;) ::pause();
    }
    const std::string version = env_or("FAKE_CLOUDFLARED_VERSION", "cloudflared version 2024.5.0 (built 2024-05-01)");
    if (env_or("FAKE_CLOUDFLARED_VERSION_STDERR", "") == "1") {
      err(version + "\n");
    } else {
      out(version + "\n");
    }
    return 0;
  }

  std::optional<std::string> url, host_header;
  bool named = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--url" && i + 1 < args.size()) url = args[++i];
    else if (args[i] == "--http-host-header" && i + 1 < args.size()) host_header = args[++i];
    else if (args[i] == "run") named = true;
  }
  const std::string token = env_or("TUNNEL_TOKEN", "");
  std::string mode = named ? token.substr(0, token.find('.')) : env_or("FAKE_CLOUDFLARED_MODE", "ok");
  if (mode.empty()) mode = "ok";

  Origin origin;
  if (url) {
    if (auto o = parse_origin(*url)) origin = *o;
  }
  int edge_fd = -1;
  std::optional<int> edge_port;
  if (const char* p = std::getenv("FAKE_CLOUDFLARED_EDGE_PORT"); p && *p) {
    edge_fd = open_edge(std::atoi(p));
    edge_port = bound_port(edge_fd);
  }
  record_run(args, edge_port);

  if (mode.rfind("fail-", 0) == 0) {
    const int failures = std::atoi(mode.c_str() + 5);
    mode = earlier_runs(mode) < failures ? "crash" : "ok";
  }
  const std::string domain = env_or("BRAMBLECOT_QUICK_TUNNEL_DOMAIN", "trycloudflare.com");
  const std::string address = "https://fake-" + std::to_string(::getpid()) + "." + domain;

  out(ts() + " INF Starting tunnel tunnelID=fake\r\n");
  if (mode == "invalid-token") {
    err(ts() + " ERR Provided Tunnel Token Is Not Valid.\n");
    return 1;
  }
  if (mode == "crash") {
    err(ts() + " ERR Failed to serve tunnel connection error=\"connection refused\"\n");
    return 1;
  }
  if (mode == "exit0") {
    err(ts() + " INF Tunnel server stopped\n");
    return 0;
  }
  if (mode == "kill-self") {
    err(ts() + " INF about to end abruptly\n");
    ::raise(SIGKILL);
  }
  if (mode == "fatal-then-12") {
    err(ts() + " ERR Couldn't start tunnel error=\"Unauthorized: Failed to get tunnel\"\n");
    for (int i = 1; i <= 12; ++i) err(ts() + " INF shutting down step " + std::to_string(i) + "\n");
    return 1;
  }

  if (mode == "descendant") start_descendant();

  const bool quick = !named;
  auto announce = [&] {
    if (!quick) return;
    err(ts() + " INF Requesting new quick Tunnel on " + domain + "...\n");
    err("\n");
    err(" \t \r\n");
    err(ts() + " INF |  " + address + "  |\r\n");
  };
  if (mode == "register-first") {
    registrations(2);
    announce();
  } else if (mode == "no-registration") {
    announce();
  } else {
    announce();
    if (mode == "invalid-utf8") {
      err(ts() + " INF before the bad line\n");
      err(std::string(ts() + " INF bad \xff\xfe bytes\n"));
      err(ts() + " INF after the bad line\n");
      out(ts() + " INF standard output goes on\n");
    }
    registrations(4, mode == "invalid-utf8");
    if (mode == "invalid-utf8") {
      // Standard error is still written to after Bramblecot stopped taking
      // its lines: a closed pipe would kill this process here.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      err(ts() + " INF still writing to standard error\n");
      out(ts() + " INF still alive\n");
    }
  }
  run_until_killed(edge_fd, origin, host_header);
}
