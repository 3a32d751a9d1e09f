# Cross build for s390x Linux with Debian's s390x-linux-gnu toolchain; the built
# programs (tests, test discovery, example hosts) run under qemu-user.
set(tarvik_cross_processor s390x)
set(tarvik_cross_triple s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L ${CMAKE_FIND_ROOT_PATH})
