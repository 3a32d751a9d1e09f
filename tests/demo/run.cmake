# The demo host on edge lists of its own: named vertices, and the files a
# user may really give it. A bad file must fail with FILE:LINE: message and
# status 1, never crash or quietly mean something else; every SVG written
# must be well-formed XML (checked with Python's parser when PYTHON is given)
# and stay small. In a cross build EMULATOR runs the demo.
#   cmake -DDEMO=path/to/similarity_demo -DWORK_DIR=... [-DPYTHON=...] [-DRSVG=...]
#         [-DEMULATOR="qemu-x -L root"] -P run.cmake
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
set(DEMO ${emulator} ${DEMO})
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(check_svg svg)
  if(PYTHON)
    execute_process(COMMAND ${PYTHON} -c "import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])" ${svg}
                    RESULT_VARIABLE bad ERROR_VARIABLE err)
    if(bad)
      message(FATAL_ERROR "${svg} is not well-formed XML:\n${err}")
    endif()
  endif()
  if(RSVG)
    execute_process(COMMAND ${RSVG} ${svg} -o ${svg}.png RESULT_VARIABLE bad ERROR_VARIABLE err)
    if(bad)
      message(FATAL_ERROR "${RSVG} cannot draw ${svg}:\n${err}")
    endif()
  endif()
endfunction()

function(run_demo name input status pattern)
  execute_process(COMMAND ${DEMO} ${input} --svg ${WORK_DIR}/${name}.svg
                  RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT got EQUAL status OR NOT "${out}${err}" MATCHES "${pattern}")
    message(FATAL_ERROR "${name}: exit ${got}, output:\n${out}${err}\nwanted exit ${status} and /${pattern}/")
  endif()
  if(status EQUAL 0)
    check_svg(${WORK_DIR}/${name}.svg)
  elseif(EXISTS ${WORK_DIR}/${name}.svg)
    message(FATAL_ERROR "${name}: an SVG was written for a refused file")
  endif()
endfunction()

function(expect name content status pattern)
  file(WRITE ${WORK_DIR}/${name}.txt "${content}")
  run_demo(${name} ${WORK_DIR}/${name}.txt ${status} "${pattern}")
endfunction()

string(ASCII 239 187 191 bom)
string(ASCII 233 latin1)   # e acute in Latin-1: not UTF-8
string(ASCII 1 control)
string(ASCII 239 191 189 replacement)  # U+FFFD
string(ASCII 226 128 166 ellipsis)     # U+2026

# Files that mean something plain.
expect(named "# a triangle and a tail\nann bob\nbob cy\ncy ann  # closing it\ncy dan\n" 0
       "4 vertices, 4 edges\n.*ann +bob +0\\.7347")
expect(factions "0 1\n1 2\n# faction 0 0\n# faction 1 0\n# faction 2 1\n" 0 "within faction 0")
expect(byte_order_mark "${bom}0 1\n1 2\n2 0\n" 0 "3 vertices, 3 edges\n")
expect(repeats_and_loops "0 1\n1 0\n0 1\n1 2\n2 2\n" 0
       "3 vertices, 2 edges, 1 self-loop \\(ignored[^)]*\\), 2 repeated edge lines")
expect(crlf "0 1\r\n1 2\r\n" 0 "3 vertices, 2 edges\n")

# Files that are read, with a note of what was decided.
expect(partial_factions "0 1\n1 2\n# faction 0 0\n# faction 1 1\n" 0 "no faction for 2: faction output is off")
expect(names_and_numbers "ann 1\n1 2\n" 0 "every vertex is read as a name \\('1' on line 1")
expect(isolated_indices "0 1\n5 6\n" 0 "3 of the 7 vertices 0 to 6 are on no edge")
expect(odd_names "caf${latin1} bob\nbob a${control}b\n<x>&\"y\" caf${latin1}\n" 0 "a\\\\x01b")

# Files that are refused.
expect(three_fields "0 1\n1 2 3\n" 1 ":2: expected two vertices, found 3 fields")
expect(one_field "0 1\n\n# fine\n7\n" 1 ":4: expected two vertices, found 1 fields")
expect(bad_faction "0 1\n# faction 0 2\n" 1 ":2: expected '# faction VERTEX 0\\|1'")
expect(comments_only "# nothing\n" 1 ":1: no edges")
expect(empty "" 1 ":1: the file is empty")
expect(large_index "0 1\n1 9999999\n" 1 ":2: vertex index 9999999 means a matrix of order 10000000 \\(800 TB")
expect(first_index_too_large "0 16384\n" 1 ":1: vertex index 16384 means a matrix of order 16385")
expect(huge_index "0 123456789012345678901234567890\n" 1 ":1: vertex index 1234567890123456789012345678.* is beyond")
expect(faction_of_no_edge "0 1\n1 2\n2 0\n# faction 7 1\n" 1 ":4: faction for vertex 7, which no edge names")
expect(faction_of_no_name "a b\n# faction zed 0\n" 1 ":2: faction for 'zed', which no edge names")
expect(two_factions "# faction 0 0\n0 1\n# faction 0 1\n" 1 ":3: vertex 0 is put in faction 1 here but in faction 0 on line 1")
file(MAKE_DIRECTORY ${WORK_DIR}/a_directory)
run_demo(directory ${WORK_DIR}/a_directory 1 "a_directory:1: is a directory")
run_demo(missing ${WORK_DIR}/missing.txt 1 "missing.txt: cannot be read")
execute_process(COMMAND ${DEMO} ${WORK_DIR}/named.txt ${WORK_DIR}/named.txt RESULT_VARIABLE got ERROR_VARIABLE err)
if(NOT got EQUAL 2 OR NOT err MATCHES "usage")
  message(FATAL_ERROR "two edge lists must be refused: ${got} ${err}")
endif()

# The SVG: names as written, escaped, Latin-1 replaced; legend; long names cut.
file(READ ${WORK_DIR}/odd_names.svg svg)
foreach(want "caf${replacement}" "&lt;x&gt;&amp;&quot;y&quot;" ">similarity</text>")
  string(FIND "${svg}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "odd_names.svg lacks ${want}")
  endif()
endforeach()
expect(long_name "a-vertex-name-far-longer-than-any-label-has-room-for b\n" 0 "1 edge")
file(READ ${WORK_DIR}/long_name.svg svg)
if(NOT svg MATCHES "<title>a-vertex-name-far-longer-than-any-label-has-room-for - b"
   OR NOT svg MATCHES ">a-vertex-name-far-longe${ellipsis}</text>")
  message(FATAL_ERROR "long_name.svg: the full name belongs in the tooltip, a cut one in the label:\n${svg}")
endif()

# 5,000 vertices: blocks of vertices, a file of a few MB at most.
set(edges "")
foreach(v RANGE 4999)
  math(EXPR next "(${v} + 1) % 5000")
  math(EXPR far "(${v} * 7 + 13) % 5000")
  string(APPEND edges "${v} ${next}\n${v} ${far}\n")
endforeach()
expect(five_thousand "${edges}" 0 "5000 vertices")
file(SIZE ${WORK_DIR}/five_thousand.svg bytes)
file(READ ${WORK_DIR}/five_thousand.svg svg LIMIT 2000)
if(bytes GREATER 4000000 OR NOT svg MATCHES "mean over a block of 25 x 25 vertex pairs")
  message(FATAL_ERROR "five_thousand.svg: ${bytes} bytes:\n${svg}")
endif()
