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

# Each target precompiles its own copy: the targets differ in include folders and options, and
# a header precompiled under other options is silently not used.
# Every target has the common set; the desktop shell and the tests add theirs to it.
set(ZORVIK_PCH_COMMON <nlohmann/json.hpp> <fmt/format.h>)
set(ZORVIK_PCH_DESKTOP <gtk/gtk.h> <webkit2/webkit2.h>)
set(ZORVIK_PCH_TESTS <gtest/gtest.h>)

# GCC 12 reports false bounds and overlap findings inside libstdc++'s string code (memcpy
# reached through std::string's operator+) and normally keeps them quiet because they lie in a
# system header; a file compiled with a precompiled header loses that knowledge, and the reports
# break a -Werror build. These four checks are therefore off in targets with precompiled headers;
# a build with -DZORVIK_PCH=OFF keeps them.
set(ZORVIK_PCH_QUIET_CHECKS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)

# zorvik_precompile(<target> COMMON|DESKTOP|TESTS...)
function(zorvik_precompile target)
  if(ZORVIK_PCH)
    foreach(set ${ARGN})
      target_precompile_headers(${target} PRIVATE ${ZORVIK_PCH_${set}})
    endforeach()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE ${ZORVIK_PCH_QUIET_CHECKS})
    endif()
  endif()
endfunction()
