#pragma once
// The local API: every operation of an in-process core as one HTTP request
// on 127.0.0.1, behind a bearer token that only the current user can read
// from daemon.json in the data directory. Another process (a command-line
// tool, the desktop program in client mode) finds the core through that
// file and drives it exactly as the core's own host would.
//
// The HTTP server itself stays inside the library: this header pulls in no
// Beast code.
#include <filesystem>
#include <memory>
#include <string>

#include "bramblecot/records/account.hpp"
#include "bramblecot/service/core_api.hpp"

namespace bc {
class Core;
}

namespace bc::api {

// The running local API, owned by whoever started it. Releasing it (also by
// destroying or moving over it) stops accepting connections (the port is
// closed when release returns), clears the core's daemon record and deletes
// daemon.json. Connections accepted earlier keep being served until their
// peers close them. Never fails; releasing twice is harmless.
class LocalApiHandle {
 public:
  struct Impl;
  // An empty handle (no API); what a started one becomes once moved from.
  LocalApiHandle() noexcept;
  explicit LocalApiHandle(std::unique_ptr<Impl> impl);
  LocalApiHandle(LocalApiHandle&&) noexcept;
  LocalApiHandle& operator=(LocalApiHandle&&) noexcept;
  ~LocalApiHandle();

  // False for an empty handle; the accessors below need a started one.
  explicit operator bool() const { return impl_ != nullptr; }

  // What was published in daemon.json (port, token, pid, version,
  // started_at, host).
  const DaemonInfo& info() const;
  // The daemon.json that was written.
  const std::filesystem::path& path() const;
  const std::shared_ptr<Core>& core() const;

  void release();

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the local API on 127.0.0.1 at a port the system picks, with a fresh
// 64-hex-digit token; writes daemon.json (owner-only, replaced atomically),
// records the DaemonInfo in the core and logs "local API on
// 127.0.0.1:{port}". `host` labels the hosting process ("app" for the
// desktop program, "daemon" for bramblecotd). Throws bc::Error: "cannot
// bind the local API" over the system's error, or "cannot write {path}"
// over it; a failed start leaves nothing behind.
Task<LocalApiHandle> start_local_api(std::shared_ptr<Core> core, std::string host);

}  // namespace bc::api
