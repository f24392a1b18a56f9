/*
 * Checks how contexts wrap a cause into a chain, and how exceptions of other types enter such a
 * chain as its innermost reason.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "bramblecot/util/error.hpp"

using bc::Error;

// context() returns a new error and leaves its source alone, which is why inner still reads as the
// bare cause at the end.
TEST(Error, ChainIsJoinedOutermostFirst) {
  Error inner("permission denied");
  Error outer = inner.context("cannot write /x/config.json").context("add domain");
  EXPECT_EQ(outer.full(), "add domain: cannot write /x/config.json: permission denied");
  EXPECT_EQ(outer.message(), "add domain");
  EXPECT_STREQ(outer.what(), outer.full().c_str());
  EXPECT_EQ(inner.full(), "permission denied");
}

TEST(Error, ForeignExceptionsBecomeOneCause) {
  std::runtime_error io("disk full");
  Error e = bc::with_context("cannot write /a", io);
  ASSERT_EQ(e.chain().size(), 2u);
  EXPECT_EQ(e.full(), "cannot write /a: disk full");
  // Wrapping a bc::Error keeps its links: two from e plus "outer" make three, where flattening e
  // to text would give two.
  Error again = bc::with_context("outer", e);
  EXPECT_EQ(again.chain().size(), 3u);
  // A failed allocation reads as what it is, not as the name of its type.
  EXPECT_EQ(bc::with_context("cannot read /a", std::bad_alloc()).full(), "cannot read /a: out of memory");
  EXPECT_EQ(bc::reason_of(std::bad_alloc()), "out of memory");
  EXPECT_EQ(bc::reason_of(io), "disk full");
  EXPECT_EQ(bc::reason_of(again), again.full());
}
