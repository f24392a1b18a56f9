#pragma once
// One running desktop program per user. The first start takes an exclusive
// lock on a file and listens on a Unix socket beside it; a later start finds
// the lock held, connects, hands over its arguments and working directory
// and ends. Both files live in a per-user directory that only its owner can
// enter, and each side checks the other's user id on the socket itself, so
// no other local user can take the claim over or send a hand-over.
//
// The lock is the claim: the kernel drops it with the process, so a holder
// that crashed leaves at most a socket file behind, which the next holder
// removes before binding its own.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bc::desktop {

// The per-user directory for runtime files: "bramblecot" inside
// $XDG_RUNTIME_DIR when that is an absolute path, else
// /tmp/bramblecot-{uid}. Not created here.
std::filesystem::path default_runtime_dir();

// Creates `dir` (mode 0700) when missing and checks it as the data folder
// is checked (bc::check_private_dir: a directory of the current user's that
// nobody else can write to), and that it is not a link; a directory of ours
// that others can only enter is narrowed to 0700. Throws bc::Error ("unsafe
// runtime directory {dir}: ...") otherwise.
void ensure_private_dir(const std::filesystem::path& dir);

// What a later start hands to the running instance.
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

class InstanceClaim {
 public:
  ~InstanceClaim();
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;

  // The listening socket; readable when a later start is waiting. Watch it
  // with the main loop and call accept_one() when it is readable.
  int listen_fd() const { return listen_fd_; }

  // Takes one waiting connection (never blocks on accept; the read of the
  // peer's message is bounded by a short timeout). None when no connection
  // waited, when the peer is another user, or when its message is not a
  // hand-over; such a peer is simply disconnected.
  std::optional<HandOver> accept_one();

  // Gives the claim up: the socket is closed and removed, then the lock
  // file removed and its lock released, so a program started right after
  // (a restart) claims it anew instead of handing over to this one, and
  // neither file is left behind. Safe to call more than once.
  void release();

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  friend std::unique_ptr<InstanceClaim> claim_or_hand_over(const std::filesystem::path&, const std::string&,
                                                           const HandOver&, std::chrono::milliseconds);
  InstanceClaim() = default;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  std::filesystem::path lock_path_;
};

// Claims the single instance named `name` in `dir` (made private with
// ensure_private_dir), or hands `self` over to the instance that holds it.
// Answers the claim, or null after a successful hand-over (the caller then
// exits with code 0). While the holder has the lock but does not listen yet
// (it is starting), the hand-over is retried until `patience` has passed;
// then, or when the directory is unsafe, throws bc::Error.
std::unique_ptr<InstanceClaim> claim_or_hand_over(const std::filesystem::path& dir, const std::string& name,
                                                  const HandOver& self,
                                                  std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace bc::desktop
