#pragma once
// The client of the maker's online service: the one request routine every
// call goes through (headers, byte-sorted compact bodies, the answer's
// decoding and the error texts), the service's paths, the reading of the
// account check, and the pieces of persistent URLs and shared snapshots
// that need nothing of the core. The core's operations call these with the
// stored credentials and the core's HTTPS client.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/records/account.hpp"
#include "bramblecot/records/captured.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/json.hpp"
#include "bramblecot/util/time.hpp"

namespace bc::net {
class HttpsClient;
}

namespace bc::account {

// Messages of this client's own.
inline constexpr const char* kSignInRequired = "sign in first: no account key is stored";
inline constexpr const char* kKeyRequired = "an account key is required";
inline constexpr const char* kNoAccountKey = "the service returned no account key";
inline constexpr const char* kNothingToShare = "nothing to share: no captured request matched";

// A failure answer of the service (a status outside 200 to 299): the
// answer's `error` text, else "HTTP {code} {reason}".
class ServiceError : public Error {
 public:
  ServiceError(unsigned status, std::string message) : Error(std::move(message)), status_(status) {}
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

// A successful answer: its body as JSON, null when the body was empty.
struct Answer {
  std::string path;  // the request's path, for "unexpected response from {}"
  json::Value value;
  bool empty = true;
};

// Sends one request to `base` + `path` with `accept: application/json`, the
// key as a bearer credential when given and the body as compact JSON with
// every object's members in ascending byte order of their names. Plain http
// only to loopback hosts; redirects are not followed. Throws the URL's own
// error, "cannot reach the Bramblecot backend at {base}" over the
// transport's, a failure reading the body as it is, a ServiceError, or
// "unexpected response from {path}" over the JSON reader's error.
boost::asio::awaitable<Answer> backend_request(net::HttpsClient& client, std::string base, std::string method,
                                               std::string path, std::optional<std::string> key,
                                               std::optional<json::Value> body);

// Decodes a successful answer into a record with `decode` (a record's
// `from_value`): the decoder's error as it is for an empty body, else under
// "unexpected response from {path}".
template <typename T, typename Decode>
T decode_answer(const Answer& answer, Decode decode) {
  if (answer.empty) return decode(answer.value);
  try {
    return decode(answer.value);
  } catch (const Error& e) {
    throw e.context("unexpected response from " + answer.path);
  }
}

// Throws unless `base` may carry the account key: an address that is not
// https must name a loopback host (127.0.0.1, ::1, localhost). Text that is
// not an address at all passes here; a request to it fails with its own
// error.
void check_base_address(std::string_view base);

// The value as compact JSON, with every object's members (at any depth)
// sorted in ascending byte order of their names; arrays keep their order.
std::string sorted_compact(json::Value value);

// The service path for one record: `prefix` followed by the id as one
// percent-encoded path segment. Refuses an id that is empty, "." or "..",
// which would name another path.
std::string record_path(std::string_view prefix, std::string_view id);

// The account view from the answer of the account check: the text members
// `email` and `base_domain` and a non-negative integer `urls` that fits
// 32 bits; anything else counts as absent.
AccountState account_view(const json::Value& me, std::string api_base);

// The part of a public host name after its first "."; none without one.
std::optional<std::string> base_domain_of(std::string_view hostname);

// ---- Shared snapshots ---------------------------------------------------

inline constexpr size_t kMaxSharedRequests = 100;
inline constexpr size_t kMaxSharedBody = 65'536;

// The exchanges to share, oldest first, from the inspector's copies (newest
// first): by `ids` in their order (repeats kept, unknown ids skipped, at
// most 100), else the `limit` newest (100 when absent, at least 1, at most
// 100). Throws kNothingToShare when none is chosen.
std::vector<CapturedRequest> choose_exchanges(std::vector<CapturedRequest> held, const NewSnapshot& request);

// The document uploaded for a snapshot: the trimmed title (left out when
// empty), the program's version, the time it was made and the exchanges,
// each with its base64 response body dropped, its secret header values
// masked when `redact` is set and every body above 65,536 bytes replaced by
// "<{n} bytes, too large to share>". Members sorted as every body sent.
json::Value snapshot_document(const std::vector<CapturedRequest>& chosen, const NewSnapshot& request,
                              std::string_view app_version, SystemTime created_at);

}  // namespace bc::account
