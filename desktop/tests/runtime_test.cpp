// The desktop program's runtime.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <new>
#include <string>

#include "bramblecot/desktop/runtime.hpp"

namespace bc::desktop::test {
namespace {

// A handler that fails (as a wait that cannot be set up for want of memory
// fails, outside the task that awaits it) is logged and ends alone: the
// runtime's threads serve on. Run apart, so that a runtime that ends the
// program fails this test alone.
[[noreturn]] void fail_a_handler_then_serve() {
  testing::internal::CaptureStdout();
  int answer = 0;
  {
    Runtime runtime(1);
    boost::asio::post(runtime.io(), [] { throw std::bad_alloc(); });
    answer = boost::asio::post(runtime.io(), boost::asio::use_future([] { return 7; })).get();
  }
  const std::string log = testing::internal::GetCapturedStdout();
  const bool logged = log.find(" ERROR bramblecot_core::task: a handler of an event loop failed: std::bad_alloc\n") !=
                      std::string::npos;
  std::_Exit(answer == 7 && logged ? 0 : 3);
}

TEST(Runtime, AHandlerThatFailsIsLoggedAndTheThreadsServeOn) {
  EXPECT_EXIT(fail_a_handler_then_serve(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bc::desktop::test
