// The instruction sets, best first. A row exists when the build compiled its
// kernel file (cmake/instruction_sets.cmake defines TARVIK_ISA_<NAME> for
// each one it built); dispatch takes the first row the CPU and the OS allow.
// Each row, with its needs and costs, is defined in its kernel file.
#include <array>

#include "instruction_set.h"

namespace tarvik::kernels {

namespace avx512 { extern const isa_descriptor descriptor; }
namespace avx2 { extern const isa_descriptor descriptor; }
namespace x86_64_v2 { extern const isa_descriptor descriptor; }
namespace neon { extern const isa_descriptor descriptor; }
namespace scalar { extern const isa_descriptor descriptor; }

namespace {

constexpr std::array rows{
#if TARVIK_ISA_AVX512
    &avx512::descriptor,
#endif
#if TARVIK_ISA_AVX2
    &avx2::descriptor,
#endif
#if TARVIK_ISA_X86_64_V2
    &x86_64_v2::descriptor,
#endif
#if TARVIK_ISA_NEON
    &neon::descriptor,
#endif
    &scalar::descriptor,
};

}  // namespace

std::span<const isa_descriptor *const> isa_rows() noexcept { return rows; }

const isa_descriptor &scalar_isa() noexcept { return scalar::descriptor; }

const isa_descriptor *find_isa(std::string_view name) noexcept {
  for (const isa_descriptor *row : rows) {
    if (name == row->name) return row;
  }
  return nullptr;
}

}  // namespace tarvik::kernels
