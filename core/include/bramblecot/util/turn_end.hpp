#pragma once
// The end of a turn of an event loop that one thread runs alone, and the
// work that waits for it.
//
// A turn of such a loop ends when the loop has run every handler that was
// ready and is about to look for new events with epoll_wait. Work that is
// cheaper done once for a whole turn than once per handler waits for that
// moment: the short writes of the proxy's connections, which then go out
// together (proxy/turn_writes.hpp); the inspector's announcements, sent in
// one batch (announce_at_turn_end in core.cpp). Both use this one registry
// of the loop.
//
// Asio has no call for that moment. A turn that work is waiting for is
// ended by:
// - the loop's epoll_wait, before the system call: the programs link
//   with `-Wl,--wrap=epoll_wait` (carried by bc_util), so the calls of their
//   own objects (Asio's reactor among them) reach `__wrap_epoll_wait`
//   (turn_end.cpp), which ends the open turn of the thread's loop and then
//   calls the C library's epoll_wait (`__real_epoll_wait`). Libraries the
//   programs load call the C library directly. With BC_LOOP_SHORTCUTS off
//   there is no wrap.
// - else a flush handler queued on the loop when the turn opened, which
//   runs behind the handlers that were ready, right after epoll_wait and
//   before any handler of what it found.
//
// The registry is a service of the loop (an io_context), so it lives as
// long as the loop does; a thread names its loop only while it runs it
// (LoopOfThisThread), and nothing per thread points anywhere else. With
// BC_LOOP_SHORTCUTS off no thread names a loop, so nothing waits for a
// turn's end: every user of a turn does its work at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace bc {

// Whether a single thread runs the handlers of `context`: a loop made with
// the concurrency hint 1 (or without the scheduler's locks). What relies
// on no other thread handling an event of the loop in between asks this.
bool runs_on_one_thread(boost::asio::execution_context& context);

class TurnEnd final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  // `loop` must be one that a single thread runs (made with the
  // concurrency hint 1): a turn's work is gathered and made without locks.
  // Throws std::logic_error otherwise.
  explicit TurnEnd(boost::asio::io_context& loop);

  // The registry of the loop that this thread runs alone (a runtime's
  // worker thread, while it runs it: LoopOfThisThread), or nullptr.
  static TurnEnd* of_this_thread() noexcept { return this_threads_; }

  // That registry when `ex` runs its handlers on that loop, else nullptr:
  // work on `ex` can then wait for the end of this thread's turn.
  static TurnEnd* for_executor(const boost::asio::any_io_executor& ex) {
    TurnEnd* const turns = this_threads_;
    if (turns == nullptr) return nullptr;
    const boost::asio::execution_context& context = boost::asio::query(ex, boost::asio::execution::context);
    return &context == &turns->context() ? turns : nullptr;
  }

  // What waits for the end of a turn: `run(arg)`, called on the loop's
  // thread. The registry owns nothing: what `arg` points to must stay while
  // the call is pending, and a loop shut down first drops the call unmade
  // (an owner that keeps operations pending destroys them in its own
  // service's shutdown, as Asio's services do).
  using Call = void (*)(void* arg);

  // Has `run(arg)` called when the open turn ends, opening a turn if none
  // is open. Calls are made in the order asked, each as often as asked.
  void at_end(Call run, void* arg);

  // Ends the open turn, if there is one: makes the calls that wait for it.
  // Calls asked for meanwhile belong to the next turn.
  void end();

  // The loop's service `Service` (boost::asio::use_service), looked up
  // under the loop's lock the first time only: for a service whose work
  // waits for the turn's end on every request (the turn's writes). The
  // loop's services live as long as the registry does.
  template <class Service>
  Service& loop_service() {
    for (const Known& k : known_) {
      if (k.id == &Service::id) return *static_cast<Service*>(k.service);
    }
    Service& s = boost::asio::use_service<Service>(loop_);
    known_.push_back(Known{&Service::id, &s});
    return s;
  }

  // For epoll_wait's wrapper: ends the open turn, if there is one, and says
  // whether there was.
  bool end_before_wait();

  // The descriptor of the loop's own epoll instance (its reactor's), or -1:
  // only an epoll_wait on it ends a turn.
  int reactor_fd() const noexcept { return reactor_fd_; }

  // How many turns epoll_wait's wrapper has ended (the others were ended
  // by the flush); for the tests that check that the wrapper is in force.
  std::uint64_t ended_at_wait() const noexcept { return ended_at_wait_; }

 private:
  struct Pending {
    Call run;
    void* arg;
  };
  struct Known {
    const void* id;
    void* service;
  };

  friend class LoopOfThisThread;

  void open();
  void shutdown() override;

  static inline thread_local TurnEnd* this_threads_ = nullptr;
  std::atomic<std::thread::id> runner_{};  // the thread that claimed the loop

  boost::asio::io_context& loop_;
  int reactor_fd_ = -1;
  bool open_ = false;           // a turn is open: its end is due
  bool flush_queued_ = false;   // a flush handler is queued on the loop
  bool ending_ = false;         // end() is making the calls of a turn
  std::uint64_t ended_at_wait_ = 0;
  std::vector<Pending> pending_;  // calls of the open turn
  std::vector<Pending> running_;  // calls of the turn being ended
  std::vector<Known> known_;      // services found by loop_service()
};

// Makes `loop` the loop that this thread runs alone, for as long as it
// lives: the loop of TurnEnd::of_this_thread, whose turns end at its
// epoll_wait. To be made on the thread that then runs `loop`, and only
// there (a context made with the concurrency hint 1), and to end before
// the loop does; a second thread that claims the same loop meanwhile is
// refused with std::logic_error. Does nothing with BC_LOOP_SHORTCUTS off.
class LoopOfThisThread {
 public:
  explicit LoopOfThisThread(boost::asio::io_context& loop);
  ~LoopOfThisThread();
  LoopOfThisThread(const LoopOfThisThread&) = delete;
  LoopOfThisThread& operator=(const LoopOfThisThread&) = delete;

 private:
  TurnEnd* outer_;
  TurnEnd* own_ = nullptr;  // the loop claimed, when this claimed it
};

}  // namespace bc
