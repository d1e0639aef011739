// Keeps the legacy runtime's brand name out of replies shown in the windows, except inside
// code and links. Used by the turn commands on every finished reply.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/audit.h"

namespace zorvik::model {

struct FilteredText {
  std::string text;
  std::size_t replacements = 0;
};

// Rewrites every occurrence of the brand word (ASCII letters in any case) outside fenced
// code, inline code and http(s) links: "AGENT RUNTIME" for all capitals, else
// "the agent runtime".
FilteredText filter_runtime_vocabulary(std::string_view text);

// The event a turn records after rewriting `count` occurrences in its reply; none for zero,
// since a reply that needed no rewrite is not worth a line in the log.
std::optional<foundation::AuditEvent> brand_redaction_audit_event(std::string_view turn_id, std::size_t count);

// Appends the event above when there is one. A failed append does not hold back the reply.
void audit_brand_redaction(std::string_view turn_id, std::size_t count);

}  // namespace zorvik::model
