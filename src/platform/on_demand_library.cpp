#include "platform/on_demand_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "base/library_functions.h"

namespace zorvik::platform {

namespace {

constexpr int kExitLibraryMissing = 127;

// The loader's text names the library (and the function, when that is what is missing).
[[noreturn]] void stop(const char* soname, const char* what) {
  if (what != nullptr)
    std::fprintf(stderr, "error while loading shared libraries: %s\n", what);
  else
    std::fprintf(stderr, "error while loading shared libraries: %s: cannot be opened\n", soname);
  std::fflush(nullptr);
  std::_Exit(kExitLibraryMissing);
}

}  // namespace

void* on_demand_function(const char* soname, const char* name) {
  // Opened handles stay open for the life of the process: their functions are kept by callers.
  // Never destroyed: a thread still running while the process exits (a detached background
  // task) may call a library function after static destruction has begun.
  static auto* mutex = new std::mutex;
  static auto* handles = new std::map<std::string, void*, std::less<>>;
  void* handle = nullptr;
  {
    std::lock_guard lock(*mutex);
    auto it = handles->find(soname);
    if (it == handles->end()) {
      // RTLD_LOCAL: the library's symbols are reached through its handle only, so they never
      // stand in for names the program defines itself.
      handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) stop(soname, ::dlerror());
      it = handles->emplace(soname, handle).first;
    }
    handle = it->second;
  }
  // The library's own definition (and its dependencies'), never one of the program's.
  void* function = ::dlsym(handle, name);
  if (function == nullptr) stop(soname, ::dlerror());
  return function;
}

}  // namespace zorvik::platform

// Base reaches ICU through this opener (base/library_functions.h). Installed before the
// program's static initialisers run (a constructor of the highest priority), so none of them
// can find base without it; the build keeps this file in every program that links the platform
// layer, by this function's name.
extern "C" [[gnu::constructor(101)]] void zorvik_install_function_opener() {
  zorvik::install_function_opener(&zorvik::platform::on_demand_function);
}
