# GoogleTest for the tests: the installed package on the host, or built from
# Debian's sources (/usr/src/googletest) when cross compiling, where the
# host's libraries do not fit the target.
set(TARVIK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")

if(CMAKE_CROSSCOMPILING)
  if(NOT EXISTS ${TARVIK_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "cross builds need GoogleTest's sources in ${TARVIK_GOOGLETEST_SOURCE}")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TARVIK_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest's own build defines GTest::gtest and GTest::gtest_main.
else()
  find_package(GTest REQUIRED)
endif()
