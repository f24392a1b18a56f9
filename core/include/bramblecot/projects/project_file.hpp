#pragma once
// The shape of a project file (bramblecot.yml): the project's name, its
// defaults and its services, each service with a target and a list of
// endpoints. This layer only decodes the document into these records with
// the exact value kinds, null rules and key rules of the format; turning
// them into domains and tunnels, and validating the values, is the work of
// parse_project_file (projects/parse.hpp). Nothing writes these records.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bramblecot/projects/yaml.hpp"

namespace bc::projects {

struct OfflineSpec {
  std::string title;
  std::string message;
};

struct DefaultsSpec {
  std::vector<std::string> headers;
  std::vector<std::string> basic_auth;
  std::vector<std::string> allow_ips;
  std::vector<std::string> deny_ips;
  std::optional<std::string> secret_link;
  std::optional<OfflineSpec> offline;
};

struct Endpoint {
  std::optional<std::string> url;
  std::optional<std::string> provider;
  std::optional<std::string> name;
  std::optional<std::string> token;
  std::optional<std::string> hostname;
  bool autostart = false;
  std::optional<bool> via_proxy;
  bool wildcard = false;
  std::optional<bool> proxy;
  std::vector<std::string> headers;
  std::vector<std::string> basic_auth;
  std::vector<std::string> allow_ips;
  std::vector<std::string> deny_ips;
  std::optional<std::string> secret_link;
  std::optional<OfflineSpec> offline;
  std::optional<bool> preserve_host;
  std::optional<bool> inspect;
  bool enabled = true;
};

struct Service {
  std::optional<std::string> name;
  yaml::NodePtr target;  // any value, kept undecoded; never null after decoding
  std::vector<Endpoint> endpoints;
};

struct ProjectFile {
  std::optional<std::string> name;
  std::optional<DefaultsSpec> defaults;
  // In document order; a repeated service name gives two entries.
  std::vector<std::pair<std::string, Service>> services;
};

// The keys an endpoint accepts, in declaration order (18 of them).
extern const std::vector<std::string_view> kEndpointKeys;

// Decodes the one YAML document of `text`. Throws yaml::YamlError whose
// full() names the cause, the key path and the line and column, e.g.
// "services.web.endpoints[0]: unknown field `port`, expected one of `url`,
// ... at line 5 column 9".
ProjectFile load_project_file(std::string_view text);

}  // namespace bc::projects
