# Installs the built library into a fresh prefix, then builds and runs the
# consumer against it twice: through find_package, and through pkg-config.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCXX=... -P run.cmake
set(source ${CMAKE_CURRENT_LIST_DIR})
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(GLOB_RECURSE libraries LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*libtarvik.so*)
list(SORT libraries)
list(LENGTH libraries count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "expected libtarvik.so, .so.0 and .so.0.1.0, got: ${libraries}")
endif()

run(${CMAKE_COMMAND} -S ${source} -B ${WORK_DIR}/cmake -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
run(${WORK_DIR}/cmake/consumer)

file(GLOB_RECURSE pc_files ${prefix}/*/tarvik.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs tarvik OUTPUT_VARIABLE flags RESULT_VARIABLE status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know tarvik")
endif()
execute_process(COMMAND pkg-config --variable=libdir tarvik OUTPUT_VARIABLE libdir
                OUTPUT_STRIP_TRAILING_WHITESPACE)
# Plain paths under the prefix: no ../ from the .pc file's own directory.
get_filename_component(libdir_of_pc ${pc_dir} DIRECTORY)
if(NOT flags STREQUAL "-I${prefix}/include -L${libdir_of_pc} -ltarvik" OR NOT libdir STREQUAL libdir_of_pc)
  message(FATAL_ERROR "pkg-config gives '${flags}' (libdir '${libdir}') for the prefix ${prefix}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
# Outside the system's directories the loader finds the library through the
# program's run path, or through LD_LIBRARY_PATH, as the README says.
run(${CXX} -std=c++20 ${source}/main.cpp ${flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/by-pkg-config)
run(${WORK_DIR}/by-pkg-config)
run(${CXX} -std=c++20 ${source}/main.cpp ${flags} -o ${WORK_DIR}/by-library-path)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK_DIR}/by-library-path)

# And as a subdirectory of the user's own project.
run(${CMAKE_COMMAND} -S ${source}/../subproject -B ${WORK_DIR}/subproject
    -DTARVIK_SOURCE=${source}/../.. -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/subproject)
run(${WORK_DIR}/subproject/consumer)
