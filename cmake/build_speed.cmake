# Build speed: precompiled headers for the heavy library headers, and ccache settings under
# which files built with them are cached too.
option(ZORVIK_PCH "Precompile the heavy library headers (nlohmann/json, fmt, GTK/WebKit, GoogleTest)" ON)

# ccache caches a file compiled with a precompiled header only when told that the header's
# binary may be newer than the file and that its macros are checked by the compiler itself.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache$" AND ZORVIK_PCH)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CMAKE_CXX_COMPILER_LAUNCHER})
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endif()
# Clang writes each header's modification time into a precompiled header and refuses the header
# when a file's time differs: a header binary that ccache gives a later checkout (whose generated
# files are newer) would then fail every compile there that misses the cache.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND ZORVIK_PCH)
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

# One precompiled header per combination of header sets: the first target that names a
# combination precompiles it, and every later target naming the same one reuses that binary. The
# libraries differ only in include folders and in their own compile definitions, neither of which
# the header uses; the one option that differed (-pthread, which defines _REENTRANT, which glibc's
# features.h tests) is given to every library (src/CMakeLists.txt). So the libraries share one
# header of the common set, the desktop shell has its own (it adds GTK and WebKit), and the test
# programs and their fixtures share the one of zorvik_test_support (GoogleTest added, and their
# own optimisation level).
# GCC does not use a header precompiled under other options or other definitions of a macro it
# tested, and would silently compile the whole header again in every file: -Winvalid-pch (which
# PCH_WARN_INVALID adds) reports that instead, an error in -Werror builds. Clang refuses such a
# header with an error of its own.
# Every target has the common set; the desktop shell and the tests add theirs to it.
set(ZORVIK_PCH_COMMON <nlohmann/json.hpp> <fmt/format.h>)
set(ZORVIK_PCH_DESKTOP <gtk/gtk.h> <webkit2/webkit2.h>)
set(ZORVIK_PCH_TESTS <gtest/gtest.h>)

# GCC 12 reports false bounds and overlap findings inside libstdc++'s string code (memcpy
# reached through std::string's operator+) and normally keeps them quiet because they lie in a
# system header; a file compiled with a precompiled header loses that knowledge, and the reports
# break a -Werror build. These four checks are therefore off in every target that compiles with a
# precompiled header, its own or one it reuses; a build with -DZORVIK_PCH=OFF keeps them.
set(ZORVIK_PCH_QUIET_CHECKS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)

# zorvik_precompile(<target> COMMON|DESKTOP|TESTS...)
function(zorvik_precompile target)
  if(NOT ZORVIK_PCH)
    return()
  endif()
  string(JOIN "_" sets ${ARGN})
  get_property(owner GLOBAL PROPERTY ZORVIK_PCH_OWNER_${sets})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    foreach(set ${ARGN})
      target_precompile_headers(${target} PRIVATE ${ZORVIK_PCH_${set}})
    endforeach()
    set_property(GLOBAL PROPERTY ZORVIK_PCH_OWNER_${sets} ${target})
  endif()
  set_property(TARGET ${target} PROPERTY PCH_WARN_INVALID ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE ${ZORVIK_PCH_QUIET_CHECKS})
  endif()
endfunction()
