# Included by ctest through a directory's TEST_INCLUDE_FILES (see vantrel_add_python_tests): lists
# the Python test cases and adds one test for each. Expects prefix, dir, python, environment and
# list_command to be set; for a per-width run also width and at_width.
execute_process(COMMAND ${list_command}
  WORKING_DIRECTORY ${dir}
  OUTPUT_VARIABLE cases
  RESULT_VARIABLE listed
  ERROR_QUIET)
if(NOT listed EQUAL 0)
  # The same command once more, as a test: it fails and shows why.
  add_test(${prefix}.listing ${list_command})
  set_tests_properties(${prefix}.listing PROPERTIES WORKING_DIRECTORY ${dir})
  return()
endif()
string(REGEX REPLACE "\n$" "" cases "${cases}")
string(REPLACE "\n" ";" cases "${cases}")
foreach(case IN LISTS cases)
  if(DEFINED width)
    # A per-width run: on a processor without the width, cmake/run_at_width.py exits with 77.
    add_test(${prefix}.${case} ${python} ${at_width} ${width} -m unittest -v ${case})
    set_tests_properties(${prefix}.${case} PROPERTIES LABELS width-${width} SKIP_RETURN_CODE 77)
  else()
    add_test(${prefix}.${case} ${python} -m unittest -v ${case})
  endif()
  set_tests_properties(${prefix}.${case} PROPERTIES
    WORKING_DIRECTORY ${dir}
    ENVIRONMENT "${environment}"
    SKIP_REGULAR_EXPRESSION "OK \\(skipped=")
endforeach()
