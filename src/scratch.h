// Per-call scratch arrays on the heap, released when they go out of scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "heap.h"

namespace tarvik {

// An array of `count` trivially copyable T, 64-byte aligned, uninitialised
// unless zeroed is asked for. ok() is false when the heap refused it or the
// byte count would overflow; data() is then null.
template <class T>
class scratch {
 public:
  scratch() noexcept = default;
  explicit scratch(std::size_t count, bool zeroed = false) noexcept { reset(count, zeroed); }
  scratch(const scratch &) = delete;
  scratch &operator=(const scratch &) = delete;
  ~scratch() { heap::release(data_); }

  bool reset(std::size_t count, bool zeroed = false) noexcept {
    heap::release(data_);
    data_ = nullptr;
    size_ = 0;
    if (count > SIZE_MAX / sizeof(T)) return false;
    data_ = static_cast<T *>(heap::allocate_aligned(count * sizeof(T)));
    if (data_ == nullptr) return false;
    size_ = count;
    if (zeroed) std::memset(static_cast<void *>(data_), 0, count * sizeof(T));
    return true;
  }
  void clear() noexcept {
    heap::release(data_);
    data_ = nullptr;
    size_ = 0;
  }

  void swap(scratch &other) noexcept {
    T *data = data_;
    std::size_t size = size_;
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = data;
    other.size_ = size;
  }

  bool ok() const noexcept { return data_ != nullptr; }
  T *data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  T &operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  T *data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tarvik
