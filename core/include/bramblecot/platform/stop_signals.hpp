#pragma once
// SIGINT, SIGTERM and SIGHUP end either program through its exit sequence,
// and both take them the same way: an asio::signal_set on one of the
// program's event loops, so `on_signal` runs on that loop, never in signal
// context.
//
// A stop signal the program was started with ignored (as `nohup` starts
// one with SIGHUP) is left ignored: neither watched nor blocked.
//
// The headless host changes no signal mask. The desktop program takes the
// stop signals on a thread of its own (StopSignalThread), made first thing
// in main: every other thread it and its libraries start has them blocked.
// Its WebKit processes, started by GLib from the main thread, inherit the
// block: a terminal's Ctrl+C, which reaches the whole process group, cannot
// end one while WebKit still waits for it to start (WebKit aborts the
// program then); they end with the program. Children the program starts
// itself (ChildProcess) start with the usual mask and handling.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace bc::platform {

class StopSignals {
 public:
  // Starts watching; each arrival calls `on_signal(number)` on `executor`
  // (one call at a time, also on a loop run by several threads; it must
  // not destroy the watcher). Throws
  // bc::Error "cannot watch for signals" over the system's error.
  StopSignals(boost::asio::any_io_executor executor, std::function<void(int signal)> on_signal);
  // No call starts after this returns; the signals' default handling comes
  // back once the loop has run the removal.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread; threads it starts
// from then on inherit the block. A stop signal sent meanwhile waits,
// pending, for a thread that takes it.
void block_stop_signals();

// Lifts that block in the calling thread: the signals' default handling
// (or the ignoring a program was started with) applies again, to one
// pending too. For a program left without its StopSignalThread, which may
// have inherited the block across execv from the program it replaced.
void unblock_stop_signals();

// The stop signals taken by a thread of its own: made by the program's
// first thread before it starts any other, it blocks the stop signals in
// that thread (so in every thread started after) and starts the one thread
// that takes them (reading them, still blocked, from a signalfd).
// `on_signal` runs on that thread, whatever the program's other threads and
// loops are doing, also while they are still being made; a signal that
// comes before the thread runs waits for it. A thread that a library
// started before main, which never got the block, hands a stop signal it
// takes on to that thread (the handler installed here blocks them in it and
// sends the signal to the process again), so that none ends the program or
// is lost. Throws bc::Error "cannot watch for signals" over the system's
// error, leaving the mask and the handling as they were.
class StopSignalThread {
 public:
  explicit StopSignalThread(std::function<void(int signal)> on_signal);
  // Every stop signal sent before this returns has reached `on_signal`
  // (one that came during the teardown included, on the signal thread
  // still; one that a thread outside the block took once it has sent it on,
  // for which such a thread is asked, with SIGURG, to show that it holds
  // none, and then has the block too); no call starts after it. The thread
  // has ended. The teardown needs no room in the queue of signals. The
  // block and the handling for threads outside it stay: a signal sent later
  // waits, pending (across execv, for the next program).
  ~StopSignalThread();
  StopSignalThread(const StopSignalThread&) = delete;
  StopSignalThread& operator=(const StopSignalThread&) = delete;

  // For tests: the moments of the teardown at which `hook` runs, so that a
  // signal can be sent exactly there.
  enum class TeardownStep {
    kBeforeBlock,  // the signal thread still takes the signals (on the tearing thread)
    kBlocked,      // no thread takes them: they wait, pending (on the signal thread)
  };
  void set_teardown_hook(std::function<void(TeardownStep)> hook);

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace bc::platform
