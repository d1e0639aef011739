// The process entry: a command-line run when an allowed flag is present, else the desktop
// application, which runs in its own executable.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/tool_table.h"
#include "cli/cli.h"
#include "core/foundation/service_config.h"
#include "platform/startup_timing.h"

int main(int argc, char** argv) {
  zorvik::platform::set_startup_timing(zorvik::foundation::startup_timing_requested());
  zorvik::platform::startup_mark("process entry");
  // A reader that closed its end of a pipe ends no run by a signal: the failed write is reported
  // like any other failure to write the output.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  zorvik::app::install_program_tools();
  // A command that reads or writes state closes an open data folder before it starts.
  if (auto code = zorvik::cli::run_cli(args)) {
    std::fflush(nullptr);
    std::_Exit(*code);
  }
  zorvik::cli::close_data_folder_if_open();
  zorvik::cli::start_desktop_application(args);
}
