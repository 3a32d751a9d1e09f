# Installs the header, the versioned shared library with its SONAME links,
# a CMake package (find_package(tarvik CONFIG) -> tarvik::tarvik and
# tarvik::graph) and a pkg-config file for each library.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS tarvik tarvik_graph EXPORT tarvikTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tarvik.h ${PROJECT_SOURCE_DIR}/include/tarvik_graph.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(TARVIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarvik)
install(EXPORT tarvikTargets NAMESPACE tarvik:: DESTINATION ${TARVIK_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarvikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tarvikConfig.cmake INSTALL_DESTINATION ${TARVIK_CMAKE_DIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarvikConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarvikConfig.cmake ${PROJECT_BINARY_DIR}/tarvikConfigVersion.cmake
  DESTINATION ${TARVIK_CMAKE_DIR})

# pkg-config: written at install time, when the prefix is known (cmake
# --install --prefix may give another than the one configured), as a
# normalised absolute prefix and directories relative to it: libdir is
# ${prefix}/lib, never .../lib/pkgconfig/../../lib. Install directories
# given as absolute paths are used as they are (relative to ${prefix} when
# they lie under it).
install(CODE "
  set(tarvik_pc_names tarvik tarvik_graph)
  set(tarvik_pc_source [[${PROJECT_SOURCE_DIR}/cmake]])
  set(tarvik_pc_binary [[${PROJECT_BINARY_DIR}]])
  set(tarvik_pc_dirs [[${CMAKE_INSTALL_LIBDIR}]] [[${CMAKE_INSTALL_INCLUDEDIR}]])
  set(PROJECT_DESCRIPTION [[${PROJECT_DESCRIPTION}]])
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])")
install(CODE [==[
  cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE OUTPUT_VARIABLE TARVIK_PC_prefix)
  string(REGEX REPLACE "(.)/$" "\\1" TARVIK_PC_prefix "${TARVIK_PC_prefix}")
  set(tarvik_pc_relative)
  foreach(dir IN LISTS tarvik_pc_dirs)
    cmake_path(NORMAL_PATH dir)
    string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
    if(IS_ABSOLUTE "${dir}")
      cmake_path(IS_PREFIX TARVIK_PC_prefix "${dir}" under)
      if(under AND NOT dir STREQUAL TARVIK_PC_prefix)
        cmake_path(RELATIVE_PATH dir BASE_DIRECTORY "${TARVIK_PC_prefix}")
        set(dir "\${prefix}/${dir}")
      endif()
    else()
      set(dir "\${prefix}/${dir}")
    endif()
    list(APPEND tarvik_pc_relative "${dir}")
  endforeach()
  list(GET tarvik_pc_relative 0 TARVIK_PC_libdir)
  list(GET tarvik_pc_relative 1 TARVIK_PC_includedir)
  list(GET tarvik_pc_dirs 0 tarvik_pc_libdir_as_given)
  if(IS_ABSOLUTE "${tarvik_pc_libdir_as_given}")
    set(tarvik_pc_destination "${tarvik_pc_libdir_as_given}/pkgconfig")
  else()
    set(tarvik_pc_destination "${CMAKE_INSTALL_PREFIX}/${tarvik_pc_libdir_as_given}/pkgconfig")
  endif()
  foreach(name IN LISTS tarvik_pc_names)
    configure_file("${tarvik_pc_source}/${name}.pc.in" "${tarvik_pc_binary}/${name}.pc" @ONLY)
    file(INSTALL DESTINATION "${tarvik_pc_destination}" TYPE FILE FILES "${tarvik_pc_binary}/${name}.pc")
  endforeach()
]==])
