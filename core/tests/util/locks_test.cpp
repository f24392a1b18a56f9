/*
 * Checks that guards of the named mutex and read-write lock exclude or share as they should, and
 * which exits poison a lock. An exception that leaves the scope of a mutex or write guard poisons
 * the lock, while one handled inside, or one that leaves a read guard, does not. Taking a poisoned
 * lock ends the process with a message naming the lock, so that part runs as death tests.
 */
#include "bramblecot/util/locks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(Locks, GuardsExcludeEachOtherAndMove) {
  bc::NamedMutex m{"daemon lock"};
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto g = m.lock();
        // The lock must pass to the new guard and be released once. Both guards are destroyed at
        // the end of the round, and the moved-from one must not unlock again.
        auto moved = std::move(g);
        ++counter;
      }
    });
  // The counter is a plain int, so it is read only after the joins. Four threads of 10000 rounds
  // give 40000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  EXPECT_FALSE(m.poisoned());
  EXPECT_EQ(m.name(), "daemon lock");
}

TEST(Locks, ReadersShareAndWritersExclude) {
  bc::NamedRwLock l{"config lock"};
  {
    auto r1 = l.read();
    auto r2 = l.read();  // a second reader does not wait
  }
  int value = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        // Odd rounds write, 2500 in each of four threads, which gives the 10000 expected below.
        if (i % 2) {
          auto w = l.write();
          ++value;
        } else {
          auto r = l.read();
          (void)value;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(value, 10000);
}

TEST(Locks, EarlyUnlockAndCaughtExceptionsInsideDoNotPoison) {
  bc::NamedMutex m{"mdns lock"};
  {
    auto g = m.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  // Taking the mutex again would end the process if the handled exception had poisoned it.
  auto g = m.lock();
  g.unlock();
  EXPECT_FALSE(m.poisoned());
  // A guard made while another exception is already unwinding only poisons
  // on a new failure of its own.
  struct Unwinder {
    bc::NamedMutex* m;
    ~Unwinder() { auto g = m->lock(); }
  };
  try {
    // The throw below destroys u, whose destructor takes and drops the mutex while "outer" is
    // still in flight.
    Unwinder u{&m};
    throw std::runtime_error("outer");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(m.poisoned());
}

TEST(Locks, ReaderLeavingByExceptionDoesNotPoison) {
  bc::NamedRwLock l{"routes lock"};
  try {
    auto r = l.read();
    throw std::runtime_error("reader failed");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(l.poisoned());
  // This would wait forever if the reader's lock had not been released during unwinding.
  auto w = l.write();
}

using LocksDeathTest = ::testing::Test;

TEST_F(LocksDeathTest, PoisonedMutexIsFatalAndNamesTheLock) {
  // In this style the child process runs the test again from its start instead of carrying on from
  // a fork, so it poisons its own lock before the fatal statement. That suits a binary whose other
  // tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  bc::NamedMutex m{"daemon lock"};
  try {
    auto g = m.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(m.poisoned());
  EXPECT_DEATH({ auto g = m.lock(); }, "fatal: daemon lock poisoned");
}

TEST_F(LocksDeathTest, PoisonedRwLockIsFatalForReadersAndWriters) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  bc::NamedRwLock l{"config lock"};
  try {
    auto w = l.write();
    throw std::runtime_error("save failed half-way");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(l.poisoned());
  // Each death happens in a child process, so the lock here stays usable for the second check.
  EXPECT_DEATH({ auto r = l.read(); }, "fatal: config lock poisoned");
  EXPECT_DEATH({ auto w = l.write(); }, "fatal: config lock poisoned");
}

}  // namespace
