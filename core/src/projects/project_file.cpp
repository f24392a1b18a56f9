/*
 * Turns the text of a project file into a `ProjectFile`, or throws an error that names the key
 * path and the position. `load_project_file` has the YAML parser build a node tree, then a
 * single-use `Decoder` walks it from the root down through services to endpoints. Each record
 * method gives `fields` a key list and a callback that receives the index of the matched key, so a
 * list and the `switch` that reads it must keep the same order. The root and service records
 * tolerate unknown keys, while defaults, endpoints and offline records refuse them.
 */
#include "bramblecot/projects/project_file.hpp"

#include <functional>

#include "bramblecot/util/code_span.hpp"

namespace bc::projects {

using yaml::Node;
using yaml::NodePtr;
using yaml::YamlError;

// `endpoint` picks a member by position in this list: "token" is index 3 and lands in `e.token`. A
// new key needs a matching case there, and inserting one in the middle shifts the index of each
// key after it.
const std::vector<std::string_view> kEndpointKeys = {
    "url",       "provider",   "name",      "token",    "hostname",    "autostart",
    "via_proxy", "wildcard",   "proxy",     "headers",  "basic_auth",  "allow_ips",
    "deny_ips",  "secret_link", "offline",  "preserve_host", "inspect", "enabled"};

namespace {

const std::vector<std::string_view> kDefaultsKeys = {"headers",  "basic_auth",  "allow_ips",
                                                     "deny_ips", "secret_link", "offline"};
const std::vector<std::string_view> kOfflineKeys = {"title", "message"};
const std::vector<std::string_view> kServiceKeys = {"name", "target", "endpoints"};
const std::vector<std::string_view> kRootKeys = {"name", "defaults", "services"};

// Stands for a secret in messages: a value of the wrong kind, or a key a
// record does not know.
constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022\u2022";
constexpr std::string_view kMask = "string `\"\u2022\u2022\u2022\u2022\u2022\"`";

// A "user:password" credential that lost its `basic_auth` key (written as a
// bare endpoint item, or as a key of a flow mapping) lands where a record or
// a field name was expected. No field name and no value of a record kind
// holds a ":", so such a text is never echoed.
bool may_be_credential(std::string_view text) { return text.find(':') != std::string_view::npos; }

// Words the list for the end of an error: one key gives `a`, two give `a` or `b`, and three or
// more give one of `a`, `b`, `c`.
std::string expected_list(const std::vector<std::string_view>& keys) {
  auto q = [](std::string_view k) { return "`" + std::string(k) + "`"; };
  if (keys.size() == 1) return q(keys[0]);
  if (keys.size() == 2) return q(keys[0]) + " or " + q(keys[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += q(keys[i]);
  }
  return out;
}

// Reads the document by kind, keeping the key path of the value being read
// so that every error says where it is.
class Decoder {
 public:
  ProjectFile root(const yaml::Document& doc) {
    ProjectFile pf;
    const Node& n = *doc.root;
    // A document that is just `---` has an empty root and counts as a project with nothing set, so
    // it must be let through before the mapping check below.
    if (doc.explicit_start && n.is_empty_plain()) return pf;
    if (!n.is_mapping()) invalid_type(n, "struct ProjectFile");
    fields(n, kRootKeys, false, [&](size_t i, const NodePtr& vp) {
      const Node& v = *vp;
      switch (i) {
        case 0:
          pf.name = text_or_null(v);
          break;
        case 1:
          if (!v.is_null()) pf.defaults = defaults(v);
          break;
        case 2:
          pf.services = services(v);
          break;
      }
    });
    return pf;
  }

 private:
  std::vector<std::string> path_;

  // Joins keys with dots but sets list positions straight against their key: the segments
  // services, web, endpoints, [0], url become services.web.endpoints[0].url.
  std::string path() const {
    std::string out;
    for (const auto& seg : path_) {
      if (!out.empty() && seg[0] != '[') out += '.';
      out += seg;
    }
    return out;
  }

  template <class F>
  void at(std::string seg, F&& f) {
    // If `f` throws, the pop is skipped. By then `fail` has copied the path into the error, and
    // nothing in this class catches it, so decoding ends there.
    path_.push_back(std::move(seg));
    f();
    path_.pop_back();
  }

  [[noreturn]] void fail(const Node& n, std::string reason) const {
    throw YamlError(path(), std::move(reason), n.start);
  }

  [[noreturn]] void invalid_type(const Node& n, std::string_view expected,
                                 bool secret = false) const {
    // A scalar is hidden when the field is secret or the text holds a ":". A null is still named
    // as null, since it carries nothing to hide, and a sequence or map is described by its kind
    // alone.
    bool masked = n.is_scalar() && !n.is_null() && (secret || may_be_credential(n.value));
    std::string what = masked ? std::string(kMask) : yaml::unexpected(n);
    fail(n, "invalid type: " + what + ", expected " + std::string(expected));
  }

  // Walks a mapping of record keys. Known keys go to `on_field` with their
  // index in `keys`; a known key given twice is an error; unknown keys are
  // skipped, or refused when `strict`.
  void fields(const Node& map, const std::vector<std::string_view>& keys, bool strict,
              const std::function<void(size_t, const NodePtr&)>& on_field) {
    // One flag per known key, local to this mapping, so the same key may appear again in a sibling
    // or nested record.
    std::vector<bool> seen(keys.size(), false);
    for (const auto& [k, v] : map.entries) {
      if (!k->is_scalar()) {
        if (strict) invalid_type(*k, "a field name");
        continue;
      }
      size_t idx = keys.size();
      for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == k->value) {
          idx = i;
          break;
        }
      }
      if (idx == keys.size()) {
        if (strict) {
          std::string_view shown = may_be_credential(k->value) ? kBullets : k->value;
          fail(*k, "unknown field " + code_span(shown) + ", expected " + expected_list(keys));
        }
        continue;
      }
      // The key can be echoed here without masking because it has just matched a name from `keys`.
      if (seen[idx]) fail(*k, "duplicate field " + code_span(k->value));
      seen[idx] = true;
      // A lambda cannot capture a structured binding before C++20, so the value gets an ordinary
      // reference first.
      const NodePtr& value = v;
      at(k->value, [&] { on_field(idx, value); });
    }
  }

