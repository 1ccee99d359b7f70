# cmake -DNM=<nm> -DPLUGIN=<vantrel.so> -DEXPECTED=<names file> -P check_elf_exports.cmake
# Fails unless the shared object defines exactly the expected dynamic symbols. Undefined ones
# (what it takes from libc and libstdc++) are its business.
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${PLUGIN}
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${PLUGIN}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(actual)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) ")
    # versioned names print as name@@VERSION
    string(REGEX REPLACE "@.*" "" name "${CMAKE_MATCH_1}")
    list(APPEND actual ${name})
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/compare_exports.cmake)
vantrel_compare_exports("${PLUGIN}" "${EXPECTED}" "${actual}")
