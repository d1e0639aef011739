/*
 * Derives a narrower request grant for a job from the grant its caller holds, and signs it with
 * this device's key. The job id, use limit and time are checked first, without the lock. The
 * standing grant is then loaded, compared with the admitted one and with the parent, and its
 * identity used for signing, all inside one locked section.
 */
#include "core/jobs/job_grant.h"

#include "base/uuid.h"
#include "core/authority/standing_grant_load.h"
#include "core/foundation/device_identity.h"

namespace zorvik::jobs {

namespace {

Error derivation_invalid(std::string_view message) { return tool_error_new("request_derivation_invalid", message); }

}  // namespace

Result<authority::RequestGrant> derive_job_request_grant(const JobGrantAuthority& authority,
                                                         const authority::RequestGrant& parent, std::string_view job_id,
                                                         std::uint32_t use_limit, std::uint64_t now_ms) {
  ZORVIK_TRY(authority::validate_request_context(job_id, "job"));
  // Equality is allowed for uses but not for time: with a parent of 3 uses, a limit of 3 passes
  // and 4 is refused, while a now_ms equal to the parent's expiry already counts as too late.
  if (use_limit < 1 || use_limit > parent.useLimit || now_ms >= parent.expiresAtMs)
    return fail(derivation_invalid("derived request grant must narrow the parent's uses and lifetime"));

  using authority::RequestGrant;
  return authority::with_standing_grant_lock<RequestGrant>("derive-job-request-grant", [&]() -> Result<RequestGrant> {
    // The loaded identity's seed is wiped when `loaded` goes out of scope, on every path.
    auto loaded = ZORVIK_TRY(authority::load_standing_grant(authority.tenant_id, now_ms));
    const authority::StandingGrantRecord& live = loaded.record;
    ZORVIK_TRY(authority::check_standing_grant_unchanged(authority.admitted_standing_grant, live));
    if (live.tenantId != parent.tenantId || live.deviceId != parent.deviceId || live.grantId != parent.standingGrantId)
      return fail(derivation_invalid("derived request grant does not match the live standing grant"));

    RequestGrant derived = parent;
    derived.schemaVersion = 2;
    derived.requestGrantId = random_uuid_text();
    derived.jobId = std::string(job_id);
    derived.issuedAtMs = now_ms;
    derived.expiresAtMs = parent.expiresAtMs;
    derived.useLimit = use_limit;
    // Signing comes last because the payload is built from the fields set above; a field changed
    // afterwards would no longer match the signature.
    derived.signature.clear();
    derived.signature =
        foundation::sign_base64url(loaded.identity.key_pair, authority::request_grant_signing_payload(derived));
    return derived;
  });
}

}  // namespace zorvik::jobs
