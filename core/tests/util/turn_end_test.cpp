// The end of a turn of an event loop that its thread runs alone: what
// waits for it is done once the handlers that were ready have run, before
// the loop handles anything it finds after; in a build with the loop
// shortcuts, the program's own epoll_wait ends the turn before it asks the
// kernel, while the C library's epoll_wait stays what every library the
// program loads reaches.
#include "bramblecot/util/turn_end.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using bc::LoopOfThisThread;
using bc::TurnEnd;

struct Log {
  std::vector<std::string> lines;
  static void call_a(void* self) { static_cast<Log*>(self)->lines.push_back("end: a"); }
  static void call_b(void* self) { static_cast<Log*>(self)->lines.push_back("end: b"); }
};

// Calls asked for in a turn are made once its ready handlers have run, in
// the order asked; a call asked for while a turn ends waits for the next.
TEST(TurnEnd, CallsAreMadeAtTheEndOfTheTurnInTheOrderAsked) {
  if (!BC_LOOP_SHORTCUTS) GTEST_SKIP() << "built with BC_LOOP_SHORTCUTS off: no loop has turns";
  asio::io_context io{1};
  LoopOfThisThread own(io);
  TurnEnd& turns = *TurnEnd::of_this_thread();
  Log log;
  asio::post(io, [&] {
    turns.at_end(&Log::call_a, &log);
    turns.at_end(&Log::call_b, &log);
    log.lines.push_back("handler 1");
    // Posted now, it runs after the turn's end.
    asio::post(io, [&] { log.lines.push_back("handler 3"); });
  });
  asio::post(io, [&] {
    log.lines.push_back("handler 2");
    // Asked for while the turn ends, a call waits for the next turn.
    turns.at_end(
        [](void* self) {
          auto& l = *static_cast<Log*>(self);
          l.lines.push_back("end: c");
          TurnEnd::of_this_thread()->at_end(&Log::call_a, self);
        },
        &log);
  });
  io.run();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"handler 1", "handler 2", "end: a", "end: b", "end: c",
                                                 "handler 3", "end: a"}));
}

// A loop shut down before its turn ended drops what waited, unmade; the
// thread names no loop once its LoopOfThisThread has gone.
TEST(TurnEnd, ALoopShutDownFirstDropsWhatWaits) {
  if (!BC_LOOP_SHORTCUTS) GTEST_SKIP() << "built with BC_LOOP_SHORTCUTS off: no loop has turns";
  Log log;
  {
    asio::io_context io{1};
    LoopOfThisThread own(io);
    asio::post(io, [&] { TurnEnd::of_this_thread()->at_end(&Log::call_a, &log); });
    io.run_one();
  }
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(TurnEnd::of_this_thread(), nullptr);
}

// The program's own epoll_wait reaches the wrapper, which ends the open
// turn before it asks the kernel; anything the library loader resolves
// (the calls of every library the program loads) is the C library's.
TEST(TurnEnd, TheProgramsEpollWaitEndsTheTurnWhileLibrariesReachTheCLibrarys) {
  if (!BC_LOOP_SHORTCUTS) GTEST_SKIP() << "built with BC_LOOP_SHORTCUTS off: no loop has turns";
  // What the dynamic linker binds a library's epoll_wait to lies outside
  // the program (in the C library, or a sanitizer's interceptor).
  void* const resolved = ::dlsym(RTLD_DEFAULT, "epoll_wait");
  ASSERT_NE(resolved, nullptr);
  Dl_info where{};
  Dl_info program{};
  ASSERT_NE(::dladdr(resolved, &where), 0);
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&Log::call_a), &program), 0);
  EXPECT_NE(where.dli_fbase, program.dli_fbase) << "epoll_wait resolves into the program itself";

  asio::io_context io{1};
  LoopOfThisThread own(io);
  TurnEnd& turns = *TurnEnd::of_this_thread();
  Log log;
  asio::post(io, [&] { turns.at_end(&Log::call_a, &log); });
  io.run_one();
  // The call Asio's reactor makes, on the loop's own epoll instance.
  epoll_event events[1];
  EXPECT_EQ(::epoll_wait(turns.reactor_fd(), events, 1, 0), 0);
  EXPECT_EQ(log.lines, std::vector<std::string>{"end: a"});
  EXPECT_EQ(turns.ended_at_wait(), 1u);
  io.run();  // the flush ends what the wait did not
  EXPECT_EQ(log.lines, std::vector<std::string>{"end: a"});
}

// Another thread's epoll_wait, and this thread's once its loop has gone,
// end no turn.
TEST(TurnEnd, OnlyTheLoopsOwnThreadEndsItsTurnAtTheWait) {
  if (!BC_LOOP_SHORTCUTS) GTEST_SKIP() << "built with BC_LOOP_SHORTCUTS off: no loop has turns";
  asio::io_context io{1};
  Log log;
  {
    LoopOfThisThread own(io);
    asio::post(io, [&] { TurnEnd::of_this_thread()->at_end(&Log::call_a, &log); });
    io.run_one();
    std::thread([] {
      const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
      epoll_event events[1];
      ::epoll_wait(epfd, events, 1, 0);
      ::close(epfd);
    }).join();
    EXPECT_TRUE(log.lines.empty());
  }
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event events[1];
  ::epoll_wait(epfd, events, 1, 0);
  ::close(epfd);
  EXPECT_TRUE(log.lines.empty());
  io.run();
  EXPECT_EQ(log.lines, std::vector<std::string>{"end: a"});
}

}  // namespace
