// Functions of shared libraries that base calls but does not link. Only the platform layer talks
// to the dynamic loader: it installs its opener when the process starts, and base asks it for a
// function the first time that function is called, so a run that never needs the library never
// maps it. Used by base's ICU calls (base/icu_on_demand.cpp).
#pragma once

namespace zorvik {

// The address of the function `name` in the library `soname`, opening the library on first use.
using FunctionOpener = void* (*)(const char* soname, const char* name);

// Installed by the platform layer before any other initialisation of the process runs.
void install_function_opener(FunctionOpener opener);

// The function through the installed opener, which ends the process when the library or the
// function cannot be found. With no opener installed the process ends with one line naming the
// library and exit code 127, as the dynamic loader ends a program whose library is missing.
void* library_function(const char* soname, const char* name);

}  // namespace zorvik
