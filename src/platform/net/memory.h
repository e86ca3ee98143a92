#pragma once

// Large buffers: weights and the workspace, aligned to 2 MB.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace platform::net {

// Null when the memory cannot be had. 64-byte aligned at least.
void* allocateLarge(std::size_t bytes);
void freeLarge(void* p, std::size_t bytes) noexcept;

// Leaves new elements uninitialised (they are written right after), and takes large blocks
// from allocateLarge().
template <typename T>
struct BufferAllocator {
  using value_type = T;
  BufferAllocator() = default;
  template <class U>
  BufferAllocator(const BufferAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = allocateLarge(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { freeLarge(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  friend bool operator==(const BufferAllocator&, const BufferAllocator&) { return true; }
};

using FloatBuffer = std::vector<float, BufferAllocator<float>>;

}  // namespace platform::net
