// Starting and releasing the local API: the listener, the token, the
// daemon record in the core and daemon.json.
#include "bramblecot/api/local_api.hpp"

#include <unistd.h>

#include <system_error>

#include "bramblecot/core/core.hpp"
#include "bramblecot/util/log.hpp"
#include "bramblecot/util/uuid.hpp"
#include "server.hpp"

namespace bc::api {

namespace {
constexpr const char* kTarget = "bramblecot_core::api";
}

struct LocalApiHandle::Impl {
  DaemonInfo info;
  std::filesystem::path path;
  std::shared_ptr<Core> core;
  std::shared_ptr<detail::ApiListener> listener;
  bool released = false;
};

LocalApiHandle::LocalApiHandle() noexcept = default;
LocalApiHandle::LocalApiHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalApiHandle::LocalApiHandle(LocalApiHandle&&) noexcept = default;

LocalApiHandle& LocalApiHandle::operator=(LocalApiHandle&& other) noexcept {
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

LocalApiHandle::~LocalApiHandle() { release(); }

const DaemonInfo& LocalApiHandle::info() const { return impl_->info; }
const std::filesystem::path& LocalApiHandle::path() const { return impl_->path; }
const std::shared_ptr<Core>& LocalApiHandle::core() const { return impl_->core; }

void LocalApiHandle::release() {
  if (!impl_ || impl_->released) return;
  impl_->released = true;
  detail::close_listener(*impl_->listener);
  // Only what still describes this API goes: a later start (in this
  // process or another one on the same data directory) keeps its record
  // and its file.
  const auto mine = [this](const DaemonInfo& other) { return other.token == impl_->info.token; };
  if (auto current = impl_->core->daemon_info(); current && mine(*current)) impl_->core->set_daemon_info(std::nullopt);
  bool ours = true;
  try {
    ours = mine(read_daemon_file(impl_->path));
  } catch (const std::exception&) {
    // Unreadable or not a record: not another API's file either.
  }
  if (ours) {
    std::error_code ignored;
    std::filesystem::remove(impl_->path, ignored);
  }
}

Task<LocalApiHandle> start_local_api(std::shared_ptr<Core> core, std::string host) {
  // Loopback only, at a port the system picks.
  auto listener = detail::bind_local_api(core->io_context());
  DaemonInfo info;
  try {
    info.port = detail::bound_port(*listener);
    // Two random UUIDs' 32 digits each: 64 lower-case hexadecimal digits,
    // new at every start.
    info.token = Uuid::v4().simple() + Uuid::v4().simple();
  } catch (...) {
    detail::close_listener(*listener);
    throw;
  }
  info.pid = static_cast<uint32_t>(::getpid());
  info.version = kVersion;
  info.started_at = now();
  info.host = std::move(host);

  // Owner-only from the start and replaced through a temporary file, so a
  // reader never sees a torn file and nobody else ever reads the token.
  auto path = core->data_dir() / "daemon.json";
  try {
    write_daemon_file(info, path);
  } catch (...) {
    detail::close_listener(*listener);
    throw;
  }
  core->set_daemon_info(info);
  detail::serve_local_api(listener, info.token, core);
  log::info(kTarget, "local API on 127.0.0.1:{}", info.port);

  auto impl = std::make_unique<LocalApiHandle::Impl>();
  impl->info = std::move(info);
  impl->path = std::move(path);
  impl->core = std::move(core);
  impl->listener = std::move(listener);
  co_return LocalApiHandle(std::move(impl));
}

}  // namespace bc::api
