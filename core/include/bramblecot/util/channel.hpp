#pragma once
// A bounded broadcast channel: every subscriber sees every value sent after
// it subscribed, through its own cursor into one ring of `capacity` values
// (256 by default). A subscriber that falls more than `capacity` values
// behind skips to the oldest value still held and learns, once, how many it
// missed (RecvStatus::Lagged). Senders never wait. After close(), receivers
// first read what is still held for them, then report RecvStatus::Closed.
//
//   BroadcastChannel<CoreEvent> events;
//   auto rx = events.subscribe();
//   events.send(ev);
//   for (;;) { auto r = rx.recv(); if (r.closed()) break; if (r.value) use(*r.value); }
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "bramblecot/util/locks.hpp"

namespace bc {

enum class RecvStatus {
  Value,    // `value` holds the next value
  Lagged,   // `skipped` values were lost; the next recv continues with the oldest held
  Closed,   // the channel is closed and nothing is left for this receiver
  Empty,    // try_recv: nothing waiting
  Timeout,  // recv_for: nothing arrived in time
};

template <typename T>
struct Received {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;
  uint64_t skipped = 0;
  bool closed() const { return status == RecvStatus::Closed; }
};

template <typename T>
class BroadcastChannel {
  struct State {
    explicit State(size_t cap) : capacity(cap ? cap : 1), ring(capacity) {}
    // Senders on busy threads meet here for a moment each: the lock spins
    // before it sleeps, and waiters are counted so that a send wakes
    // someone only when someone waits.
    SpinThenSleepMutex mu;
    std::condition_variable_any cv;
    size_t waiting = 0;
    // Receivers waiting without a thread of their own (asynchronous
    // tasks): each is called once, by the next send or the close.
    std::vector<std::pair<const void*, std::function<void()>>> notifiers;
    size_t capacity;
    std::vector<std::optional<T>> ring;
    uint64_t next = 0;  // sequence number of the next value sent
    size_t receivers = 0;
    bool closed = false;
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), cursor_(o.cursor_) { take_notifier_of(&o); }
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
        cursor_ = o.cursor_;
        take_notifier_of(&o);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Waits until a value arrives, this receiver lagged, or the channel is closed.
    Received<T> recv() {
      std::unique_lock lk(s_->mu);
      wait_locked(lk);
      return take(lk);
    }

    // Like recv, but gives up after `timeout` with RecvStatus::Timeout.
    template <typename Rep, typename Period>
    Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lk(s_->mu);
      if (!wait_locked(lk, timeout)) return Received<T>{RecvStatus::Timeout, std::nullopt, 0};
      return take(lk);
    }

    // Never waits: RecvStatus::Empty when nothing is there.
    Received<T> try_recv() {
      std::unique_lock lk(s_->mu);
      if (cursor_ >= s_->next && !s_->closed) return Received<T>{RecvStatus::Empty, std::nullopt, 0};
      return take(lk);
    }

