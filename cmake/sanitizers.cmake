# Applies TARVIK_SANITIZE to every target defined after this point.
# Reports halt the process at once, so a test run fails on the first one.
if(TARVIK_SANITIZE)
  add_compile_options(-fsanitize=${TARVIK_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${TARVIK_SANITIZE} -fno-sanitize-recover=all)
endif()
