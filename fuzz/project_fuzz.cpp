// fuzz-links: bc_projects
// Feeds arbitrary bytes to the project-file reader and, when they decode, to
// the parser that turns them into entries. A refused text must be refused
// with a place inside it; an accepted one must give entries whose values
// pass their own validators again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bramblecot/projects/parse.hpp"
#include "bramblecot/projects/project_file.hpp"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    bc::projects::load_project_file(text);
  } catch (const bc::yaml::YamlError& e) {
    check(e.mark().line != 0 && e.mark().column != 0);
    return 0;
  }
  bc::ProjectSource src{"/home/u/shop/bramblecot.yml", "/home/u/shop/bramblecot.yml", "shop"};
  bc::ParsedProject p = bc::parse_project_file(src, text);
  for (const auto& d : p.domains) {
    check(bc::normalize_domain_host(d.host) == d.host);
    check(d.port != 0 && !d.target_host.empty());
    check(d.id.bytes()[6] >> 4 == 5);
  }
  for (const auto& t : p.tunnels) check(t.port != 0);
  return 0;
}
