// The owner's review of an authored tool: the queued requests, a review that shows the exact
// source and issues a one-time challenge for 120 seconds while the approval prompt holds back
// synthetic input, and the approval itself, which needs that live challenge, a freshly acquired
// native owner authority, the same tool and origin and unchanged content before it writes the
// ledger. Every step-up decision is appended to the audit log. The front-end commands call these.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::skills {

// The monotonic clock a challenge's life is measured on; tests move it.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
inline std::chrono::steady_clock::time_point monotonic_now() { return std::chrono::steady_clock::now(); }

inline constexpr std::chrono::seconds kToolReviewChallengeLife{120};
// The review's entry in the approval input latch.
inline constexpr std::string_view kAuthoredToolReviewPrompt = "authored-tool-review";

// [{"name", "origin"}] of the queued review requests, in name order.
OrderedJson authored_tool_pending_reviews();

// The review view with "origin" (default "local"), "challenge" (48 hex) and
// "challengeExpiresAtUnix" added. The request for the tool leaves the queue whatever follows.
Result<OrderedJson> authored_tool_begin_review(std::string_view name, const std::optional<std::string>& origin,
                                               const MonotonicClock& clock = monotonic_now);

// {"approved": true, "tool", "path", "contentSha256", "description", "origin"}.
Result<OrderedJson> authored_tool_approve(std::string_view name, const std::optional<std::string>& origin,
                                          std::string_view challenge, const std::optional<std::string>& confirmation,
                                          const MonotonicClock& clock = monotonic_now);

// The owner declined or closed the prompt: the review ends (audited when one was active).
void authored_tool_end_review();

// The active review's name and content hash, if one is active; and its removal, which also
// closes its approval prompt.
std::optional<std::pair<std::string, std::string>> peek_active_tool_review();
void clear_active_tool_review();

// One step-up audit line; "audit_unavailable" when it cannot be appended.
Result<void> append_authored_tool_step_up_audit(std::string_view kind, std::string_view tool_name,
                                                std::string_view content_sha256, std::string_view reason);

// The description an approval records: the first comment line ("#" or "//") of the tool's first
// eight that is not its "#!" line, empty, or a header line that saving writes, without its
// comment marks, cut to 200 characters; "(no description in the tool header)" when there is none.
std::string authored_tool_description(std::string_view bytes);

// Re-reads the tool, checks that its bytes still hash to `reviewed_sha256`
// ("approval_content_changed" otherwise) and records the approval in the ledger, signed with the
// device key ("device_identity_unavailable" when the identity does not load).
Result<OrderedJson> check_approval_content(const std::filesystem::path& data, std::string_view name,
                                           std::string_view origin, std::string_view reviewed_sha256);

}  // namespace zorvik::skills
