# Floating point is part of the library's contract: results are fixed to the
# last bit by the order of operations in the source. No contraction into FMA,
# no reassociation, and the caller's rounding mode must be honoured at run
# time. Everything that computes or checks results links tarvik_fp_flags: the
# library's objects, the tests and their references, the fuzz target and the
# benchmarks.
#
# 32-bit x86 compilers default to x87 maths, which rounds to 64-bit
# significands and so gives other bits; there the flags select SSE2 maths.
# Whatever the target, configuring stops if doubles would still be
# evaluated in a wider format (FLT_EVAL_METHOD other than 0).
include_guard(GLOBAL)
include(CheckCXXSymbolExists)
include(CheckCXXSourceCompiles)

add_library(tarvik_fp_flags INTERFACE)
set(tarvik_fp_options -ffp-contract=off -frounding-math -fno-fast-math)

check_cxx_symbol_exists(__i386__ "" TARVIK_TARGETS_i386)
if(TARVIK_TARGETS_i386)
  list(APPEND tarvik_fp_options -msse2 -mfpmath=sse)
endif()

list(JOIN tarvik_fp_options " " tarvik_fp_required)
set(CMAKE_REQUIRED_FLAGS ${tarvik_fp_required})
check_cxx_source_compiles([=[
#include <cfloat>
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error doubles are evaluated in a wider format
#endif
int main() { return 0; }
]=] TARVIK_DOUBLE_EVALUATION_IS_DOUBLE)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT TARVIK_DOUBLE_EVALUATION_IS_DOUBLE)
  message(FATAL_ERROR "With ${tarvik_fp_required} this compiler still evaluates doubles "
                      "in a wider format (FLT_EVAL_METHOD != 0): its results would differ "
                      "in the last bits. Use a compiler or target with SSE2 or native "
                      "double arithmetic.")
endif()

target_compile_options(tarvik_fp_flags INTERFACE ${tarvik_fp_options})
