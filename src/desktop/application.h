// The desktop application's start: builds the shell and runs the window event loop.
// Called by the process entry when no command-line flag applies.
#pragma once

#include <string>
#include <vector>

namespace zorvik::desktop {

[[noreturn]] void run_application(const std::vector<std::string>& args);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// The tests' build only: a WebDriver session on this machine started the process, so the pages
// may be driven.
bool started_by_webdriver();
}  // namespace test_seams
#endif

}  // namespace zorvik::desktop
