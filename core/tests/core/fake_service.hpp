#pragma once
// The fake online service (tests/fakes/online_service.py) as a child
// process: its TLS and plain-HTTP base addresses, the test authority's
// certificate file, and its control commands (recorded requests, answer
// rules, accounts, stop and start).
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bramblecot/net/https_client.hpp"
#include "bramblecot/platform/child_process.hpp"
#include "bramblecot/util/json.hpp"

namespace bc::testing {

struct SeenRequest {
  std::string method;
  std::string path;  // raw, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

class FakeService {
 public:
  FakeService() : child_(platform::ChildProcess::spawn(options())) {
    std::string line;
    char c;
    while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    const json::Value v = json::parse(line);
    https_ = v.find("https")->as_string();
    http_ = v.find("http")->as_string();
    control_ = v.find("control")->as_string();
    ca_ = v.find("ca")->as_string();
  }

  const std::string& https_base() const { return https_; }
  const std::string& http_base() const { return http_; }
  const std::string& ca_file() const { return ca_; }

  // One control command; its answer.
  json::Value control(const std::string& command, const std::string& body = "{}") {
    net::HttpRequest r{"POST", control_ + "/" + command, {{"content-type", "application/json"}}, body};
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, client_.send(r, {.plain_http = net::PlainHttp::Allowed}), boost::asio::use_future);
    io.run();
    return json::parse(f.get().body);
  }

  std::vector<SeenRequest> requests() {
    std::vector<SeenRequest> out;
    const json::Value answer = control("requests");
    for (const auto& item : answer.items()) {
      SeenRequest r;
      r.method = item.find("method")->as_string();
      r.path = item.find("path")->as_string();
      for (const auto& h : item.find("headers")->items()) r.headers.emplace_back(h.items()[0].as_string(), h.items()[1].as_string());
      r.body = item.find("body")->as_string();
      out.push_back(std::move(r));
    }
    return out;
  }
  void clear() { control("clear"); }
  // Answers requests to `method` and paths starting with `path` with the
  // raw `body` (empty method: any); `extra` adds members to the rule
  // (",\"drop\":true", ",\"headers\":[[\"location\",\"...\"]]").
  void rule(const std::string& method, const std::string& path, unsigned status, const std::string& body,
            const std::string& extra = "") {
    std::string text = "{\"path\":";
    json::append_string(text, path);
    if (!method.empty()) {
      text += ",\"method\":";
      json::append_string(text, method);
    }
    text += ",\"status\":" + std::to_string(status) + ",\"body\":";
    json::append_string(text, body);
    text += extra + "}";
    control("rule", text);
  }
  void clear_rules() { control("clear_rules"); }
  void add_account(const std::string& key, const std::string& email = "dev@example.com",
                   const std::string& base_domain = "dev.bramblecot.test") {
    control("account", "{\"key\":\"" + key + "\",\"email\":\"" + email + "\",\"base_domain\":\"" + base_domain + "\"}");
  }
  // Adds a persistent URL to an account; the record's members as JSON text
  // (without braces) override the defaults. Returns the record.
  json::Value add_url(const std::string& key, const std::string& members) {
    return control("url", "{\"key\":\"" + key + "\"" + (members.empty() ? "" : "," + members) + "}");
  }
  void stop() { control("stop"); }
  void start() { control("start"); }

 private:
  static platform::SpawnOptions options() {
    platform::SpawnOptions o;
    o.program = "python3";
    o.args = {BC_SOURCE_DIR "/tests/fakes/online_service.py"};
    o.in = platform::Stdio::Pipe;  // the fake ends when this closes
    o.err = platform::Stdio::Inherit;
    return o;
  }

  platform::ChildProcess child_;
  std::string https_, http_, control_, ca_;
  net::HttpsClient client_;
};

}  // namespace bc::testing
