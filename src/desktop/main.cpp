// The desktop application's executable. The process entry hands over to it, same process and
// same arguments, when no command-line flag applies.
#include <csignal>
#include <string>
#include <vector>

#include "app/tool_table.h"
#include "core/foundation/service_config.h"
#include "desktop/application.h"
#include "platform/process_image.h"
#include "platform/startup_timing.h"

int main(int argc, char** argv) {
  zorvik::platform::set_startup_timing(zorvik::foundation::startup_timing_requested());
  zorvik::platform::startup_mark("desktop entry");
  // A reader that closed its end of a pipe is no error for us: the output is dropped.
  std::signal(SIGPIPE, SIG_IGN);
  zorvik::platform::reap_inherited_children();
  zorvik::app::install_program_tools();
  zorvik::desktop::run_application(std::vector<std::string>(argv, argv + argc));
}
