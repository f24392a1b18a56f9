// The account, persistent URLs and shared snapshots: the operations that
// bring the online service's answers together with the core's credentials,
// configuration and inspector. The service is always asked before a lock is
// taken, and no lock is held while it is asked.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>

#include "bramblecot/account/service.hpp"
#include "bramblecot/core/core.hpp"
#include "bramblecot/domains/routes.hpp"
#include "bramblecot/inspector/inspector.hpp"
#include "bramblecot/net/https_client.hpp"
#include "bramblecot/proxy/proxy.hpp"
#include "bramblecot/util/log.hpp"
#include "bramblecot/util/utf8.hpp"
#include "runtime.hpp"
#include "bramblecot/util/spawn.hpp"

namespace bc {

namespace {
constexpr const char* kTarget = "bramblecot_core";

// A value that is not an object, a missing member and a member that is not a string all give none,
// so a number under the name reads the same as no member at all.
std::optional<std::string> text_member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.is_object() ? v.find(name) : nullptr;
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

// None is written as an explicit null, so the member is present in each body built with this.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value::null();
}
}  // namespace

// ---- The request routine with the stored key ------------------------------------

std::optional<std::string> Core::account_key() {
  // The key is copied out under the read lock, so the caller holds no lock while it goes on to ask
  // the service.
  auto g = account_lock_.read();
  return credentials_.api_key;
}

// With with_auth set, a missing key throws before anything is sent. Without it the request goes
// out with no key even when one is stored, which is what sign-up needs.
Task<account::Answer> Core::authed_backend_request(std::string method, std::string path,
                                                   std::optional<json::Value> body, bool with_auth) {
  std::optional<std::string> key;
  if (with_auth) {
    key = account_key();
    if (!key) throw Error(account::kSignInRequired);
  }
  const auto client = https_client_;
  // The address is read once, before the wait, so a change of it meanwhile touches only later
  // requests.
  std::string base = api_base();
  account::Answer answer = co_await account::backend_request(*client, std::move(base), std::move(method),
                                                             std::move(path), std::move(key), std::move(body));
  co_return answer;
}

// The key comes from the caller and not from the stored credentials, so a sign-in can try a key
// before it is kept. The base is copied into the request and then moved into the view, so the view
// names the address that was really asked.
Task<AccountState> Core::refresh_account(std::string key) {
  const auto client = https_client_;
  std::string base = api_base();
  account::Answer answer = co_await account::backend_request(*client, base, "GET", "/v1/me", std::move(key),
                                                             std::nullopt);
  co_return account::account_view(answer.value, std::move(base));
}

// Changes memory and file under one write lock, so files are written in the same order as the
// changes. The change must not take account_lock_ itself, for instance through account_key(). When
// the write fails, the change stays in memory and the caller gets the error.
void Core::store_credentials(const std::function<void(Credentials&)>& change) {
  std::optional<Error> failure;
  {
    auto g = account_lock_.write();
    change(credentials_);
    try {
      write_credentials_file(credentials_, account_path_);
    } catch (const Error& e) {
      failure = e;  // thrown once the lock is released
    }
  }
  if (failure) throw *failure;
}

// ---- Account ----------------------------------------------------------------------

Task<AccountState> Core::account() {
  // Works on a copy, as the lock cannot be held during the request. Its key is later compared with
  // the stored one, and its email and domain are the fallback when the service fails.
  Credentials creds;
  {
    auto g = account_lock_.read();
    creds = credentials_;
  }
  // Signed out is a normal answer here, not an error, and needs no request.
  if (!creds.api_key) {
    AccountState signed_out;
    signed_out.api_base = api_base();
    co_return signed_out;
  }
  std::optional<AccountState> view;
  std::string failure;
  try {
    view = co_await refresh_account(*creds.api_key);
  } catch (const std::exception& e) {
    failure = e.what();  // an Error's what() is its whole chain
  }
  if (view) {
    try {
      store_credentials([&](Credentials& c) {
        // A sign-out or another sign-in while the service was asked wins:
        // the view belongs to a key that is no longer stored.
        if (c.api_key != creds.api_key) return;
        c.email = view->email;
        c.base_domain = view->base_domain;
      });
    } catch (const Error&) {
      // The view stands; the file catches up at the next write.
    }
    co_return *view;
  }
  // A failed request does not sign the user out: the last stored email and domain are shown, with
  // the failure beside them.
  AccountState state;
  state.api_base = api_base();
  state.signed_in = true;
  state.email = creds.email;
  state.base_domain = creds.base_domain;
  state.error = failure;
  co_return state;
}

