// The desktop application is a program of its own, so that a command-line run never maps GTK,
// WebKit or X11: the entry replaces itself with it, keeping the process id, the arguments
// (the program's own path included), the environment and the standard streams.
#include <cstdio>
#include <cstdlib>

#include "app/application.h"
#include "cli/cli.h"
#include "cli/cli_output.h"
#include "platform/file_handle.h"
#include "platform/process_image.h"

namespace zorvik::cli {

void start_desktop_application(const Args& args) {
  const auto program = platform::executable_folder() / ZORVIK_DESKTOP_PROGRAM;
  std::fflush(nullptr);
  const std::error_code error = platform::replace_process(program, args);
  print_error_line("error while building zorvik studio: cannot start the desktop part " + program.string() + ": " +
                   platform::io_error_text(error));
  std::fflush(nullptr);
  std::_Exit(app::kExitStartFailed);
}

}  // namespace zorvik::cli
