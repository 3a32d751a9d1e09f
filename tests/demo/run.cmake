# The demo host on edge lists of its own: named vertices, and the files and
# command lines a user may really give it. A bad file must fail with
# FILE:LINE: message and status 1, a bad command line with status 2, never
# crash, quietly mean something else, or touch a file it was not asked to
# write; every SVG written must be well-formed XML (checked with Python's
# parser when PYTHON is given) and stay small. In a cross build EMULATOR
# runs the demo (and the checks that need the host's tools are left out).
#   cmake -DDEMO=path/to/similarity_demo -DWORK_DIR=... [-DPYTHON=...] [-DRSVG=...]
#         [-DEMULATOR="qemu-x -L root"] -P run.cmake
cmake_minimum_required(VERSION 3.25)
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
set(DEMO ${emulator} ${DEMO})
set(w ${WORK_DIR})
file(REMOVE_RECURSE ${w})
file(MAKE_DIRECTORY ${w})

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

# run(NAME STATUS PATTERN [INPUT file] [ENV VAR=value...] ARGS...): the demo
# with ARGS in WORK_DIR; its exit status and what it printed (stdout then
# stderr, also left in ${NAME}_out and ${NAME}_err) must match.
function(run name status pattern)
  cmake_parse_arguments(PARSE_ARGV 3 opt "" "INPUT" "ENV;ARGS")
  set(input)
  if(opt_INPUT)
    set(input INPUT_FILE ${opt_INPUT})
  endif()
  set(env)
  if(opt_ENV)
    set(env ${CMAKE_COMMAND} -E env ${opt_ENV})
  endif()
  execute_process(COMMAND ${env} ${DEMO} ${opt_ARGS} ${opt_UNPARSED_ARGUMENTS} ${input} WORKING_DIRECTORY ${w}
                  RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT got EQUAL status OR NOT "${out}${err}" MATCHES "${pattern}")
    message(FATAL_ERROR "${name}: exit ${got}, output:\n${out}${err}\nwanted exit ${status} and /${pattern}/")
  endif()
  set(${name}_out "${out}" PARENT_SCOPE)
  set(${name}_err "${err}" PARENT_SCOPE)
endfunction()

# expect(NAME CONTENT STATUS PATTERN [args]): CONTENT as NAME.txt, its heatmap
# to NAME.svg, written (and well-formed) exactly when the file is taken.
function(expect name content status pattern)
  file(WRITE ${w}/${name}.txt "${content}")
  run(${name} ${status} "${pattern}" ${ARGN} ${name}.txt --svg ${name}.svg)
  if(status EQUAL 0)
    check_svg(${w}/${name}.svg)
  elseif(EXISTS ${w}/${name}.svg)
    message(FATAL_ERROR "${name}: an SVG was written for a refused file")
  endif()
  set(${name}_out "${${name}_out}" PARENT_SCOPE)
endfunction()

# Bytes CMake strings cannot hold (NUL): the file as printf writes it.
function(write_bytes name format)
  execute_process(COMMAND printf "${format}" OUTPUT_FILE ${w}/${name}.txt)
endfunction()

function(must_not_contain name text what)
  string(FIND "${text}" "${what}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${name}: printed ${what} raw:\n${text}")
  endif()
endfunction()

string(ASCII 239 187 191 bom)
string(ASCII 233 latin1)              # e acute in Latin-1: not UTF-8
string(ASCII 1 control)
string(ASCII 194 155 c1)              # U+009B, a C1 control (CSI)
string(ASCII 226 128 174 bidi)        # U+202E, right-to-left override
string(ASCII 239 191 189 replacement) # U+FFFD
string(ASCII 226 128 166 ellipsis)    # U+2026
string(ASCII 228 184 173 zhong)       # U+4E2D, two columns wide
string(REPEAT "n" 300 long_name)
string(SUBSTRING "${long_name}" 0 79 cut_name)

# Files that mean something plain.
expect(named "# a triangle and a tail\nann bob\nbob cy\ncy ann  # closing it\ncy dan\n" 0
       "4 vertices, 4 edges\n.*ann +bob +0\\.7347")