Task<AccountState> Core::account_signup(std::string email) {
  json::Value body = json::Value::object();
  body.add("email", json::Value::string(std::move(email)));
  account::Answer answer = co_await authed_backend_request("POST", "/v1/signup", std::move(body), false);
  const auto key = text_member(answer.value, "account_key");
  if (!key) throw Error(account::kNoAccountKey);
  try {
    // All three are replaced together. A member absent from the answer becomes none, so nothing of
    // an earlier account stays next to the new key.
    store_credentials([&](Credentials& c) {
      c.api_key = key;
      c.email = text_member(answer.value, "email");
      c.base_domain = text_member(answer.value, "base_domain");
    });
  } catch (const Error& e) {
    // The account exists at the service now; its key lives only in memory.
    throw e.context("the new account key was not saved");
  }
  // Asks the service again, now with the stored key. If that fails, the sign-up still succeeds and
  // the state carries the error.
  AccountState state = co_await account();
  co_return state;
}

Task<AccountState> Core::account_login(std::string key) {
  const std::string trimmed(utf8::trim(key));
  if (trimmed.empty()) throw Error(account::kKeyRequired);
  // The service is asked before anything is stored: when this throws, the previous credentials
  // stay as they were.
  AccountState view = co_await refresh_account(trimmed);
  store_credentials([&](Credentials& c) {
    c.api_key = trimmed;
    c.email = view.email;
    c.base_domain = view.base_domain;
  });
  co_return view;
}

// Clears only the local copy; the service is not told, and the chosen API base stays.
Task<void> Core::account_logout() {
  store_credentials([](Credentials& c) {
    c.api_key.reset();
    c.email.reset();
    c.base_domain.reset();
  });
  co_return;
}

Task<void> Core::account_set_api_base(std::optional<std::string> base) {
  if (base) {
    std::string_view v = utf8::trim(*base);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    // Text with nothing left after trimming counts as none: " // " clears the base just as a
    // missing value does, while "host//" is kept as "host".
    base = v.empty() ? std::nullopt : std::optional<std::string>(v);
  }
  // The account key never travels in the clear.
  if (base) account::check_base_address(*base);
  store_credentials([&](Credentials& c) { c.api_base = std::move(base); });
  co_return;
}

// ---- Persistent URLs ----------------------------------------------------------------

UrlOrigin Core::persistent_url_origin(const Uuid& tunnel_id, uint16_t port, bool via_proxy) {
  // Decides where the service should send a URL's traffic. For a tunnel on port 3000 with the
  // proxy's HTTP port at 8080, via_proxy gives 8080 and the tunnel's internal host name, by which
  // the proxy can tell it apart. Without via_proxy, or while the proxy has no HTTP port, it gives
  // 3000 and no host header.
  const ProxyStatus status = proxy::read_proxy_status(*proxy_state_);
  if (via_proxy && status.http_port) return UrlOrigin{*status.http_port, tunnel_internal_host(tunnel_id)};
  return UrlOrigin{port, std::nullopt};
}

Task<std::vector<PersistentUrl>> Core::list_persistent_urls_at_backend() {
  account::Answer answer = co_await authed_backend_request("GET", "/v1/urls", std::nullopt, true);
  co_return account::decode_answer<std::vector<PersistentUrl>>(answer, persistent_urls_from_value);
}

Task<std::vector<PersistentUrl>> Core::list_persistent_urls() {
  auto urls = co_await list_persistent_urls_at_backend();
  co_return urls;
}

