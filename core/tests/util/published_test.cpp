#include "bramblecot/util/published.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace bc {
namespace {

std::string text_of(const std::shared_ptr<const std::string>& p) { return p ? *p : "none"; }

// A thread keeps the value it took until a new one is set; two of them
// never hand out each other's, also when one takes the address of another
// that is gone.
TEST(PublishedTest, EveryThreadTakesTheValueSetLast) {
  using Text = Published<const std::string>;
  auto a = std::make_unique<Text>("a lock");
  Text b("b lock", std::make_shared<const std::string>("b1"));
  EXPECT_EQ(text_of(a->get()), "none");
  a->set(std::make_shared<const std::string>("a1"));
  EXPECT_EQ(text_of(a->get()), "a1");
  EXPECT_EQ(text_of(b.get()), "b1");
  EXPECT_EQ(text_of(a->get()), "a1");

  // Taken here, replaced, and taken again on this thread and on another.
  const auto before = a->get();
  a->set(std::make_shared<const std::string>("a2"));
  EXPECT_EQ(text_of(a->get()), "a2");
  EXPECT_EQ(text_of(before), "a1");  // still held by whoever took it
  std::string seen;
  std::thread([&] { seen = text_of(a->get()); }).join();
  EXPECT_EQ(seen, "a2");
  a->set(nullptr);
  EXPECT_FALSE(a->get());

  // A new one where the old one was starts with its own value.
  a.reset();
  a = std::make_unique<Text>("a lock", std::make_shared<const std::string>("new"));
  EXPECT_EQ(text_of(a->get()), "new");
}

// A replaced value goes when the last thread that took it lets go of it.
TEST(PublishedTest, AReplacedValueGoesWithItsLastHolder) {
  Published<const std::string> p("lock", std::make_shared<const std::string>("first"));
  std::weak_ptr<const std::string> first;
  {
    const auto taken = p.get();
    first = std::shared_ptr<const std::string>(taken);
  }
  p.set(std::make_shared<const std::string>("second"));
  EXPECT_FALSE(first.expired());  // this thread has not taken again yet
  EXPECT_EQ(*p.get(), "second");
  EXPECT_TRUE(first.expired());
}

}  // namespace
}  // namespace bc
