# Applies TARVIK_SANITIZE to every target defined after this point.
# Reports halt the process at once, so a test run fails on the first one.
if(TARVIK_SANITIZE)
  add_compile_options(-fsanitize=${TARVIK_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${TARVIK_SANITIZE} -fno-sanitize-recover=all)
endif()

# Marks a program written in C that loads the library. Clang links no
# sanitizer runtime into shared libraries, so the program carries it, and
# clang's C driver links only the C half of that runtime: the library's
# checks (UBSan's function-type check among them) call into the C++ half,
# which needs the C++ ABI library. In clang's sanitized builds such a
# program is therefore linked by the C++ driver; otherwise it stays plain C.
function(tarvik_c_host target)
  if(TARVIK_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
  endif()
endfunction()
