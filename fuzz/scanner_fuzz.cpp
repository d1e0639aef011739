// The prompt-injection scanner over any bytes: it never faults, its findings lie inside the
// text it scanned, its lowering of well-formed text is full Unicode lower-casing, and its phrase
// findings are exactly the first occurrences of phrases in that lowering.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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
  if (!zorvik::unicode::is_valid_utf8(text)) return 0;
  const std::string lowered = zorvik::unicode::to_lower_full(text);
  if (foundation::scan_lowered_text(text) != lowered) std::abort();
  std::size_t phrases_in_lowered = 0;
  for (const std::string_view phrase : foundation::scan_phrases()) {
    if (lowered.find(phrase) != std::string::npos) ++phrases_in_lowered;
  }
  std::size_t phrase_flags = 0;
  for (const foundation::ScanFlag& flag : report.flags) {
    if (flag.category == "encoding_evasion" || flag.category == "pad_attack") continue;
    ++phrase_flags;
    if (flag.end > lowered.size()) std::abort();
    const std::string_view matched = std::string_view(lowered).substr(flag.start, flag.end - flag.start);
    if (lowered.find(matched) != flag.start) std::abort();
    bool listed = false;
    for (const std::string_view phrase : foundation::scan_phrases()) listed = listed || phrase == matched;
    if (!listed) std::abort();
  }
  if (phrase_flags != phrases_in_lowered) std::abort();
  return 0;
}
