#include "core/foundation/last_scan.h"

#include "base/slot.h"

namespace zorvik::foundation {
namespace {

Slot<LastScan>& slot() {
  static Slot<LastScan> instance;
  return instance;
}

}  // namespace

void remember_last_scan(std::string_view text, const std::optional<ScanReport>& report) {
  if (!report) {
    slot().clear();
    return;
  }
  slot().put(LastScan{std::string(text), report->severity});
}

void forget_last_scan() { slot().clear(); }

std::optional<LastScan> last_scan() { return slot().get(); }

}  // namespace zorvik::foundation
