// The process-wide last-scan slot: the label and severity of the latest flagged page scan.
// Filled by the browser's page-content gate, read before clicking or typing on a page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/safety.h"

namespace zorvik::foundation {

struct LastScan {
  std::string text;  // how the caller names the scanned content (the browser: the page label)
  ScanSeverity severity = ScanSeverity::none;
  bool operator==(const LastScan&) const = default;
};

// Replaces the slot's content: empty without a report, else the text and the report's severity.
void remember_last_scan(std::string_view text, const std::optional<ScanReport>& report);
// Empties the slot (the browser does so when it launches, navigates or closes a page).
void forget_last_scan();
// A copy of the slot's content.
std::optional<LastScan> last_scan();

}  // namespace zorvik::foundation
