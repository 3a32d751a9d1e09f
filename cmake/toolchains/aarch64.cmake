# Cross build for aarch64 Linux with Debian's aarch64-linux-gnu toolchain; the built
# programs (tests, test discovery, example hosts) run under qemu-user.
set(tarvik_cross_processor aarch64)
set(tarvik_cross_triple aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${CMAKE_FIND_ROOT_PATH})