Task<TunnelConfig> Core::create_persistent_url(NewPersistentUrl request) {
  const std::string name(utf8::trim(request.name));
  if (name.empty()) throw Error("name is required");
  if (request.port == 0) throw Error("port must be between 1 and 65535");
  // The id is made before the service is asked because the host header may be derived from it. The
  // same id must go into the configuration, or later passes would compute another header.
  const Uuid id = Uuid::v4();
  const UrlOrigin origin = persistent_url_origin(id, request.port, request.via_proxy);

  json::Value body = json::Value::object();
  body.add("name", json::Value::string(name));
  body.add("origin_port", json::Value::u64(origin.port));
  body.add("host_header", optional_text(origin.host_header));
  account::Answer answer = co_await authed_backend_request("POST", "/v1/urls", std::move(body), true);
  const CreatedUrl created = account::decode_answer<CreatedUrl>(answer, CreatedUrl::from_value);

  try {
    store_credentials([&](Credentials& c) { c.base_domain = account::base_domain_of(created.url.hostname); });
  } catch (const Error&) {
    // The URL exists either way; the domain is stored again at the next
    // account check.
  }

  TunnelConfig tunnel;
  tunnel.id = id;
  tunnel.name = name;
  tunnel.port = request.port;
  tunnel.kind = TunnelKind::named(created.tunnel_token, created.url.hostname);
  tunnel.autostart = request.autostart;
  tunnel.via_proxy = request.via_proxy;
  tunnel.url_id = created.url.id;
  // Reached only once the service's answer has been decoded, so a failed creation leaves no tunnel
  // behind. The event comes last, when the configuration already holds the tunnel.
  change_and_save([&](AppConfig& c) { c.tunnels.push_back(tunnel); });
  rebuild_routes();
  send_event(CoreEvent::tunnel_changed(id));
  co_return tunnel;
}

Task<uint64_t> Core::sync_persistent_urls() {
  auto& turn = runtime_->url_sync_turn;
  // Sending takes the turn and waits while the channel is full; the receive in EndTurn makes room
  // again. Being a destructor, it does so when the pass throws too, without which later passes
  // could wait forever.
  co_await turn.async_send(boost::system::error_code{}, asio::use_awaitable);
  struct EndTurn {
    decltype(turn)& t;
    ~EndTurn() { t.try_receive([](boost::system::error_code) {}); }
  } end_turn{turn};
  // Read only after the turn has come, so a pass that waited works on the tunnels as they are now.
  std::vector<TunnelConfig> bound;
  for (auto& t : config_snapshot().tunnels) {
    if (t.url_id) bound.push_back(std::move(t));
  }
  uint64_t count = 0;
  // Signed out gives 0 here, where the request itself would throw.
  if (!bound.empty() && account_key()) count = co_await repoint_persistent_urls(std::move(bound));
  co_return count;
}

// Each tunnel in bound must have a url_id, as the caller's filter ensures. A failed request ends
// the pass, but the URLs already changed stay changed, and the next pass finds them matching and
// skips them.
Task<uint64_t> Core::repoint_persistent_urls(std::vector<TunnelConfig> bound) {
  const std::vector<PersistentUrl> urls = co_await list_persistent_urls_at_backend();
  uint64_t count = 0;
  for (const auto& tunnel : bound) {
    const auto url = std::find_if(urls.begin(), urls.end(), [&](const PersistentUrl& u) { return u.id == *tunnel.url_id; });
    if (url == urls.end()) {
      log::warn(kTarget, "persistent URL {} is gone from the account", *tunnel.url_id);
      continue;
    }
    const UrlOrigin origin = persistent_url_origin(tunnel.id, tunnel.port, tunnel.via_proxy);
    // Only a difference costs a request: if the service holds 3000 with no header and the proxy
    // now listens on 8080, a via_proxy tunnel is patched once, and the next pass finds both sides
    // equal.
    if (origin.port == url->origin_port && origin.host_header == url->host_header) continue;
    json::Value body = json::Value::object();
    body.add("origin_port", json::Value::u64(origin.port));
    body.add("host_header", optional_text(origin.host_header));
    std::string path = account::record_path("/v1/urls/", url->id);
    account::Answer answer = co_await authed_backend_request("PATCH", std::move(path), std::move(body), true);
    (void)account::decode_answer<PersistentUrl>(answer, PersistentUrl::from_value);
    ++count;
    send_event(CoreEvent::tunnel_changed(tunnel.id));
  }
  co_return count;
}

