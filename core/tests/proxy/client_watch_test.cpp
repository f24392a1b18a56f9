// The delays before a client watch begins end on a common grid: never
// before the instant asked, less than a step after it, and the same for
// every instant within one step.
#include <gtest/gtest.h>

#include <chrono>

#include "proxy/client_watch.hpp"

namespace bc::proxy::test {
namespace {

using Clock = detail::ClientWatch::Clock;
using std::chrono::nanoseconds;

TEST(ClientWatch, DelaysEndOnTheGridNeverBeforeTheirInstant) {
  const Clock::duration step = detail::kWatchGrid;
  const Clock::time_point base(step * 1000);  // on the grid
  const struct {
    Clock::duration offset;
    Clock::duration end;  // from base
  } cases[] = {
      {Clock::duration::zero(), Clock::duration::zero()},
      {nanoseconds(1), step},
      {step / 2, step},
      {step - nanoseconds(1), step},
      {step, step},
      {step + nanoseconds(1), 2 * step},
  };
  for (const auto& c : cases) {
    const Clock::time_point t = base + c.offset;
    const Clock::time_point end = detail::on_watch_grid(t);
    EXPECT_EQ(end, base + c.end) << "offset " << nanoseconds(c.offset).count() << " ns";
    EXPECT_GE(end, t);
    EXPECT_LT(end - t, step);
  }
}

}  // namespace
}  // namespace bc::proxy::test
