/*
 * Stands in for the core so that a test can see which operations were asked for and steer what
 * comes back. An operation passes its name and arguments to note, which logs them and throws the
 * configured failure if there is one; only then does it return a field the test filled in, a fixed
 * value or a default-built one. Subscriptions take their own path: events() logs itself, picks a
 * scripted Subscription by its number and wraps it in a ListStream, which plays the events and
 * then ends or fails.
 */
#pragma once
// A CoreApi that records every call (operation name and its arguments as
// JSON text) and answers what the test put in place, or throws the error
// the test set. For the command layer's tests: the core's own behaviour is
// tested with the core.
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "bramblecot/records/json_io.hpp"
#include "bramblecot/service/core_api.hpp"

namespace bc::desktop::test {

// Set the answer fields and hooks before the first call, because operations read them without the
// lock, possibly on a runtime thread. note runs inside the coroutine bodies, so what it throws
// reaches the Task's promise.
class FakeCoreApi final : public CoreApi {
 public:
  // args is JSON where an operation takes a structure and writes it out; ids, names and paths are
  // kept as plain text, and several values are joined with a separator the operation picks. An
  // empty string argument looks the same as no argument.
  struct Call {
    std::string op;
    std::string args;  // JSON text of the arguments, "" without any
  };

  // What the next operations answer.
  std::vector<TunnelView> tunnels;
  // get_request answers this for whatever id it is given; left empty, it plays the request that is
  // not there.
  std::optional<CapturedRequest> request;
  std::optional<DaemonInfo> daemon;
  // Shared by install_ca, sync_hosts and enable_ports, so one test value serves all three.
  std::string text_answer = "done";
  bool flag_answer = true;
  uint64_t number_answer = 7;
  // When set, every operation throws it.
  std::optional<Error> failure;
  // Events handed out by events(); none: the stream ends.
  std::vector<CoreEvent> events_to_send;
  // Counts only for subscriptions beyond the scripted list; a scripted one says through its own
  // refused field whether it fails.
  bool events_fail = false;
  // How a failure comes: a bc::Error, or no memory (std::bad_alloc).
  enum class Fault { none, error, out_of_memory };
  // Subscriptions in order, each events() call taking the next; once none
  // is left, events() answers as above.
  struct Subscription {
    Fault refused = Fault::none;  // events() itself fails so
    std::vector<CoreEvent> events;
    Fault end = Fault::none;  // none: the stream ends; else next() fails so
  };
  std::vector<Subscription> subscriptions;
  // Runs in each events() call with the call's number (from 1), and where
  // a stream fails or ends, on the thread that asked for its next event.
  std::function<void(size_t)> on_subscribe;
  std::function<void()> on_stream_end;

  // Returns a copy made under the lock, so a test can look at the log while other threads still
  // add to it.
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

