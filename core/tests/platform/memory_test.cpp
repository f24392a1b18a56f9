#include "bramblecot/platform/memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <new>
#include <stdexcept>

namespace {

[[gnu::noinline]] void fail(bool memory) {
  if (memory) throw std::bad_alloc();
  throw std::runtime_error("a fault");
}

// As in a destructor: nothing can take what leaves it.
void throw_from_noexcept(bool memory) noexcept { fail(memory); }

// A failed allocation that nothing can take ends the program with words a
// user can read and status 1; any other cause of terminate still aborts.
TEST(MemoryDeathTest, AFailedAllocationThatReachesTerminateEndsWithOutOfMemory) {
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // where the log writes, for the check
        bc::platform::exit_when_out_of_memory();
        throw_from_noexcept(true);
      },
      ::testing::ExitedWithCode(1), "out of memory");
  EXPECT_DEATH(
      {
        bc::platform::exit_when_out_of_memory();
        throw_from_noexcept(false);
      },
      "a fault");
}

}  // namespace
