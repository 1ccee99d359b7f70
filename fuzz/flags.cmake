# Flags of the fuzz build, set before any target: every target gets coverage for libFuzzer and
# ASan + UBSan. The sanitizer runtime is shared so that the plug-in (a shared library linked
# with --no-undefined) can use it; executables find it through their run path.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VANTREL_FUZZ needs clang (libFuzzer); use the fuzz preset")
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --print-resource-dir OUTPUT_VARIABLE VANTREL_CLANG_RESOURCES
  OUTPUT_STRIP_TRAILING_WHITESPACE)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined -shared-libsan "-Wl,-rpath,${VANTREL_CLANG_RESOURCES}/lib/linux")
