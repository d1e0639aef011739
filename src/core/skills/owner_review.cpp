/*
 * Carries out the owner's approval of an authored tool in two steps. Beginning a review shows the
 * source, remembers its hash with a fresh challenge in a single process-wide slot and opens the
 * approval prompt; approving must present that challenge in time, for the same name and origin. An
 * approval takes the review out of the slot before it is checked, so one review admits at most one
 * attempt. The file is then read and hashed again, and only unchanged content is signed into the
 * ledger. Audit lines accompany the steps, and an approval stops when a line it needs cannot be
 * written.
 */
#include "core/skills/owner_review.h"

#include <algorithm>
#include <mutex>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "base/version.h"
#include "core/authority/native_authority.h"
#include "core/authority/owner_confirmation.h"
#include "core/authority/standing_grant_load.h"
#include "core/foundation/audit.h"
#include "core/foundation/input_halt.h"
#include "core/skills/authored_review.h"
#include "core/skills/authored_tools.h"

namespace zorvik::skills {

namespace fs = std::filesystem;

namespace {

// The review's challenge ran out before the approval came; audited apart from other refusals.
constexpr std::string_view kApprovalChallengeExpired = "approval_challenge_expired";

constexpr std::size_t kToolReviewChallengeBytes = 24;
// Counts every line from the top of the file, including the ones that are skipped.
constexpr std::size_t kDescriptionHeaderLines = 8;
constexpr std::size_t kDescriptionMaxChars = 200;
constexpr std::string_view kNoDescription = "(no description in the tool header)";

// What an approval has to match. Beginning another review replaces it, which makes the earlier
// challenge useless.
struct ActiveToolReview {
  std::string challenge;
  std::string name;
  std::string origin;
  // Hash of the source as it was shown; the file must still have it when the approval is recorded.
  std::string contentSha256;
  // On the steady clock, so changing the system time neither extends nor shortens a review.
  std::chrono::steady_clock::time_point expiresAt;
};

// The one active review; its lock is held only for a single slot operation.
struct ActiveToolReviewSlot {
  std::mutex mutex;
  std::optional<ActiveToolReview> review;
};

ActiveToolReviewSlot& active_tool_review_slot() {
  // Created on first use and shared by all threads; the language makes this initialisation happen
  // once.
  static ActiveToolReviewSlot slot;
  return slot;
}

void put_active_tool_review(ActiveToolReview review) {
  auto& slot = active_tool_review_slot();
  std::lock_guard lock(slot.mutex);
  slot.review = std::move(review);
}

std::optional<ActiveToolReview> take_active_tool_review() {
  auto& slot = active_tool_review_slot();
  std::lock_guard lock(slot.mutex);
  // Reads and empties the slot under one lock, so of two approvals running at once only one gets
  // the review and the other finds none.
  return std::exchange(slot.review, std::nullopt);
}

// Beginning and approving both go through this default, so an omitted origin matches an explicit
// "local".
std::string review_origin(const std::optional<std::string>& origin) { return origin.value_or("local"); }

std::string short_content_hash(std::string_view hash) { return std::string(hash.substr(0, 12)); }

bool description_skipped(std::string_view rest) {
  // Receives the text after the comment marks. A bare "#" line arrives empty and is skipped like
  // the boilerplate lines.
  return rest.empty() || rest.starts_with("zorvik self-healing tool:") || rest.starts_with("generated_at:") ||
         rest.starts_with("set -");
}

// Audits a refusal of the approval (its kind by its code) and answers it, or the audit's own
// error when the line was not written.
Error refused_approval(std::string_view tool_name, std::string_view content_sha256, Error error) {
  const std::string_view kind =
      error.code == kApprovalChallengeExpired ? "agent.step_up.expired" : "agent.step_up.denied";
  // The error's code doubles as the audit reason. An audit failure takes the place of the refusal,
  // but either way the caller gets an error and the approval does not go through.
  if (auto audited = append_authored_tool_step_up_audit(kind, tool_name, content_sha256, error.code); !audited)
    return audited.error();
  return error;
}

// Why the taken review does not admit this approval, or none.
std::optional<Error> review_mismatch(const std::optional<ActiveToolReview>& review, std::string_view name,
                                     std::string_view origin, std::string_view challenge,
                                     std::chrono::steady_clock::time_point now) {
  // The order decides which reason is reported. A wrong challenge on an expired review is a
  // mismatch, and only the right challenge can be answered with "expired".
  if (!review)
    return tool_error_new("approval_challenge_required", "begin a fresh authored-tool review before approving");
  // Compared in constant time, so the duration does not tell how much of the challenge was right.
  if (!constant_time_equal(review->challenge, challenge))
    return tool_error_new("approval_challenge_mismatch",
                          "the approval challenge does not match the active review; begin a new review");
  // The instant of expiry itself already counts as expired.
  if (now >= review->expiresAt)
    return tool_error_new(kApprovalChallengeExpired,
                          "the approval challenge expired; begin a new review and inspect the source again");
  if (!foundation::approval_prompt_open(kAuthoredToolReviewPrompt))
    return tool_error_new("approval_latch_required",
                          "the approval input latch is no longer active; begin a new review");
  // The challenge alone is not enough: the same value sent with another tool name or origin is
  // refused.
  if (review->name != name || review->origin != origin)
    return tool_error_new("approval_challenge_mismatch",
                          "the approval challenge is bound to a different tool or origin; begin a new review");
  return std::nullopt;
}

}  // namespace

OrderedJson authored_tool_pending_reviews() {
  OrderedJson list = OrderedJson::array();
  // The guard keeps the queue locked until the list is complete.
  auto guard = lock_authored_tool_reviews();
  for (const auto& [name, origin] : guard.reviews) {
    OrderedJson entry = OrderedJson::object();
    entry["name"] = name;
    entry["origin"] = origin;
    list.push_back(std::move(entry));
  }
  return list;
}

std::optional<std::pair<std::string, std::string>> peek_active_tool_review() {
  auto& slot = active_tool_review_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.review) return std::nullopt;
  // Returns copies and leaves the review in place. An approval needs the hash for its audit lines
  // before it may consume the review.
  return std::make_pair(slot.review->name, slot.review->contentSha256);
}

