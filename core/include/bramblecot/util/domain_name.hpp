#pragma once
// The one check of a DNS name's form, used wherever a name is taken in (the
// service interface, project files) and by what writes names into the hosts
// file, so a name refused in one place is never written in another.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bc {

// What DNS allows: a label holds at most 63 bytes, a whole name (without a
// final dot) at most 253.
inline constexpr std::size_t kMaxDnsLabel = 63;
inline constexpr std::size_t kMaxDnsName = 253;

// Why `name` is too long for DNS ("a label cannot be longer than 63
// characters", "a name cannot be longer than 253 characters"), or nullopt.
std::optional<std::string> dns_length_problem(std::string_view name);

// Why `name` is not a host name of ASCII letters, digits and "-" in
// non-empty dot-separated labels that neither start nor end with "-" and
// fit DNS's lengths, or nullopt. The labels' form is checked first, label
// by label, and the lengths after it.
std::optional<std::string> domain_name_problem(std::string_view name);

// A domain's host as it is stored, from what a person typed: lower-cased,
// without a scheme, trailing "/" and "." or one leading "*.", ".local"
// appended to a single label, every label and the lengths DNS allows
// checked (domain_name_problem). Throws bc::Error with the message the
// user sees ("domain is required", "`localhost` already resolves to this
// machine; pick another name", "invalid domain `{name}`: {problem}").
std::string normalize_domain_host(std::string_view domain);

}  // namespace bc
