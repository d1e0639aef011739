// browser.submit and browser.fillSensitive: the facts of one element that the
// owner approves, captured from the latest snapshot when the broker prepares
// the call, and the approved action, which runs only while a fresh capture
// still equals them and the page keeps its origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::browser {

// The one record of an approved browser action; the broker keeps it among a
// call's host facts.
struct BrowserActionCommitment {
  std::string snapshot_nonce;
  std::string page_url;
  std::string page_origin;
  std::uint64_t reference = 0;
  std::string tag;
  std::optional<std::string> type;  // left out when absent
  std::string name;
  std::string effect;  // submit, download, cross_origin, unknown; sensitive_fill
                       // for a fill
  std::optional<std::string> target_origin;
  std::uint64_t fill_chars = 0;  // a fill's character count; 0 for a click
  bool operator==(const BrowserActionCommitment&) const = default;
};

inline constexpr std::string_view kCommitmentMismatchMessage =
    "the approved browser action no longer matches the live page (a newer "
    "snapshot, navigation, or changed "
    "element); the approval was not used. Take a fresh snapshot and propose "
    "again.";

// None when the click is routine and needs no review.
Result<std::optional<BrowserActionCommitment>> capture_browser_click_commitment(std::uint32_t ref);
// None when the field is not sensitive; "refused" for a password field. The
// text is only counted.
Result<std::optional<BrowserActionCommitment>> capture_browser_fill_commitment(std::uint32_t ref,
                                                                               std::string_view text);
bool commitment_differs(const std::optional<BrowserActionCommitment>& fresh, const BrowserActionCommitment& approved);

// {"committed":true,"ref","tag","effect"}.
Result<Json> execute_browser_commitment(const BrowserActionCommitment& approved,
                                        const std::optional<std::string>& text);

}  // namespace zorvik::browser