  Task<StateSnapshot> state() override {
    note("state");
    StateSnapshot s;
    s.daemon = daemon;
    co_return s;
  }
  Task<std::vector<TunnelView>> list_tunnels() override {
    note("list_tunnels");
    co_return tunnels;
  }
  // Logs the request as JSON with a fixed key order. The kind goes in raw because to_json already
  // gives JSON text; writing it as a string would quote it a second time. The answer echoes the
  // four request fields and leaves the rest of TunnelConfig at its defaults.
  Task<TunnelConfig> add_tunnel(NewTunnel r) override {
    json::Writer w;
    w.begin_object().key("name").string(r.name).key("port").u64(r.port).key("kind").raw(r.kind.to_json());
    w.key("autostart").boolean(r.autostart).end_object();
    note("add_tunnel", w.take());
    TunnelConfig t;
    t.name = r.name;
    t.port = r.port;
    t.kind = r.kind;
    t.autostart = r.autostart;
    co_return t;
  }
  Task<void> update_tunnel(TunnelConfig t) override {
    note("update_tunnel", t.to_json());
    co_return;
  }
  Task<void> remove_tunnel(Uuid id) override {
    note("remove_tunnel", id.str());
    co_return;
  }
  Task<void> start_tunnel(Uuid id) override {
    note("start_tunnel", id.str());
    co_return;
  }
  Task<void> stop_tunnel(Uuid id) override {
    note("stop_tunnel", id.str());
    co_return;
  }
  Task<std::vector<ProjectView>> list_projects() override {
    note("list_projects");
    co_return std::vector<ProjectView>{};
  }
  Task<void> create_project(std::string name) override {
    note("create_project", name);
    co_return;
  }
  // Renaming "a" to "b" is logged as "a -> b", which shows a swap of the two arguments.
  Task<void> rename_project(std::string from, std::string to) override {
    note("rename_project", from + " -> " + to);
    co_return;
  }
  Task<void> delete_project(std::string name) override {
    note("delete_project", name);
    co_return;
  }
  Task<void> set_project_defaults(std::string name, ProjectDefaults d) override {
    note("set_project_defaults", name + " " + d.to_json());
    co_return;
  }
  Task<std::vector<DomainConfig>> list_domains() override {
    note("list_domains");
    co_return std::vector<DomainConfig>{};
  }
  // The answer's port is 3000 whatever the target says; the target is only logged, not parsed.
  Task<DomainConfig> add_domain(NewDomain r) override {
    note("add_domain", r.host + " " + r.target);
    DomainConfig d;
    d.host = r.host;
    d.port = 3000;
    co_return d;
  }
  Task<void> update_domain(DomainConfig d) override {
    note("update_domain", d.to_json());
    co_return;
  }
  Task<void> remove_domain(Uuid id) override {
    note("remove_domain", id.str());
    co_return;
  }
  Task<ProxyStatus> proxy_status() override {
    note("proxy_status");
    co_return ProxyStatus{};
  }
  Task<ProxyStatus> restart_proxy() override {
    note("restart_proxy");
    co_return ProxyStatus{};
  }
  Task<CaInfo> ca_info() override {
    note("ca_info");
    co_return CaInfo{};
  }
  Task<std::string> install_ca() override {
    note("install_ca");
    co_return text_answer;
  }
  Task<std::string> sync_hosts() override {
    note("sync_hosts");
    co_return text_answer;
  }
  Task<bool> hosts_in_sync() override {
    note("hosts_in_sync");
    co_return flag_answer;
  }
  Task<Settings> get_settings() override {
    note("get_settings");
    co_return Settings{};
  }
  Task<void> update_settings(Settings s) override {
    note("update_settings", s.to_json());
    co_return;
  }
  Task<SystemInfo> system_info() override {
    note("system_info");
    co_return SystemInfo{};
  }
  Task<CloudflaredInfo> cloudflared_info() override {
    note("cloudflared_info");
    co_return CloudflaredInfo{};
  }
  Task<std::vector<CapturedRequest>> list_requests() override {
    note("list_requests");
    co_return std::vector<CapturedRequest>{};
  }
  Task<std::vector<CapturedSummary>> list_request_summaries() override {
    note("list_request_summaries");
    co_return std::vector<CapturedSummary>{};
  }
  Task<std::optional<CapturedRequest>> get_request(uint64_t id) override {
    note("get_request", std::to_string(id));
    co_return request;
  }
  Task<void> clear_requests() override {
    note("clear_requests");
    co_return;
  }
  Task<uint64_t> replay_request(uint64_t id) override {
    note("replay_request", std::to_string(id));
    co_return number_answer;
  }
  Task<AccountState> account() override {
    note("account");
    co_return AccountState{};
  }
  Task<AccountState> account_signup(std::string email) override {
    note("account_signup", email);
    co_return AccountState{};
  }
  Task<AccountState> account_login(std::string key) override {
    note("account_login", key);
    co_return AccountState{};
  }
  Task<void> account_logout() override {
    note("account_logout");
    co_return;
  }
  // The marker keeps "no base given" apart from an empty base, which is logged as an empty string.
  Task<void> account_set_api_base(std::optional<std::string> base) override {
    note("account_set_api_base", base ? *base : "<none>");
    co_return;
  }
  Task<std::vector<PersistentUrl>> list_persistent_urls() override {
    note("list_persistent_urls");
    co_return std::vector<PersistentUrl>{};
  }
  // For name "web", port 3000, via_proxy true and autostart false the log reads "web 3000 proxy
  // manual", so both flags show as words in the one string.
  Task<TunnelConfig> create_persistent_url(NewPersistentUrl r) override {
    note("create_persistent_url", r.name + " " + std::to_string(r.port) + (r.via_proxy ? " proxy" : " direct") +
                                      (r.autostart ? " auto" : " manual"));
    co_return TunnelConfig{};
  }
  Task<void> release_persistent_url(Uuid id) override {
    note("release_persistent_url", id.str());
    co_return;
  }
  // Answers a fixed 0; number_answer serves replay_request alone.
  Task<uint64_t> sync_persistent_urls() override {
    note("sync_persistent_urls");
    co_return 0;
  }
  Task<SnapshotRef> create_snapshot(NewSnapshot r) override {
    note("create_snapshot", r.to_json());
    co_return SnapshotRef{};
  }
  Task<std::vector<SnapshotRef>> list_snapshots() override {
    note("list_snapshots");
    co_return std::vector<SnapshotRef>{};
  }
  Task<void> delete_snapshot(std::string id) override {
    note("delete_snapshot", id);
    co_return;
  }
  Task<std::vector<std::string>> links() override {
    note("links");
    co_return std::vector<std::string>{"/a", "/b"};
  }
  Task<ReloadReport> link_dir(std::string path) override {
    note("link_dir", path);
    co_return ReloadReport{};
  }
  Task<ReloadReport> unlink_dir(std::string path) override {
    note("unlink_dir", path);
    co_return ReloadReport{};
  }
  Task<ReloadReport> reload_projects() override {
    note("reload_projects");
    co_return ReloadReport{};
  }
  Task<PortsStatus> ports_status() override {
    note("ports_status");
    co_return PortsStatus{};
  }
  Task<std::string> enable_ports() override {
    note("enable_ports");
    co_return text_answer;
  }
  // Defined below ListStream, since its body builds one, and ListStream in turn needs this class
  // complete for Fault.
  Task<std::unique_ptr<CoreEventStream>> events() override;
  Task<void> shutdown() override {
    note("shutdown");
    co_return;
  }