  // Any scalar passes, whatever it would resolve to: `name: 8080` gives the text "8080" and `name:
  // true` gives "true", exactly as written in the file.
  std::string text(const Node& n) const {
    if (!n.is_scalar()) invalid_type(n, "a string");
    return n.value;
  }

  std::optional<std::string> text_or_null(const Node& n) const {
    if (n.is_null()) return std::nullopt;
    return text(n);
  }

  bool boolean(const Node& n) const {
    // The `plain` test makes a quoted "true" a string and therefore an error. A null is refused
    // too, so fields that may be null go through `bool_or_null`.
    if (!n.plain() || yaml::resolve(n) != yaml::Resolved::Bool) invalid_type(n, "a boolean");
    return yaml::bool_value(n);
  }

  std::optional<bool> bool_or_null(const Node& n) const {
    if (n.is_null()) return std::nullopt;
    return boolean(n);
  }

  // `secret` only affects the error for a value that is not a list: a lone password written under
  // `basic_auth` is masked even when it holds no ":". An error inside the list carries its
  // position, such as basic_auth[1].
  std::vector<std::string> text_list(const Node& n, bool secret = false) {
    std::vector<std::string> out;
    if (n.is_empty_plain()) return out;
    if (!n.is_sequence()) invalid_type(n, "a sequence", secret);
    out.reserve(n.items.size());
    for (size_t i = 0; i < n.items.size(); ++i)
      at("[" + std::to_string(i) + "]", [&] { out.push_back(text(*n.items[i])); });
    return out;
  }

  // A record kind: a mapping, or an empty value for a record with every key
  // absent.
  bool record_start(const Node& n, std::string_view expected) const {
    // False tells the caller to return the record as it was constructed, without walking any keys.
    if (n.is_empty_plain()) return false;
    if (!n.is_mapping()) invalid_type(n, expected);
    return true;
  }

  OfflineSpec offline(const Node& n) {
    OfflineSpec o;
    if (!record_start(n, "struct OfflineSpec")) return o;
    fields(n, kOfflineKeys, true, [&](size_t i, const NodePtr& vp) {
      const Node& v = *vp;
      (i == 0 ? o.title : o.message) = text(v);
    });
    return o;
  }

