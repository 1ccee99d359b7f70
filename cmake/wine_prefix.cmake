# cmake -DWINE=<wine64> -DPREFIX=<dir> -P wine_prefix.cmake
# Creates a Wine prefix unless it is already there, and waits until Wine has finished writing it.
set(ENV{WINEPREFIX} ${PREFIX})
set(ENV{WINEDEBUG} -all)
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
set(ENV{DISPLAY} "")
if(EXISTS ${PREFIX}/system.reg AND EXISTS ${PREFIX}/drive_c/windows/system32)
  return()
endif()
get_filename_component(wine_dir ${WINE} DIRECTORY)
find_program(WINESERVER NAMES wineserver64 wineserver HINTS ${wine_dir})

execute_process(COMMAND ${WINE} wineboot -i RESULT_VARIABLE boot INPUT_FILE /dev/null)
if(WINESERVER)
  # The server outlives wineboot until the prefix is written out.
  execute_process(COMMAND ${WINESERVER} -w)
endif()
if(NOT boot EQUAL 0 OR NOT EXISTS ${PREFIX}/system.reg)
  message(FATAL_ERROR "wineboot failed (${boot}): no usable Wine prefix in ${PREFIX}")
endif()
