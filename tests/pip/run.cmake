# The Python package as users get it: `pip install .` of a copy of the
# source into a fresh venv (offline, with the system's numpy, setuptools and
# wheel), `pip wheel .` for a platform wheel, then the Python tests against
# the installed package from a directory outside the checkout, with no
# TARVIK_LIBRARY to point anywhere.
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
run(pip_wheel ${venv}/bin/python -m pip wheel --no-build-isolation --no-index --no-deps
    -w ${WORK_DIR}/wheels ${WORK_DIR}/source)

file(GLOB wheels ${WORK_DIR}/wheels/tarvik-*.whl)
list(LENGTH wheels count)
if(NOT count EQUAL 1 OR wheels MATCHES "-none-any\\.whl$" OR NOT wheels MATCHES "-py3-none-linux_[^/]*\\.whl$")
  message(FATAL_ERROR "expected one platform wheel, got: ${wheels}")
endif()
file(ARCHIVE_EXTRACT INPUT ${wheels} DESTINATION ${WORK_DIR}/wheel PATTERNS tarvik/*)
foreach(member libtarvik.so libtarvik_graph.so py.typed _version.py __init__.py _graph.py dask.py)
  if(NOT EXISTS ${WORK_DIR}/wheel/tarvik/${member})
    message(FATAL_ERROR "the wheel lacks tarvik/${member}")
  endif()
endforeach()

run(import ${venv}/bin/python -c "import tarvik, numpy; a = numpy.ones((3, 3)); tarvik.chua_like_norm(a); print(tarvik.__version__, tarvik.__file__)")
run(pytest ${venv}/bin/python -m pytest -q -p no:cacheprovider --installed ${SOURCE_DIR}/python/tests)
