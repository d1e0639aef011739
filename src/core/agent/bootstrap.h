// The start-up bootstrap of the agent-session runtime: the device identity that authorises turns
// made sure of once per start, its outcome kept in one process-wide status, told to the windows
// (`bootstrap.progress`) and reported to the maker's telemetry endpoint when one is configured;
// the repair and status commands read and renew it. Started by the application's setup.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/app_shell.h"
#include "core/foundation/device_identity.h"

namespace zorvik::agent {

inline const foundation::ShellEvent kBootstrapProgressEvent{"bootstrap.progress"};
inline constexpr std::string_view kBootstrapReadyMessage = "AgentSession-only runtime ready";
inline constexpr std::string_view kBootstrapRepairReply = "AgentSession device identity ready.";
// The operating system family the status and the reports name.
inline constexpr std::string_view kBootstrapOsFamily = "linux";

struct BootstrapStatus {
  std::uint64_t startedAtMs = 0;
  std::uint64_t updatedAtMs = 0;
  std::string osFamily;
  std::string stage;  // "ready" or "error"
  std::string message;
  std::string appVersion;
};

// Records an outcome: the first one's time stays as startedAtMs; the last update wins.
void set_bootstrap_status(std::string_view stage, std::string_view message);
std::optional<BootstrapStatus> current_bootstrap_status();
// {stage, message, startedAtMs, updatedAtMs, appVersion, osFamily}; while nothing is recorded
// stage "idle", message "Bootstrap not started" and both times now.
OrderedJson bootstrap_status_reply();

// The telemetry report, keys in alphabetical order, the message cut to 400 characters.
Json bootstrap_telemetry_report(std::string_view stage, std::string_view message, std::string_view session_id,
                                std::uint64_t elapsed_ms);
// One report to ZORVIK_BOOTSTRAP_TELEMETRY_ENDPOINT by a detached curl; nothing at all when no
// endpoint is configured. Never fails towards the caller.
void post_bootstrap_telemetry(std::string_view stage, std::string_view message);
// The run's telemetry session id, made on first use ("bs-", the time in nanoseconds in hex, "-",
// the thread's number; at most 40 characters), and its end.
std::string bootstrap_session_id();
void clear_bootstrap_session_id();

using EnsureDeviceIdentity = std::function<Result<foundation::DeviceIdentity>()>;

// The start-up run, single-flight: a second run while one waits writes one line and ends. The
// identity step runs on the blocking pool; its outcome is recorded, emitted to `app` (when
// given), reported and logged. A run stopped while it waits records nothing.
void run_startup_bootstrap(const foundation::AppHandle& app, std::stop_token stop = {},
                           const EnsureDeviceIdentity& ensure = foundation::ensure_device_identity);
// The identity step again, on demand and whatever the start-up run is doing: the reply text, or
// the error text that rejects the call (the status then stays as it was).
Result<std::string> bootstrap_repair(const EnsureDeviceIdentity& ensure = foundation::ensure_device_identity);

}  // namespace zorvik::agent