    // Waits until something is waiting for this receiver (a value or a
    // lag) or the channel is closed; takes nothing. False when `timeout`
    // passed first.
    template <typename Rep, typename Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lk(s_->mu);
      return wait_locked(lk, timeout);
    }
    void wait() {
      std::unique_lock lk(s_->mu);
      wait_locked(lk);
    }
    // For a receiver that waits without blocking a thread: `wake` is
    // called once, at once on this thread when something is already
    // waiting for this receiver (or the channel is closed), else on the
    // thread of the next send or of the close. It must be quick (post
    // work elsewhere). Replaces an earlier notifier of this receiver;
    // dropped by cancel_notify and with the receiver.
    void notify_when_ready(std::function<void()> wake) {
      {
        std::lock_guard lk(s_->mu);
        remove_notifier_locked();
        if (!ready()) {
          s_->notifiers.emplace_back(this, std::move(wake));
          return;
        }
      }
      wake();
    }
    void cancel_notify() {
      std::lock_guard lk(s_->mu);
      remove_notifier_locked();
    }

    struct Drained {
      uint64_t skipped = 0;  // values lost to lag
      uint64_t seen = 0;     // values held and passed to the test
      bool matched = false;  // one of them passed the test
      bool closed = false;   // the channel is closed and nothing is left
    };
    // Takes everything waiting for this receiver at once, under one lock,
    // without copying a value: a subscriber that only looks for some kinds
    // of value keeps up with a busy channel without contending with its
    // senders for every value.
    template <typename Test>
    Drained drain(Test&& test) {
      std::lock_guard lk(s_->mu);
      Drained d;
      const uint64_t oldest = s_->next > s_->capacity ? s_->next - s_->capacity : 0;
      if (cursor_ < oldest) {
        d.skipped = oldest - cursor_;
        cursor_ = oldest;
      }
      for (; cursor_ < s_->next; ++cursor_) {
        ++d.seen;
        if (!d.matched && test(*s_->ring[cursor_ % s_->capacity])) d.matched = true;
      }
      d.closed = s_->closed;
      return d;
    }

   private:
    friend class BroadcastChannel;
    Receiver(std::shared_ptr<State> s, uint64_t cursor) : s_(std::move(s)), cursor_(cursor) {}

    bool ready() const { return cursor_ < s_->next || s_->closed; }
    void wait_locked(std::unique_lock<SpinThenSleepMutex>& lk) {
      ++s_->waiting;
      s_->cv.wait(lk, [&] { return ready(); });
      --s_->waiting;
    }
    template <typename Rep, typename Period>
    bool wait_locked(std::unique_lock<SpinThenSleepMutex>& lk, std::chrono::duration<Rep, Period> timeout) {
      ++s_->waiting;
      const bool got = s_->cv.wait_for(lk, timeout, [&] { return ready(); });
      --s_->waiting;
      return got;
    }

    Received<T> take(std::unique_lock<SpinThenSleepMutex>&) {
      if (cursor_ >= s_->next) return Received<T>{RecvStatus::Closed, std::nullopt, 0};
      uint64_t oldest = s_->next > s_->capacity ? s_->next - s_->capacity : 0;
      if (cursor_ < oldest) {
        uint64_t skipped = oldest - cursor_;
        cursor_ = oldest;
        return Received<T>{RecvStatus::Lagged, std::nullopt, skipped};
      }
      Received<T> r{RecvStatus::Value, s_->ring[cursor_ % s_->capacity], 0};
      ++cursor_;
      return r;
    }

    // A pending notifier follows the receiver it was registered for.
    void take_notifier_of(const Receiver* from) {
      if (!s_) return;
      std::lock_guard lk(s_->mu);
      for (auto& n : s_->notifiers)
        if (n.first == from) n.first = this;
    }
    void remove_notifier_locked() {
      auto& list = s_->notifiers;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->first == this) {
          list.erase(it);
          return;
        }
      }
    }
    void release() {
      if (!s_) return;
      std::function<void()> dropped;  // destroyed after the lock is released
      {
        std::lock_guard lk(s_->mu);
        for (auto it = s_->notifiers.begin(); it != s_->notifiers.end(); ++it) {
          if (it->first == this) {
            dropped = std::move(it->second);
            s_->notifiers.erase(it);
            break;
          }
        }
        --s_->receivers;
      }
      s_.reset();
    }

    std::shared_ptr<State> s_;
    uint64_t cursor_ = 0;
  };

  explicit BroadcastChannel(size_t capacity = 256) : s_(std::make_shared<State>(capacity)) {}
  BroadcastChannel(const BroadcastChannel&) = delete;
  BroadcastChannel& operator=(const BroadcastChannel&) = delete;
  ~BroadcastChannel() { close(); }

  // Hands the value to every current subscriber, `times` times in a row
  // (under one lock, with one wake-up); returns how many subscribers there
  // were. With none (or after close) the value is dropped and 0 returned.
  size_t send(T value, size_t times = 1) {
    if (times == 0) return 0;
    return publish([&](State& s) {
      for (size_t i = 1; i < times; ++i) s.ring[s.next++ % s.capacity] = value;
      s.ring[s.next++ % s.capacity] = std::move(value);
    });
  }

  // Sends each (value, times) of `batch` as send would, in order, under one
  // lock and with one wake-up; the values are moved from. Returns how many
  // subscribers there were.
  size_t send_batch(std::vector<std::pair<T, size_t>>& batch) {
    if (batch.empty()) return 0;
    return publish([&](State& s) {
      for (auto& [value, times] : batch) {
        for (size_t i = 1; i < times; ++i) s.ring[s.next++ % s.capacity] = value;
        if (times != 0) s.ring[s.next++ % s.capacity] = std::move(value);
      }
    });
  }

  // A receiver that sees the values sent from now on.
  Receiver subscribe() {
    std::lock_guard lk(s_->mu);
    ++s_->receivers;
    return Receiver(s_, s_->next);
  }

  // Wakes every waiting receiver; later sends are dropped.
  void close() {
    std::vector<std::pair<const void*, std::function<void()>>> notify;
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      notify.swap(s_->notifiers);
    }
    s_->cv.notify_all();
    for (auto& [who, f] : notify) f();
  }

  size_t receiver_count() const {
    std::lock_guard lk(s_->mu);
    return s_->receivers;
  }
  size_t capacity() const { return s_->capacity; }

 private:
  // Runs `put` on the state under the lock when anyone listens, then wakes
  // the waiting receivers and runs the notifiers, outside the lock. Returns
  // how many subscribers there were; 0 (and nothing put) with none or after
  // close.
  template <typename Put>
  size_t publish(Put&& put) {
    size_t n;
    bool wake;
    std::vector<std::pair<const void*, std::function<void()>>> notify;
    {
      std::lock_guard lk(s_->mu);
      n = s_->receivers;
      if (n == 0 || s_->closed) return 0;
      put(*s_);
      wake = s_->waiting != 0;
      if (!s_->notifiers.empty()) notify.swap(s_->notifiers);
    }
    if (wake) s_->cv.notify_all();
    for (auto& [who, f] : notify) f();
    return n;
  }

  std::shared_ptr<State> s_;
};

}  // namespace bc