void clear_active_tool_review() {
  (void)take_active_tool_review();
  // Slot and prompt end together. After an approval has taken the review, this call is still
  // needed to end the prompt.
  foundation::end_approval_prompt(kAuthoredToolReviewPrompt);
}

Result<void> append_authored_tool_step_up_audit(std::string_view kind, std::string_view tool_name,
                                                std::string_view content_sha256, std::string_view reason) {
  foundation::AuditEvent event;
  event.kind = std::string(kind);
  // "agent.step_up.denied" is a warning; an expired challenge is logged as "info", like the steps
  // that succeed.
  event.severity = kind.ends_with("denied") ? "warn" : "info";
  event.summary = "Authored-tool step-up " + std::string(reason) + " for " + std::string(tool_name);
  event.surface = "authorization";
  event.details = Json{{"toolName", tool_name}, {"contentSha256", content_sha256}, {"reason", reason}};
  event.appVersion = std::string(kAppVersion);
  if (auto appended = foundation::append_audit_event(std::move(event)); !appended)
    return fail(tool_error_with_message("audit_unavailable",
                                        "authored-tool step-up audit failed: " + appended.error().message));
  return {};
}

Result<OrderedJson> authored_tool_begin_review(std::string_view name, const std::optional<std::string>& origin,
                                               const MonotonicClock& clock) {
  auto data = ZORVIK_TRY(authored_tools_data_dir());
  const std::string review_by = review_origin(origin);
  {
    // The block releases the queue's lock before the source is loaded and the audit line is
    // written. The request leaves the queue when its review begins, not when it is approved.
    auto guard = lock_authored_tool_reviews();
    if (const auto it = guard.reviews.find(name); it != guard.reviews.end()) guard.reviews.erase(it);
  }
  // Read before the source is loaded, so loading time counts against the challenge's life: if it
  // takes 2 seconds, the owner has 2 seconds less.
  const auto issued = clock();
  auto view = ZORVIK_TRY(show_authored_tool_source(data, name));
  const std::string challenge = random_hex(kToolReviewChallengeBytes);
  OrderedJson payload = authored_tool_review_json(view);
  payload["origin"] = review_by;
  payload["challenge"] = challenge;
  // Wall-clock time for display only; the check in review_mismatch uses expiresAt.
  payload["challengeExpiresAtUnix"] = unix_now_secs() + std::uint64_t(kToolReviewChallengeLife.count());
  put_active_tool_review(ActiveToolReview{.challenge = challenge,
                                          .name = std::string(name),
                                          .origin = review_by,
                                          .contentSha256 = view.contentSha256,
                                          .expiresAt = issued + kToolReviewChallengeLife});
  foundation::begin_approval_prompt(kAuthoredToolReviewPrompt);
  // Without this line the review must not stand. It is withdrawn, and the payload with the
  // challenge is never returned.
  if (auto audited = append_authored_tool_step_up_audit("agent.step_up.challenge_issued", name, view.contentSha256,
                                                        "challenge_issued");
      !audited) {
    clear_active_tool_review();
    return fail(audited.error());
  }
  return payload;
}

