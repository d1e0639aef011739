/*
 * Normalizes a requested backend name and checks it against two fixed lists, so a removed name
 * gets its own error and an unlisted one is reported as unknown.
 */
#include "core/foundation/runtime_backend.h"

#include <array>

#include "base/unicode.h"

namespace zorvik::foundation {

namespace {

// Entries in both lists must be lower case, since they are compared with a lowered name.
constexpr std::array<std::string_view, 3> kAcceptedBackendNames = {"agent_session", "quillmere",
                                                                   "quillmere_agent_session"};
constexpr std::array<std::string_view, 3> kLegacyBackendNames = {"legacy", "openclaw", "openclaw_legacy"};

bool backend_name_in(std::string_view name, const std::array<std::string_view, 3>& names) {
  for (auto candidate : names)
    if (candidate == name) return true;
  return false;
}

}  // namespace

Result<RuntimeBackendSelection> select_agent_runtime_backend(const std::optional<std::string>& name) {
  std::string given;
  if (name) {
    // An empty name stays empty, matches neither list and fails.
    given = *name;
  } else if (auto variable = agent_runtime_backend_setting(); variable && unicode::is_valid_utf8(*variable)) {
    given = *variable;
  } else {
    // A variable that is not valid UTF-8 also ends here, selecting the default without an error.
    given = std::string(kRuntimeBackendName);
  }
  const std::string normalized = unicode::ascii_lower(unicode::trim_white_space(given));
  if (backend_name_in(normalized, kLegacyBackendNames))
    return fail(tool_error_new("runtime_backend_unavailable", kLegacyBackendRemoved));
  // Each accepted spelling yields the same selection, with no shadow.
  if (backend_name_in(normalized, kAcceptedBackendNames)) return RuntimeBackendSelection{};
  return fail(tool_error_with_message("runtime_backend_unavailable", "unknown agent runtime backend: " + given));
}

}  // namespace zorvik::foundation
