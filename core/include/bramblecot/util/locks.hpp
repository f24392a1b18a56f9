#pragma once
// Named locks. Each lock carries the name it is known by ("config lock",
// "routes lock", ...). A holder that leaves by an exception may have left the
// guarded state half-changed, so the lock becomes poisoned: every later
// acquisition is a fatal fault that names the lock, rather than a silent
// read of broken state.
//
//   NamedMutex m{"daemon lock"};   auto g = m.lock();
//   NamedRwLock l{"config lock"};  auto r = l.read();  auto w = l.write();
//
// Guards release on destruction, are movable, and may be released early with
// unlock(). A read guard never poisons (readers change nothing); a write
// guard or a mutex guard does. Never hold a guard across a co_await.
#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace bc {

namespace detail {
// Writes "fatal: {name} poisoned: ..." to standard error and aborts.
[[noreturn]] void lock_poisoned(const std::string& name);
}  // namespace detail

// A mutex that spins briefly before it sleeps. The named mutexes guard
// short sections that busy proxy threads enter many thousand times a second
// (the inspector's records on every recorded exchange); putting a thread to
// sleep and waking it again costs far more than such a section.
class SpinThenSleepMutex {
 public:
  SpinThenSleepMutex() = default;
  SpinThenSleepMutex(const SpinThenSleepMutex&) = delete;
  SpinThenSleepMutex& operator=(const SpinThenSleepMutex&) = delete;
  ~SpinThenSleepMutex() { pthread_mutex_destroy(&mu_); }
  void lock() { pthread_mutex_lock(&mu_); }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

class NamedMutex {
 public:
  explicit NamedMutex(std::string name) : name_(std::move(name)) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), unwinding_(o.unwinding_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
        unwinding_ = o.unwinding_;
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() noexcept {
      if (!m_) return;
      if (std::uncaught_exceptions() > unwinding_) m_->poisoned_.store(true, std::memory_order_release);
      m_->mu_.unlock();
      m_ = nullptr;
    }

   private:
    friend class NamedMutex;
    explicit Guard(NamedMutex* m) : m_(m), unwinding_(std::uncaught_exceptions()) {}
    NamedMutex* m_;
    int unwinding_;
  };

  Guard lock() {
    mu_.lock();
    if (poisoned_.load(std::memory_order_acquire)) detail::lock_poisoned(name_);
    return Guard(this);
  }

  const std::string& name() const { return name_; }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::string name_;
  SpinThenSleepMutex mu_;
  std::atomic<bool> poisoned_{false};
};

class NamedRwLock {
 public:
  explicit NamedRwLock(std::string name) : name_(std::move(name)) {}
  NamedRwLock(const NamedRwLock&) = delete;
  NamedRwLock& operator=(const NamedRwLock&) = delete;

  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }
    void unlock() noexcept {
      if (l_) l_->mu_.unlock_shared();
      l_ = nullptr;
    }

   private:
    friend class NamedRwLock;
    explicit ReadGuard(NamedRwLock* l) : l_(l) {}
    NamedRwLock* l_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)), unwinding_(o.unwinding_) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
        unwinding_ = o.unwinding_;
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }
    void unlock() noexcept {
      if (!l_) return;
      if (std::uncaught_exceptions() > unwinding_) l_->poisoned_.store(true, std::memory_order_release);
      l_->mu_.unlock();
      l_ = nullptr;
    }

   private:
    friend class NamedRwLock;
    explicit WriteGuard(NamedRwLock* l) : l_(l), unwinding_(std::uncaught_exceptions()) {}
    NamedRwLock* l_;
    int unwinding_;
  };

  ReadGuard read() {
    mu_.lock_shared();
    if (poisoned_.load(std::memory_order_acquire)) detail::lock_poisoned(name_);
    return ReadGuard(this);
  }
  WriteGuard write() {
    mu_.lock();
    if (poisoned_.load(std::memory_order_acquire)) detail::lock_poisoned(name_);
    return WriteGuard(this);
  }

  const std::string& name() const { return name_; }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::string name_;
  std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace bc
