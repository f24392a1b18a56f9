#pragma once
// A shared pointer that many threads take often (the proxy's threads, once
// per request) and that is rarely replaced.
//
// A lock or a reference count that all of those threads change moves its
// cache line from CPU to CPU on every take. So each thread keeps its own
// pointer to the value: a pointer whose reference count only that thread
// changes, taken again (under the lock) when the value's version has moved
// on, which costs a read of a line that stays in every CPU's cache. A
// thread holds on to a replaced value until it next takes one.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "bramblecot/util/locks.hpp"

namespace bc {

template <class T>
class Published {
 public:
  explicit Published(std::string lock_name, std::shared_ptr<T> initial = nullptr)
      : lock_(std::move(lock_name)), value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // The value set last.
  std::shared_ptr<T> get() const {
    struct Held {
      const Published* from = nullptr;
      uint64_t version = 0;
      std::shared_ptr<T> value;
    };
    thread_local Held held;
    if (held.from != this || held.version != version_.load(std::memory_order_acquire)) {
      auto box = std::make_shared<std::shared_ptr<T>>();
      uint64_t seen = 0;
      {
        auto g = lock_.read();
        *box = value_;
        seen = version_.load(std::memory_order_relaxed);
      }
      T* raw = box->get();
      // Shares the ownership of `box`, which owns the value.
      held.value = std::shared_ptr<T>(std::move(box), raw);
      held.from = this;
      held.version = seen;
    }
    return held.value;
  }

  // Swaps the new value in; the old one is dropped after the lock is
  // released (and by every thread that still holds it).
  void set(std::shared_ptr<T> next) {
    {
      auto g = lock_.write();
      value_.swap(next);
      version_.store(next_version(), std::memory_order_release);
    }
  }

 private:
  // Unique across every Published, so that a new one at the address of
  // one that is gone never passes for it.
  static uint64_t next_version() {
    static std::atomic<uint64_t> versions{0};
    return versions.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  mutable NamedRwLock lock_;
  std::shared_ptr<T> value_;
  std::atomic<uint64_t> version_{next_version()};
};

}  // namespace bc