expect(factions "0 1\n1 2\n# faction 0 0\n#faction\t1  0 # the same side\n  #  faction 2 1\n" 0
       "within faction 0 +0\\.5333  \\(1 pairs\\)")
expect(byte_order_mark "${bom}0 1\n1 2\n2 0\n" 0 "3 vertices, 3 edges\n")
expect(repeats_and_loops "0 1\n1 0\n0 1\n0 1\n1 2\n2 2\n2 2\n" 0
       "3 vertices, 2 edges, 1 self-loop \\(ignored[^)]*\\), 4 repeated edge lines")
expect(line_ends "0 1\r\n1 2\r2 3\n3 0\r" 0 "4 vertices, 4 edges\n")
expect(cr_only "0 1\r1 2\r2 0\r" 0 "3 vertices, 3 edges\n")
expect(forced_names "1 2\n2 3\n" 0 "3 vertices, 2 edges" --names)

# Files that are read, with a note of what was decided.
expect(partial_factions "0 1\n1 2\n# faction 0 0\n# faction 1 1\n" 0 "no faction for 2: faction output is off")
expect(names_by_first_line "-1 2\n2 3\n" 0 ":1: the first edge line names a vertex that is not an index.*'2' on line 1")
expect(isolated_indices "0 1\n5 6\n" 0 "3 of the 7 vertices 0 to 6 are on no edge")
expect(faction_prose "0 1\n# faction of the instructor is 0\n# Faction 1 1\n# faction 0 2\n1 0 # faction 1 1\n" 0
       ":2: a comment that starts with \"faction\" but is not a faction line.*:3: .*:4: .*1 more such comments")
if(faction_prose_out MATCHES "Mean similarity")
  message(FATAL_ERROR "faction_prose: prose lines must not set factions:\n${faction_prose_out}")
endif()

# Files that are refused, each at its line.
set(refused
  three_fields "0 1\n1 2 3\n" ":2: expected two vertices, found 3 fields"
  one_field "0 1\n\n# fine\n7\n" ":4: expected two vertices, found 1 fields"
  comments_only "# nothing\n" ":1: no edges"
  empty "" ":1: the file is empty"
  negative_index "0 1\n-1 2\n" ":2: '-1' is not a vertex index: the first edge line \\(line 1\\) gives indices"
  plus_index "0 1\n+1 2\n" ":2: '\\+1' is not a vertex index"
  name_among_indices "0 1\n1 ann\n" ":2: 'ann' is not a vertex index"
  faction_name_among_indices "# faction x 0\n0 1\n" ":1: 'x' is not a vertex index"
  large_index "0 1\n1 9999999\n" ":2: vertex index 9999999 means a matrix of order 10000000 \\(800 TB"
  first_index_too_large "0 16384\n" ":1: vertex index 16384 means a matrix of order 16385"
  huge_index "0 123456789012345678901234567890\n" ":1: vertex index 1234567890123456789012345678.* is beyond"
  faction_of_no_edge "0 1\n1 2\n2 0\n# faction 7 1\n" ":4: faction for vertex 7, which no edge names"
  faction_of_no_name "a b\n# faction zed 0\n" ":2: faction for 'zed', which no edge names"
  two_factions "# faction 0 0\n0 1\n# faction 0 1\n" ":3: vertex '0' is put in faction 1 here but in faction 0 on line 1"
  two_factions_early "# faction a 0\n# faction a 1\na b\n" ":2: vertex 'a' is put in faction 1 here but in faction 0 on line 1"
  long_token "a b\n# faction ${long_name} 1\n" ":2: faction for '${cut_name}${ellipsis}', which no edge names\n$")
while(refused)
  list(POP_FRONT refused name content pattern)
  expect(${name} "${content}" 1 "${pattern}")
