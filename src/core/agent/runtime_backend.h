// Which runtime runs a turn, and the per-turn pin file that binds a turn id to its first session.
// The turn core selects and pins before a turn runs; the session engine keeps its evidence files
// in the same folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/foundation/runtime_backend.h"

namespace zorvik::agent {

// The backend choice itself is the foundation's, shared with the job preparation.
using foundation::AgentRuntimeBackend;
using foundation::kLegacyBackendRemoved;
using foundation::kRuntimeBackendVariable;
using foundation::RuntimeBackendSelection;
using foundation::select_agent_runtime_backend;

struct AgentRuntimeBackendPin {
  std::string turn_id;
  std::string session_id;
  AgentRuntimeBackend active = AgentRuntimeBackend::agent_session;
  std::optional<AgentRuntimeBackend> shadow;
  std::uint64_t pinned_at_ms = 0;
  std::optional<std::string> pre_pin_routed_to_legacy_reason;
};

// The pin functions fail with "runtime_backend_pin_failed".
// 1 to 200 bytes of ASCII letters, digits, '-', '.', ':' and '_'.
Result<void> validate_pin_identifier(std::string_view id);

Result<AgentRuntimeBackendPin> read_runtime_backend_pin(std::string_view text);
// Pretty JSON with a two-space indent and one line end.
std::string runtime_backend_pin_text(const AgentRuntimeBackendPin& pin);

// Writes the turn's pin once; the same turn and session again returns the path untouched, another
// session for the turn is refused.
Result<std::filesystem::path> write_runtime_backend_pin(std::string_view turn_id, std::string_view session_id,
                                                        std::optional<AgentRuntimeBackend> shadow,
                                                        const std::optional<std::string>& pre_pin_reason);

}  // namespace zorvik::agent