 private:
  // The call is logged before the failure is thrown, so a failed operation still shows in calls().
  // The inner block releases the lock first. The throw copies failure, which stays set and hits
  // the next operation too.
  void note(std::string op, std::string args = {}) {
    {
      std::lock_guard lk(mu_);
      calls_.push_back({std::move(op), std::move(args)});
    }
    if (failure) throw *failure;
  }

  // Guards calls_ and nothing else. It is not recursive, so no hook may run while it is held.
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Throws the failure `fault` names.
inline void fail_with(FakeCoreApi::Fault fault, const char* text) {
  if (fault == FakeCoreApi::Fault::out_of_memory) throw std::bad_alloc();
  throw Error(text);
}

// Hands out the events it was given, then ends, or fails as told.
class ListStream final : public CoreEventStream {
 public:
  ListStream(std::vector<CoreEvent> events, FakeCoreApi::Fault end, std::function<void()> at_end)
      : events_(std::move(events)), end_(end), at_end_(std::move(at_end)) {}
  // i_ has no lock, so a stream is for one reader at a time. Once the events are used up, each
  // further call runs the hook and ends or fails again.
  Task<std::optional<CoreEvent>> next() override {
    if (i_ < events_.size()) co_return events_[i_++];
    // Runs before the throw or the empty answer, on the same thread, so a hook can prepare that
    // thread for the failure that follows.
    if (at_end_) at_end_();
    if (end_ != FakeCoreApi::Fault::none) fail_with(end_, "the event stream broke");
    co_return std::nullopt;
  }

 private:
  std::vector<CoreEvent> events_;
  size_t i_ = 0;
  FakeCoreApi::Fault end_;
  std::function<void()> at_end_;
};

inline Task<std::unique_ptr<CoreEventStream>> FakeCoreApi::events() {
  // The fallback for when the script is used up or empty. It copies events_to_send, so a later
  // subscription gets the same events again.
  Subscription next{events_fail ? Fault::error : Fault::none, events_to_send, Fault::none};
  size_t number = 0;
  {
    std::lock_guard lk(mu_);
    calls_.push_back({"events", {}});
    // The entry just added is counted too, so the first call gets number 1, and doing it under the
    // lock gives concurrent calls different numbers. With two scripted subscriptions, calls 1 and
    // 2 take indexes 0 and 1, and call 3 keeps the fallback.
    for (const auto& c : calls_) number += c.op == "events";
    if (number <= subscriptions.size()) next = subscriptions[number - 1];
  }
  // Called with the lock released, so the hook may use calls(), and before the refusal, so it can
  // still set up the thread that will see the error.
  if (on_subscribe) on_subscribe(number);
  if (next.refused != Fault::none) fail_with(next.refused, "cannot subscribe to daemon events");
  // The stream gets its own copy of on_stream_end; changing the field later does not reach streams
  // already open.
  co_return std::make_unique<ListStream>(std::move(next.events), next.end, on_stream_end);
}

}  // namespace bc::desktop::test
