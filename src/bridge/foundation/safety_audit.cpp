// The one step of the scan report that writes: appending the audit event of a flagged scan.
#include "bridge/foundation/safety_report.h"

namespace zorvik::safety {

void audit_safety_scan(const std::optional<std::string>& tenant_id, const ScanReport& report, std::string_view source,
                       std::string_view surface) {
  // The verdict stands whatever the audit log does, so a failed append is not reported.
  static_cast<void>(audit::append_audit_event(safety_scan_audit_event(tenant_id, report, source, surface)));
}

}  // namespace zorvik::safety
