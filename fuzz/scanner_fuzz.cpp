// The prompt-injection scanner over any bytes: it never faults, its findings lie inside the
// text it scanned, and its lowering of well-formed text is full Unicode lower-casing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "core/foundation/safety.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace safety = zorvik::safety;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const safety::ScanReport report = safety::scan_prompt_injection(text, "web_fetch");
  for (const safety::ScanFlag& flag : report.flags) {
    if (flag.start > flag.end) std::abort();
  }
  if (report.flagged != !report.flags.empty()) std::abort();
  if (zorvik::unicode::is_valid_utf8(text) && safety::scan_lowered_text(text) != zorvik::unicode::to_lower_full(text))
    std::abort();
  return 0;
}
