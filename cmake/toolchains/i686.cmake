# 32-bit x86 Linux with Debian's cross compilers (g++-i686-linux-gnu).
#   cmake -S . -B build/i686 --toolchain cmake/toolchains/i686.cmake
# The built programs (tests, discovery of the GoogleTest cases) run natively
# through the target's loader and libraries where this host runs 32-bit x86
# programs (an x86-64 kernel with IA-32 support), else under qemu-i386 with
# the target's libraries. Debian 12's qemu-i386 (7.2) runs the single-thread
# tests, but hangs in programs that start a thread or fork through the
# target's glibc (a bare fork system call works) and crashes in the example
# hosts, so native is much the better where it exists. Pass
# -DCMAKE_CROSSCOMPILING_EMULATOR=... to choose otherwise.
set(tarvik_cross_processor i686)
set(tarvik_cross_triple i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(loader ${CMAKE_FIND_ROOT_PATH}/lib/ld-linux.so.2)
  execute_process(COMMAND ${loader} --version RESULT_VARIABLE native OUTPUT_QUIET ERROR_QUIET)
  if(native EQUAL 0)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${loader} --library-path ${CMAKE_FIND_ROOT_PATH}/lib)
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L ${CMAKE_FIND_ROOT_PATH})
  endif()
endif()