Result<OrderedJson> authored_tool_approve(std::string_view name, const std::optional<std::string>& origin,
                                          std::string_view challenge, const std::optional<std::string>& confirmation,
                                          const MonotonicClock& clock) {
  // Only looks. The hash is a copy, so it can still be audited after the review has been cleared
  // or taken.
  const auto peeked = peek_active_tool_review();
  if (!peeked)
    return fail(tool_error_new("approval_challenge_required", "begin a fresh authored-tool review before approving"));
  const std::string& peeked_sha256 = peeked->second;
  const std::string approve_by = review_origin(origin);
  const std::string_view confirmation_kind = authority::read_owner_confirmation_kind(confirmation);

  // A fresh proof that the owner's account stands behind this approval; nothing else of it is kept.
  if (auto fresh = authority::acquire_native_authority(); !fresh) {
    // A failed proof ends the review too; another try needs a new review and a new challenge.
    Error refused = refused_approval(name, peeked_sha256, std::move(fresh.error()));
    clear_active_tool_review();
    return fail(std::move(refused));
  }
  // The kind of confirmation is logged as the reason. This line precedes the challenge check, so
  // it records the owner's proof and not an approval.
  if (auto audited =
          append_authored_tool_step_up_audit("agent.step_up.satisfied", name, peeked_sha256, confirmation_kind);
      !audited) {
    clear_active_tool_review();
    return fail(audited.error());
  }

  // Read after the owner's proof, so the time spent on it counts towards expiry.
  const auto now = clock();
  // Taken before it is checked: a wrong challenge, name or origin uses up the review just as a
  // right one does.
  const std::optional<ActiveToolReview> review = take_active_tool_review();
  if (auto mismatch = review_mismatch(review, name, approve_by, challenge, now)) {
    clear_active_tool_review();
    // Uses the peeked hash, because the taken review may be empty here.
    return fail(refused_approval(name, peeked_sha256, std::move(*mismatch)));
  }
  // Written before the ledger changes, so no approval is recorded through this path without a
  // preceding "consumed" line. The review is present here, since review_mismatch reports an empty
  // one.
  if (auto audited = append_authored_tool_step_up_audit("agent.step_up.consumed", name, review->contentSha256,
                                                        "approval_consumed_before_ledger_write");
      !audited) {
    clear_active_tool_review();
    return fail(audited.error());
  }
  // The lambda catches the early returns of ZORVIK_TRY, so that clearing the review and auditing a
  // refusal run on failure as well.
  auto recorded = [&]() -> Result<OrderedJson> {
    auto data = ZORVIK_TRY(authored_tools_data_dir());
    return check_approval_content(data, name, approve_by, review->contentSha256);
  }();
  clear_active_tool_review();
  if (!recorded) return fail(refused_approval(name, review->contentSha256, std::move(recorded.error())));
  return recorded;
}

