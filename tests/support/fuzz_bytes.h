// The fuzz targets' input: the bytes in order, then a generator seeded from
// them once they run out, so that a short input can still choose a large
// matrix.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik::testing {

class byte_source {
 public:
  byte_source(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() {
    if (at_ < size_) return data_[at_++];
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint8_t>(state_ >> 32);
  }
  std::uint32_t next16() { return static_cast<std::uint32_t>(next()) << 8 | next(); }
  void seed(std::uint64_t s) { state_ = s | 1; }

 private:
  const std::uint8_t *data_;
  std::size_t size_, at_ = 0;
  std::uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

}  // namespace tarvik::testing
