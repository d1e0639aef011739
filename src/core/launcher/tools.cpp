/*
 * Joins the launcher's operations to the tool table: a row may read arguments into a typed value,
 * bind facts at admission, and run. Each run verifies the host pin before it acts. For
 * apps.launch, admission turns the name into an identity and its digest, and the run takes that
 * identity from the call without looking the name up again.
 */
#include "core/launcher/tools.h"

#include <any>
#include <array>
#include <utility>

#include "core/launcher/app_index.h"
#include "core/launcher/app_launch.h"
#include "core/launcher/browser_open.h"
#include "core/toolkit/arguments.h"

namespace zorvik::launcher {

namespace {

using toolkit::ToolCall;

// The pin is dereferenced unchecked, so callers must have one.
Result<void> pinned(const toolkit::HostPin* pin) { return toolkit::verify_read_only_host_pin(*pin); }

Result<std::any> read_apps_launch(const Json& args) {
  auto name = ZORVIK_TRY(toolkit::read_text_argument(args, "name"));
  return std::any(AppsLaunchArgs{std::move(name)});
}

Result<std::any> read_browser_open(const Json& args) {
  auto url = ZORVIK_TRY(toolkit::read_text_argument(args, "url"));
  // The type stored here must be the one the run step asks arguments_of for.
  return std::any(BrowserOpenArgs{std::move(url)});
}

// The application is pinned before the reservation: what runs is what this call named.
Result<toolkit::AdmissionBinding> admit_apps_launch(const toolkit::PreflightCall& call) {
  ZORVIK_TRY(pinned(call.pin));
  // Without arguments or without a name the lookup gets "", so resolve_launch_identity decides
  // what an empty name means.
  const auto name = call.args ? toolkit::read_optional_text_argument(*call.args, "name") : std::nullopt;
  auto identity = ZORVIK_TRY(resolve_launch_identity(name.value_or(std::string())));
  // The digest is taken while identity still holds its value; the next line moves it away.
  auto digest = ZORVIK_TRY(launch_identity_digest(*call.privacy_key, identity));
  return toolkit::AdmissionBinding{std::move(digest), std::any(std::move(identity)), nullptr};
}

// Launches only the application pinned at admission; a call admitted without that identity is
// refused as a host without launches.
Result<Json> run_apps_launch(const ToolCall& call) {
  const auto* identity = call.facts_as<LaunchIdentity>();
  if (!identity) return fail(tool_error_new("capability_denied", "host does not implement apps.launch"));
  ZORVIK_TRY(pinned(call.pin));
  return execute_apps_launch(*identity);
}

constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "apps.list",
     .run = [](const ToolCall& call) -> Result<Json> {
       ZORVIK_TRY(pinned(call.pin));
       return execute_apps_list();
     }},
    {.name = "apps.launch", .read = read_apps_launch, .run = run_apps_launch, .admit = admit_apps_launch},
    {.name = "browser.open",
     .read = read_browser_open,
     .run = [](const ToolCall& call) -> Result<Json> {
       ZORVIK_TRY(pinned(call.pin));
       auto args = ZORVIK_TRY(toolkit::arguments_of<BrowserOpenArgs>(call));
       return execute_browser_open(args->url);
     }},
});

}  // namespace

// The span views a constant with static lifetime, so callers may keep it.
std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::launcher
