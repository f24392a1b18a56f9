#include "bramblecot/util/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using bc::BroadcastChannel;
using bc::RecvStatus;

namespace {

TEST(Channel, EverySubscriberSeesValuesSentAfterItSubscribed) {
  BroadcastChannel<std::string> ch;
  EXPECT_EQ(ch.send("before anyone listens"), 0u);
  auto a = ch.subscribe();
  EXPECT_EQ(ch.send("one"), 1u);
  auto b = ch.subscribe();
  EXPECT_EQ(ch.send("two"), 2u);
  EXPECT_EQ(*a.recv().value, "one");
  EXPECT_EQ(*a.recv().value, "two");
  EXPECT_EQ(*b.recv().value, "two");
  EXPECT_EQ(a.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(b.recv_for(std::chrono::milliseconds(1)).status, RecvStatus::Timeout);
}

TEST(Channel, SlowSubscriberLearnsItLaggedThenReadsTheNewest) {
  BroadcastChannel<int> ch;
  auto slow = ch.subscribe();
  auto fast = ch.subscribe();
  std::vector<int> fast_got;
  for (int i = 0; i < 300; ++i) {
    ch.send(i);
    fast_got.push_back(*fast.recv().value);
  }
  EXPECT_EQ(fast_got.size(), 300u);
  auto first = slow.recv();
  ASSERT_EQ(first.status, RecvStatus::Lagged);
  EXPECT_EQ(first.skipped, 44u);
  for (int want = 44; want < 300; ++want) {
    auto r = slow.try_recv();
    ASSERT_EQ(r.status, RecvStatus::Value) << want;
    EXPECT_EQ(*r.value, want);
  }
  EXPECT_EQ(slow.try_recv().status, RecvStatus::Empty);
}

TEST(Channel, LagCountsAcrossSmallRings) {
  struct Case {
    size_t capacity;
    int sent;
    uint64_t skipped;  // 0: no lag notice
  };
  const Case cases[] = {{4, 4, 0}, {4, 5, 1}, {4, 12, 8}, {1, 3, 2}};
  for (const auto& c : cases) {
    BroadcastChannel<int> ch(c.capacity);
    auto rx = ch.subscribe();
    for (int i = 0; i < c.sent; ++i) ch.send(i);
    auto r = rx.try_recv();
    if (c.skipped) {
      ASSERT_EQ(r.status, RecvStatus::Lagged);
      EXPECT_EQ(r.skipped, c.skipped);
      r = rx.try_recv();
    }
    ASSERT_EQ(r.status, RecvStatus::Value);
    EXPECT_EQ(*r.value, static_cast<int>(c.skipped));
  }
}

// A repeated send is the same as that many sends of the value: in order,
// counted against the ring, lag included.
TEST(Channel, RepeatedSendIsThatManySends) {
  BroadcastChannel<int> ch(4);
  EXPECT_EQ(ch.send(7, 3), 0u);  // nobody listens yet
  auto rx = ch.subscribe();
  EXPECT_EQ(ch.send(1), 1u);
  EXPECT_EQ(ch.send(2, 2), 1u);
  EXPECT_EQ(ch.send(9, 0), 0u);  // nothing sent
  for (int want : {1, 2, 2}) EXPECT_EQ(*rx.try_recv().value, want);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  ch.send(3, 6);  // two more than the ring holds
  auto r = rx.try_recv();
  ASSERT_EQ(r.status, RecvStatus::Lagged);
  EXPECT_EQ(r.skipped, 2u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*rx.try_recv().value, 3);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

// A batch is the same as its sends one after another: in order, each
// value as often as asked, counted against the ring, lag included; a
// waiting receiver and a notifier are woken once for it.
TEST(Channel, BatchIsItsSendsInOrder) {
  BroadcastChannel<int> ch(4);
  std::vector<std::pair<int, size_t>> none_listens{{7, 2}};
  EXPECT_EQ(ch.send_batch(none_listens), 0u);
  auto rx = ch.subscribe();
  auto notified = ch.subscribe();
  int wakes = 0;
  notified.notify_when_ready([&] { ++wakes; });
  std::vector<std::pair<int, size_t>> batch{{1, 1}, {2, 2}, {9, 0}};
  EXPECT_EQ(ch.send_batch(batch), 2u);
  EXPECT_EQ(wakes, 1);
  for (int want : {1, 2, 2}) EXPECT_EQ(*rx.try_recv().value, want);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  std::vector<std::pair<int, size_t>> over{{3, 3}, {4, 3}};  // two more than the ring holds
  ch.send_batch(over);
  auto r = rx.try_recv();
  ASSERT_EQ(r.status, RecvStatus::Lagged);
  EXPECT_EQ(r.skipped, 2u);
  for (int want : {3, 4, 4, 4}) EXPECT_EQ(*rx.try_recv().value, want);

  // A receiver blocked in recv (or about to be) gets the batch's value.
  std::thread waiter([&] { EXPECT_EQ(*rx.recv().value, 5); });
  std::vector<std::pair<int, size_t>> last{{5, 1}};
  ch.send_batch(last);
  waiter.join();
}

TEST(Channel, DrainTakesEverythingWaitingAtOnce) {
  struct Case {
    std::string name;
    int sent;        // values 0, 1, ... sent before the drain (ring of 4)
    int looked_for;  // the value the test matches
    bool close;
    uint64_t skipped, seen;
    bool matched;
  };
  const Case cases[] = {
      {"nothing waiting", 0, 0, false, 0, 0, false},
      {"found among the held", 3, 1, false, 0, 3, true},
      {"not found", 3, 9, false, 0, 3, false},
      {"lost to lag is not matched", 10, 2, false, 6, 4, false},
      {"held after a lag", 10, 8, false, 6, 4, true},
      {"closed with values left", 2, 1, true, 0, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BroadcastChannel<int> ch(4);
    auto rx = ch.subscribe();
    for (int i = 0; i < c.sent; ++i) ch.send(i);
    if (c.close) ch.close();
    const auto d = rx.drain([&](int v) { return v == c.looked_for; });
    EXPECT_EQ(d.skipped, c.skipped);
    EXPECT_EQ(d.seen, c.seen);
    EXPECT_EQ(d.matched, c.matched);
    EXPECT_EQ(d.closed, c.close);
    // Nothing is left afterwards.
    EXPECT_EQ(rx.try_recv().status, c.close ? RecvStatus::Closed : RecvStatus::Empty);
  }
  // Waiting takes nothing; it returns once something is there.
  BroadcastChannel<int> ch;
  auto rx = ch.subscribe();
  EXPECT_FALSE(rx.wait_for(std::chrono::milliseconds(1)));
  std::thread sender([&] { ch.send(5); });
  rx.wait();
  sender.join();
  EXPECT_EQ(*rx.recv().value, 5);
}

TEST(Channel, CloseWakesWaitersWhoDrainThenSeeClosed) {
  BroadcastChannel<int> ch;
  auto rx = ch.subscribe();
  auto waiter_rx = ch.subscribe();
  ch.send(7);
  ch.send(8);
  // A thread blocked in recv wakes on close once it has read what was held.
  std::thread waiter([&] {
    EXPECT_EQ(*waiter_rx.recv().value, 7);
    EXPECT_EQ(*waiter_rx.recv().value, 8);
    EXPECT_TRUE(waiter_rx.recv().closed());
  });
  ch.close();
  waiter.join();
  EXPECT_EQ(ch.send(9), 0u);
  EXPECT_EQ(*rx.recv().value, 7);
  EXPECT_EQ(*rx.recv().value, 8);
  EXPECT_TRUE(rx.recv().closed());
  EXPECT_TRUE(rx.try_recv().closed());
}

TEST(Channel, ReceiversOutliveTheChannelAndCountThemselves) {
  auto ch = std::make_unique<BroadcastChannel<int>>();
  auto a = ch->subscribe();
  {
    auto b = ch->subscribe();
    EXPECT_EQ(ch->receiver_count(), 2u);
    auto moved = std::move(b);
    EXPECT_EQ(ch->receiver_count(), 2u);
  }
  EXPECT_EQ(ch->receiver_count(), 1u);
  ch->send(1);
  ch.reset();  // destroying the channel closes it
  EXPECT_EQ(*a.recv().value, 1);
  EXPECT_TRUE(a.recv().closed());
}

TEST(Channel, ConcurrentSendersAndReceivers) {
  BroadcastChannel<int> ch(1024);
  constexpr int kPerSender = 200;
  std::vector<BroadcastChannel<int>::Receiver> rxs;
  for (int i = 0; i < 3; ++i) rxs.push_back(ch.subscribe());
  std::vector<std::thread> readers;
  std::vector<long> sums(3, 0);
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&, i] {
      for (;;) {
        auto r = rxs[i].recv();
        if (r.closed()) break;
        ASSERT_EQ(r.status, RecvStatus::Value);  // 800 values never overrun 1024 slots
        sums[i] += *r.value;
      }
    });
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s)
    senders.emplace_back([&] {
      for (int i = 1; i <= kPerSender; ++i) ch.send(i);
    });
  for (auto& t : senders) t.join();
  ch.close();
  for (auto& t : readers) t.join();
  for (long s : sums) EXPECT_EQ(s, 4L * kPerSender * (kPerSender + 1) / 2);
}

TEST(Channel, NotifierIsCalledOnceByTheNextSendOrAtOnceWhenSomethingWaits) {
  BroadcastChannel<int> ch;
  auto rx = ch.subscribe();
  int calls = 0;
  rx.notify_when_ready([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  ch.send(1);
  EXPECT_EQ(calls, 1);
  ch.send(2);  // one-shot: not called again
  EXPECT_EQ(calls, 1);
  rx.notify_when_ready([&] { ++calls; });  // values wait already: at once
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(*rx.try_recv().value, 1);
  EXPECT_EQ(*rx.try_recv().value, 2);
  rx.notify_when_ready([&] { calls += 10; });
  rx.notify_when_ready([&] { calls += 100; });  // replaces the earlier one
  ch.send(3);
  EXPECT_EQ(calls, 102);
}

TEST(Channel, NotifierIsDroppedByCancelAndWithItsReceiverAndCalledByClose) {
  BroadcastChannel<int> ch;
  int calls = 0;
  {
    auto rx = ch.subscribe();
    rx.notify_when_ready([&] { ++calls; });
    rx.cancel_notify();
    auto other = ch.subscribe();
    other.notify_when_ready([&] { ++calls; });
  }
  ch.send(1);
  EXPECT_EQ(calls, 0);
  auto rx = ch.subscribe();
  rx.notify_when_ready([&] { calls += 5; });
  // A notifier follows its receiver when it is moved.
  auto moved = std::move(rx);
  ch.close();
  EXPECT_EQ(calls, 5);
  EXPECT_TRUE(moved.try_recv().closed());
}

}  // namespace
