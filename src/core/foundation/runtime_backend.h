// Which runtime runs the assistant's turns: one live backend, chosen by name or by the
// environment. Shared by the turn core, which pins each turn to it, and the job preparation,
// which refuses a job while the installation names a backend that no longer exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/foundation/service_config.h"

namespace zorvik::foundation {

// The one live backend: the in-process session engine, written "agent_session".
enum class AgentRuntimeBackend { agent_session };

struct RuntimeBackendSelection {
  AgentRuntimeBackend active = AgentRuntimeBackend::agent_session;
  std::optional<AgentRuntimeBackend> shadow;
};

inline constexpr std::string_view kRuntimeBackendName = "agent_session";
inline constexpr std::string_view kLegacyBackendRemoved = "OpenClaw legacy backend removed; use agent_session";

// The given name (even empty) wins over the variable, which wins over "agent_session". Fails
// with "runtime_backend_unavailable".
Result<RuntimeBackendSelection> select_agent_runtime_backend(const std::optional<std::string>& name);

}  // namespace zorvik::foundation
