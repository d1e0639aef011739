// The process entry: a command-line run when an allowed flag is present, else the desktop
// application, which runs in its own executable.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/diagnostic.h"
#include "cli/cli.h"
#include "core/foundation/data_folder.h"
#include "platform/startup_timing.h"

int main(int argc, char** argv) {
  zorvik::platform::startup_mark("process entry");
  // A reader that closed its end of a pipe ends no run by a signal: the failed write is reported
  // like any other failure to write the output.
  std::signal(SIGPIPE, SIG_IGN);
  // Before anything reads or writes state: a data folder left open to others is closed.
  if (auto note = zorvik::foundation::close_open_data_folder()) zorvik::diagnostic_line("data-folder", *note);
  std::vector<std::string> args(argv, argv + argc);
  if (auto code = zorvik::cli::run_cli(args)) {
    std::fflush(nullptr);
    std::_Exit(*code);
  }
  zorvik::cli::start_desktop_application(args);
}
