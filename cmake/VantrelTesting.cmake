# How the tests are found and registered: every GoogleTest case and every Python test case is a
# ctest test of its own, so ctest's count is a count of test cases.
#
# A dependency the tests need is required while its tests are on: a missing one stops the
# configuration with what to install, instead of quietly leaving its tests out.

include(GoogleTest)

# Stops the configuration: `what` is missing; `packages` are the Debian packages that bring it,
# `option` the switch that leaves out the tests needing it.
function(vantrel_missing_test_dependency what packages option)
  message(FATAL_ERROR
    "${what} not found, and the tests need it. Install it with `sudo apt-get install ${packages}` "
    "(or `bash scripts/install-deps.sh test`), or configure with -D${option}=OFF to build without "
    "these tests.")
endfunction()

# GoogleTest for this toolchain: the installed package where it fits, else the sources Debian's
# googletest package ships (the Windows cross build always builds those).
function(vantrel_find_googletest)
  if(TARGET GTest::gtest_main)
    return()
  endif()
  find_package(GTest QUIET)
  if(GTest_FOUND)
    return()
  endif()
  set(sources /usr/src/googletest)
  if(NOT EXISTS ${sources}/CMakeLists.txt)
    vantrel_missing_test_dependency("GoogleTest" "libgtest-dev googletest" "VANTREL_TESTS")
  endif()
  add_subdirectory(${sources} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)  # googletest 1.12 defines these names itself
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endfunction()

# The vector widths of the per-width runs: each suite registered with them runs once more per width
# with VANTREL_VECTOR_WIDTH=<width>, its cases named `width-<width>.<prefix>.…` and labelled
# `width-<width>` (ctest -L width-avx2). A width the processor lacks is reported as skipped: the
# GoogleTest main skips every case (tests/gtest_main.cpp), the Python cases exit with 77 from
# cmake/run_at_width.py.
set(VANTREL_VECTOR_WIDTHS sse2 avx2 avx512)

# Registers each case of the GoogleTest program `target` as a test named `<prefix>.<Suite>.<Case>`
# (a parameterised case keeps its generated name: its value would print as raw bytes), and links
# the program with tests/gtest_main.cpp, whose last line cmake/wine-run.sh looks for.
#   vantrel_add_gtest(target prefix [WIDTHS] [ENVIRONMENT VAR=value...])
# WIDTHS: also once per vector width (see VANTREL_VECTOR_WIDTHS), where VANTREL_WIDTH_TESTS is on.
# The cases are listed when ctest starts (and again only after the program was rebuilt), not at
# build time: the Windows programs can only be listed under Wine, which the build does not need.
function(vantrel_add_gtest target prefix)
  cmake_parse_arguments(arg "WIDTHS" "" "ENVIRONMENT" ${ARGN})
  target_link_libraries(${target} PRIVATE vantrel_gtest_main)
  set(properties)
  if(arg_ENVIRONMENT)
    set(properties ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${prefix}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 300
    NO_PRETTY_VALUES
    PROPERTIES ${properties})
  # ENVIRONMENT_MODIFICATION (3.22): the generated test script would split a second ENVIRONMENT entry.
  if(NOT arg_WIDTHS OR NOT VANTREL_WIDTH_TESTS OR WIN32 OR CMAKE_VERSION VERSION_LESS 3.22)
    return()
  endif()
  foreach(width IN LISTS VANTREL_VECTOR_WIDTHS)
    gtest_discover_tests(${target}
      TEST_PREFIX "width-${width}.${prefix}."
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 300
      NO_PRETTY_VALUES
      PROPERTIES ${properties} ENVIRONMENT_MODIFICATION VANTREL_VECTOR_WIDTH=set:${width} LABELS width-${width})
  endforeach()
endfunction()

# Registers each case of the Python unittest modules `pattern` in `dir` as a test named
# `<prefix>.<module>.<Class>.<test>`, run by Debian's interpreter (the one with NumPy).
#   vantrel_add_python_tests(prefix dir [WIDTHS] [PATTERN glob] [ENVIRONMENT VAR=value...])
# WIDTHS: also once per vector width (see VANTREL_VECTOR_WIDTHS), where VANTREL_WIDTH_TESTS is on.
# The cases are listed each time ctest starts; should listing fail (a module that does not
# import), a test `<prefix>.listing` fails with the interpreter's message.
function(vantrel_add_python_tests prefix dir)
  cmake_parse_arguments(arg "WIDTHS" "PATTERN" "ENVIRONMENT" ${ARGN})
  if(NOT arg_PATTERN)
    set(arg_PATTERN "test*.py")
  endif()
  set(runs "-")
  if(arg_WIDTHS AND VANTREL_WIDTH_TESTS AND NOT WIN32)
    list(APPEND runs ${VANTREL_VECTOR_WIDTHS})
  endif()
  set(python ${VANTREL_PYTHON})
  set(lister ${PROJECT_SOURCE_DIR}/cmake/list_python_tests.py)
  foreach(width IN LISTS runs)
    set(run_prefix ${prefix})
    set(environment "${arg_ENVIRONMENT}")
    set(width_setting "unset(width)\n")  # the include files of a directory share one scope
    if(NOT width STREQUAL "-")
      set(run_prefix width-${width}.${prefix})
      list(APPEND environment VANTREL_VECTOR_WIDTH=${width})
      set(width_setting "set(width [==[${width}]==])\nset(at_width [==[${PROJECT_SOURCE_DIR}/cmake/run_at_width.py]==])\n")
    endif()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${run_prefix}_python_tests.cmake)
    string(CONCAT content
      "set(prefix [==[${run_prefix}]==])\n"
      "set(dir [==[${dir}]==])\n"
      "set(python [==[${python}]==])\n"
      "set(environment [==[${environment}]==])\n"
      "${width_setting}"
      "set(list_command [==[${CMAKE_COMMAND}]==] -E env \${environment}\n"
      "    [==[${python}]==] [==[${lister}]==] \${dir} [==[${arg_PATTERN}]==])\n"
      "include([==[${PROJECT_SOURCE_DIR}/cmake/VantrelPythonCases.cmake]==])\n")
    file(GENERATE OUTPUT ${script} CONTENT "${content}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endforeach()
endfunction()

# Debian's Python 3 with NumPy, which the Python tests run on (the `python3` first on PATH may be
# another interpreter, without Debian's packages). Sets VANTREL_PYTHON.
function(vantrel_find_test_python)
  set(python /usr/bin/python3)
  if(EXISTS ${python})
    execute_process(COMMAND ${python} -c "import numpy" RESULT_VARIABLE no_numpy OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(NOT EXISTS ${python} OR no_numpy)
    vantrel_missing_test_dependency("Debian's Python 3 with NumPy (/usr/bin/python3)" "python3 python3-numpy"
      "VANTREL_PYTHON_TESTS")
  endif()
  set(VANTREL_PYTHON ${python} PARENT_SCOPE)
endfunction()
