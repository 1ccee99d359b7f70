# Cross toolchain for the Windows plug-in (vantrel.xdl64) with Debian's MinGW-w64.
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Tests run under Wine through CMAKE_CROSSCOMPILING_EMULATOR, so ctest works as on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANTREL_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix thread model: googletest needs std::mutex, which the win32 model of GCC 12 lacks.
# Linked statically (below), winpthread ends up inside each binary, not beside it.
set(CMAKE_C_COMPILER ${VANTREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTREL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VANTREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC cannot realign the Win64 stack for 32- and 64-byte vector spills, so the assembler turns
# every aligned vector move into an unaligned one: the wider kernels chosen at run time spill
# safely on a stack that is only 16-byte aligned, at no cost where the address is aligned.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")

# Every executable and the plug-in carry their runtime inside: no libstdc++, libgcc or
# libwinpthread DLL has to sit beside them, neither under Wine nor on a user's machine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian's wine64 package puts the loader outside PATH; the wine package adds wrappers.
find_program(VANTREL_WINE NAMES wine64 wine
  PATHS /usr/lib/wine /usr/lib64/wine /opt/wine-stable/bin
  NO_CMAKE_FIND_ROOT_PATH)
if(VANTREL_WINE)
  # Every test, wherever it is declared, runs quiet and headless in a prefix of this build tree
  # (cmake/VantrelWine.cmake creates it during the build).
  if(NOT VANTREL_WINE_PREFIX)
    set(VANTREL_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  endif()
  # cmake/wine-run.sh tries a program again only when Wine itself fails, never when it failed.
  find_program(VANTREL_ENV env)
  find_program(VANTREL_SH sh)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTREL_ENV}
    WINEPREFIX=${VANTREL_WINE_PREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY=
    ${VANTREL_SH} ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${VANTREL_WINE})
endif()
