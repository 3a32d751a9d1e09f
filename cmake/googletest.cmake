# GoogleTest for the test suite: the installed package where the target has
# one, or else (as in a cross build, whose target has none) built here from
# the sources at TARVIK_GOOGLETEST_SOURCE. Either way GTest::gtest and
# GTest::gtest_main exist afterwards.
include_guard(GLOBAL)

set(TARVIK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
  "GoogleTest sources, built when no GTest package is found for the target")

find_package(GTest QUIET)
if(NOT GTest_FOUND)
  if(NOT EXISTS ${TARVIK_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "No GTest package for this target and no GoogleTest sources at "
                        "TARVIK_GOOGLETEST_SOURCE (${TARVIK_GOOGLETEST_SOURCE})")
  endif()
  message(STATUS "GoogleTest built from ${TARVIK_GOOGLETEST_SOURCE}")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TARVIK_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # (Recent GoogleTest versions name them so themselves.)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