endwhile()
string(REPEAT "0123456789abcdef" 257 long_line)
expect(long_line "0 1\n${long_line}\n" 1 ":2: line longer than 4096 bytes")
write_bytes(nul_byte "0 1\\n1\\0002\\n")
write_bytes(utf16_le "\\377\\3760\\000 \\0001\\000\\n\\000")
write_bytes(utf16_be "\\376\\377\\0000\\000 \\0001\\000\\n")
write_bytes(utf16_bare "0\\000 \\0001\\000\\n\\000")
set(refused
  nul_byte ":2: contains a NUL byte"
  utf16_le ":1: UTF-16 text \\(little-endian byte-order mark\\): convert it to UTF-8"
  utf16_be ":1: UTF-16 text \\(big-endian byte-order mark\\)"
  utf16_bare ":1: looks like UTF-16 \\(little-endian, no byte-order mark\\)")
while(refused)
  list(POP_FRONT refused name pattern)
  run(${name} 1 "${pattern}" ${name}.txt --svg ${name}.svg)
endwhile()
file(MAKE_DIRECTORY ${w}/a_directory)
run(directory 1 "a_directory:1: is a directory" a_directory --svg directory.svg)
run(missing 1 "missing.txt: cannot be read: No such file or directory" missing.txt --svg missing.svg)
# No line end at all: refused at once, not read to the end of memory.
file(CREATE_LINK /dev/zero ${w}/zeros.txt SYMBOLIC)
run(zeros 1 "zeros.txt:1: line longer than 4096 bytes" zeros.txt --svg zeros.svg)

# Names printed to a terminal: controls, bidirectional overrides and bytes
# that are not UTF-8 escaped, never raw; columns padded by display width.
expect(odd_names "caf${latin1} bob\nbob a${control}b\n<x>&\"y\" caf${latin1}\nr${bidi}l c${c1}s\nc${c1}s bob\n" 0
       "6 vertices")
