#pragma once
// The desktop program's one piece of shared state, made once at start-up
// and kept until the process ends. Only `server` and `exiting` change after
// start-up.
#include <memory>
#include <string>

#include "bramblecot/core/core.hpp"
#include "bramblecot/util/locks.hpp"

namespace bc::desktop {

// The running local API of the in-process core. Releasing it stops the
// API, clears the core's daemon record and removes daemon.json; doing it
// twice is harmless.
class ServerHandle {
 public:
  virtual ~ServerHandle() = default;
  virtual void release() = 0;
};

struct AppState {
  // "app" when this process runs the core, else the `host` text the
  // running daemon published.
  std::string mode;
  // What every command calls: the in-process core or the daemon's client.
  std::shared_ptr<CoreApi> backend;
  // The in-process core (mode "app" only): the same object as `backend`.
  std::shared_ptr<Core> core;
  // The local API once it serves; filled once by the embedded start,
  // emptied by the exit sequence, which also sets `exiting`: an embedded
  // start that opens the API later releases it at once.
  NamedMutex server_lock{"server lock"};
  std::unique_ptr<ServerHandle> server;
  bool exiting = false;
};

}  // namespace bc::desktop
