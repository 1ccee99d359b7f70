# Running the Windows build's tests under Wine.
#
# The toolchain file makes CMAKE_CROSSCOMPILING_EMULATOR start wine64 (through cmake/wine-run.sh)
# with a prefix inside the build tree, quiet logging, no Mono or Gecko installers and no display,
# so ctest lists and runs every test executable under Wine. vantrel_add_wine_prefix() creates that prefix as part of the build: the
# first wineboot takes several seconds, and tests started in parallel on a missing prefix would
# race to create it.

function(vantrel_using_wine out)
  if(WIN32 AND CMAKE_CROSSCOMPILING AND VANTREL_WINE AND VANTREL_WINE_PREFIX)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The Windows cross build's tests need Wine to run.
function(vantrel_require_wine)
  if(WIN32 AND CMAKE_CROSSCOMPILING AND NOT VANTREL_WINE)
    vantrel_missing_test_dependency("Wine (wine64)" "wine64" "VANTREL_TESTS")
  endif()
endfunction()

function(vantrel_add_wine_prefix)
  vantrel_using_wine(using)
  if(NOT using OR TARGET wine_prefix)
    return()
  endif()
  add_custom_command(OUTPUT ${VANTREL_WINE_PREFIX}/system.reg
    COMMAND ${CMAKE_COMMAND} -DWINE=${VANTREL_WINE} -DPREFIX=${VANTREL_WINE_PREFIX}
            -P ${PROJECT_SOURCE_DIR}/cmake/wine_prefix.cmake
    COMMENT "Creating the Wine prefix for the tests"
    VERBATIM)
  add_custom_target(wine_prefix ALL DEPENDS ${VANTREL_WINE_PREFIX}/system.reg)
endfunction()
