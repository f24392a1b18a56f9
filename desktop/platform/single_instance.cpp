#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <string_view>
#include <thread>

#include "bramblecot/util/error.hpp"
#include "bramblecot/util/fs.hpp"
#include "bramblecot/util/json.hpp"
#include "bramblecot/util/log.hpp"
#include "bramblecot/util/unique_fd.hpp"

namespace bc::desktop {

namespace {

constexpr const char* kTarget = "bramblecot_desktop_lib";
// A hand-over is a few arguments and a path; anything longer is not one.
constexpr size_t kMaxMessage = 64 * 1024;
constexpr int kPeerTimeoutMs = 1000;
constexpr const char* kAck = "ok\n";

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) {
    throw Error(fmt::format("socket path {} is too long", s));
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// The user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// Waits until `fd` is ready for `events` or the time is up.
bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Reads until the peer shuts its side or `limit` bytes came; none on a
// timeout, an error or an overlong message.
std::optional<std::string> read_message(int fd, size_t limit, int timeout_ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_ready(fd, POLLIN, timeout_ms)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

// Sends all of `data`; false when the peer is gone. A peer that closes
// under a send (a holder that ends as a start connects, a start that gave
// up waiting) is a failed send, never a SIGPIPE that ends this program.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string encode(const HandOver& h) {
  json::Writer w;
  w.begin_object().key("args").begin_array();
  for (const auto& a : h.args) w.string(a);
  w.end_array().key("cwd").string(h.cwd).end_object();
  return w.take();
}

std::optional<HandOver> decode(const std::string& text) {
  try {
    const json::Value v = json::parse(text);
    if (!v.is_object()) return std::nullopt;
    HandOver h;
    if (const auto* args = v.find("args")) {
      if (!args->is_array()) return std::nullopt;
      for (const auto& a : args->items()) h.args.push_back(json::get_string(a));
    }
    if (const auto* cwd = v.find("cwd")) h.cwd = json::get_string(*cwd);
    return h;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One attempt to reach the holder. True when it took the hand-over.
bool try_hand_over(const std::filesystem::path& socket_path, const HandOver& self) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  const sockaddr_un addr = socket_address(socket_path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  // Whoever listens there must be us: the directory is private, but a
  // socket inherited from an earlier owner of the path is not trusted.
  if (peer_uid(fd.get()) != ::getuid()) return false;
  if (!send_all(fd.get(), encode(self))) return false;
  ::shutdown(fd.get(), SHUT_WR);
  const auto answer = read_message(fd.get(), 16, 3000);
  return answer && *answer == kAck;
}

}  // namespace

std::filesystem::path default_runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "bramblecot";
  return std::filesystem::path("/tmp") / fmt::format("bramblecot-{}", ::getuid());
}

void ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw os_error(errno).context(fmt::format("cannot create {}", dir.string()));
  }
  // Its usual place is shared (/tmp): a link there is refused outright,
  // wherever it leads.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw os_error(errno).context(fmt::format("cannot read {}", dir.string()));
  if (S_ISLNK(st.st_mode)) {
    throw Error("a link in place of the folder").context(fmt::format("unsafe runtime directory {}", dir.string()));
  }
  check_private_dir(dir, "runtime directory");
  // Ours and closed to writers; nobody else needs to look in either.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    throw os_error(errno).context(fmt::format("unsafe runtime directory {}", dir.string()));
  }
}

InstanceClaim::~InstanceClaim() { release(); }

void InstanceClaim::release() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    // Removed while still locked: a start that opened it meanwhile finds,
    // once it gets the lock, that the name no longer leads to it, and takes
    // a fresh one.
    ::unlink(lock_path_.c_str());
    // The folder too, under the same claim, when nothing else is left in
    // it. A start that finds it gone makes it anew (claim_or_hand_over);
    // one that already made its lock file there keeps the folder.
    ::rmdir(lock_path_.parent_path().c_str());
    ::close(lock_fd_);  // closing the only descriptor drops the lock
    lock_fd_ = -1;
  }
}

std::optional<HandOver> InstanceClaim::accept_one() {
  if (listen_fd_ < 0) return std::nullopt;
  UniqueFd peer(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
  if (peer.get() < 0) return std::nullopt;
  const auto uid = peer_uid(peer.get());
  if (uid != ::getuid()) {
    log::warn(kTarget, "refused a hand-over from user {}", uid ? std::to_string(*uid) : "unknown");
    return std::nullopt;
  }
  const auto text = read_message(peer.get(), kMaxMessage, kPeerTimeoutMs);
  if (!text) return std::nullopt;
  auto handed = decode(*text);
  if (!handed) return std::nullopt;
  // A peer that gave up waiting for this still handed over.
  send_all(peer.get(), kAck);
  return handed;
}

std::unique_ptr<InstanceClaim> claim_or_hand_over(const std::filesystem::path& dir, const std::string& name,
                                                  const HandOver& self, std::chrono::milliseconds patience) {
  ensure_private_dir(dir);
  const auto lock_path = dir / (name + ".lock");
  const auto socket_path = dir / (name + ".sock");
  socket_address(socket_path);  // a path too long fails before anything else

  auto open_lock = [&] {
    for (;;) {
      const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) return fd;
      if (errno != ENOENT) throw os_error(errno).context(fmt::format("cannot open {}", lock_path.string()));
      // A holder that ended removed the folder since it was checked: it is
      // made and checked again, as at the first start.
      ensure_private_dir(dir);
    }
  };
  UniqueFd lock(open_lock());

  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // The holder removes the file as it releases it: a lock taken on a
      // file that no longer has the name is no claim.
      struct stat held {}, named {};
      if (::fstat(lock.get(), &held) == 0 && ::stat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino) {
        // The folder the name leads through may have been made again
        // between its check and the open (by whoever could, where it is
        // shared): the claim holds only in a folder that is still ours
        // alone, which nobody else can then remove or replace.
        ensure_private_dir(dir);
        break;
      }
      lock.reset(open_lock());
      continue;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      throw os_error(errno).context(fmt::format("cannot lock {}", lock_path.string()));
    }
    if (try_hand_over(socket_path, self)) return nullptr;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error("the running Bramblecot does not answer");
    }
    // The holder is between taking the lock and listening, or is ending.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The claim is ours. A socket file left there belongs to a holder that
  // ended without removing it; nobody can be listening on it any more.
  std::unique_ptr<InstanceClaim> claim(new InstanceClaim());
  claim->socket_path_ = socket_path;
  claim->lock_path_ = lock_path;
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    throw os_error(errno).context(fmt::format("cannot remove {}", socket_path.string()));
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) throw os_error(errno).context("cannot create a socket");
  const sockaddr_un addr = socket_address(socket_path);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw os_error(errno).context(fmt::format("cannot bind {}", socket_path.string()));
  }
  // The directory already keeps others out; the socket says so too.
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(listener.get(), 16) != 0) {
    throw os_error(errno).context(fmt::format("cannot listen on {}", socket_path.string()));
  }
  claim->lock_fd_ = lock.release();
  claim->listen_fd_ = listener.release();
  return claim;
}

}  // namespace bc::desktop
