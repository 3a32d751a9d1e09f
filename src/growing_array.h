// An array on the heap for results whose size is known only at the end:
// it grows by half again (or to what is asked for), optionally never past a
// limit, and gives its room back when the size is known. Growth goes
// through heap::reallocate, which moves large blocks without copying where
// the system can remap them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "heap.h"

namespace tarvik {

template <class T>
class growing_array {
 public:
  growing_array() noexcept = default;
  growing_array(const growing_array &) = delete;
  growing_array &operator=(const growing_array &) = delete;
  ~growing_array() { clear(); }

  // Room for at least `need` elements, but never past `limit` of them;
  // false when that is not enough or the heap refuses (the elements are
  // then kept as they were).
  bool reserve(std::size_t need, std::size_t limit = SIZE_MAX) noexcept {
    if (need <= capacity_) return true;
    if (limit > SIZE_MAX / sizeof(T)) limit = SIZE_MAX / sizeof(T);
    if (need > limit) return false;
    std::size_t grown = capacity_ + capacity_ / 2;
    if (grown < need) grown = need;
    if (grown < 1024) grown = 1024;
    if (grown > limit) grown = limit;
    return move_to(grown);
  }

  // The room cut down to `size` elements (at least one); false, and the
  // room kept, if the heap refuses.
  bool shrink(std::size_t size) noexcept {
    if (size == 0) size = 1;
    if (data_ == nullptr || size >= capacity_) return true;
    return move_to(size);
  }

  // The same only where the room left over is large: an eighth of it, and
  // more than a few pages.
  void trim(std::size_t size) noexcept {
    if (data_ != nullptr && capacity_ - size >= capacity_ / 8 + 1024) shrink(size);
  }

  void clear() noexcept {
    heap::release(data_);
    data_ = nullptr;
    capacity_ = 0;
  }

  T *data() const noexcept { return data_; }
  std::size_t capacity() const noexcept { return capacity_; }
  T &operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  // The block reallocated to `count` elements; false, and nothing changed,
  // if the heap refuses.
  bool move_to(std::size_t count) noexcept {
    void *moved = heap::reallocate(data_, count * sizeof(T));
    if (moved == nullptr) return false;
    data_ = static_cast<T *>(moved);
    capacity_ = count;
    return true;
  }

  T *data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace tarvik