foreach(escaped "a\\x01b" "r\\xe2\\x80\\xael" "c\\xc2\\x9bs" "caf\\xe9")
  string(FIND "${odd_names_out}" "${escaped}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "odd_names: ${escaped} not printed:\n${odd_names_out}")
  endif()
endforeach()
foreach(raw "${control}" "${bidi}" "${c1}" "${latin1}")
  must_not_contain(odd_names "${odd_names_out}" "${raw}")
endforeach()
if(NOT emulator)  # the host's locale files, which an emulated C library may not read
  file(WRITE ${w}/wide.txt "${zhong}${zhong} b\nb c\n")
  run(wide 0 "\n +[0-9]+  ${zhong}${zhong}         b " ENV LC_ALL=C.UTF-8 ARGS wide.txt --svg wide.svg)
endif()

# The SVG: names as written, escaped, Latin-1 replaced; legend; long names
# cut in labels and tooltips.
file(READ ${w}/odd_names.svg svg)
foreach(want "caf${replacement}" "&lt;x&gt;&amp;&quot;y&quot;" ">similarity</text>")
  string(FIND "${svg}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "odd_names.svg lacks ${want}")
  endif()
endforeach()
expect(long_name "a-vertex-name-far-longer-than-any-label-has-room-for b\n${long_name} b\n" 0 "2 edges")
file(READ ${w}/long_name.svg svg)
if(NOT svg MATCHES "<title>a-vertex-name-far-longer-than-any-label-has-room-for - b"
   OR NOT svg MATCHES ">a-vertex-name-far-longe${ellipsis}</text>"
   OR NOT svg MATCHES "<title>${cut_name}${ellipsis} - " OR svg MATCHES "${cut_name}n")
  message(FATAL_ERROR "long_name.svg: whole names up to 80 characters in tooltips, cut ones in labels:\n${svg}")
endif()

# 5,000 vertices: blocks of vertices, a file of a few MB at most.
set(edges "")
foreach(v RANGE 4999)
  math(EXPR next "(${v} + 1) % 5000")
  math(EXPR far "(${v} * 7 + 13) % 5000")
  string(APPEND edges "${v} ${next}\n${v} ${far}\n")
endforeach()
expect(five_thousand "${edges}" 0 "5000 vertices")
file(SIZE ${w}/five_thousand.svg bytes)
file(READ ${w}/five_thousand.svg svg LIMIT 2000)
if(bytes GREATER 4000000 OR NOT svg MATCHES "mean over a block of 25 x 25 vertex pairs")
  message(FATAL_ERROR "five_thousand.svg: ${bytes} bytes:\n${svg}")
endif()

# The command line, and where the SVG goes. Refusals touch nothing: the
# input keeps its bytes, no SVG appears, nothing is printed as a result.
file(WRITE ${w}/in.txt "0 1\n1 2\n2 0\n")
file(CREATE_LINK in.txt ${w}/soft_link.txt SYMBOLIC)
file(CREATE_LINK ${w}/in.txt ${w}/hard_link.txt)
file(WRITE ${w}/not_an_svg.svg "my notes\n")
file(WRITE ${w}/old.png "<svg/>\n")
set(refused
  same_file 1 "in.txt is the input file" "in.txt --svg in.txt"
  soft_link 1 "soft_link.txt is the input file" "in.txt --svg soft_link.txt"
  hard_link 1 "hard_link.txt is the input file" "in.txt --svg hard_link.txt"
  stdin_file 1 "in.txt is the input file" "- --svg in.txt"
  not_an_svg 1 "not_an_svg.svg exists and is not an SVG" "--svg not_an_svg.svg"
  new_png 1 "out.png does not end in .svg" "in.txt --svg out.png"
  svg_in_a_png 1 "old.png does not end in .svg" "in.txt --svg old.png"
  no_suffix 1 "heatmap does not end in .svg" "in.txt --svg heatmap"
  option_as_path 2 "--svg --help: that is an option, not a path" "in.txt --svg --help"
  missing_path 2 "--svg needs a path" "in.txt --svg"
  empty_path 2 "--svg: the path is empty" "in.txt --svg="
  no_directory 1 "cannot write the SVG to no/such/dir.svg: No such file or directory" "in.txt --svg no/such/dir.svg"
  a_directory 1 "cannot write the SVG to a_directory: Is a directory" "in.txt --svg a_directory"
  unknown_option 2 "unknown option -x" "-x in.txt"
  two_inputs 2 "one edge list at a time.*usage" "in.txt in.txt")
if(NOT emulator)
  list(APPEND refused full_device 1 "cannot write the SVG to /dev/full: No space left on device" "in.txt --svg /dev/full")
endif()
while(refused)
  list(POP_FRONT refused name status pattern arguments)
  separate_arguments(arguments UNIX_COMMAND "${arguments}")
  run(${name} ${status} "${pattern}" INPUT ${w}/in.txt ARGS ${arguments})
  if("${${name}_out}" MATCHES "similar")
    message(FATAL_ERROR "${name}: results printed before the refusal:\n${${name}_out}")
  endif()
endwhile()
file(READ ${w}/in.txt kept)
file(READ ${w}/not_an_svg.svg notes)
file(READ ${w}/old.png png)
if(NOT kept STREQUAL "0 1\n1 2\n2 0\n" OR NOT notes STREQUAL "my notes\n" OR NOT png STREQUAL "<svg/>\n"
   OR EXISTS ${w}/--help OR EXISTS ${w}/out.png OR EXISTS ${w}/heatmap)
  message(FATAL_ERROR "a refused command changed a file: in.txt '${kept}', notes '${notes}', old.png '${png}'")
endif()
file(GLOB left ${w}/.similarity_demo.*)
if(left)
  message(FATAL_ERROR "temporary files left behind: ${left}")
endif()

# Taken: --svg=PATH, standard input as "-", devices written directly, an
# SVG replaced through a link to it, which stays a link.
run(equals_form 0 "Heatmap written to eq.svg" in.txt --svg=eq.svg)
run(standard_input 0 "<stdin>: 3 vertices, 3 edges" INPUT ${w}/in.txt ARGS - --svg stdin.svg)
run(null_device 0 "Heatmap written to /dev/null" in.txt --svg /dev/null)
run(standard_output 0 "^<\\?xml.*</svg>.*Heatmap written to /dev/stdout" in.txt --svg /dev/stdout)
run(upper_case 0 "Heatmap written to UP.SVG" in.txt --svg UP.SVG)

# Help that describes every option, under the demo's own name.
run(help 0 "^usage: similarity_demo .*EDGE_LIST .*'-' reads.*--names .*--svg OUT.svg .*/dev/stdout.*-h, --help .*-- " --help)
file(CREATE_LINK eq.svg ${w}/eq_link.svg SYMBOLIC)
file(WRITE ${w}/square.txt "0 1\n1 2\n2 3\n3 0\n")
run(through_link 0 "4 vertices" square.txt --svg eq_link.svg)
file(READ ${w}/eq.svg svg)
if(NOT IS_SYMLINK ${w}/eq_link.svg OR NOT svg MATCHES "<title>3 - 0")
  message(FATAL_ERROR "through_link: the link must stay and its file hold the new heatmap")
endif()
check_svg(${w}/eq.svg)
# A refused input leaves the SVG that was there as it was.
run(keeps_old_svg 1 "empty.txt:1: the file is empty" empty.txt --svg eq.svg)
file(READ ${w}/eq.svg after)
if(NOT after STREQUAL svg)
  message(FATAL_ERROR "keeps_old_svg: a refused input changed the SVG")
endif()

# Endless valid lines: repeated edges are dropped as they are read, so 40 MB
# of them fit in an address space far smaller than what keeping them took
# (skipped where the demo cannot run under such a limit at all, as under a
# sanitizer or an emulator).
find_program(SH sh)
set(cap "ulimit -v 200000 &&")
execute_process(COMMAND ${SH} -c "${cap} \"$@\" in.txt --svg /dev/null" sh ${DEMO}
                WORKING_DIRECTORY ${w} RESULT_VARIABLE capped OUTPUT_QUIET ERROR_QUIET)
if(SH AND capped EQUAL 0)
  execute_process(COMMAND ${SH} -c "${cap} yes '0 1' | head -c 40000000 | \"$@\" - --svg /dev/null" sh ${DEMO}
                  WORKING_DIRECTORY ${w} RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT got EQUAL 0 OR NOT out MATCHES "2 vertices, 1 edge, 9999999 repeated edge lines")
    message(FATAL_ERROR "endless_lines: exit ${got}:\n${out}${err}")
  endif()
else()
  message(STATUS "the demo does not run under '${cap}': the bounded-memory case is skipped")
endif()

# A failure of the library is shown, never its untouched matrix: every
# allocation of libtarvik_graph refused by a preloaded allocator (glibc;
# skipped where it cannot be built or preloaded).
find_program(CC NAMES cc gcc clang)
if(CC AND NOT emulator)
  execute_process(COMMAND ${CC} -shared -fPIC -O2 -o ${w}/refuse_heap.so ${CMAKE_CURRENT_LIST_DIR}/refuse_heap.c
                  RESULT_VARIABLE built OUTPUT_QUIET ERROR_QUIET)
  set(preload LD_PRELOAD=${w}/refuse_heap.so)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${preload} ${DEMO} in.txt --svg /dev/null
                  WORKING_DIRECTORY ${w} RESULT_VARIABLE loaded OUTPUT_QUIET ERROR_QUIET)
endif()
if(built EQUAL 0 AND loaded EQUAL 0)
  run(refused_heap 1 "in.txt: the similarity of 3 vertices could not be computed: not enough memory"
      ENV ${preload} REFUSE_HEAP_OF=libtarvik_graph ARGS in.txt --svg refused_heap.svg)
  if(refused_heap_out OR EXISTS ${w}/refused_heap.svg)
    message(FATAL_ERROR "refused_heap: printed or wrote a result:\n${refused_heap_out}")
  endif()
else()
  message(STATUS "the refusing allocator cannot be preloaded here: the library failure case is skipped")
endif()