  std::optional<OfflineSpec> offline_or_null(const Node& n) {
    // Null means no offline record at all, whereas an empty mapping yields a record that is
    // present with neither key set.
    if (n.is_null()) return std::nullopt;
    return offline(n);
  }

  DefaultsSpec defaults(const Node& n) {
    DefaultsSpec d;
    if (!record_start(n, "struct DefaultsSpec")) return d;
    fields(n, kDefaultsKeys, true, [&](size_t i, const NodePtr& vp) {
      const Node& v = *vp;
      switch (i) {
        case 0: d.headers = text_list(v); break;
        case 1: d.basic_auth = text_list(v, true); break;
        case 2: d.allow_ips = text_list(v); break;
        case 3: d.deny_ips = text_list(v); break;
        case 4: d.secret_link = text_or_null(v); break;
        case 5: d.offline = offline_or_null(v); break;
      }
    });
    return d;
  }

  Endpoint endpoint(const Node& n) {
    Endpoint e;
    if (!record_start(n, "struct Endpoint")) return e;
    fields(n, kEndpointKeys, true, [&](size_t i, const NodePtr& vp) {
      const Node& v = *vp;
      switch (i) {
        case 0: e.url = text_or_null(v); break;
        case 1: e.provider = text_or_null(v); break;
        case 2: e.name = text_or_null(v); break;
        case 3: e.token = text_or_null(v); break;
        case 4: e.hostname = text_or_null(v); break;
        // Plain `boolean` means this key must hold true or false when it is written; only leaving
        // the key out keeps the value `Endpoint` starts with. `wildcard` and `enabled` work the
        // same way.
        case 5: e.autostart = boolean(v); break;
        case 6: e.via_proxy = bool_or_null(v); break;
        case 7: e.wildcard = boolean(v); break;
        case 8: e.proxy = bool_or_null(v); break;
        case 9: e.headers = text_list(v); break;
        case 10: e.basic_auth = text_list(v, true); break;
        case 11: e.allow_ips = text_list(v); break;
        case 12: e.deny_ips = text_list(v); break;
        case 13: e.secret_link = text_or_null(v); break;
        case 14: e.offline = offline_or_null(v); break;
        case 15: e.preserve_host = bool_or_null(v); break;
        case 16: e.inspect = bool_or_null(v); break;
        case 17: e.enabled = boolean(v); break;
      }
    });
    return e;
  }

  Service service(const Node& n) {
    Service s;
    if (record_start(n, "struct Service")) {
      fields(n, kServiceKeys, false, [&](size_t i, const NodePtr& vp) {
      const Node& v = *vp;
        switch (i) {
          case 0:
            s.name = text_or_null(v);
            break;
          case 1:
            // The target is kept as a shared node and not decoded, so its kind is not checked
            // here. Sharing the pointer keeps the node alive after the document is gone.
            s.target = vp;
            break;
          case 2:
            if (!v.is_empty_plain()) {
              if (!v.is_sequence()) invalid_type(v, "a sequence");
              for (size_t j = 0; j < v.items.size(); ++j)
                at("[" + std::to_string(j) + "]",
                   [&] { s.endpoints.push_back(endpoint(*v.items[j])); });
            }
            break;
        }
      });
    }
    // Checked after the walk because keys may come in any order. An empty service value also ends
    // up here, since it skips the walk. The path then names the service itself, as the segments of
    // its fields have been popped.
    if (!s.target) fail(n, "missing field `target`");
    return s;
  }

  std::vector<std::pair<std::string, Service>> services(const Node& n) {
    // A vector of pairs keeps the services in the order the file lists them.
    std::vector<std::pair<std::string, Service>> out;
    if (n.is_empty_plain()) return out;
    if (!n.is_mapping()) invalid_type(n, "a map of services");
    for (const auto& [k, v] : n.entries) {
      std::string key = text(*k);
      const Node& value = *v;
      at(key, [&] { out.emplace_back(key, service(value)); });
    }
    return out;
  }
};

}  // namespace

ProjectFile load_project_file(std::string_view text) {
  // Syntax errors are thrown from this call with an empty path; errors from the decoder below
  // carry one. Both have the same type, so a caller can handle them together.
  yaml::Document doc = yaml::parse_document(text);
  return Decoder().root(doc);
}

}  // namespace bc::projects
