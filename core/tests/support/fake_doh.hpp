#pragma once
// The fake DNS-over-HTTPS resolver (tests/fakes/fake_doh.py) run as a child
// of the test: TLS on 127.0.0.1 with a test authority of its own, names
// published after `after` queries (never for names starting with "never"),
// every query kept in its folder.
#include <unistd.h>

#include <string>
#include <vector>

#include "bramblecot/platform/child_process.hpp"
#include "bramblecot/util/json.hpp"
#include "support/temp_dir.hpp"

namespace bc::test {

class FakeDoh {
 public:
  explicit FakeDoh(int after = 0) {
    platform::SpawnOptions o;
    o.program = "/usr/bin/python3";
    o.args = {BC_FAKE_DOH, dir_.path().string(), std::to_string(after)};
    o.err = platform::Stdio::Inherit;
    child_.emplace(platform::ChildProcess::spawn(o));
    // "port N" once it serves (making its certificates takes a moment).
    std::string line;
    char c;
    while (::read(child_->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    port_ = std::stoi(line.substr(line.find(' ') + 1));
  }

  int port() const { return port_; }
  // The endpoint under the name its certificate carries.
  std::string url() const { return "https://localhost:" + std::to_string(port_) + "/dns-query"; }
  // The test authority's certificate, for SSL_CERT_FILE.
  std::string ca() const { return (dir_.path() / "ca.pem").string(); }

  struct Query {
    std::string path, name, type, accept;
  };
  std::vector<Query> queries(const std::string& name = "") const {
    std::vector<Query> out;
    const std::string text = read_file(dir_.path() / "queries.jsonl");
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start)) {
      const json::Value v = json::parse(std::string_view(text).substr(start, nl - start));
      auto text_of = [&](const char* k) {
        const json::Value* m = v.find(k);
        return m && m->is_string() ? m->as_string() : std::string();
      };
      Query q{text_of("path"), text_of("name"), text_of("type"), text_of("accept")};
      if (name.empty() || q.name == name) out.push_back(std::move(q));
    }
    return out;
  }

 private:
  TempDir dir_{"bc-fake-doh"};
  std::optional<platform::ChildProcess> child_;  // ended with the test
  int port_ = 0;
};

}  // namespace bc::test
