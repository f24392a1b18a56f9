#pragma once
// Turns one project file into the entries it declares: a domain for every
// endpoint with a `url`, a tunnel for every endpoint with a `provider`, and
// the project's defaults. A problem with one entry drops that entry alone
// and becomes one message; only text that does not decode as a project file
// fails the whole file.
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/projects/validate.hpp"
#include "bramblecot/records/config.hpp"

namespace bc {

// What the loader knows about one file.
struct ProjectSource {
  std::string path;           // display path; part of every entry id
  std::string source;         // label recorded on every entry
  std::string fallback_name;  // the project's name when the file gives none
};

struct ParsedProject {
  std::string name;
  std::vector<DomainConfig> domains;
  std::vector<TunnelConfig> tunnels;
  std::vector<std::string> errors;  // in the order met
  ProjectDefaults defaults;
};

// Throws yaml::YamlError (a bc::Error) with the reader's message when the
// text does not decode; every other problem is one entry of `errors`.
ParsedProject parse_project_file(const ProjectSource& source, std::string_view text);

}  // namespace bc
