# 32-bit x86 Linux with Debian's cross compilers (g++-i686-linux-gnu).
#   cmake -S . -B build/i686 --toolchain cmake/toolchains/i686.cmake
# The built programs (tests, discovery of the GoogleTest cases) run under
# qemu-i386 with the target's libraries. Where this host runs 32-bit x86
# programs itself (an x86-64 kernel with IA-32 support), they run natively
# through the target's loader instead: faster, and qemu-i386 7.2 hangs in
# the child of a fork() made through the target's glibc, which some tests
# need. Pass -DCMAKE_CROSSCOMPILING_EMULATOR=... to choose otherwise.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(loader ${CMAKE_FIND_ROOT_PATH}/lib/ld-linux.so.2)
  execute_process(COMMAND ${loader} --version RESULT_VARIABLE native OUTPUT_QUIET ERROR_QUIET)
  if(native EQUAL 0)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${loader} --library-path ${CMAKE_FIND_ROOT_PATH}/lib)
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L ${CMAKE_FIND_ROOT_PATH})
  endif()
endif()
