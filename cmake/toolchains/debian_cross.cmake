# What every cross toolchain here shares: Debian's <triple>-gcc and
# <triple>-g++, and the target's headers and libraries under /usr/<triple>.
# A toolchain file sets tarvik_cross_processor and tarvik_cross_triple,
# includes this, then says how the built programs run.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${tarvik_cross_processor})

set(CMAKE_C_COMPILER ${tarvik_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${tarvik_cross_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${tarvik_cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
