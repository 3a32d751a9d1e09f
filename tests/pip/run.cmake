# The Python package as users get it: `pip install .` of a copy of the
# source into a fresh venv (offline, with the system's numpy, setuptools and
# wheel), the installed package's files, then the Python tests against it
# from a directory outside the checkout, with no TARVIK_LIBRARY to point
# anywhere. (The wheel itself, its platform tag and members, is the wheel
# step's: tests/pip/wheel_check.sh.)
#   cmake -DPYTHON=/usr/bin/python3 -DSOURCE_DIR=... -DWORK_DIR=... -P run.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/source/python ${WORK_DIR}/elsewhere)

# A copy, so that nothing is written into the checkout and every run builds
# from scratch; it also shows that these files are all a build needs.
foreach(item CMakeLists.txt pyproject.toml setup.py MANIFEST.in README.md)
  file(COPY ${SOURCE_DIR}/${item} DESTINATION ${WORK_DIR}/source)
endforeach()
foreach(item include src cmake)
  file(COPY ${SOURCE_DIR}/${item} DESTINATION ${WORK_DIR}/source)
endforeach()
file(COPY ${SOURCE_DIR}/python/tarvik DESTINATION ${WORK_DIR}/source/python
     PATTERN __pycache__ EXCLUDE)

# The library's build shares the machine with the other tests.
if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  set(jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
else()
  set(jobs 2)
endif()

function(run what)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=TARVIK_LIBRARY PIP_DISABLE_PIP_VERSION_CHECK=1
                          PYTHONDONTWRITEBYTECODE=1 CMAKE_BUILD_PARALLEL_LEVEL=${jobs} ${ARGN}
                  WORKING_DIRECTORY ${WORK_DIR}/elsewhere
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(WRITE ${WORK_DIR}/${what}.log "${out}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
endfunction()

set(venv ${WORK_DIR}/venv)
run(venv ${PYTHON} -m venv --system-site-packages ${venv})
run(pip_install ${venv}/bin/python -m pip install --no-build-isolation --no-index ${WORK_DIR}/source)
# (Statements on lines of their own: a semicolon would split the argument
# where ARGN is expanded.)
run(where ${venv}/bin/python -c "import os, tarvik\nprint(os.path.dirname(tarvik.__file__), end='')")
file(READ ${WORK_DIR}/where.log package)
foreach(member libtarvik.so libtarvik_graph.so py.typed _version.py __init__.py _graph.py dask.py)
  if(NOT EXISTS ${package}/${member})
    message(FATAL_ERROR "the installed package lacks tarvik/${member} (in ${package})")
  endif()
endforeach()

run(import ${venv}/bin/python -c "import tarvik, numpy\na = numpy.ones((3, 3))\ntarvik.chua_like_norm(a)\nassert (a == tarvik.chua_like_norm(numpy.ones((3, 3)))).all() and a[0, 1] > 0\nprint(tarvik.__version__, tarvik.__file__)")
# (The Ctrl-C tests run where the module's tests run on the best table:
# they drive the same Python code whichever way it was installed.)
run(pytest ${venv}/bin/python -m pytest -q -p no:cacheprovider --installed -k "not test_interrupts"
    ${SOURCE_DIR}/python/tests)
