/*
 * Binds tool names to the code that answers them, in one compile-time table that the rest of the
 * program reads through a span. Apart from the refused restart, a call passes its host pin to a
 * handler, and results built as ordered JSON are converted to plain Json on the way out.
 */
#include "core/setup/tools.h"

#include <array>
#include <string>

#include "core/setup/runtime_tools.h"
#include "core/setup/self_check.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/nothing_started.h"

namespace zorvik::setup {

namespace {

// An error passes through untouched, so the caller sees the handler's own refusal.
Result<Json> as_json(Result<OrderedJson> ordered) {
  if (!ordered) return fail(ordered.error());
  return Json(*ordered);
}

// runtime.restart names its reason; a read-only host refuses whatever it is.
struct RestartArgs {
  std::string reason;
};

// A failed argument read returns here, before a RestartArgs exists.
Result<std::any> read_restart(const Json& args) {
  auto reason = ZORVIK_TRY(toolkit::read_text_argument(args, "reason"));
  return std::any(RestartArgs{std::move(reason)});
}

constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "runtime.status",
     .run = [](const toolkit::ToolCall& call) { return as_json(runtime_status_tool(*call.pin)); }},
    {.name = "runtime.selfcheck",
     .run = [](const toolkit::ToolCall& call) { return execute_runtime_selfcheck(*call.pin); }},
    {.name = "runtime.restart",
     .read = read_restart,
     .run = [](const toolkit::ToolCall&) -> Result<Json> {
       return fail(
           toolkit::nothing_started(tool_error_new("capability_denied", "read-only host cannot restart the gateway")));
     }},
    {.name = "time.now", .run = [](const toolkit::ToolCall& call) { return as_json(time_now_tool(*call.pin)); }},
    {.name = "toolchains.list", .run = [](const toolkit::ToolCall& call) { return list_toolchains(*call.pin); }},
});

}  // namespace

Result<Json> execute_runtime_selfcheck(const toolkit::HostPin& pin) {
  // Must stay ahead of the report: building the rows can create folders and write probe files,
  // which a refused pin must not cause.
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(pin));
  return Json(self_check_report_json(build_self_check_rows()));
}

// The span points into the static table, so it stays valid after the call.
std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::setup
