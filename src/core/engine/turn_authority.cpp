/*
 * Builds the authority a turn acts under and keeps it valid while the turn runs. Acquisition
 * yields a TurnAuthority with scope, digest key and credentials but no grants; authorization then
 * checks the owner message and fills in the standing grant, the request grant and the binding; the
 * audit step takes that outcome and turns it into the admission's result. During a long turn,
 * renewal_reason says when to renew, and renew_turn_authority repeats the acquisition into a
 * separate record that replaces the held one only once every check has passed. Failures travel as
 * TurnFailure values, and audit details name grants, principals, devices and turns only by keyed
 * digest.
 */
#include "core/engine/turn_authority.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"

#include "base/json.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/authority/native_authority.h"
#include "core/authority/standing_grant.h"
#include "core/authority/standing_grant_load.h"
#include "core/authority/standing_mandate.h"
#include "core/engine/evidence_records.h"
#include "core/engine/turn_prompt.h"
#include "core/foundation/audit.h"
#include "core/foundation/device_identity.h"

namespace zorvik::engine {

namespace {

using authority::RequestGrant;
using authority::StandingGrantRecord;

// Stops at the largest value instead of wrapping: the maximum minus 5, plus 10, gives the maximum.
// A wrapped sum would be a small number and would reverse the expiry comparisons that use it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Keeps an absent claim apart from an empty one in the audit details: no value becomes null, while
// an empty string still gets a digest.
Json digest_or_null(const TurnAuthority& authority, const std::optional<std::string>& text) {
  return text ? Json(keyed_digest_hex(authority, *text)) : Json(nullptr);
}

// Used when the wait ended with neither an answer nor a stop. During a renewal it is not passed on
// as it is: renew_turn_authority wraps every failure except a cancellation under an
// "authority_renewal_" code.
TurnFailure acquisition_timeout() {
  return turn_failure("timeout",
                      "A model request did not return in time. The turn has no time limit of its own; this is a "
                      "transport fault, and the loop retries or answers with what completed.",
                      TurnStatus::timeout);
}

// The /plan form of the desktop composer: "/plan" alone or followed by white space.
bool plan_form_matches(std::string_view owner, std::string_view assembled) {
  // The text must be valid UTF-8 before next_scalar decodes it below. The prefix is five bytes
  // long, so substr(5) leaves what follows the command, or nothing for a bare "/plan".
  if (!unicode::is_valid_utf8(owner) || !owner.starts_with("/plan")) return false;
  std::string_view rest = owner.substr(5);
  if (!rest.empty()) {
    std::size_t pos = 0;
    // The first character after the command must be white space, so "/plan tidy up" is accepted
    // while "/planner" is an ordinary message and fails here.
    if (!unicode::is_white_space(unicode::next_scalar(rest, pos))) return false;
  }
  // Rebuilds the whole text and compares it exactly, so this sentence and its two line breaks must
  // match what the composer sends. "/plan  tidy up " must arrive as the sentence followed by "tidy
  // up"; a bare "/plan" as the sentence with nothing after it.
  const std::string expected =
      "Create a governed background job for this request:\n\n" + std::string(unicode::trim_white_space(rest));
  return assembled == expected;
}

// Only fills in the event and writes nothing, so the caller chooses between a single append whose
// result is dropped (audit_info) and a joint append whose failure refuses the turn.
foundation::AuditEvent authority_event(const TurnAuthority& authority, std::string kind, std::string summary,
                                       std::string surface, Json details, std::string severity) {
  foundation::AuditEvent event;
  event.kind = std::move(kind);
  event.severity = std::move(severity);
  event.summary = std::move(summary);
  event.surface = std::move(surface);
  event.tenantId = authority.scope.tenant_id;
  event.appVersion = std::string(kEvidenceAppVersion);
  event.details = std::move(details);
  return event;
}

// A line whose failure changes nothing for the turn.
void audit_info(const TurnAuthority& authority, std::string kind, std::string summary, std::string surface,
                Json details, std::string severity) {
  (void)foundation::append_audit_event(authority_event(authority, std::move(kind), std::move(summary),
                                                       std::move(surface), std::move(details), std::move(severity)));
}

}  // namespace

// Two digests of the same text can be matched only if both were made under the same privacy key. A
// renewal replaces that key with the one from the fresh authority.
std::string keyed_digest_hex(const TurnAuthority& authority, std::string_view text) {
  return zorvik::foundation::keyed_digest_hex(authority.privacy_key, text);
}

// Runs the check through run_blocking_until and polls the stop signal before and after it. The
// lambda holds its own shared pointer to `stored`, because work that was abandoned at the deadline
// may still be reading it after this function has returned.
std::expected<TurnAuthority, TurnFailure> acquire_turn_authority(
    platform::Clock::time_point deadline, StopSignal& stop, std::shared_ptr<const foundation::AccountRead> stored) {
  // A stop sent before the check starts is answered at once.
  if (stop.poll() == StopPoll::stop_requested) return std::unexpected(cancelled_turn_failure());
  // The check is abandoned, not interrupted, when the turn stops waiting for it.
  auto checked = platform::run_blocking_until<Result<authority::NativeAuthority>>(
      "turn-authority", [stored](std::stop_token) { return authority::acquire_native_authority(stored); }, deadline,
      stop.stop_token());
  // A stop that arrived with the answer still wins: the owner asked for the turn to end.
  if (checked.end == platform::BlockingEnd::stopped || stop.poll() == StopPoll::stop_requested)
    return std::unexpected(cancelled_turn_failure());
  // Stops were handled above, so whatever else ended the wait without a value, such as the
  // deadline, is reported as a timeout. The check must come before the dereference on the next
  // line, which needs a value.
  if (checked.end != platform::BlockingEnd::value) return std::unexpected(acquisition_timeout());
  // Two layers of result: the wait delivered an answer, but that answer may itself be an error
  // from the authority check.
  Result<authority::NativeAuthority> outcome = std::move(*checked.value);
  if (!outcome) {
    // The sentence stays the same for every cause; why the check failed (no token, no address,
    // no answer, the token refused) goes with it in the details, for the owner's own words.
    TurnFailure failed = turn_failure_new("authority_" + unicode::slugify_bounded(outcome.error().code),
                                          "Native tenant authority verification failed.");
    failed.error.details = std::move(outcome.error().details);
    return std::unexpected(std::move(failed));
  }
  // Scope and digest key are copied and the bearer is moved into the record, so from here on this
  // function has to dispose of the credentials on a failing path.
  TurnAuthority turn;
  turn.scope = outcome->assertion;
  turn.privacy_key = outcome->sessionDigestKey;
  turn.credentials.emplace(std::move(outcome->bearer));
  // The mandate is keyed by tenant, so it can only be checked once the scope is known. On failure
  // the bearer is wiped explicitly before the optional is emptied, and no authority is returned.
  if (auto mandate = authority::ensure_standing_mandate(turn.scope.tenant_id, now_unix_ms()); !mandate) {
    turn.credentials->wipe();
    turn.credentials.reset();
    // Shortens the error code to the bare stage for the message: "migration_read_failed" loses its
    // first 10 and last 7 characters and becomes "read". A plain "migration_failed" becomes
    // "failed", since the second suffix test needs the underscore.
    std::string stage = mandate.error().code;
    if (stage.starts_with("migration_")) stage.erase(0, 10);
    if (stage.ends_with("_failed")) stage.erase(stage.size() - 7);
    return std::unexpected(turn_failure_new("operator_authorization_migration_failed",
                                            "Legacy operator authorization migration did not complete safely (" +
                                                unicode::slugify_bounded(stage) + ": " +
                                                unicode::slugify_bounded(mandate.error().message) + ")."));
  }
  return turn;
}

void capture_owner_message(OwnerRequestProvenance& provenance, std::string message) {
  // The digest must be taken before the move on the next line, which leaves `message` without its
  // text.
  provenance.source_message_sha256 = sha256_hex_text(message);
  provenance.current_owner_message = std::move(message);
}

// Looks at the provenance alone, not at the grant that came out of it. A carried grant counts as
// checked whatever the ingress, because authorization passes it on as an existing grant.
std::string_view grant_audit_kind(const OwnerRequestProvenance& provenance) {
  return !provenance.carried_grant && authority::is_owner_ingress(provenance.ingress) ? "agent.intent_grant.issued"
                                                                                      : "agent.intent_grant.checked";
}

// Works in a fixed order: message provenance, ingress rules, standing grant, request grant, and
// only then the assignment to `turn`. Success does not imply a grant: several paths return
// normally with all grants empty, and callers must test the optionals.
std::expected<void, TurnFailure> authorize_turn_request(TurnAuthority& turn, const OwnerRequestProvenance& provenance,
                                                        std::string_view turn_id, std::string_view prompt,
                                                        std::uint64_t now_ms,
                                                        std::optional<std::string> root_grant_id) {
  // Only a missing message is refused here. An empty one is present, passes, and is still compared
  // by digest below.
  const auto& owner = provenance.current_owner_message;
  if (!owner) {
    return std::unexpected(turn_failure_new("request_authorization_source_missing",
                                            "The host did not provide separate current-owner message bytes."));
  }
  // The digest is recomputed from the bytes at hand rather than taken from the provenance. The
  // comparison is on text, so the stored digest must use the same hexadecimal form that
  // sha256_hex_text produces.
  if (sha256_hex_text(*owner) != provenance.source_message_sha256) {
    return std::unexpected(turn_failure_new("request_authorization_source_mismatch",
                                            "The host request provenance does not match this turn."));
  }
  const RequestIngress ingress = provenance.ingress;
  // These three ingresses run without any grant, and the standing grant is not even looked up for
  // them.
  if (ingress == RequestIngress::voice || ingress == RequestIngress::deep_link ||
      ingress == RequestIngress::local_ipc) {
    turn.standing_grant.reset();
    turn.request_grant.reset();
    turn.binding_generation.reset();
    // One claim is enough for refusal: a voice request with only a job id fails, while the same
    // request without it is admitted with no grants.
    if (!provenance.carried_grant && !provenance.owner_principal_claim && !provenance.binding_generation &&
        !provenance.job_id) {
      return {};
    }
    return std::unexpected(turn_failure_new("request_authorization_untrusted_claim",
                                            "Untrusted ingress cannot carry standing or request-grant authority."));
  }
  if (ingress == RequestIngress::desktop_composer) {
    // The owner's text was captured apart from the prompt, so the prompt's message has to be shown
    // to come from it. Three forms are accepted: the identical text, the /plan expansion, and an
    // empty owner message paired with the fixed sentence used when there is no text.
    auto assembled = ZORVIK_TRY(assemble_turn_prompt(prompt));
    const bool matches = assembled.message == *owner || plan_form_matches(*owner, assembled.message) ||
                         (owner->empty() && assembled.message == "Describe these files.");
    if (!matches) {
      return std::unexpected(turn_failure_new(
          "request_authorization_current_message_mismatch",
          "The separately captured desktop-composer message does not match the current model message."));
    }
  }

  auto standing = authority::resolve_standing_grant(turn.scope.tenant_id, now_ms);
  if (!standing) {
    const std::string& code = standing.error().code;
    // Having no usable standing grant is a normal state: the turn goes on with every grant
    // cleared. Other errors mean the grant could not be verified, and those end the turn instead
    // of quietly lowering its authority.
    if (code == authority::kGrantMissing || code == authority::kGrantRevoked ||
        code == authority::kAuthorizationDenied) {
      turn.standing_grant.reset();
      turn.request_grant.reset();
      turn.binding_generation.reset();
      return {};
    }
    return std::unexpected(turn_failure_new("operator_authorization_" + unicode::slugify_bounded(code),
                                            "The device-bound operator authorization could not be verified."));
  }

  const bool desktop = ingress == RequestIngress::desktop_composer;
  // Only the desktop composer gets defaults: the acting user as principal and the standing grant's
  // id as binding. Other ingresses must bring both, or they are refused below if they need a
  // request grant. A supplied claim takes precedence over the default.
  std::optional<std::string> principal = provenance.owner_principal_claim;
  if (!principal && desktop) principal = turn.scope.actor_id;
  std::optional<std::string> binding = provenance.binding_generation;
  if (!binding && desktop) binding = standing->grantId;

  std::optional<authority::VerifiedRequestGrant> verified;
  // A request with neither a carried grant nor an owner ingress skips this block. It then keeps
  // the standing grant but has no request grant and no binding.
  if (provenance.carried_grant || authority::is_owner_ingress(ingress)) {
    if (!principal) {
      return std::unexpected(turn_failure_new("request_authorization_owner_missing",
                                              "The host did not bind this owner request to a verified principal."));
    }
    if (!binding) {
      return std::unexpected(
          turn_failure_new("request_authorization_binding_missing",
                           "The host did not bind this owner request to a live pairing generation."));
    }
    // Passes the scope's expiry and the uses already spent along with the request, so the grant is
    // judged against the limits of this turn. The existing grant is empty when one is to be
    // minted.
    authority::TurnRequest request;
    request.ingress = ingress;
    request.owner_principal = *principal;
    request.binding_generation = *binding;
    request.turn_id = std::string(turn_id);
    request.job_id = provenance.job_id;
    request.root_grant_id = std::move(root_grant_id);
    request.message = *owner;
    request.authority_expiry_ms = turn.scope.expires_at_ms;
    request.uses_consumed = provenance.use_offset;
    request.existing_grant = provenance.carried_grant;
    // The function in the authority namespace, not a recursive call. Its error code is passed on
    // without a prefix, unlike the standing grant errors above.
    auto granted = authority::authorize_turn_request(*standing, request, now_ms);
    if (!granted) return std::unexpected(turn_failure_new(granted.error().code, granted.error().message));
    verified.emplace(std::move(*granted));
  }

  // Assigned only after the last check that can fail. `standing` is moved from here, so its grant
  // id had to be read earlier for the default binding.
  turn.standing_grant = std::move(*standing);
  // A root id already on the turn is kept, so later grants stay tied to the first one.
  if (!turn.root_grant_id && verified) turn.root_grant_id = verified->grant.rootGrantId;
  // The binding is kept only together with a request grant, so its presence implies one.
  turn.binding_generation = verified ? binding : std::nullopt;
  turn.request_grant = std::move(verified);
  return {};
}

// Call it with the result of authorize_turn_request, whether that succeeded or failed: a failure
// is returned to the caller again, and a success becomes a failure if its audit lines cannot be
// written.
Result<void> audit_turn_authorization(const TurnAuthority& turn, const OwnerRequestProvenance& provenance,
                                      std::string_view turn_id, const std::expected<void, TurnFailure>& authorized) {
  const std::string ingress(authority::request_ingress_word(provenance.ingress));
  const std::string turn_digest = keyed_digest_hex(turn, turn_id);
  if (!authorized) {
    // Described from the provenance, because a refused request has no verified grant to read from.
    // A missing principal claim shows as null.
    Json details = {{"ingress", ingress},
                    {"principalSha256", digest_or_null(turn, provenance.owner_principal_claim)},
                    {"deviceSha256", keyed_digest_hex(turn, turn.scope.device_id)},
                    {"turnSha256", turn_digest},
                    {"reason", unicode::slugify_bounded(authorized.error().error.code)}};
    audit_info(turn, "agent.intent_grant.denied", "Denied an owner request grant at the host boundary", "authorization",
               std::move(details), "warning");
    return fail(authorized.error().error);
  }
  // Points into `turn` and is null without a request grant. The fields below then hold null, so
  // the mandate line has the same keys in both cases.
  const RequestGrant* grant = turn.request_grant ? &turn.request_grant->grant : nullptr;
  // Both lines of an admitted request are written together with one flush, and no tool runs
  // before both are on disk.
  std::vector<foundation::AuditEvent> events;
  if (turn.standing_grant) {
    Json actions = nullptr;
    // Only targets that begin with "action:" are written out; the others appear just in the count.
    // With one action target and two others, targetClaimCount is 3 and targetActions has one
    // entry.
    if (grant) {
      actions = Json::array();
      for (const auto& target : grant->authorizedTargets)
        if (target.starts_with("action:")) actions.push_back(target);
    }
    Json details = {{"grantSha256", keyed_digest_hex(turn, turn.standing_grant->grantId)},
                    {"basis", std::string(authority::standing_grant_basis_word(turn.standing_grant->basis))},
                    {"requestIngress", ingress},
                    {"requestGrantPresent", grant != nullptr},
                    {"requestGrantSha256", grant ? Json(keyed_digest_hex(turn, grant->requestGrantId)) : Json(nullptr)},
                    {"requestScopes", grant ? Json(grant->allowedEffectScopes) : Json(nullptr)},
                    {"targetClaimCount", grant ? Json(grant->authorizedTargets.size()) : Json(nullptr)},
                    {"targetActions", std::move(actions)},
                    {"requestExpiresAtMs", grant ? Json(grant->expiresAtMs) : Json(nullptr)},
                    {"requestUseLimit", grant ? Json(grant->useLimit) : Json(nullptr)},
                    {"requestUseOffset", provenance.use_offset},
                    {"turnSha256", turn_digest}};
    events.push_back(authority_event(turn, "agent.mandate.checked",
                                     "Verified the device-bound autonomous operator mandate", "authorization",
                                     std::move(details), "info"));
  }
  // The ingress here is the one recorded in the grant, while the mandate line above uses the one
  // from the provenance.
  if (grant) {
    Json details = {{"principalSha256", keyed_digest_hex(turn, grant->ownerPrincipalClaim)},
                    {"deviceSha256", keyed_digest_hex(turn, grant->deviceId)},
                    {"ingress", std::string(authority::request_ingress_word(grant->ingress))},
                    {"requestGrantSha256", keyed_digest_hex(turn, grant->requestGrantId)},
                    {"rootGrantSha256", keyed_digest_hex(turn, grant->rootGrantId)},
                    {"bindingGenerationSha256", keyed_digest_hex(turn, grant->bindingGeneration)},
                    {"turnSha256", turn_digest},
                    {"expiresAtMs", grant->expiresAtMs}};
    events.push_back(authority_event(turn, std::string(grant_audit_kind(provenance)),
                                     "Verified a host-issued owner request grant", "authorization", std::move(details),
                                     "info"));
  }
  // A turn admitted without any grant, such as a voice request, has nothing to record and succeeds
  // without touching the audit log.
  if (events.empty()) return {};
  // The mandate line is pushed first when there is a standing grant, which is why that grant alone
  // decides the message below.
  if (auto appended = foundation::append_audit_events(std::move(events)); !appended) {
    // Named after the first line the failed write carried.
    const std::string_view message = turn.standing_grant
                                         ? "The operator authorization could not be durably recorded; no tool was run."
                                         : "The request grant could not be durably recorded; no tool was run.";
    return fail(tool_error_with_details("authorization_audit_unavailable", std::string(message),
                                        Json{{"auditErrorKind", appended.error().code}}));
  }
  return {};
}

std::optional<std::string_view> renewal_reason(const TurnAuthority& turn, const RenewalCounters& counters,
                                               std::uint64_t now_ms) {
  // Tested before the use count, so expiry is the reason given when both apply. The margin is
  // inclusive: with expiry at 1,000,000 ms, renewal is due from 910,000 ms on.
  if (saturating_add(now_ms, kRenewalMarginMs) >= turn.scope.expires_at_ms) return "authority_expiring";
  if (turn.request_grant) {
    // The counters are unsigned, so the guard yields 0 where a plain subtraction would wrap to a
    // huge count and force a renewal.
    const std::uint64_t since = counters.calls_dispatched > counters.calls_at_renewal
                                    ? counters.calls_dispatched - counters.calls_at_renewal
                                    : 0;
    // The sum is made in 64 bits and cannot wrap before it is capped. With 40 calls dispatched, 10
    // at the last renewal and an offset of 5, 35 uses are spent: a limit of 35 is exhausted, one
    // of 36 is not.
    const std::uint64_t used =
        std::min<std::uint64_t>(since + counters.use_offset, std::numeric_limits<std::uint32_t>::max());
    if (used >= turn.request_grant->grant.useLimit) return "request_uses_exhausted";
  }
  return std::nullopt;
}

// Derives a new signed grant from the held one. The result is not yet verified;
// renew_turn_authority checks it before use.
Result<RequestGrant> continue_request_grant(const StandingGrantRecord& standing, const RequestGrant& held,
                                            std::uint64_t expiry_ms, std::uint64_t now_ms) {
  const std::uint64_t lifetime =
      held.jobId ? authority::kJobRequestGrantLifetimeMs : authority::kRequestGrantLifetimeMs;
  // The expiry must lie after now, and the longest allowed lifetime itself is still accepted. A
  // grant tied to a job is measured against the job lifetime.
  if (!(now_ms < expiry_ms && expiry_ms <= saturating_add(now_ms, lifetime))) {
    return fail(Error{"request_continuation_invalid",
                      "continued request grant lifetime must be positive and within the ingress maximum"});
  }
  // The standing grant is loaded again under the lock and compared with the caller's copy, so a
  // change made since the caller resolved it stops the signing.
  return authority::with_standing_grant_lock<RequestGrant>("continue-request-grant", [&]() -> Result<RequestGrant> {
    auto loaded = ZORVIK_TRY(authority::load_standing_grant(standing.tenantId, now_ms));
    ZORVIK_TRY(authority::check_standing_grant_unchanged(standing, loaded.record));
    const StandingGrantRecord& live = loaded.record;
    // Tenant, device and standing grant must all agree, so a grant issued under an earlier
    // standing grant cannot be continued under its successor.
    if (held.tenantId != live.tenantId || held.deviceId != live.deviceId || held.standingGrantId != live.grantId) {
      return fail(
          Error{"request_continuation_invalid", "continued request grant does not match the live standing grant"});
    }
    // Starts from a full copy, so the fields not set below, among them the root grant id, the job
    // id and the message digest, carry over unchanged.
    RequestGrant next = held;
    next.schemaVersion = 2;
    next.requestGrantId = random_uuid_text();
    next.issuedAtMs = now_ms;
    next.expiresAtMs = expiry_ms;
    next.useLimit = kContinuedGrantUseLimit;
    // Must come after the field changes: the payload is built from `next` as it stands, and a
    // later edit would leave the signature covering different values.
    next.signature =
        foundation::sign_base64url(loaded.identity.key_pair, authority::request_grant_signing_payload(next));
    // The loaded identity's key material is wiped when `loaded` goes out of scope.
    return next;
  });
}

// Works on `fresh` throughout and touches `held` only at the end, which is what lets a failed
// renewal leave the turn's authority intact.
std::expected<void, TurnFailure> renew_turn_authority(TurnAuthority& held, const RenewalRequest& request,
                                                      StopSignal& stop) {
  const auto deadline = platform::Clock::now() +
                        std::chrono::duration_cast<platform::Clock::duration>(request.limits.authority_time_limit);
  auto acquired = acquire_turn_authority(deadline, stop);
  if (!acquired) {
    // A stop by the owner is passed on unchanged, so the turn ends as cancelled and not as a
    // failed renewal.
    if (acquired.error().status == TurnStatus::cancelled) return std::unexpected(acquired.error());
    return std::unexpected(
        turn_failure_new("authority_renewal_" + unicode::slugify_bounded(acquired.error().error.code),
                         "The turn's authority could not be renewed."));
  }
  TurnAuthority fresh = std::move(*acquired);
  auto grant_failed = [](std::string_view code) {
    return std::unexpected(turn_failure_new("authority_renewal_" + unicode::slugify_bounded(code),
                                            "The owner request grant could not be renewed."));
  };
  // One reading of the clock serves every step below. The expiry computed from it therefore fits
  // the lifetime check in continue_request_grant, which is given the same value.
  const std::uint64_t now = now_unix_ms();
  // Without a request grant there is nothing to continue, so the request is authorized again from
  // its provenance. This can change the outcome: a standing grant that was missing at admission
  // may be found now.
  if (!held.request_grant) {
    if (auto ok =
            authorize_turn_request(fresh, request.provenance, request.turn_id, request.prompt, now, held.root_grant_id);
        !ok) {
      return grant_failed(ok.error().error.code);
    }
  } else {
    // References into `held`, valid only until it is replaced further down; every use of them has
    // to stay above that assignment.
    const authority::VerifiedRequestGrant& verified = *held.request_grant;
    const RequestGrant& grant = verified.grant;
    auto standing = authority::resolve_standing_grant(fresh.scope.tenant_id, now);
    if (!standing) return grant_failed(standing.error().code);
    const std::uint64_t ceiling =
        saturating_add(now, grant.jobId ? authority::kJobRequestGrantLifetimeMs : authority::kRequestGrantLifetimeMs);
    // The continued grant never outlives the fresh authority. If that has already expired,
    // continue_request_grant refuses the expiry because it is not after now.
    const std::uint64_t expiry = std::min(fresh.scope.expires_at_ms, ceiling);
    auto continued = continue_request_grant(*standing, grant, expiry, now);
    if (!continued) return grant_failed(continued.error().code);
    // Ties the new grant to the same principal, binding, job and message digest as the held one,
    // and to the turn named in the request.
    const authority::RequestGrantUse use{
        verified.owner_principal,  grant.bindingGeneration,
        request.turn_id,           grant.jobId ? std::optional<std::string_view>(*grant.jobId) : std::nullopt,
        grant.sourceMessageSha256, 0};
    auto checked = authority::verify_request_grant(*continued, *standing, use, now);
    if (!checked) return grant_failed(checked.error().code);
    // Needs the standing grant's id, so it must run before `standing` is moved into the fresh
    // record.
    if (auto bound = authority::verify_request_binding(*checked, standing->grantId); !bound)
      return grant_failed(bound.error().code);
    fresh.standing_grant = std::move(*standing);
    fresh.request_grant = std::move(*checked);
    fresh.binding_generation = held.binding_generation;
  }
  // The held root id wins over one that a new authorization may just have set, so the chain keeps
  // its first root across renewals.
  fresh.root_grant_id = held.root_grant_id ? held.root_grant_id : fresh.root_grant_id;
  // Stays at the maximum instead of wrapping to 0, which would make a much-renewed turn look like
  // a new one.
  fresh.renewal_count =
      held.renewal_count == std::numeric_limits<std::uint32_t>::max() ? held.renewal_count : held.renewal_count + 1;
  // Only the credentials taken out for the model client are not carried: the client keeps its own.
  held = std::move(fresh);

  // Built after the replacement, so the digests use the new key, and the expiry and count are the
  // renewed ones. The renewal stands even if this line cannot be written.
  Json details = {{"turnSha256", keyed_digest_hex(held, request.turn_id)},
                  {"reason", std::string(request.reason)},
                  {"renewal", held.renewal_count},
                  {"toolCallsSoFar", request.tool_calls_so_far},
                  {"expiresAtMs", held.scope.expires_at_ms}};
  audit_info(held, "agent.turn.authority_renewed",
             "Renewed a long-running turn's authority (" + std::string(request.reason) + ")", "authorization",
             std::move(details), "info");
  return {};
}

}  // namespace zorvik::engine
