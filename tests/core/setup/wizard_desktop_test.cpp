// The wizard's desktop commands: the permission report from what answers in this session, the
// settings panes through a stand-in settings program, and the microphone request.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/setup/setup_commands_fixture.h"
#include "core/setup/wizard_desktop.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

// A listening Unix socket at `path` for the life of the guard.
class Listener {
 public:
  explicit Listener(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and one byte is held back, so even a path too long for sun_path
    // ends in a NUL; such a path would be cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Nothing here calls accept: the kernel completes a client's connect from the backlog, which
    // is enough for a probe that only connects.
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Listener() { ::close(fd_); }

 private:
  int fd_;
};

TEST(WizardPermissions, SayWhatAnswersInThisSession) {
  TempDir dir;
  ScopedEnv display("DISPLAY", ":97");  // nothing answers for display 97 here
  // The desktop's own variables are overridden before the first call, so the report cannot depend
  // on the session the tests run in.
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv session("XDG_SESSION_TYPE", std::nullopt);
  ScopedEnv pulse("PULSE_SERVER", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  const std::string nothing = R"({"accessibility":false,"screen_recording":false,"microphone":"unknown"})";
  EXPECT_EQ(setup_outcome_text(run_setup_command("wizard_check_permissions")), nothing);

  fs::create_directories(dir.path() / "pulse");
  // With no PULSE_SERVER given, this socket under XDG_RUNTIME_DIR is the only thing that changes
  // between the two reports, and it turns the microphone from "unknown" to "granted".
  Listener sound(dir.path() / "pulse" / "native");
  EXPECT_EQ(setup_outcome_text(run_setup_command("wizard_check_permissions")),
            R"({"accessibility":false,"screen_recording":false,"microphone":"granted"})");
}

TEST(WizardSettings, PanesOpenTheirPanelAndOthersAreRefused) {
  TempDir dir;
  const fs::path record = dir.path() / "args";
  const fs::path program = dir.path() / "settings";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\nexit \"${FAIL:-0}\"\n";
  fs::permissions(program, fs::perms::owner_all);
  setup::test_seams::set_settings_program(program.string());

  for (const char* pane : {"automation", "input_monitoring", "microphone"})
    EXPECT_EQ(setup_outcome_text(run_setup_command("wizard_open_system_settings", Json{{"pane", pane}})), "null");
  // Two panes share one panel: automation and input_monitoring both give universal-access. Three
  // lines for three calls also show that each call passes a single argument.
  EXPECT_EQ(read_text_file(record), "universal-access\nuniversal-access\nsound\n");

  // Pane names are matched with their case, so "Microphone" is unknown although "microphone"
  // opened above.
  EXPECT_EQ(setup_outcome_text(run_setup_command("wizard_open_system_settings", Json{{"pane", "Microphone"}})),
            R"({"kind":"unknown_pane","message":"unknown System Settings pane \"Microphone\". Supported: )"
            R"(accessibility, screen_recording, microphone, automation, input_monitoring"})");
  {
    ScopedEnv failing("FAIL", "1");
    EXPECT_EQ(setup_outcome_text(run_setup_command("wizard_open_system_settings", Json{{"pane", "accessibility"}})),
              R"({"kind":"open_failed","message":")" + program.string() + R"x( exited with Some(1)"})x");
  }
  setup::test_seams::set_settings_program((dir.path() / "missing").string());
  EXPECT_EQ(setup_outcome_text(run_setup_command("wizard_open_system_settings", Json{{"pane", "accessibility"}})),
            R"x({"kind":"open_failed","message":"no desktop settings program is installed (looked for )x" +
                (dir.path() / "missing").string() + R"x()"})x");
  // The override outlives the test body unless it is reset. The checks above are all EXPECT, so a
  // failed one still reaches this line.
  setup::test_seams::set_settings_program(std::nullopt);
}

TEST(WizardMicrophone, IsNeverAskedForHere) {
  EXPECT_EQ(setup_outcome_text(run_setup_command("wizard_request_microphone")),
            R"({"kind":"platform_unsupported","message":"wizard_request_microphone is unsupported on this platform"})");
}

}  // namespace
}  // namespace zorvik::test
