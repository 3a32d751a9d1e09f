# The instruction sets beyond the plain scalar path: one row each, with the
# kernel file, the predefined macro of the targets it builds for, and its
# compile flags. Which rows are built is decided by what the compiler
# targets (its predefined macros, so -m32 or a cross compiler count), not by
# the host. Each built row defines TARVIK_ISA_<NAME>=1 for
# src/kernels/isa/instruction_sets.cpp, which puts the built rows in order.
#
# Adding an instruction set: its kernel file (which defines its descriptor,
# in a namespace of its name, and asserts the macros of its flags), a row
# here, and its place in instruction_sets.cpp.
include(CheckCXXSymbolExists)

set(tarvik_instruction_sets "")

# tarvik_instruction_set(NAME SOURCE file TARGET macro FLAGS flags...)
macro(tarvik_instruction_set name)
  cmake_parse_arguments(row "" "SOURCE;TARGET" "FLAGS" ${ARGN})
  list(APPEND tarvik_instruction_sets ${name})
  set(tarvik_isa_${name}_source ${row_SOURCE})
  set(tarvik_isa_${name}_target ${row_TARGET})
  set(tarvik_isa_${name}_flags ${row_FLAGS})
endmacro()

tarvik_instruction_set(avx512 SOURCE kernels/isa/avx512.cpp TARGET __x86_64__
  FLAGS -mavx512f -mavx512bw -mavx512vl -mavx512dq -mavx512vpopcntdq -mpopcnt
        # GCC 12's own AVX-512 headers trip the uninitialised-value warnings.
        -Wno-uninitialized $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
tarvik_instruction_set(avx2 SOURCE kernels/isa/avx2.cpp TARGET __x86_64__
  FLAGS -mavx2 -mpopcnt)
tarvik_instruction_set(x86_64_v2 SOURCE kernels/isa/x86_64_v2.cpp TARGET __x86_64__
  FLAGS -msse4.2 -mpopcnt)
# Advanced SIMD is part of the base (little-endian) aarch64 architecture. GCC's
# scheduling before register allocation would spill one of the tile count's
# sixteen counters in its inner loop.
tarvik_instruction_set(neon SOURCE kernels/isa/neon.cpp TARGET __AARCH64EL__
  FLAGS $<$<CXX_COMPILER_ID:GNU>:-fno-schedule-insns>)

# Adds the kernel files of every instruction set the compiler targets to
# `target` (sources relative to the calling directory), with their flags and
# definitions, and says which were built.
function(tarvik_add_instruction_sets target)
  set(built "")
  foreach(name IN LISTS tarvik_instruction_sets)
    set(macro ${tarvik_isa_${name}_target})
    string(MAKE_C_IDENTIFIER "TARVIK_TARGETS_${macro}" found)
    check_cxx_symbol_exists(${macro} "" ${found})
    if(${found})
      string(TOUPPER ${name} upper)
      target_sources(${target} PRIVATE ${tarvik_isa_${name}_source})
      set_source_files_properties(${tarvik_isa_${name}_source} PROPERTIES
        COMPILE_OPTIONS "${tarvik_isa_${name}_flags}")
      target_compile_definitions(${target} PRIVATE TARVIK_ISA_${upper}=1)
      list(APPEND built ${name})
    endif()
  endforeach()
  list(APPEND built scalar)
  # For the tests that run once per table (tests/CMakeLists.txt).
  set_property(GLOBAL PROPERTY tarvik_built_instruction_sets ${built})
  list(JOIN built ", " shown)
  message(STATUS "tarvik instruction sets: ${shown}")
endfunction()
