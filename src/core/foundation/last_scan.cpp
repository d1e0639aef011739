#include "core/foundation/last_scan.h"

#include <mutex>
#include <utility>

namespace zorvik::safety {
namespace {

struct Slot {
  std::mutex mutex;
  std::optional<LastScan> content;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

// The lock is held only for the swap; the old content is released after it.
void replace(std::optional<LastScan> next) {
  Slot& s = slot();
  {
    std::lock_guard lock(s.mutex);
    std::swap(s.content, next);
  }
}

}  // namespace

void remember_last_scan(std::string_view text, const std::optional<ScanReport>& report) {
  if (!report) {
    replace(std::nullopt);
    return;
  }
  replace(LastScan{std::string(text), report->severity});
}

void forget_last_scan() { replace(std::nullopt); }

std::optional<LastScan> last_scan() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.content;
}

}  // namespace zorvik::safety
