// The request grant of a job or a sub-agent run, derived from the owner's grant that the calling
// turn holds: bound to the new work's id, never wider than its parent in scopes, targets,
// lifetime or uses, checked again against the live standing grant and signed by this device.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "core/authority/request_grant.h"
#include "core/authority/standing_grant.h"

namespace zorvik::jobs {

// What the calling session's authority brings: its tenant and the standing grant verified when
// it was admitted, which must still be the one on disk.
struct JobGrantAuthority {
  std::string_view tenant_id;
  const authority::StandingGrantRecord& admitted_standing_grant;
};

// The parent's fields copied, a fresh id, the caller's job id, time and use limit, the parent's
// expiry. Refuses a job id of the wrong shape ("request_context_invalid"), a use limit outside
// 1..parent's or a time not before the parent's expiry ("request_derivation_invalid"), and a
// standing grant that is missing, changed since admission or not the parent's. Writes nothing.
Result<authority::RequestGrant> derive_job_request_grant(const JobGrantAuthority& authority,
                                                         const authority::RequestGrant& parent, std::string_view job_id,
                                                         std::uint32_t use_limit, std::uint64_t now_ms);

}  // namespace zorvik::jobs
