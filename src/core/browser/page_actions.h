// Acting on the page by snapshot ref: browser.click and browser.fill act only
// where the effect is routine, and hand submits, downloads, other origins and
// sensitive fields over to the approved actions. What both share with those:
// the ref check against the latest snapshot, the effect of a click, the text
// rules, the flagged-page guard, the live origin check, the two in-page scripts
// and the reading of their replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/browser/devtools_client.h"
#include "core/browser/page_snapshot.h"

namespace zorvik::browser {

inline constexpr std::size_t kFillTextLimit = 4000;

enum class BrowserEffect : std::uint8_t {
  routine = 0,
  submit = 1,
  download = 2,
  cross_origin = 3,
  sensitive_fill = 4,
  password_fill = 5,
  unknown = 6,
};
std::string_view effect_label(BrowserEffect effect);

inline constexpr std::string_view kNoSnapshotMessage =
    "no snapshot has been taken on this page. Call browser.snapshot first "
    "\xE2\x80\x94 refs only mean something "
    "relative to the most recent snapshot.";
inline constexpr std::string_view kPasswordFieldMessage =
    "that is a password field. The agent never types credentials \xE2\x80\x94 "
    "ask the user to fill it themselves.";

struct SnapshotRef {
  LatestPageSnapshot snapshot;
  PageSnapshotElement element;
};

// Copies of the latest snapshot and of its first element with `ref`;
// "invalid_args" without one.
Result<SnapshotRef> check_snapshot_ref(std::uint32_t ref);
BrowserEffect classify_click_effect(const PageSnapshotElement& element, std::string_view page_origin);
// At most 4000 characters and no NUL.
Result<std::string> check_fill_text(std::string_view text);
// "refused" while the latest page scan was flagged high.
Result<void> ensure_page_not_flagged();
// The live page's origin must still be the snapshot's.
Result<void> check_page_origin(const PageTarget& page, const LatestPageSnapshot& snapshot);

// The in-page scripts; the approved label of a click is "routine", "submit",
// "cross_origin" or "unknown".
std::string click_ref_script(std::uint32_t ref, std::string_view nonce, std::string_view approved_label);
std::string fill_ref_script(std::uint32_t ref, std::string_view text, std::string_view nonce);
// The element's tag from the page's reply, or the reply's refusal.
Result<std::string> map_page_reply(std::string_view reply);

// The "effect_material" refusals that hand over to the approved tools.
Error click_material_error(const PageSnapshotElement& element, BrowserEffect effect);
Error fill_material_error(const PageSnapshotElement& element);

// {"clicked":true,"ref","tag"} and {"filled":true,"ref","tag","chars"}.
Result<Json> execute_browser_click(std::uint32_t ref);
Result<Json> execute_browser_fill(std::uint32_t ref, std::string_view text);

}  // namespace zorvik::browser
