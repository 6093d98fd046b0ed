// An allocator that overwrites memory with zeros before it is released, for
// buffers that may hold a secret (request bodies, parse scratch space). A
// container that grows through it leaves no unwiped copy behind.
#pragma once

#include <cstddef>
#include <memory>

#include "src/crypto/secret_bytes.h"

namespace ostrel::ipc {

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    crypto::wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace ostrel::ipc
