// The desktop application is a program of its own, so that a command-line run never maps GTK,
// WebKit or X11: the entry replaces itself with it, keeping the process id, the arguments
// (the program's own path included), the environment and the standard streams.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "app/application.h"
#include "cli/cli.h"
#include "cli/cli_output.h"
#include "platform/file_handle.h"
#include "platform/process_image.h"
#include "platform/startup_timing.h"

namespace zorvik::cli {

namespace {

[[noreturn]] void stop(const std::string& program, std::error_code error) {
  print_error_line("error while building zorvik studio: cannot start the desktop part " + program + ": " +
                   platform::io_error_text(error));
  std::fflush(nullptr);
  std::_Exit(app::kExitStartFailed);
}

}  // namespace

void start_desktop_application(const Args& args) {
  // Only the part beside this executable: never one found through the current folder or PATH.
  const auto folder = platform::executable_folder();
  if (!folder) stop(ZORVIK_DESKTOP_PROGRAM, folder.error());
  const auto program = *folder / ZORVIK_DESKTOP_PROGRAM;
  platform::startup_mark("hand-over to the desktop executable");
  std::fflush(nullptr);
  stop(program.string(), platform::replace_process(program, args));
}

}  // namespace zorvik::cli
