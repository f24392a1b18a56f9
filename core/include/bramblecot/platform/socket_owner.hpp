#pragma once
// Who holds a loopback port: before a client hands a daemon's token to
// whatever listens on 127.0.0.1:{port}, it checks that the listener belongs
// to the current user (another user's program could have taken the port
// of a daemon that is gone) and that the daemon's process still lives.
// Split into a pure function over the kernel's socket tables, so tests can
// feed fixtures, and a reader of the real ones.
#include <cstdint>
#include <string_view>
#include <vector>

namespace bc::platform {

// The owners (uids) of every listening socket that a connection to
// 127.0.0.1:{port} could reach (bound to 127.0.0.1 or 0.0.0.0, or in IPv6 to
// :: or ::ffff:127.0.0.1), from the texts of /proc/net/tcp and
// /proc/net/tcp6 (addresses as this machine's kernel writes them).
std::vector<uint32_t> loopback_listener_uids(std::string_view proc_net_tcp, std::string_view proc_net_tcp6,
                                             uint16_t port);

// True when something listens on 127.0.0.1:{port} and every such listener
// belongs to the current (effective) user. Unreadable tables count as not.
bool loopback_port_held_by_current_user(uint16_t port);

// True when a process with this id exists (0 never does).
bool process_alive(uint32_t pid);

}  // namespace bc::platform
