# Checks a built shared library: exactly the expected functions are
# exported (libtarvik's eight, or with -DEXPORTS=file the names that a
# version script lists under global), its SONAME carries the major version,
# and nothing in it can print, throw or abort; libtarvik itself (no EXPORTS)
# reads no environment variable either. Run as:
#   cmake -DLIBRARY=path -DSONAME=name [-DEXPORTS=map] [-DNM=nm] [-DOBJDUMP=objdump] -P exported_symbols.cmake
if(NOT NM)
  set(NM nm)
endif()
if(NOT OBJDUMP)
  set(OBJDUMP objdump)
endif()
set(expected chua_like_norm find_list free_list head_insert init_list n_common norm_2 norm_lapl_graph)
if(EXPORTS)
  file(READ ${EXPORTS} map)
  string(REGEX MATCH "global:([^}]*)local:" global "${map}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z_0-9]*" expected "${CMAKE_MATCH_1}")
  list(SORT expected)
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE defined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${defined}")
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ @]+)")
    list(APPEND names ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT names)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}\nexpected: ${expected}")
endif()

execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE undefined)
foreach(forbidden abort exit printf fprintf puts fputs fwrite putchar stdout stderr
                  __cxa_throw __cxa_allocate_exception _Unwind_Resume __stack_chk_fail
                  __cxa_guard_acquire pthread_mutex_lock)
  if(undefined MATCHES "[ \n]${forbidden}(@|\n)")
    message(FATAL_ERROR "the library links ${forbidden}")
  endif()
endforeach()
# The core keeps no settings: only the graph library reads TARVIK_ISA.
if(NOT EXPORTS AND undefined MATCHES "[ \n](secure_)?getenv(@|\n)")
  message(FATAL_ERROR "libtarvik reads the environment (getenv)")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE headers)
if(NOT headers MATCHES "SONAME +${SONAME}\n")
  message(FATAL_ERROR "SONAME is not ${SONAME}")
endif()
message(STATUS "exports, SONAME and linked symbols as expected")
