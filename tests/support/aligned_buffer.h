// A buffer whose first element starts on a 64-byte boundary, as the
// library's scratch does (bit rows, slabs, tiles): for inner loops that may
// assume it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvik::testing {

template <class T>
class aligned_buffer {
 public:
  static constexpr std::size_t alignment = 64;
  static_assert(alignment % sizeof(T) == 0);

  explicit aligned_buffer(std::size_t size, T fill = T{})
      : storage_(size + alignment / sizeof(T), fill), size_(size) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
    offset_ = (alignment - address % alignment) % alignment / sizeof(T);
  }

  T *data() noexcept { return storage_.data() + offset_; }
  const T *data() const noexcept { return storage_.data() + offset_; }
  std::size_t size() const noexcept { return size_; }
  T &operator[](std::size_t i) noexcept { return data()[i]; }
  const T &operator[](std::size_t i) const noexcept { return data()[i]; }

 private:
  std::vector<T> storage_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

}  // namespace tarvik::testing
