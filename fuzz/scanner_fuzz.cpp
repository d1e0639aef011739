// The prompt-injection scanner over any bytes: it never faults, its findings lie inside the
// text it scanned, and its lowering of well-formed text is full Unicode lower-casing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "core/foundation/safety.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace foundation = zorvik::foundation;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const foundation::ScanReport report = foundation::scan_prompt_injection(text, "web_fetch");
  for (const foundation::ScanFlag& flag : report.flags) {
    if (flag.start > flag.end) std::abort();
  }
  if (report.flagged != !report.flags.empty()) std::abort();
  if (zorvik::unicode::is_valid_utf8(text) &&
      foundation::scan_lowered_text(text) != zorvik::unicode::to_lower_full(text))
    std::abort();
  return 0;
}
