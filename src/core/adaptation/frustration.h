// The frustration detector: nine signals found in a finished turn's user message and reply by
// fixed English phrase lists and by a repetition check, kept over a process-wide window of the
// last five observed turns. It reports only when the window holds more than one isolated signal,
// and never lets the user's text out of the window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zorvik::adaptation {

enum class FrustrationSeverity { low, medium, high };

// "low", "medium" or "high".
std::string_view frustration_severity_name(FrustrationSeverity severity);

struct FrustrationContextEntry {
  std::uint64_t ts = 0;
  std::vector<std::string> matched;
};

struct FrustrationReport {
  std::vector<std::string> matchedPatterns;
  FrustrationSeverity severity = FrustrationSeverity::low;
  std::vector<FrustrationContextEntry> context;  // up to the three newest turns, oldest first
};

// The entries a window keeps at most.
inline constexpr std::size_t kFrustrationWindowSize = 5;

// Adds the turn to the window and answers a report when the window now holds two distinct signals,
// or one signal in two of its turns.
std::optional<FrustrationReport> detect_frustration(std::string_view user_text, std::string_view reply_text);

// The byte matchers on lower-cased text (a word byte is an ASCII letter or digit): the phrase
// with no word byte on either side, and the phrase with no word byte before it.
bool contains_whole_phrase(std::string_view text, std::string_view phrase);
bool contains_word_start(std::string_view text, std::string_view phrase);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Test builds only: empties the process-wide window.
void clear_frustration_window();
}  // namespace test_seams
#endif

}  // namespace zorvik::adaptation
