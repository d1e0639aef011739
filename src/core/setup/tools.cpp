#include "core/setup/tools.h"

#include <array>

#include "core/setup/self_check.h"

namespace zorvik::setup {

namespace {

constexpr auto kSetupExecutors = std::to_array<broker::ExecutorRow>({
    {"execute_runtime_selfcheck",
     [](const toolkit::HostPin& pin, const broker::ExecutorCall&) { return execute_runtime_selfcheck(pin); }},
});

}  // namespace

Result<Json> execute_runtime_selfcheck(const toolkit::HostPin& pin) {
  if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
  return Json(self_check_report_json(build_self_check_rows()));
}

std::span<const broker::ExecutorRow> setup_executors() { return kSetupExecutors; }

}  // namespace zorvik::setup
