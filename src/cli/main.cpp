// The process entry: a command-line run when an allowed flag is present, else the desktop
// application, which runs in its own executable.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  // A reader that closed its end of a pipe is no error for us: the output is dropped.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  if (auto code = zorvik::cli::run_cli(args)) {
    std::fflush(nullptr);
    std::_Exit(*code);
  }
  zorvik::cli::start_desktop_application(args);
}
