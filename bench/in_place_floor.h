// The least any in-place transform of a matrix can do: every entry must be
// read before the first one is written, so one pass reads every entry and
// compares it with zero, then one pass writes every entry with streaming
// stores. Both passes are the fastest reading and streaming loops this
// machine's best instruction set has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvik::bench {

class in_place_floor {
 public:
  explicit in_place_floor(std::size_t n);
  // Overwrites the n*n matrix with zeros; returns the entries above zero.
  std::size_t run(double *m);

 private:
  std::size_t n_;
  std::vector<std::uint64_t> bits_;
  std::vector<double> zeros_;
};

}  // namespace tarvik::bench
