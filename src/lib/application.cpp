/*
 * Prints one notice and ends the process; _Exit runs no exit handlers, hence the explicit flush.
 */
#include "lib/application.h"

#include <cstdio>
#include <cstdlib>

namespace zorvik::app {

void run_application(const std::vector<std::string>&) {
  std::fputs("zorvik-studio: the desktop application is not part of this build\n", stderr);
  std::fflush(nullptr);
  std::_Exit(kExitNoDesktop);
}

}  // namespace zorvik::app
