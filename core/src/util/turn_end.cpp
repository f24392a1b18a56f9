#include "bramblecot/util/turn_end.hpp"

#include <sys/epoll.h>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/post.hpp>
#include <boost/version.hpp>
#include <stdexcept>

namespace bc {
namespace {

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
// The epoll reactor's own descriptor, a private member; the friend defined
// by an explicit instantiation hands the member out. Written for Boost
// 1.81's epoll_reactor (boost/asio/detail/epoll_reactor.hpp), where it is
// the epoll instance that io_context::run waits on. Another version may
// name, type or use it otherwise, so the build stops here until this is
// checked against that version.
#if BOOST_VERSION != 108100
#error "turn_end.cpp reads boost::asio::detail::epoll_reactor::epoll_fd_, a private member, as Boost 1.81 has it; \
check it in this Boost's epoll_reactor.hpp, then update this version check"
#endif
using EpollFd = int boost::asio::detail::epoll_reactor::*;
EpollFd epoll_fd_member();
template <EpollFd Member>
struct EpollFdAccess {
  friend EpollFd epoll_fd_member() { return Member; }
};
template struct EpollFdAccess<&boost::asio::detail::epoll_reactor::epoll_fd_>;

int reactor_fd_of(boost::asio::io_context& loop) {
  return boost::asio::use_service<boost::asio::detail::epoll_reactor>(loop).*epoll_fd_member();
}
#else
int reactor_fd_of(boost::asio::io_context&) { return -1; }
#endif

}  // namespace

bool runs_on_one_thread(boost::asio::execution_context& context) {
  const int hint = boost::asio::use_service<boost::asio::detail::scheduler>(context).concurrency_hint();
  return hint == 1 || !BOOST_ASIO_CONCURRENCY_HINT_IS_LOCKING(SCHEDULER, hint);
}

TurnEnd::TurnEnd(boost::asio::io_context& loop) : service(loop), loop_(loop) {
  if (!runs_on_one_thread(loop))
    throw std::logic_error("a loop with turns must be run by one thread (concurrency hint 1)");
  reactor_fd_ = reactor_fd_of(loop);
}

void TurnEnd::open() {
  if (open_) return;
  open_ = true;
  // A flush still queued for a turn that epoll_wait's wrapper ended runs
  // right after that epoll_wait, before any handler of what it found: it
  // ends this turn as well.
  if (flush_queued_) return;
  flush_queued_ = true;
  boost::asio::post(loop_, [this] {
    flush_queued_ = false;
    end();
  });
}

void TurnEnd::at_end(Call run, void* arg) {
  pending_.push_back(Pending{run, arg});
  open();
}

void TurnEnd::end() {
  if (!open_ || ending_) return;
  open_ = false;
  ending_ = true;
  running_.swap(pending_);
  std::size_t i = 0;
  try {
    for (; i < running_.size(); ++i) running_[i].run(running_[i].arg);
  } catch (...) {
    // The exception leaves the loop's run() as a handler's would; the calls
    // not made yet wait for the next turn's end, before that turn's own.
    pending_.insert(pending_.begin(), running_.begin() + static_cast<std::ptrdiff_t>(i) + 1, running_.end());
    running_.clear();
    ending_ = false;
    if (!pending_.empty()) open();
    throw;
  }
  running_.clear();
  ending_ = false;
}

bool TurnEnd::end_before_wait() {
  if (!open_ || ending_) return false;
  ++ended_at_wait_;
  end();
  return true;
}

void TurnEnd::shutdown() {
  // The loop is going and its handlers with it (the queued flush among
  // them); what waited for the turn's end is dropped unmade.
  pending_.clear();
  open_ = false;
}

LoopOfThisThread::LoopOfThisThread(boost::asio::io_context& loop) : outer_(TurnEnd::this_threads_) {
#if BC_LOOP_SHORTCUTS
  TurnEnd& turns = boost::asio::use_service<TurnEnd>(loop);
  const std::thread::id me = std::this_thread::get_id();
  std::thread::id none{};
  if (turns.runner_.compare_exchange_strong(none, me)) own_ = &turns;
  else if (none != me) throw std::logic_error("a loop with turns is already run by another thread");
  TurnEnd::this_threads_ = &turns;
#else
  (void)loop;
#endif
}

LoopOfThisThread::~LoopOfThisThread() {
  if (own_) own_->runner_.store(std::thread::id{});
  TurnEnd::this_threads_ = outer_;
}

}  // namespace bc

#if BC_LOOP_SHORTCUTS
namespace {

// Whether this thread's last epoll_wait with a timeout of 0 was answered
// without the system call (see below).
thread_local bool t_wait_skipped = false;

}  // namespace

extern "C" int __real_epoll_wait(int epfd, epoll_event* events, int maxevents, int timeout);

// The programs' own calls of epoll_wait come here (they link with
// `-Wl,--wrap=epoll_wait`; see turn_end.hpp); `__real_epoll_wait` is the C
// library's. Off a loop's thread, on any epoll instance but the loop's own
// reactor's, and while no turn is open, it is just the C library's call.
extern "C" int __wrap_epoll_wait(int epfd, epoll_event* events, int maxevents, int timeout) {
  bc::TurnEnd* const turns = bc::TurnEnd::of_this_thread();
  if (turns && epfd == turns->reactor_fd() && turns->end_before_wait()) {
    // Asio's reactor passes a timeout of 0 (not to block) when handlers are
    // queued; with a turn open, the turn's flush handler is one of them. The
    // loop runs it, and whatever the calls just made queued, then calls
    // epoll_wait again. Answering this call with no events, without the
    // system call, spares a call that would find nothing when the loop is
    // not busy (twice per request over one connection), and only defers a
    // busy loop's events by one round of handlers. Never twice in a row, so
    // a loop whose calls open a turn each time still makes the system call.
    if (timeout == 0 && !t_wait_skipped) {
      t_wait_skipped = true;
      return 0;
    }
  }
  t_wait_skipped = false;
  return __real_epoll_wait(epfd, events, maxevents, timeout);
}
#endif
