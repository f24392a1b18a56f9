/*
 * Checks what bc::spawn does with the outcome of a detached task. Three coroutines run on one
 * io_context: two throw and one returns a value. A failure must end up in the log under the task's
 * name, and a success must leave no line.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <stdexcept>

#include "bramblecot/util/error.hpp"
#include "bramblecot/util/log.hpp"
#include "bramblecot/util/spawn.hpp"
#include "support/capture_stdout.hpp"

namespace asio = boost::asio;

namespace {

// The co_return after the throw is not reached, but it makes the function a coroutine, so the
// exception belongs to the task and does not leave the call itself.
asio::awaitable<void> fails() {
  throw bc::Error("cannot write /x").context("save");
  co_return;
}
asio::awaitable<int> answers() { co_return 42; }
asio::awaitable<int> fails_with_a_value() {
  throw std::runtime_error("lost");
  co_return 0;
}

TEST(Spawn, WhatEscapesATaskIsLoggedWithItsName) {
  // Without colour codes the expected text can be matched as plain characters.
  setenv("NO_COLOR", "1", 1);
  bc::log::init();
  const std::string out = bc::test::capture_stdout([] {
    asio::io_context io;
    bc::spawn(io, fails(), "config saver");
    bc::spawn(io, answers(), "quiet task");
    bc::spawn(io, fails_with_a_value(), "counter");
    // Returns once the tasks have finished, and must itself not throw when two of them fail.
    io.run();
  });
  // The context is put in front of the error's message, which gives "save: cannot write /x".
  EXPECT_NE(out.find("ERROR bramblecot_core::task: task config saver failed: save: cannot write /x\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("task counter failed: lost\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("quiet task"), std::string::npos) << out;
}

}  // namespace
