/*
 * Holds the value in one function-local static, built on first use even with several threads
 * calling, so callers in other translation units need no start-up order between them.
 */
#include "core/foundation/last_scan.h"

#include "base/slot.h"

namespace zorvik::foundation {
namespace {

Slot<LastScan>& last_scan_slot() {
  static Slot<LastScan> instance;
  return instance;
}

}  // namespace

void remember_last_scan(std::string_view text, const std::optional<ScanReport>& report) {
  if (!report) {
    last_scan_slot().clear();
    return;
  }
  last_scan_slot().put(LastScan{std::string(text), report->severity});
}

void forget_last_scan() { last_scan_slot().clear(); }

std::optional<LastScan> last_scan() { return last_scan_slot().get(); }

}  // namespace zorvik::foundation
