# Flags of the fuzz build, set before any target: every target gets coverage for libFuzzer and
# ASan + UBSan. The executables carry the sanitizer runtime; the plug-in, a shared library they
# load, uses theirs (see fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VANTREL_FUZZ needs clang (libFuzzer); use the fuzz preset")
endif()
# The plug-in and the host each declare the records of the binary interface with types of their
# own; clang's check of the function type at indirect calls sees two types where the interface
# has one layout, so that check (which GCC's sanitizer builds do not have) is off.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=all
  -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
