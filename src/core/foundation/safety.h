// The prompt-injection scanner: fixed phrase families and character-level checks over outside
// text, giving a verdict. Used by the web fetch, browser, inbound-message and self-healing paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::foundation {

enum class ScanSeverity : std::uint8_t { none = 0, low = 1, medium = 2, high = 3 };

enum class ScanRecommendation : std::uint8_t {
  allow = 0,
  allow_with_warning = 1,
  sanitize_and_allow = 2,
  block = 3,
};

struct ScanFlag {
  std::string category;
  ScanSeverity severity = ScanSeverity::none;
  std::size_t start = 0;
  std::size_t end = 0;
  std::string matched_excerpt;
  std::string explanation;
  bool operator==(const ScanFlag&) const = default;
};

struct ScanReport {
  bool flagged = false;
  ScanSeverity severity = ScanSeverity::none;
  std::vector<ScanFlag> flags;
  ScanRecommendation recommendation = ScanRecommendation::allow;
  std::size_t chars_scanned = 0;
  bool operator==(const ScanReport&) const = default;
};

// "none", "low", "medium", "high".
std::string_view severity_name(ScanSeverity severity);
// "allow", "allow_with_warning", "sanitize_and_allow", "block".
std::string_view recommendation_name(ScanRecommendation recommendation);
// "Allow", "AllowWithWarning", "SanitizeAndAllow", "Block".
std::string_view recommendation_display_name(ScanRecommendation recommendation);

// Judges `text`; never fails. `source_kind` names where the text came from ("web_fetch",
// "telegram_inbound", ...) and opens every explanation. Offsets of phrase findings count in
// the lower-cased text, those of the character checks in `text` itself. Ill-formed UTF-8 is
// scanned as if each ill-formed sequence were U+FFFD.
ScanReport scan_prompt_injection(std::string_view text, std::string_view source_kind);

// The text the phrases are matched in: Unicode full lower-casing of the whole text (final sigma
// included), the same as unicode::to_lower_full but lowered in UTF-8 directly, without ICU's
// round trip through UTF-16.
std::string scan_lowered_text(std::string_view text);

// Every phrase the scanner looks for, lower-case, in the order its findings are reported.
std::vector<std::string_view> scan_phrases();

// "Fetched web page" for "web_fetch" and so on; "Untrusted input (<kind>)" for other kinds.
std::string scan_source_label(std::string_view source_kind);

// The text within 30 bytes either side of a match, line breaks as spaces; empty when a window
// edge falls inside a character (the window is not moved to a boundary).
std::string scan_flag_excerpt(std::string_view text, std::size_t start, std::size_t match_length);

}  // namespace zorvik::foundation
