// The caller's floating-point environment as the tests set and inspect it:
// rounding mode plus, on x86 with SSE maths, the SSE flush-to-zero and
// denormals-are-zero bits, the exception masks and the x87 control word; on
// aarch64, FPCR (whose FZ bit flushes inputs and results alike, so it
// stands for denormals-are-zero; flush-to-zero alone has no counterpart).
#pragma once

#include <cfenv>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::testing {

struct fp_environment {
  int rounding;  // FE_TONEAREST, FE_UPWARD, FE_DOWNWARD or FE_TOWARDZERO
  bool flush_to_zero;
  bool denormals_are_zero;
};

// Every rounding mode with and without each of the two subnormal bits.
std::vector<fp_environment> all_environments();
std::string describe(const fp_environment &e);

// The control state: everything the caller sets (modes and masks), with
// the sticky exception flags left out.
struct fp_controls {
  std::uint32_t mxcsr = 0;
  std::uint16_t x87 = 0;
  std::uint64_t fpcr = 0;
  bool operator==(const fp_controls &) const = default;
};
fp_controls read_controls() noexcept;

// The exception flags that are raised, as fetestexcept reports them.
int raised_flags() noexcept;

// Whether this machine honours denormals-are-zero in comparisons; an
// emulator such as valgrind's may not, and only x86 and aarch64 have the
// mode here.
bool honours_denormals_are_zero() noexcept;

// Whether it must: every x86-64 processor honours the mode, as do all but
// the first SSE2 processors of 32-bit x86, and every aarch64 processor (and
// qemu) honours FPCR.FZ, so natively (not under valgrind) an answer of no is
// a fault in the tests' own environment code, never a reason to skip.
bool denormals_are_zero_expected() noexcept;
bool under_valgrind() noexcept;

// Puts an environment in place for as long as it lives and restores the
// whole previous one (flags included) after.
class scoped_environment {
 public:
  explicit scoped_environment(const fp_environment &e) noexcept;
  ~scoped_environment();
  scoped_environment(const scoped_environment &) = delete;
  scoped_environment &operator=(const scoped_environment &) = delete;

 private:
  std::uint32_t saved_mxcsr_ = 0;
  std::fenv_t saved_{};
};

}  // namespace tarvik::testing
