// The owner's words that authorised a job: bound to the job with a request grant of its own and
// sealed on this device so that only this installation, and only for this job, reads them back;
// and the one way everything that shows them to a model reads them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/authority/request_grant.h"
#include "core/foundation/device_identity.h"
#include "core/jobs/job_record.h"

namespace zorvik::jobs {

inline constexpr std::string_view kOwnerJobGoal = "Owner-authorized request (encrypted on this device)";
inline constexpr std::string_view kOwnerJobLabel = "Owner request";
inline constexpr std::string_view kOwnerJobSummary = "Owner-paired background request";
inline constexpr std::uint32_t kOwnerJobGrantUseLimit = 128;

// The key that seals host state: SHA-256 of a fixed label (ending in one zero byte) followed by
// the device's private key seed. Derived afresh for every seal and open, never stored, wiped
// when released.
struct HostStateKey {
  std::array<std::uint8_t, 32> bytes{};
  HostStateKey() = default;
  HostStateKey(const HostStateKey&) = default;
  HostStateKey& operator=(const HostStateKey&) = default;
  ~HostStateKey();
};
HostStateKey derive_host_state_key(const foundation::DeviceIdentity& identity);

// The associated data that ties a sealed source to its job: a fixed versioned label ending in a
// line feed, the job id, a line feed and the source's digest.
std::string job_authorization_source_aad(std::string_view job_id, std::string_view digest);

// A fresh random nonce each time, so two seals of one text differ. "seal_failed" only for a
// text longer than the cipher takes under one nonce.
Result<SealedText> seal_host_state(std::string_view plaintext, std::string_view associated_data,
                                   const foundation::DeviceIdentity& identity);
// The opened text, or the inner failure: "sealed_state_version_invalid", "sealed_state_invalid"
// (encodings, nonce size, text not UTF-8) or "sealed_state_authentication_failed".
Result<std::string> open_host_state(const SealedText& sealed, std::string_view associated_data,
                                    const foundation::DeviceIdentity& identity);

// None when the job lacks the digest or the seal; else the opened text, which must hash to the
// job's digest. Reads the job and the device identity only.
Result<std::optional<std::string>> open_owner_job_source(const Job& job);

// The owner's request that created the job: the opened sealed text, or the goal when the job
// has no sealed source. A failed open is returned as it is, never replaced by the goal.
Result<std::string> job_source_text(const Job& job);

// Binds a new, not yet stored job to the owner's message that arrived on a paired channel: mints
// the job's request grant under the standing grant, seals the message and sets the job's
// authorisation fields, its placeholder goal, label and summary. Writes no file; on failure the
// job is left as it was given.
Result<void> authorize_job_from_ingress(Job& job, authority::RequestIngress ingress, std::string_view owner_principal,
                                        std::string_view binding_generation, std::string_view origin_message_id,
                                        std::string_view source_text);

}  // namespace zorvik::jobs
