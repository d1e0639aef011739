// The managed browser's fixed values that its tests may change in their own build: the DevTools
// waits, the launch's wait for the browser's first answer, the browser candidates and arguments
// added after the launch's own. The shipped program has no way to change them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::browser {

inline constexpr std::chrono::seconds kDevToolsWait{30};
inline constexpr std::chrono::seconds kDevToolsStartWait{20};
inline constexpr std::chrono::seconds kPageLoadWait{30};

// How long each 30-second DevTools wait lasts in this build.
std::chrono::milliseconds devtools_wait();
// How long the launch waits for the started browser's first DevTools answer.
std::chrono::milliseconds devtools_start_wait();
// How long a navigation waits for the page to be ready after the navigation's reply.
std::chrono::milliseconds page_load_wait();
// The executables the launch looks for, in order.
std::vector<std::filesystem::path> browser_candidates();
// Arguments after the launch's own (none in the program).
std::vector<std::string> extra_browser_arguments();

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Test builds only; none puts the program's value back.
void set_devtools_wait(std::optional<std::chrono::milliseconds> wait);
void set_devtools_start_wait(std::optional<std::chrono::milliseconds> wait);
void set_page_load_wait(std::optional<std::chrono::milliseconds> wait);
void set_browser_candidates(std::optional<std::vector<std::filesystem::path>> candidates);
void set_extra_browser_arguments(std::vector<std::string> arguments);
}  // namespace test_seams
#endif

}  // namespace zorvik::browser
