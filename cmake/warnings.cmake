# Compiler warnings for our own targets; CI turns them into errors.
function(zorvik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wcast-align -Wformat=2 -Wimplicit-fallthrough
    -Wno-missing-field-initializers)
  if(ZORVIK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(ZORVIK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # A sanitizer build is for finding faults, not for stepping through: at -O1 the instrumented
  # code compiles to a fraction of the -O0 size, links faster and runs the suite several times
  # faster. At -O1 GCC 12 reports a moved-from std::optional as maybe used uninitialized, a false
  # finding the normal build at -O2 does not make; that one warning is off here.
  # Clang's instrumented build (CI's, for the tests and the fuzzers) stays at -O0: there its
  # optimiser took half of each library's compile time, more than its faster code gave back in
  # the tests, which mostly wait on the processes, servers and pages they drive.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options($<$<CONFIG:Debug>:-O0>)
  else()
    add_compile_options($<$<CONFIG:Debug>:-O1> $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-maybe-uninitialized>)
  endif()
endif()

# The desktop part hands objects to WebKit and JavaScriptCore and destroys theirs, and those
# libraries carry no type information the vptr check could read: under the sanitizers it reports
# their objects as of the wrong type (for one, in the shared-pointer release JavaScriptCore calls
# while it tears its VM down). The desktop part goes without that one check; every other stays.
function(zorvik_desktop_sanitizer target)
  if(ZORVIK_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
endfunction()
