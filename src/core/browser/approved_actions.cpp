#include "core/browser/approved_actions.h"

#include "base/unicode.h"
#include "core/browser/browser_session.h"
#include "core/browser/browser_worker.h"
#include "core/browser/devtools_client.h"
#include "core/browser/page_actions.h"
#include "core/foundation/input_halt.h"
#include "core/toolkit/nothing_started.h"

namespace zorvik::browser {

namespace {

BrowserActionCommitment commitment_of(const SnapshotRef& target, BrowserEffect effect) {
  return BrowserActionCommitment{.snapshot_nonce = target.snapshot.nonce,
                                 .page_url = target.snapshot.url,
                                 .page_origin = target.snapshot.origin,
                                 .reference = target.element.ref,
                                 .tag = target.element.tag,
                                 .type = target.element.type,
                                 .name = target.element.name,
                                 .effect = std::string(effect_label(effect)),
                                 .target_origin = std::nullopt,
                                 .fill_chars = 0};
}

bool is_fill(const BrowserActionCommitment& commitment) {
  return commitment.effect == effect_label(BrowserEffect::sensitive_fill) ||
         commitment.effect == effect_label(BrowserEffect::password_fill);
}

// The label the page compares its live effect with: a download link is approved
// as a click on a plain link, which the page still refuses as a download.
std::string_view approved_click_label(std::string_view effect) {
  if (effect == "submit" || effect == "cross_origin" || effect == "unknown") return effect;
  return "routine";
}

// What an approved action runs in the page, once every check of it passed.
struct ApprovedScript {
  SnapshotRef target;
  PageTarget page;
  std::string script;
};

Result<ApprovedScript> approved_script(const BrowserActionCommitment& approved,
                                       const std::optional<std::string>& text) {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  ZORVIK_TRY(ensure_page_not_flagged());
  if (approved.reference > UINT32_MAX) return fail(tool_error_invalid_args(kCommitmentMismatchMessage));
  const auto ref = static_cast<std::uint32_t>(approved.reference);
  auto target = ZORVIK_TRY(check_snapshot_ref(ref));
  const std::string typed = text.value_or("");
  auto fresh = ZORVIK_TRY(is_fill(approved) ? capture_browser_fill_commitment(ref, typed)
                                            : capture_browser_click_commitment(ref));
  if (target.snapshot.nonce != approved.snapshot_nonce || target.snapshot.origin != approved.page_origin ||
      commitment_differs(fresh, approved))
    return fail(tool_error_invalid_args(kCommitmentMismatchMessage));

  auto page = ZORVIK_TRY(session_page_target());
  ZORVIK_TRY(check_page_origin(page, target.snapshot));

  std::string script;
  if (approved.effect == effect_label(BrowserEffect::password_fill))
    return fail(tool_error_refused("password fields are never filled by the agent, even with approval"));
  if (approved.effect == effect_label(BrowserEffect::sensitive_fill)) {
    auto checked = ZORVIK_TRY(check_fill_text(typed));
    if (checked.empty()) return fail(tool_error_invalid_args("sensitive fill requires text"));
    script = fill_ref_script(ref, checked, target.snapshot.nonce);
  } else {
    script = click_ref_script(ref, target.snapshot.nonce, approved_click_label(approved.effect));
  }
  return ApprovedScript{std::move(target), std::move(page), std::move(script)};
}

Result<Json> perform_approved_browser_action(const BrowserActionCommitment& approved,
                                             const std::optional<std::string>& text) {
  // Until the script reaches the page, a refusal has done nothing there.
  auto [target, page, script] = ZORVIK_TRY(toolkit::before_anything_started(approved_script(approved, text)));
  auto reply = ZORVIK_TRY(cdp_runtime_evaluate(page, script));
  auto tag = ZORVIK_TRY(map_page_reply(reply));

  // Counts and facts of the element only: what was typed stays out of every
  // record.
  const Json details = {{"ref", approved.reference},
                        {"tag", tag},
                        {"effect", approved.effect},
                        {"origin", target.snapshot.origin},
                        {"targetOrigin", approved.target_origin ? Json(*approved.target_origin) : Json(nullptr)}};
  if (is_fill(approved))
    append_browser_audit("browser.filled_sensitive", "Filled a sensitive form field after exact-action review",
                         details);
  else
    append_browser_audit("browser.committed", "Committed a material browser action after exact-action review", details);
  return Json{{"committed", true}, {"ref", approved.reference}, {"tag", tag}, {"effect", approved.effect}};
}

}  // namespace

Result<std::optional<BrowserActionCommitment>> capture_browser_click_commitment(std::uint32_t ref) {
  auto target = ZORVIK_TRY(check_snapshot_ref(ref));
  const auto effect = classify_click_effect(target.element, target.snapshot.origin);
  if (effect == BrowserEffect::routine) return std::optional<BrowserActionCommitment>();
  auto commitment = commitment_of(target, effect);
  commitment.target_origin = target.element.hrefOrigin;
  return std::optional(std::move(commitment));
}

Result<std::optional<BrowserActionCommitment>> capture_browser_fill_commitment(std::uint32_t ref,
                                                                               std::string_view text) {
  auto target = ZORVIK_TRY(check_snapshot_ref(ref));
  if (target.element.secret) return fail(tool_error_refused(kPasswordFieldMessage));
  if (!target.element.sensitive) return std::optional<BrowserActionCommitment>();
  auto commitment = commitment_of(target, BrowserEffect::sensitive_fill);
  commitment.fill_chars = unicode::count_scalars(text);
  return std::optional(std::move(commitment));
}

bool commitment_differs(const std::optional<BrowserActionCommitment>& fresh, const BrowserActionCommitment& approved) {
  return !fresh || *fresh != approved;
}

Result<Json> execute_browser_commitment(const BrowserActionCommitment& approved,
                                        const std::optional<std::string>& text) {
  return run_browser_worker(kCommitWorker,
                            [approved, text]() { return perform_approved_browser_action(approved, text); });
}

}  // namespace zorvik::browser
