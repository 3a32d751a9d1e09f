# The demo host on edge lists of its own: named vertices, and malformed
# files, which must fail with the line number and a non-zero exit.
#   cmake -DDEMO=path/to/similarity_demo -DWORK_DIR=... [-DEMULATOR="qemu-x -L root"] -P run.cmake
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
set(DEMO ${emulator} ${DEMO})
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(expect name content status pattern)
  file(WRITE ${WORK_DIR}/${name}.txt "${content}")
  execute_process(COMMAND ${DEMO} ${WORK_DIR}/${name}.txt --svg ${WORK_DIR}/${name}.svg
                  RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT got EQUAL status OR NOT "${out}${err}" MATCHES "${pattern}")
    message(FATAL_ERROR "${name}: exit ${got}, output:\n${out}${err}\nwanted exit ${status} and /${pattern}/")
  endif()
endfunction()

expect(named "# a triangle and a tail\nann bob\nbob cy\ncy ann  # closing it\ncy dan\n" 0
       "4 members, 4 friendships.*ann +bob +0\\.7347")
expect(factions "0 1\n1 2\n# faction 0 0\n# faction 1 0\n# faction 2 1\n" 0 "within faction 0")
expect(three_fields "0 1\n1 2 3\n" 1 ":2: expected two vertices, found 3 fields")
expect(one_field "0 1\n\n# fine\n7\n" 1 ":4: expected two vertices, found 1 fields")
expect(bad_faction "0 1\n# faction 0 2\n" 1 ":2: expected '# faction VERTEX 0\\|1'")
expect(empty "# nothing\n" 1 "no edges")
execute_process(COMMAND ${DEMO} ${WORK_DIR}/missing.txt RESULT_VARIABLE got ERROR_VARIABLE err)
if(got EQUAL 0 OR NOT err MATCHES "cannot be read")
  message(FATAL_ERROR "a missing file must fail: ${err}")
endif()
