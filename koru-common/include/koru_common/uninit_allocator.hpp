#pragma once
// An allocator whose default construction leaves the new elements unwritten:
// a vector of bytes grown with it (resize) is not first zeroed, for buffers
// that a read fills.

#include <memory>
#include <new>
#include <utility>

namespace koru_common {

template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace koru_common
