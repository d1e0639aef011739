// The evidence log `audit.log.jsonl`: one compact JSON line per security-relevant event,
// appended owner-only and never rewritten. Almost every subsystem appends through here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "bridge/foundation/json.h"
#include "bridge/foundation/tool_error.h"

namespace zorvik::audit {

struct AuditEvent {
  std::string kind;
  std::string severity;
  std::string summary;
  std::optional<std::string> surface;
  std::optional<std::string> tenantId;
  std::optional<Json> details;
  std::string emittedAt;   // empty: filled with now_rfc3339_millis()
  std::string appVersion;  // empty: filled with the application's version
  std::string osVersion;   // empty: filled with the running operating system
};

// Appends the event and flushes it to disk; a failure is {"io_failed", the failing step}.
Result<void> append_audit_event(AuditEvent event);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of the current time, UTC.
std::string now_rfc3339_millis();

}  // namespace zorvik::audit
