/*
 * Holds one process-wide opener in an atomic pointer and passes lookups through it; the release
 * store pairs with the acquire load across threads.
 */
#include "base/library_functions.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zorvik {

namespace {

std::atomic<FunctionOpener> g_opener{nullptr};

}  // namespace

void install_function_opener(FunctionOpener opener) { g_opener.store(opener, std::memory_order_release); }

void* library_function(const char* soname, const char* name) {
  const FunctionOpener opener = g_opener.load(std::memory_order_acquire);
  if (opener == nullptr) {
    std::fprintf(stderr, "error while loading shared libraries: %s: no library opener is installed\n", soname);
    std::fflush(nullptr);
    // Skips exit handlers and static destructors; streams were flushed above.
    std::_Exit(127);
  }
  return opener(soname, name);
}

}  // namespace zorvik
