/*
 * Turns a thread's rounding mode and subnormal handling into plain values and puts such values in
 * force on a thread for a while. capture_fp_env maps the machine state to portable codes; fp_scope
 * maps them back, saving the old state first and restoring it in its destructor. The three
 * platform branches supply the same register helpers, so the code after them needs no platform
 * tests.
 */
#include "fp_env.h"

#include <cfenv>

#if defined(__SSE2__) || defined(__x86_64__)
#include <xmmintrin.h>
#define TARVIK_FP_MXCSR 1
#endif

namespace tarvik::graph {
namespace {

// The portable codes of the rounding modes, in the order of tarvik_fp_env.
constexpr int roundings[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};

#if defined(TARVIK_FP_MXCSR)
constexpr std::uint32_t mxcsr_daz = 1u << 6, mxcsr_ftz = 1u << 15;
constexpr std::uint64_t sticky_flags = 0x3f;  // the exception flags, kept as raised
std::uint64_t read_controls() noexcept { return _mm_getcsr(); }
void write_controls(std::uint64_t c) noexcept { _mm_setcsr(static_cast<unsigned>(c)); }
void subnormal_flags(std::uint64_t c, tarvik_fp_env &env) noexcept {
  env.flush_to_zero = (c & mxcsr_ftz) != 0;
  env.denormals_are_zero = (c & mxcsr_daz) != 0;
}
std::uint64_t with_subnormal_flags(std::uint64_t c, const tarvik_fp_env &env) noexcept {
  // Both bits are cleared first, so that a 0 in env switches off a mode the thread had on.
  c &= ~std::uint64_t{mxcsr_daz | mxcsr_ftz};
  if (env.flush_to_zero) c |= mxcsr_ftz;
  if (env.denormals_are_zero) c |= mxcsr_daz;
  return c;
}
#elif defined(__aarch64__)
// FPCR.FZ flushes inputs and results alike: read as both flags, set by either.
constexpr std::uint64_t fpcr_fz = std::uint64_t{1} << 24;
constexpr std::uint64_t sticky_flags = 0;  // FPSR holds them
std::uint64_t read_controls() noexcept {
  std::uint64_t c;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(c));
  return c;
}
void write_controls(std::uint64_t c) noexcept { __asm__ __volatile__("msr fpcr, %0" : : "r"(c)); }
void subnormal_flags(std::uint64_t c, tarvik_fp_env &env) noexcept {
  env.flush_to_zero = env.denormals_are_zero = (c & fpcr_fz) != 0;
}
std::uint64_t with_subnormal_flags(std::uint64_t c, const tarvik_fp_env &env) noexcept {
  c &= ~fpcr_fz;
  if (env.flush_to_zero || env.denormals_are_zero) c |= fpcr_fz;
  return c;
}
#else
// No subnormal controls: they read as clear and are not set.
constexpr std::uint64_t sticky_flags = 0;
std::uint64_t read_controls() noexcept { return 0; }
void write_controls(std::uint64_t) noexcept {}
void subnormal_flags(std::uint64_t, tarvik_fp_env &env) noexcept {
  env.flush_to_zero = env.denormals_are_zero = 0;
}
std::uint64_t with_subnormal_flags(std::uint64_t c, const tarvik_fp_env &) noexcept { return c; }
#endif

}  // namespace

tarvik_fp_env capture_fp_env() noexcept {
  tarvik_fp_env env{0, 0, 0};
  const int mode = std::fegetround();
  // If the mode matches no entry, rounding keeps its initial 0, the code of FE_TONEAREST.
  for (int i = 0; i < 4; ++i) {
    if (roundings[i] == mode) env.rounding = i;
  }
  subnormal_flags(read_controls(), env);
  return env;
}

bool valid_fp_env(const tarvik_fp_env &env) noexcept {
  auto flag = [](std::int32_t f) { return f == 0 || f == 1; };
  // The upper limit is the length of `roundings`, which fp_scope indexes with this value.
  return env.rounding >= 0 && env.rounding < 4 && flag(env.flush_to_zero) && flag(env.denormals_are_zero);
}

fp_scope::fp_scope(const tarvik_fp_env *env) noexcept {
  if (env == nullptr) return;
  // Both reads come before the first change, or the destructor would restore the new settings.
  rounding_ = std::fegetround();
  controls_ = read_controls();
  active_ = true;
  std::fesetround(roundings[env->rounding]);
  // Read again: fesetround may have written the same register.
  write_controls(with_subnormal_flags(read_controls(), *env));
}

fp_scope::~fp_scope() {
  if (!active_) return;
  std::fesetround(rounding_);
  // Control bits come from the saved value and exception flags from the register as it is now, so
  // flags raised inside the scope survive: saved 0x1f80 with 0x20 raised since gives 0x1fa0 under
  // the 0x3f mask.
  write_controls((controls_ & ~sticky_flags) | (read_controls() & sticky_flags));
}

}  // namespace tarvik::graph
