#pragma once
// The allocator of the proxy's HTTP header fields. Every header field of a
// parsed or built message is an allocation of its own, about twenty per
// proxied request; blocks of up to 512 bytes come back to a small cache of the
// thread that frees them and are reused from there, so the steady state of
// a busy proxy allocates no field memory at all.
#include <cstddef>
#include <new>
#include <utility>

namespace bc::proxy::detail {

namespace field_cache {

inline constexpr std::size_t kGrain = 64;
inline constexpr std::size_t kClasses = 8;  // blocks up to kGrain * kClasses bytes
inline constexpr std::size_t kKeep = 128;   // blocks kept per class and thread

// Set when the thread's cache is gone (thread exit): fields freed after
// that go straight back to the heap.
inline thread_local bool cache_gone = false;

struct Cache {
  struct Block {
    Block* next;
  };
  Block* heads[kClasses] = {};
  std::size_t counts[kClasses] = {};
  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache() {
    cache_gone = true;
    for (Block*& head : heads) {
      while (head) ::operator delete(std::exchange(head, head->next));
    }
  }
};

inline thread_local Cache cache;

inline void* allocate(std::size_t bytes) {
  if (bytes == 0 || bytes > kGrain * kClasses || cache_gone) return ::operator new(bytes);
  const std::size_t cls = (bytes - 1) / kGrain;
  Cache& c = cache;
  if (Cache::Block* b = c.heads[cls]) {
    c.heads[cls] = b->next;
    --c.counts[cls];
    return b;
  }
  return ::operator new((cls + 1) * kGrain);
}

inline void deallocate(void* p, std::size_t bytes) noexcept {
  if (bytes == 0 || bytes > kGrain * kClasses || cache_gone) {
    ::operator delete(p);
    return;
  }
  const std::size_t cls = (bytes - 1) / kGrain;
  Cache& c = cache;
  if (c.counts[cls] >= kKeep) {
    ::operator delete(p);
    return;
  }
  auto* b = static_cast<Cache::Block*>(p);
  b->next = c.heads[cls];
  c.heads[cls] = b;
  ++c.counts[cls];
}

}  // namespace field_cache

template <class T>
struct FieldAlloc {
  using value_type = T;
  FieldAlloc() noexcept = default;
  template <class U>
  FieldAlloc(const FieldAlloc<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(field_cache::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { field_cache::deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const FieldAlloc<U>&) const noexcept {
    return true;
  }
};

}  // namespace bc::proxy::detail
