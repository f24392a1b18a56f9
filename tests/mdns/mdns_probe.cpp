// Drives the announcer with the real avahi responder for the namespace test
// next to it. Each line read from standard input is one configuration: the
// wanted `host:port` pairs separated by spaces (an empty line wants
// nothing). For each, the announcer is brought in step and the registry is
// printed as "registered {host} {full name} {port}" lines followed by "done".
// The announcer's own log lines go to standard output as well.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bramblecot/domains/mdns.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/log.hpp"

namespace {

std::pair<std::string, uint16_t> parse_pair(const std::string& word) {
  const auto colon = word.rfind(':');
  uint16_t port = 0;
  if (colon == std::string::npos) throw bc::Error("expected host:port, got " + word);
  const char* first = word.data() + colon + 1;
  const char* last = word.data() + word.size();
  const auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last) throw bc::Error("bad port in " + word);
  return {word.substr(0, colon), port};
}

}  // namespace

int main() {
  bc::log::init();
  try {
    bc::MdnsAnnouncer announcer(bc::start_avahi_responder());
    std::string line;
    while (std::getline(std::cin, line)) {
      std::vector<std::pair<std::string, uint16_t>> wanted;
      std::istringstream words(line);
      for (std::string word; words >> word;) wanted.push_back(parse_pair(word));
      announcer.sync(wanted);
      for (const auto& [host, reg] : announcer.registered()) {
        std::cout << "registered " << host << ' ' << reg.full_name << ' ' << reg.port << '\n';
      }
      std::cout << "done" << std::endl;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "mdns_probe: " << bc::with_context("failed", e).full() << '\n';
    return 1;
  }
}
