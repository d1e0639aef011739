// The input tools' desktop: a window of a live application (its events read the moment they
// arrive, keys turned into keysyms under the keyboard map it holds then) in front, owned by a
// helper process, for calls through the broker's typed entry or the executors.
#pragma once

#include <memory>
#include <string>

#include "core/broker/toolcall_fixture.h"
#include "core/desktop_control/desktop_fixture.h"

namespace zorvik::desktop_control {

class InputCall : public broker::ToolCallHome, protected DesktopWindows {
 protected:
  std::uint32_t app = start_sleeper();
  std::unique_ptr<test::LiveXRecorder> window;

  void SetUp() override;
  void TearDown() override;
  // "code: message" of a refused call through the broker, else "completed".
  std::string error_of(const std::string& tool, const Json& args);
};

// "code: message" of an executor's refusal, else "completed".
std::string outcome_of(const Result<Json>& answer);

// Every key and button pressed was released, each after its press.
bool presses_released(const std::vector<test::RecordedInput>& events);

}  // namespace zorvik::desktop_control
