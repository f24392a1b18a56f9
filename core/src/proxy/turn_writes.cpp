// The end of an event loop's turn, where Asio gives no call of its own.
//
// A loop that a thread runs alone looks for new events, without blocking,
// only once it has run every handler that was ready: that look is where
// its turn ends, and the turn's writes must go just before it (see
// turn_writes.hpp). Asio makes the look with epoll_wait, called from the
// reactor of the loop, so this program's own epoll_wait, which the linker
// binds in place of the C library's (for the program's calls and, as the
// program exports it, for those of the libraries it loads), ends the
// thread's open turn first and then waits exactly as the library's does.
// Only a loop's thread has turns, and nothing on it waits for events but
// the loop; every other caller just waits. The turn's writers resume there
// as from any handler: what they start is queued or registered before the
// look, which then sees it.
//
// Should a later Asio wait by other means, the turn still ends, with the
// flush queued behind the handlers, right after the look.
#include "turn_writes.hpp"

#include <sys/epoll.h>

namespace bc::proxy::detail {

thread_local void (*end_turn_before_wait)() = nullptr;

}  // namespace bc::proxy::detail

namespace {

// Whether this thread's last look for events was left out.
thread_local bool look_left_out = false;

}  // namespace

extern "C" int epoll_wait(int epfd, epoll_event* events, int maxevents, int timeout) {
  if (void (*const end_turn)() = bc::proxy::detail::end_turn_before_wait) {
    end_turn();
    // The look was not to wait only because the turn's flush, now with
    // nothing to do, is queued: the loop runs it and whatever the writers
    // queued, then looks again. Leaving this look out spares a system call
    // that finds nothing when the loop is not busy (two for every request
    // over one connection), and costs nothing when it is. Never twice in a
    // row, so writers that write again at once cannot keep the loop from
    // looking.
    if (timeout == 0 && !look_left_out) {
      look_left_out = true;
      return 0;
    }
  }
  look_left_out = false;
  // The same wait with no signal mask to swap, as the library's own
  // epoll_wait is where the kernel has no call of that name.
  return ::epoll_pwait(epfd, events, maxevents, timeout, nullptr);
}
