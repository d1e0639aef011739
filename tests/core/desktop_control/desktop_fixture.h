// A private X server whose window in front belongs to a helper process of the test's choice:
// the desktop-control tests' desktop. The helpers are real processes (sleep, bash, a copied
// program) so that the probe reads real executables; the test process itself never owns the
// window in front (its own program name reads as this program's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/desktop_session.h"
#include "support/test_support.h"
#include "support/x_session.h"

namespace zorvik::desktop_control {

class DesktopWindows {
 protected:
  explicit DesktopWindows(unsigned width = 1280, unsigned height = 800);

  // Starts a helper that lives until the test ends; its process id.
  std::uint32_t start_process(const std::vector<std::string>& argv);
  // A `sleep` helper.
  std::uint32_t start_sleeper() { return start_process({"/usr/bin/sleep", "600"}); }
  // A window of the process, from this host, titled so, made the active window.
  unsigned long show(std::uint32_t pid, const std::string& title);
  // A copy of a program under another name, started, then removed while it runs.
  std::uint32_t start_deleted_copy();
  const std::filesystem::path& scratch() const { return scratch_.path(); }

  test::XvfbDisplay x;
  test::TestXClient client;

 private:
  test::TempDir scratch_;
  std::vector<std::unique_ptr<test::BackgroundProcess>> processes_;
};

}  // namespace zorvik::desktop_control