void authored_tool_end_review() {
  // Must be read before the clearing, which empties the slot. With no active review nothing is
  // audited.
  const auto ended = peek_active_tool_review();
  clear_active_tool_review();
  if (ended)
    (void)append_authored_tool_step_up_audit("agent.step_up.denied", ended->first, ended->second, "user_denied");
}

std::string authored_tool_description(std::string_view bytes) {
  // The views below point into this string, so it has to outlive the loop.
  const std::string text = unicode::to_valid_utf8(bytes);
  std::string_view rest_of_text = text;
  for (std::size_t line_number = 0; line_number < kDescriptionHeaderLines && !rest_of_text.empty(); ++line_number) {
    const std::size_t end = rest_of_text.find('\n');
    std::string_view line = rest_of_text.substr(0, end);
    rest_of_text = end == std::string_view::npos ? std::string_view() : rest_of_text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("#!")) continue;
    // A line made up only of marks yields npos, which min turns into the line's length, leaving an
    // empty rest. "#  Sort mail" splits into "#  " and "Sort mail".
    const std::size_t marks = std::min(line.find_first_not_of("#/ \t"), line.size());
    // Only a comment describes the tool: a line of code is never shown as its description.
    const std::string_view leading = line.substr(0, marks);
    // An indented command such as "  echo hi" has only blanks in front and is passed over, as is a
    // line with a single "/".
    if (!leading.contains('#') && !leading.contains("//")) continue;
    const std::string_view rest = unicode::trim_white_space(line.substr(marks));
    if (description_skipped(rest)) continue;
    return std::string(unicode::take_scalars(rest, kDescriptionMaxChars));
  }
  return std::string(kNoDescription);
}

Result<OrderedJson> check_approval_content(const fs::path& data, std::string_view name, std::string_view origin,
                                           std::string_view reviewed_sha256) {
  auto tool = ZORVIK_TRY(find_authored_tool(data, name));
  // Hashes the bytes just read. The hash, the description and the approval all come from this one
  // read, so they describe the same content.
  const std::string current = sha256_hex(tool.bytes);
  if (current != reviewed_sha256)
    return fail(tool_error_with_message(
        "approval_content_changed", std::string(name) + " changed after it was displayed for review (reviewed " +
                                        short_content_hash(reviewed_sha256) + ", now " + short_content_hash(current) +
                                        "); start a new review"));
  // Taken from the file again, not from anything the front end sent.
  const std::string description = authored_tool_description(tool.bytes);
  // Loaded before the ledger update starts, so a missing identity leaves the ledger untouched.
  auto identity = ZORVIK_TRY(authority::load_strict_device_identity());
  auto written = ZORVIK_TRY(update_tool_approvals(data, [&](ApprovalLedger& ledger) -> Result<void> {
    ToolApproval approval{current, static_cast<std::int64_t>(unix_now_secs()), description, std::string(origin)};
    // Signed once all the fields are filled in and before the approval is moved into the ledger.
    sign_tool_approval(name, approval, identity);
    // Keeps one approval per tool name: approving changed content replaces the earlier entry.
    ledger.approvals.insert_or_assign(std::string(name), std::move(approval));
    return {};
  }));
  OrderedJson out = OrderedJson::object();
  out["approved"] = true;
  out["tool"] = std::string(name);
  out["path"] = tool.path.string();
  out["contentSha256"] = current;
  out["description"] = description;
  out["origin"] = std::string(origin);
  return out;
}

}  // namespace zorvik::skills
