// Shared libraries opened the first time one of their functions is called, so that a run that
// never needs a library never maps it. Used by the libcurl calls of net/, the Secret Service
// client, and base's ICU calls, whose opener this file installs when the process starts.
#pragma once

namespace zorvik::platform {

// The address of the function `name` in the library `soname`, opening the library on the first
// call. A library or function that cannot be found ends the process with one line naming it and
// exit code 127, as the dynamic loader does when a library is missing at start.
void* on_demand_function(const char* soname, const char* name);

}  // namespace zorvik::platform
