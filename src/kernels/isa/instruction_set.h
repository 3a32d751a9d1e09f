// What the library knows of one instruction set: its name, what the CPU and
// the OS must offer before its code may run, the costs that steer the choice
// of strategy, and its table of inner loops. Each kernel file
// (src/kernels/isa/<name>.cpp) defines its own row, in a namespace named
// after the set; instruction_sets.cpp only puts the rows in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "ops.h"

namespace tarvik::kernels {

// One bit that cpuid must report: cpuid(leaf, subleaf).reg, bit `bit`.
enum class cpuid_reg : std::uint8_t { eax, ebx, ecx, edx };
struct cpuid_bit {
  std::uint32_t leaf;
  std::uint32_t subleaf;
  cpuid_reg reg;
  std::uint8_t bit;
  const char *name;
};

// The cpuid bits the instruction sets ask about, by name, for the rows,
// for dispatch (OSXSAVE before xgetbv) and for tests of the choice.
namespace cpuid_bits {
inline constexpr cpuid_bit sse42{1, 0, cpuid_reg::ecx, 20, "SSE4.2"};
inline constexpr cpuid_bit popcnt{1, 0, cpuid_reg::ecx, 23, "POPCNT"};
inline constexpr cpuid_bit osxsave{1, 0, cpuid_reg::ecx, 27, "OSXSAVE"};
inline constexpr cpuid_bit avx{1, 0, cpuid_reg::ecx, 28, "AVX"};
inline constexpr cpuid_bit avx2{7, 0, cpuid_reg::ebx, 5, "AVX2"};
inline constexpr cpuid_bit avx512f{7, 0, cpuid_reg::ebx, 16, "AVX512F"};
inline constexpr cpuid_bit avx512dq{7, 0, cpuid_reg::ebx, 17, "AVX512DQ"};
inline constexpr cpuid_bit avx512bw{7, 0, cpuid_reg::ebx, 30, "AVX512BW"};
inline constexpr cpuid_bit avx512vl{7, 0, cpuid_reg::ebx, 31, "AVX512VL"};
inline constexpr cpuid_bit avx512vpopcntdq{7, 0, cpuid_reg::ecx, 14, "AVX512_VPOPCNTDQ"};
}  // namespace cpuid_bits

// XCR0 state components, and the sets of them the vector widths need.
namespace xcr0_bits {
inline constexpr std::uint64_t sse = 1u << 1, avx = 1u << 2;
inline constexpr std::uint64_t opmask = 1u << 5, zmm_hi256 = 1u << 6, hi16_zmm = 1u << 7;
inline constexpr std::uint64_t ymm = sse | avx;
inline constexpr std::uint64_t zmm = ymm | opmask | zmm_hi256 | hi16_zmm;
}  // namespace xcr0_bits

// getauxval(AT_HWCAP) bits of the aarch64 Linux ABI.
namespace hwcap_bits {
inline constexpr std::uint64_t asimd = 1u << 1;  // HWCAP_ASIMD
}  // namespace hwcap_bits

// Rough costs in nanoseconds on one core, used only to choose between the
// dense and the sparse strategy and, within each, between ways of counting
// and finishing. They change which way runs, never its output. Every table
// has every loop: a loop that does not pay on some instruction set is
// priced there so that the choice passes it over. docs/kernels.md says how
// each was measured; the benchmarks' calibrate/<isa>/<loop> rows measure them.
struct cost_model {
  // count_tile, per row pair and 64-byte chunk of the bit rows.
  double pair_chunk_ns;
  // similarities, per value.
  double value_ns;
  // add_bits, per 16 entries of a run.
  double bit_chunk_ns;
  // column_sums, per listed row and group, and per row and group beyond
  // that.
  double column_row_ns = 0;
  double column_pass_ns = 0;
  // The drivers' own steps, the same on every table so far (measured with
  // AVX2 and the portable loops on a Zen 3): one scattered increment of a
  // shared count in cache; gathering, scattering and clearing one touched
  // entry beyond its value; copying one entry of a run built in cache to
  // the matrix; transposing a pair's value into the mirror tile and
  // storing both copies.
  double increment_ns = 0.5;
  double touched_ns = 1.5;
  double copy_ns = 0.1;
  double pair_store_ns = 0.8;
};

struct isa_descriptor {
  const char *name;

  // x86: every listed cpuid bit set, and the OS saving every state component
  // in `xcr0` (checked with xgetbv, which only exists once the OS has enabled
  // it: a descriptor with xcr0 bits also needs OSXSAVE among its cpuid bits).
  std::span<const cpuid_bit> cpuid = {};
  std::uint64_t xcr0 = 0;

  // aarch64: every bit of this mask set in getauxval(AT_HWCAP).
  std::uint64_t hwcap = 0;

  cost_model costs;
  const simd_ops &kernels;
};

// The rows themselves, in order, as instruction_sets.cpp lists them.
std::span<const isa_descriptor *const> isa_rows() noexcept;

// The rows read as the descriptors they point to, as a span of descriptors
// would be read: for (const isa_descriptor &isa : all_isas()), size(),
// operator[], front(), back().
class isa_list {
 public:
  class iterator {
   public:
    using value_type = isa_descriptor;
    using difference_type = std::ptrdiff_t;
    using reference = const isa_descriptor &;
    using pointer = const isa_descriptor *;
    using iterator_category = std::forward_iterator_tag;

    iterator() = default;
    explicit iterator(const isa_descriptor *const *at) noexcept : at_(at) {}
    reference operator*() const noexcept { return **at_; }
    pointer operator->() const noexcept { return *at_; }
    iterator &operator++() noexcept {
      ++at_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const iterator &) const = default;

   private:
    const isa_descriptor *const *at_ = nullptr;
  };

  explicit isa_list(std::span<const isa_descriptor *const> rows) noexcept : rows_(rows) {}
  iterator begin() const noexcept { return iterator(rows_.data()); }
  iterator end() const noexcept { return iterator(rows_.data() + rows_.size()); }
  std::size_t size() const noexcept { return rows_.size(); }
  bool empty() const noexcept { return rows_.empty(); }
  const isa_descriptor &operator[](std::size_t i) const noexcept { return *rows_[i]; }
  const isa_descriptor &front() const noexcept { return *rows_.front(); }
  const isa_descriptor &back() const noexcept { return *rows_.back(); }

 private:
  std::span<const isa_descriptor *const> rows_;
};

// The instruction sets built into this library, best first; the last one is
// the plain scalar path, which every CPU runs.
inline isa_list all_isas() noexcept { return isa_list(isa_rows()); }
const isa_descriptor &scalar_isa() noexcept;

// The built instruction set of that name, or null.
const isa_descriptor *find_isa(std::string_view name) noexcept;

}  // namespace tarvik::kernels
