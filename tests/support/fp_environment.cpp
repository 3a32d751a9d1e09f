#include "fp_environment.h"

#include <cfenv>
#include <cstring>

// x86 with SSE maths: the 64-bit target, and 32-bit x86 as the library
// builds it (-msse2 -mfpmath=sse).
#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#define TARVIK_TEST_SSE_CONTROLS 1
#endif

#if defined(TARVIK_TEST_SSE_CONTROLS) && __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define TARVIK_TEST_CAN_ASK_VALGRIND 1
#endif

namespace tarvik::testing {
namespace {

constexpr std::uint32_t mxcsr_flags = 0x3f;
constexpr std::uint32_t mxcsr_daz = 0x40;
constexpr std::uint32_t mxcsr_ftz = 0x8000;

#if defined(TARVIK_TEST_SSE_CONTROLS)
std::uint32_t get_mxcsr() noexcept {
  std::uint32_t csr = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(csr));
  return csr;
}
void set_mxcsr(std::uint32_t csr) noexcept { __asm__ volatile("ldmxcsr %0" : : "m"(csr) : "memory"); }
#else
std::uint32_t get_mxcsr() noexcept { return 0; }
void set_mxcsr(std::uint32_t) noexcept {}
#endif

#if defined(__aarch64__)
constexpr std::uint64_t fpcr_fz = std::uint64_t{1} << 24;
std::uint64_t get_fpcr() noexcept {
  std::uint64_t fpcr = 0;
  __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
  return fpcr;
}
void set_fpcr_fz(bool fz) noexcept {
  const std::uint64_t fpcr = (get_fpcr() & ~fpcr_fz) | (fz ? fpcr_fz : 0);
  __asm__ volatile("msr fpcr, %0" : : "r"(fpcr) : "memory");
}
#else
std::uint64_t get_fpcr() noexcept { return 0; }
void set_fpcr_fz(bool) noexcept {}
#endif

}  // namespace

std::vector<fp_environment> all_environments() {
  std::vector<fp_environment> all;
  for (int rounding : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    for (bool ftz : {false, true}) {
      for (bool daz : {false, true}) all.push_back({rounding, ftz, daz});
    }
  }
  return all;
}

std::string describe(const fp_environment &e) {
  std::string text = e.rounding == FE_TONEAREST ? "to nearest"
                     : e.rounding == FE_UPWARD  ? "upward"
                     : e.rounding == FE_DOWNWARD ? "downward"
                                                 : "toward zero";
  if (e.flush_to_zero) text += ", flush to zero";
  if (e.denormals_are_zero) text += ", denormals are zero";
  return text;
}

fp_controls read_controls() noexcept {
  fp_controls c;
  c.mxcsr = get_mxcsr() & ~mxcsr_flags;
  c.fpcr = get_fpcr();
#if defined(TARVIK_TEST_SSE_CONTROLS)
  __asm__ volatile("fnstcw %0" : "=m"(c.x87));
#endif
  return c;
}

int raised_flags() noexcept { return std::fetestexcept(FE_ALL_EXCEPT); }

// A comparison depends on the control register only through the hardware,
// so the optimiser may move it past the restore. The barriers pin it
// between the two: its operand is read from memory after the mode is set,
// and its result is written to memory before the mode is restored.
bool honours_denormals_are_zero() noexcept {
  double smallest = 5e-324;
  bool positive = true;
  {
    scoped_environment in({FE_TONEAREST, false, true});
    __asm__ volatile("" : "+m"(smallest) : : "memory");
    positive = smallest > 0.0;
    __asm__ volatile("" : "+m"(positive) : : "memory");
  }
  return !positive;
}

bool under_valgrind() noexcept {
#if defined(TARVIK_TEST_CAN_ASK_VALGRIND)
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;  // no header: valgrind is not installed, so not running either
#endif
}

bool denormals_are_zero_expected() noexcept {
#if defined(TARVIK_TEST_SSE_CONTROLS)
  return !under_valgrind();
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

scoped_environment::scoped_environment(const fp_environment &e) noexcept {
  std::fegetenv(&saved_);
  saved_mxcsr_ = get_mxcsr();
  std::fesetround(e.rounding);
  std::uint32_t csr = get_mxcsr() & ~(mxcsr_ftz | mxcsr_daz);
  if (e.flush_to_zero) csr |= mxcsr_ftz;
  if (e.denormals_are_zero) csr |= mxcsr_daz;
  set_mxcsr(csr);
  set_fpcr_fz(e.denormals_are_zero);
}

scoped_environment::~scoped_environment() {
  std::fesetenv(&saved_);
  set_mxcsr(saved_mxcsr_);
}

}  // namespace tarvik::testing
