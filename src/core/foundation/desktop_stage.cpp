#include "core/foundation/desktop_stage.h"

#include <memory>
#include <mutex>

namespace zorvik::foundation {

namespace {

std::mutex& stage_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Shared, so that a call in progress keeps its stage while another is installed.
std::shared_ptr<const DesktopStage>& stage_slot() {
  static auto* slot = new std::shared_ptr<const DesktopStage>;
  return *slot;
}

std::shared_ptr<const DesktopStage> current_stage() {
  std::lock_guard lock(stage_mutex());
  return stage_slot();
}

}  // namespace

void set_desktop_stage(DesktopStage stage) {
  auto installed =
      stage.step_aside || stage.approval_waiting ? std::make_shared<const DesktopStage>(std::move(stage)) : nullptr;
  std::lock_guard lock(stage_mutex());
  stage_slot() = std::move(installed);
}

void step_aside_for_desktop_tool() {
  if (auto stage = current_stage(); stage && stage->step_aside) stage->step_aside();
}

void announce_approval_waiting() {
  if (auto stage = current_stage(); stage && stage->approval_waiting) stage->approval_waiting();
}

}  // namespace zorvik::foundation