// Takes the core as a shared pointer by value, so the coroutine keeps it alive across its waits.
// Failures end in the log, as nobody awaits the result.
Task<void> Core::sync_persistent_urls_at_start(std::shared_ptr<Core> self) {
  try {
    const uint64_t count = co_await self->sync_persistent_urls();
    if (count > 0) log::info(kTarget, "{} persistent URL(s) re-pointed", count);
  } catch (const std::exception& e) {
    log::warn(kTarget, "persistent URLs not synced: {}", e.what());
  }
}

void Core::spawn_url_sync() {
  spawn(runtime_->io, sync_persistent_urls_at_start(strong_self()), "persistent-URL pass");
}

Task<void> Core::remove_tunnel_and_url(Uuid id) {
  // The iterator found below points into this copy, so it stays valid across the wait whatever
  // happens to the live configuration.
  const AppConfig config = config_snapshot();
  const auto tunnel = std::find_if(config.tunnels.begin(), config.tunnels.end(), [&](const TunnelConfig& t) { return t.id == id; });
  if (tunnel == config.tunnels.end()) throw Error("tunnel not found");
  if (tunnel->url_id) {
    std::string path = account::record_path("/v1/urls/", *tunnel->url_id);
    try {
      // The service goes first: any failure but a 404 leaves before the tunnel is touched, so the
      // removal can be tried again. A signed-out user therefore cannot remove a tunnel that has a
      // URL.
      co_await authed_backend_request("DELETE", std::move(path), std::nullopt, true);
    } catch (const account::ServiceError& e) {
      // Already gone at the service (deleted elsewhere): released all the
      // same, so such a URL never pins its tunnel.
      if (e.status() != 404) throw;
    }
  }
  tunnel_manager_->stop(id);
  tunnel_manager_->remove(id);
  // Erases from the live configuration by id instead of saving the copy from above, so changes
  // made during the request are kept.
  change_and_save([&](AppConfig& c) { std::erase_if(c.tunnels, [&](const TunnelConfig& t) { return t.id == id; }); });
  rebuild_route_table();
  send_event(CoreEvent::tunnel_changed(id));
}

// Releasing a URL also removes the tunnel bound to it.
Task<void> Core::release_persistent_url(Uuid tunnel_id) { co_await remove_tunnel_and_url(tunnel_id); }

// ---- Shared snapshots ---------------------------------------------------------------

Task<SnapshotRef> Core::create_snapshot(NewSnapshot request) {
  const auto chosen = account::choose_exchanges(inspector_->list(), request);
  // The document is complete before the request starts, so exchanges captured during the upload
  // are not in it.
  json::Value document = account::snapshot_document(chosen, request, kVersion, now());
  account::Answer answer = co_await authed_backend_request("POST", "/v1/snapshots", std::move(document), true);
  co_return account::decode_answer<SnapshotRef>(answer, SnapshotRef::from_value);
}

Task<std::vector<SnapshotRef>> Core::list_snapshots() {
  account::Answer answer = co_await authed_backend_request("GET", "/v1/snapshots", std::nullopt, true);
  co_return account::decode_answer<std::vector<SnapshotRef>>(answer, snapshot_refs_from_value);
}

// Unlike the removal of a tunnel's URL, a 404 is not forgiven here and reaches the caller.
Task<void> Core::delete_snapshot(std::string id) {
  std::string path = account::record_path("/v1/snapshots/", id);
  co_await authed_backend_request("DELETE", std::move(path), std::nullopt, true);
}

}  // namespace bc
